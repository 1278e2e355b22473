// Tabs telemetry, runtime panels and widget layouts: how widgets are grouped
// and arranged, and which telemetry each page and pane keeps.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/native/rules.hpp"

namespace zorv::native {

namespace {

// Accepts exactly 64 digits from 0-9 and a-f. Upper-case hex and any other length fail.
bool fingerprint(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absent value, NaN or infinity fails. Both bounds are inclusive.
bool within(const std::optional<double>& v, double low, double high) {
  return v && std::isfinite(*v) && *v >= low && *v <= high;
}

// Every optional is checked for presence before the final comparison dereferences maxWidth and
// minWidth. A target of -1 means no target, which checkAnchorTarget then accepts.
bool anchorGeometry(const WidgetImageAnchor& a) {
  return a.targetKind && (*a.targetKind == 1 || *a.targetKind == 2) && a.target && *a.target >= -1 &&
         within(a.pointX, 0, 1) && within(a.pointY, 0, 1) && within(a.offsetX, -1000000, 1000000) &&
         within(a.offsetY, -1000000, 1000000) && within(a.maxWidth, 0, 1000000) &&
         within(a.minWidth, 0, 1000000) && *a.maxWidth >= *a.minWidth;
}

// widget must equal the layout's own position i, so the list is ordered by widget. parent is -1 or
// another layout, never itself. view is -1 or a scene index. The presentation must lie in 0..27,
// and 27 is allowed only when the alarm configuration widgets feature is required.
Status checkLayoutMember(const Metadata& md, std::size_t i, json::Int layouts, json::Int scenes,
                         const WidgetLayout& l) {
  // The feature is looked for in md.requiredFeatures itself, not in the FeatureSet the callers
  // pass.
  const bool alarmWidgets = [&] {
    for (const std::string& name : md.requiredFeatures) {
      if (name == kAlarmConfigurationWidgets) return true;
    }
    return false;
  }();
  const bool valid = l.widget && *l.widget == countOf(i) && l.page && indexIn(*l.page, md.counts.pages) &&
                     l.parent && *l.parent >= -1 && *l.parent < layouts && *l.parent != countOf(i) &&
                     l.view && *l.view >= -1 && *l.view < scenes && l.section &&
                     indexIn(*l.section, json::Int{4096}) && l.presentation &&
                     indexIn(*l.presentation, json::Int{28}) && (*l.presentation != 27 || alarmWidgets) &&
                     l.id.size() <= 1024 && l.id.find('\0') == std::string::npos && l.anchors.size() <= 128;
  if (!valid) return fail("native widget layout member invalid");
  // Dragging, resizing or anchors need a stored identity, which means a non-empty id and two valid
  // fingerprints. Any other layout may leave the fingerprints empty, but a fingerprint it does
  // give must still be well formed.
  if (l.draggable || l.resizable || !l.anchors.empty()) {
    if (l.id.empty() || !fingerprint(l.scope) || !fingerprint(l.signature)) {
      return fail("native widget preference identity invalid");
    }
  } else if ((!l.scope.empty() && !fingerprint(l.scope)) ||
             (!l.signature.empty() && !fingerprint(l.signature))) {
    return fail("native widget preference fingerprint invalid");
  }
  return ok();
}

enum class Walk : std::uint8_t { unvisited, inProgress, done };

// Follows the parent chain with its own stack: a chain of thousands of
// layouts must not depend on the caller's stack depth.
bool walkParents(const std::vector<WidgetLayout>& layouts, std::vector<Walk>& state, std::size_t k,
                 std::vector<std::size_t>& path) {
  // Climbs the parent chain from k, marking each layout inProgress. Reaching a done layout ends
  // the walk early, since its chain is already known to be acyclic. Reaching an inProgress layout
  // means the chain looped back within this walk. For example, with 0→1→0, 0 and 1 are marked and
  // the return to 0 reports a cycle.
  path.clear();
  json::Int cur = countOf(k);
  bool acyclic = true;
  while (cur >= 0) {
    const auto at = static_cast<std::size_t>(cur);
    if (state[at] == Walk::done) break;
    if (state[at] == Walk::inProgress) {
      acyclic = false;
      break;
    }
    state[at] = Walk::inProgress;
    path.push_back(at);
    // The parents were already range-checked, so the index stays inside. A parent of -1 ends the
    // loop.
    cur = *layouts[at].parent;
  }
  // Marking the whole path done means each layout is climbed at most once across all calls, so the
  // total work is linear.
  for (std::size_t at : path) state[at] = Walk::done;
  return acyclic;
}

// Kind 1 targets a sibling layout with presentation 23 that shares the page, parent and view, and
// also the section when both sit at the top level. Kind 2 targets the layout's own view, whose
// scene must belong to the layout's parent. Both rely on checkLayoutMember and anchorGeometry
// having run.
Status checkAnchorTarget(const std::vector<WidgetLayout>& layouts,
                         const std::vector<WidgetLayoutScene>& scenes, std::size_t k,
                         const WidgetImageAnchor& a) {
  const WidgetLayout& l = layouts[k];
  const json::Int target = *a.target;
  if (target < 0) return ok();
  if (*a.targetKind == 1) {
    if (!indexIn(target, layouts.size()) || target == countOf(k))
      return fail("native image anchor target invalid");
    const WidgetLayout& t = layouts[static_cast<std::size_t>(target)];
    if (*t.presentation != 23 || *t.page != *l.page || *t.parent != *l.parent || *t.view != *l.view ||
        (*l.parent == -1 && *t.section != *l.section)) {
      return fail("native image anchor crosses its instance or scene");
    }
    return ok();
  }
  if (!indexIn(target, scenes.size()) || target != *l.view)
    return fail("native image anchor view target invalid");
  const WidgetLayoutScene& scene = scenes[static_cast<std::size_t>(target)];
  if (!scene.widget || *scene.widget != *l.parent) return fail("native image anchor view target invalid");
  return ok();
}

}  // namespace

// When the family is not required, having data is an error. When it is required, the family needs
// page-scoped telemetry, a non-empty list no longer than the widget count, and a request text
// member over 4096 bytes. A missing member reads as 0 bytes and so fails. A parent pane must
// belong to an earlier Tabs entry on the same page, so nested Tabs must come after their parents.
Status validateTabTelemetry(const Metadata& md, bool required, const FeatureSet& f) {
  if (!required) {
    if (md.tabTelemetry) return fail("native Tabs feature requirement missing");
    return ok();
  }
  if (!f.has(kPageScopedTelemetry) || !md.tabTelemetry || md.tabTelemetry->empty() ||
      countOf(md.tabTelemetry->size()) > md.counts.widgets || memberOf(md, "request", "text").bytes <= 4096) {
    return fail("native Tabs telemetry layout incompatible");
  }
  const auto machineIds = machineIdSet(md);
  std::unordered_set<json::Int> tabs;
  std::unordered_map<json::Int, json::Int> paneToPage;
  std::unordered_map<json::Int, json::Int> tabsPerPage;
  for (const TabTelemetry& t : *md.tabTelemetry) {
    if (!indexIn(t.widget, md.counts.widgets) || tabs.contains(t.widget) ||
        !indexIn(t.page, md.counts.pages) || t.panes.empty() || t.panes.size() > 100) {
      return fail("native Tabs scope invalid");
    }
    // A pane check only sees the Tabs entries met so far. This line catches a later Tabs entry
    // that reuses the widget of an earlier pane.
    if (paneToPage.contains(t.widget)) return fail("native Tabs and pane widget overlap");
    tabs.insert(t.widget);
    // The operator[] call starts a page's count at 0, so the 129th Tabs entry on one page fails.
    if (++tabsPerPage[t.page] > 128) return fail("native Tabs page capacity exceeded");
    if (t.parentPane != -1) {
      auto parent = paneToPage.find(t.parentPane);
      if (parent == paneToPage.end() || parent->second != t.page)
        return fail("native Tabs parent pane invalid");
    }
    for (const TabPaneTelemetry& pane : t.panes) {
      if (!indexIn(pane.widget, md.counts.widgets) || tabs.contains(pane.widget) || !pane.signals ||
          pane.signals->size() > 2000) {
        return fail("native Tabs pane invalid");
      }
      // Duplicate signals are looked for only within one pane. Two panes may list the same signal.
      std::unordered_set<json::Int> seen;
      for (json::Int s : *pane.signals) {
        if (!indexIn(s, md.signals.size()) || !seen.insert(s).second ||
            !qualifiedSignalId(md.signals[static_cast<std::size_t>(s)].id, machineIds)) {
          return fail("native Tabs pane invalid");
        }
      }
      if (!paneToPage.emplace(pane.widget, t.page).second) return fail("native Tabs pane reused");
    }
  }
  return ok();
}

// The same guard applies as for Tabs, except that the panel count is capped at 100 rather than
// tied to the widget count.
Status validateRuntimePanels(const Metadata& md, bool required, const FeatureSet& f) {
  if (!required) {
    if (md.runtimePanels) return fail("native runtime panels feature requirement missing");
    return ok();
  }
  if (!f.has(kPageScopedTelemetry) || !md.runtimePanels || md.runtimePanels->empty() ||
      md.runtimePanels->size() > 100 || memberOf(md, "request", "text").bytes <= 4096) {
    return fail("native runtime panels layout incompatible");
  }
  // The first pass collects every panel page so that the host check can refuse any panel's page,
  // including pages of panels listed later. No page may belong to two panels.
  std::unordered_set<json::Int> panelPages;
  for (const RuntimePanel& p : *md.runtimePanels) {
    if (p.pages.empty() || p.pages.size() > 100 || !indexIn(p.machine, md.machines.size()) || !p.hostPages) {
      return fail("native runtime panel scope invalid");
    }
    for (json::Int page : p.pages) {
      if (!indexIn(page, md.counts.pages) || !panelPages.insert(page).second) {
        return fail("native runtime panel page invalid");
      }
    }
  }
  for (const RuntimePanel& p : *md.runtimePanels) {
    // Host pages must be unique within one panel but may repeat across panels.
    std::unordered_set<json::Int> hosts;
    for (json::Int page : *p.hostPages) {
      if (!indexIn(page, md.counts.pages) || panelPages.contains(page) || !hosts.insert(page).second) {
        return fail("native runtime panel host invalid");
      }
    }
  }
  return ok();
}

// The anchors and personal flags have to match the inventory exactly. With neither flag set, no
// layouts or scenes may be present.
Status validateWidgetLayouts(const Metadata& md, bool anchors, bool personal, const FeatureSet&) {
  if (!anchors && !personal) {
    if (md.widgetLayouts || md.widgetLayoutScenes) {
      return fail("native widget layout inventory requires explicit capabilities");
    }
    return ok();
  }
  // The static empty vectors let an absent list be read as an empty one without copying.
  static const std::vector<WidgetLayout> kNoLayouts;
  static const std::vector<WidgetLayoutScene> kNoScenes;
  const std::vector<WidgetLayout>& layouts = md.widgetLayouts ? *md.widgetLayouts : kNoLayouts;
  const std::vector<WidgetLayoutScene>& scenes = md.widgetLayoutScenes ? *md.widgetLayoutScenes : kNoScenes;
  // Every widget needs exactly one layout, there are between 1 and 4096 widgets, and scenes are
  // capped at 256.
  if (md.protocol != 34 || md.counts.widgets < 1 || md.counts.widgets > 4096 ||
      countOf(layouts.size()) != md.counts.widgets || scenes.size() > 256) {
    return fail("native widget layout scope or inventory invalid");
  }
  const json::Int layoutCount = countOf(layouts.size());
  const json::Int sceneCount = countOf(scenes.size());
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    ZORV_TRY(checkLayoutMember(md, i, layoutCount, sceneCount, layouts[i]));
  }
  // Every given member is now in range, so the lookups below stay inside.
  for (const WidgetLayout& l : layouts) {
    // The parent's page has to match the child's, so a subtree stays on one page.
    if (*l.parent >= 0 && *layouts[static_cast<std::size_t>(*l.parent)].page != *l.page) {
      return fail("native widget parent crosses its page");
    }
    if (*l.view >= 0) {
      // The view index is already known to be below sceneCount, so this lookup stays in range.
      const WidgetLayoutScene& scene = scenes[static_cast<std::size_t>(*l.view)];
      if (!scene.widget || *scene.widget != *l.parent)
        return fail("native widget scene does not own its parent");
    }
  }
  // Each scene has to belong to a layout whose presentation is 13.
  for (const WidgetLayoutScene& scene : scenes) {
    if (!scene.widget || !indexIn(*scene.widget, layouts.size()) ||
        *layouts[static_cast<std::size_t>(*scene.widget)].presentation != 13) {
      return fail("native widget image scene invalid");
    }
  }
  // The state vector is shared by every walkParents call, so each layout is walked at most once
  // over the whole loop.
  std::vector<Walk> state(layouts.size(), Walk::unvisited);
  std::vector<std::size_t> path;
  json::Int anchorTotal = 0;
  bool anyPersonal = false;
  for (std::size_t k = 0; k < layouts.size(); ++k) {
    if (!walkParents(layouts, state, k, path)) return fail("native widget parent tree is cyclic");
    const WidgetLayout& l = layouts[k];
    anyPersonal = anyPersonal || l.draggable || l.resizable;
    // The running total is checked before the anchors are looked at, so the 8193rd anchor fails
    // even if its geometry is valid.
    anchorTotal += countOf(l.anchors.size());
    if (anchorTotal > 8192) return fail("native widget anchor inventory exceeds its bound");
    for (const WidgetImageAnchor& a : l.anchors) {
      if (!anchorGeometry(a)) return fail("native image anchor geometry invalid");
      ZORV_TRY(checkAnchorTarget(layouts, scenes, k, a));
    }
  }
  // Each flag must say whether such data exists. For example, anchors set with no anchors present
  // fails, and draggable layouts without the personal flag fail.
  if (anchors != (anchorTotal > 0) || personal != anyPersonal) {
    return fail("native widget layout capabilities differ from actual inventory");
  }
  return ok();
}

}  // namespace zorv::native
