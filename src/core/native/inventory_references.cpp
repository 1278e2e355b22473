// The references between the inventory lists: signals, pages, machines,
// fields, alarms, charts and recipes point at each other by index, machine
// id or permission name, and every such reference must hold.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/native/rules.hpp"

namespace zorv::native {

namespace {

// Multiplies the first hash by 1000003 and XORs in the second, so (1, 2) and (2, 1) usually hash
// differently.
struct PairHash {
  std::size_t operator()(const std::pair<json::Int, json::Int>& p) const {
    return std::hash<json::Int>()(p.first) * 1000003 ^ std::hash<json::Int>()(p.second);
  }
};

// The set holds views into md.permissions, so md must outlive it.
std::unordered_set<std::string_view> permissionSet(const Metadata& md) {
  return {md.permissions.begin(), md.permissions.end()};
}

// At most 128 names, each of which must pass compiledPermission against the metadata's permission
// set.
bool listCompiled(const std::vector<std::string>& list,
                  const std::unordered_set<std::string_view>& compiled) {
  if (list.size() > 128) return false;
  for (const std::string& p : list) {
    if (!compiledPermission(p, compiled)) return false;
  }
  return true;
}

// Applies the same 128 limit and additionally rejects empty names, to the visible list and to each
// per-series list, with separate messages for capacity and for unknown names.
Status checkChartPermissions(const Chart& chart, const std::unordered_set<std::string_view>& compiled) {
  auto check = [&](const std::vector<std::string>& list) -> Status {
    if (list.size() > 128) return fail("native chart permission capacity invalid");
    for (const std::string& p : list) {
      if (p.empty() || !compiledPermission(p, compiled)) return fail("native chart permission not compiled");
    }
    return ok();
  };
  ZORV_TRY(check(chart.visiblePermissions));
  for (const auto& list : chart.seriesPermissions) ZORV_TRY(check(list));
  return ok();
}

// checkRecipes verifies that FirstRoot and RootCount are non-negative and that their sum fits
// within recipeRoots before calling this, so the index below stays in range. Root IDs only need to
// be unique within one recipe.
Status checkRecipeRoots(const Metadata& md, const Recipe& recipe,
                        const std::unordered_set<std::string_view>& compiled) {
  // FirstRoot + RootCount was proved to fit and to stay within recipeRoots.
  std::unordered_set<std::string_view> ids;
  for (json::Int i = recipe.FirstRoot; i < recipe.FirstRoot + recipe.RootCount; ++i) {
    const RecipeRoot& root = md.recipeRoots[static_cast<std::size_t>(i)];
    if (root.ID.empty() || !ids.insert(root.ID).second || !listCompiled(root.Read, compiled) ||
        !listCompiled(root.Write, compiled)) {
      return fail("invalid native recipe root or permissions");
    }
  }
  return ok();
}

}  // namespace

// Indexed signals need dynamic array references; guarded targets must be numeric, neither text nor
// boolean, under protocol 33 or later.
Status checkSignalCapabilities(const Metadata& md, const FeatureSet& f) {
  for (const Signal& s : md.signals) {
    if (s.indexed && !f.has(kDynamicArrayReferences))
      return fail("indexed native signal capability required");
    if (s.guardedTarget && (s.text || s.boolean || md.protocol < 33)) {
      return fail("guarded numeric targets require protocol33 numeric samples");
    }
  }
  return ok();
}

// Without the feature, page signals must be absent. With it, there must be exactly one list per
// page, and the request's field member must be 4 bytes.
Status checkPageTelemetry(const Metadata& md, const FeatureSet& f) {
  if (!f.has(kPageScopedTelemetry)) {
    if (md.pageSignals) return fail("native page telemetry feature requirement missing");
    return ok();
  }
  if (!md.pageSignals || countOf(md.pageSignals->size()) != md.counts.pages ||
      memberOf(md, "request", "field").bytes != 4) {
    return fail("native page telemetry layout incompatible");
  }
  const auto machineIds = machineIdSet(md);
  // Each page list must be present, hold at most 2000 signals, and name each signal once; the same
  // signal may appear on several pages because seen is kept per page.
  for (const auto& page : *md.pageSignals) {
    if (!page || page->size() > 2000) return fail("native page telemetry capacity invalid");
    std::unordered_set<json::Int> seen;
    for (json::Int signal : *page) {
      if (!indexIn(signal, md.signals.size()) || !seen.insert(signal).second) {
        return fail("native page telemetry signal invalid");
      }
      if (!qualifiedSignalId(md.signals[static_cast<std::size_t>(signal)].id, machineIds)) {
        return fail("native page telemetry machine invalid");
      }
    }
  }
  return ok();
}

Status checkMachinesFieldsAlarms(const Metadata& md) {
  // connection -1 is accepted alongside indexes below the connection count; line must index the
  // lines list.
  for (const Machine& m : md.machines) {
    if (m.id.empty() || !indexIn(m.line, md.lines.size()) || m.connection < -1 ||
        m.connection >= md.counts.connections) {
      return fail("native machine scope invalid");
    }
  }
  // The counts are bounded by the inventory step and the structure sizes by
  // the layout rules, so none of these products can leave int64.
  const struct {
    std::string_view member;
    std::optional<json::Int> needed;
  } collections[] = {{"samples", mul(countOf(md.signals.size()), sizeOf(md, "sample"))},
                     {"connections", mul(md.counts.connections, sizeOf(md, "connection"))},
                     {"fields", countOf(md.fields.size())},
                     {"pages", md.counts.pages},
                     {"widgets", md.counts.widgets},
                     {"toolbar", md.counts.toolbar}};
  for (const auto& c : collections) {
    if (!c.needed || memberOf(md, "snapshot", c.member).bytes < *c.needed) {
      return fail("native collection exceeds compiled structure");
    }
  }
  // -1 leaves a field without a signal or command; any other value must index its list.
  for (const FieldBinding& b : md.fields) {
    if ((b.signal != -1 && !indexIn(b.signal, md.signals.size())) ||
        (b.command != -1 && !indexIn(b.command, md.commands.size()))) {
      return fail("invalid compiled native field binding");
    }
  }
  // Index may be -1 or any non-negative value.
  for (const Alarm& a : md.alarms) {
    if (a.ID.empty() || !indexIn(a.Machine, md.machines.size()) || a.Index < -1) {
      return fail("invalid native alarm binding");
    }
  }
  return ok();
}

Status checkCharts(const Metadata& md, const FeatureSet& f) {
  const auto compiled = permissionSet(md);
  // (page, pane widget) of every Tabs pane, for the charts placed in a pane.
  std::unordered_set<std::pair<json::Int, json::Int>, PairHash> panes;
  // Without tab telemetry the set stays empty, so any chart with a parent pane fails the pane
  // check.
  if (md.tabTelemetry) {
    for (const TabTelemetry& tab : *md.tabTelemetry) {
      for (const TabPaneTelemetry& pane : tab.panes) panes.emplace(tab.page, pane.widget);
    }
  }
  std::unordered_set<json::Int> liveWidgets;
  bool hasLive = false;
  bool hasReferences = false;
  // A live chart needs one flag per series, protocol 34, page and widget in range, a widget no
  // other live chart uses, a parent pane of -1 or within the widgets, and at most 2000
  // dependencies.
  for (const Chart& chart : md.charts) {
    if (chart.referenceCount < 0 || chart.referenceCount > 12)
      return fail("invalid native chart reference capacity");
    if (chart.liveSeries) {
      if (chart.liveSeries->size() != chart.series.size() || md.protocol != 34 ||
          !indexIn(chart.page, md.counts.pages) || !indexIn(chart.widget, md.counts.widgets) ||
          liveWidgets.contains(chart.widget) || chart.parentPane < -1 ||
          chart.parentPane >= md.counts.widgets || !chart.dependencies || chart.dependencies->size() > 2000) {
        return fail("invalid native live chart scope or dependencies");
      }
      liveWidgets.insert(chart.widget);
      std::unordered_set<json::Int> seen;
      // Dependencies must be distinct signal indexes.
      for (json::Int d : *chart.dependencies) {
        if (!indexIn(d, md.signals.size()) || !seen.insert(d).second)
          return fail("invalid native live chart signal");
      }
      for (const LiveFlag& flag : *chart.liveSeries) hasLive = hasLive || flag.live;
      // The pane must be one recorded for this chart's own page, not merely any page's pane.
      if (chart.parentPane >= 0 && !panes.contains({chart.page, chart.parentPane})) {
        return fail("native chart pane does not belong to its page");
      }
    } else if (chart.dependencies || chart.referenceCount != 0) {
      return fail("native chart extensions require explicit series inventory");
    }
    hasReferences = hasReferences || chart.referenceCount > 0;
    // aggregation runs from -1 to 4; a chart holds at most 12 series, each with its own permission
    // list.
    if (chart.aggregation < -1 || chart.aggregation > 4 || chart.series.size() > 12 ||
        chart.seriesPermissions.size() != chart.series.size() || chart.visiblePermissions.size() > 128) {
      return fail("invalid native chart");
    }
    for (const std::string& s : chart.series) {
      if (s.empty()) return fail("invalid native logger binding");
    }
    ZORV_TRY(checkChartPermissions(chart, compiled));
  }
  // Each feature must match the inventory both ways: a declared feature with no live series or
  // reference lines fails as well.
  if (hasLive != f.has(kChartLiveSeries) || hasReferences != f.has(kChartReferenceLines)) {
    return fail("native chart capability requirements differ from compiled inventory");
  }
  // These extensions also need page telemetry and a request text member larger than 4096 bytes.
  if ((hasLive || hasReferences) &&
      (!f.has(kPageScopedTelemetry) || memberOf(md, "request", "text").bytes <= 4096)) {
    return fail("native chart extensions require bounded visibility telemetry selection");
  }
  // Archive capacities are checked only after every chart has passed.
  return checkArchiveCapacities(md);
}

// Recipe keys join machine and ID, so an ID may repeat on different machines.
Status checkRecipes(const Metadata& md, const FeatureSet& f) {
  const auto compiled = permissionSet(md);
  std::unordered_set<std::string> keys;
  bool anyTransactional = false;
  for (const Recipe& r : md.recipes) {
    // add yields no value when the sum does not fit, which fails the scope check.
    const std::optional<json::Int> rootsEnd = add(r.FirstRoot, r.RootCount);
    if (r.ID.empty() || !indexIn(r.Machine, md.machines.size()) || r.FirstRoot < 0 || r.RootCount < 0 ||
        !rootsEnd || *rootsEnd > countOf(md.recipeRoots.size())) {
      return fail("invalid native recipe scope");
    }
    std::string key = std::to_string(r.Machine) + "/" + r.ID;
    if (keys.contains(key) || !listCompiled(r.Read, compiled) || !listCompiled(r.Write, compiled)) {
      return fail("invalid native recipe identity or permissions");
    }
    keys.insert(std::move(key));
    // A transactional recipe must reference its own ID, own no roots, and list 1 to 128 distinct
    // targets on its own machine that are not transactional themselves, which also keeps it from
    // targeting itself.
    if (!r.selectionReferenceId.empty()) {
      anyTransactional = true;
      if (md.protocol < 33 || !f.has(kTransactionalRecipeDispatch) || r.selectionReferenceId != r.ID ||
          r.RootCount != 0 || r.targetRecipes.empty() || r.targetRecipes.size() > 128) {
        return fail("invalid native transactional recipe reference");
      }
      std::unordered_set<json::Int> seen;
      for (json::Int t : r.targetRecipes) {
        if (!indexIn(t, md.recipes.size()) || !seen.insert(t).second)
          return fail("invalid finite native recipe target");
        const Recipe& target = md.recipes[static_cast<std::size_t>(t)];
        if (!target.selectionReferenceId.empty() || target.Machine != r.Machine) {
          return fail("invalid finite native recipe target");
        }
      }
    } else if (!r.targetRecipes.empty()) {
      return fail("unexpected recipe target catalog");
    }
    // Runs after the range check above, which checkRecipeRoots depends on for its indexing.
    ZORV_TRY(checkRecipeRoots(md, r, compiled));
  }
  // The feature must be declared exactly when at least one transactional recipe exists.
  if (anyTransactional != f.has(kTransactionalRecipeDispatch)) {
    return fail("transactional recipe capability differs from actual references");
  }
  return checkRecipeCapacities(md);
}

}  // namespace zorv::native
