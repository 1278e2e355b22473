// Tabs telemetry, runtime panels and widget layouts with their scenes,
// preferences and image anchors.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/native/test_support.hpp"

namespace zorv::native {
namespace {

using testing::allOf;
using testing::Capacity;
using testing::Family;
using testing::featuresOf;
using testing::hex64;
using testing::memberBytes;
using testing::Mutation;
using testing::Node;
using testing::Profile;
using testing::removeAt;
using testing::repeated;
using testing::setAt;

// Baseline profile with no feature family; the feature-requirement cases run under it, and the
// other profiles keep its first value and change only the capacity or the families.
const Profile kBase{34, Capacity::none, {}};

// Builds one Tabs pane; its default empty signal list is accepted, as the "pane signals empty"
// case shows.
Node pane(std::int64_t widget, Node signals = Node::array()) {
  Node p = Node::object();
  p.set("widget", widget);
  p.set("signals", std::move(signals));
  return p;
}

// Builds one Tabs entry; a parentPane of -1 passes as no parent, and any other value must name a
// pane of an earlier entry on the same page.
Node tab(std::int64_t widget, std::int64_t page, std::int64_t parentPane, Node panes) {
  Node t = Node::object();
  t.set("widget", widget);
  t.set("page", page);
  t.set("parentPane", parentPane);
  t.set("panes", std::move(panes));
  return t;
}

// Builds one runtime panel: the pages it shows, the pages hosting it and its machine index.
Node panel(Node pages, Node hostPages, std::int64_t machine) {
  Node p = Node::object();
  p.set("pages", std::move(pages));
  p.set("hostPages", std::move(hostPages));
  p.set("machine", machine);
  return p;
}

// n Tabs widgets on page 0, each with a pane of its own after them.
Mutation tabsOnOnePage(std::int64_t n) {
  Node list = Node::array();
  // Entry i uses widget i and its pane uses widget n + i, so for n = 128 the Tabs take widgets 0
  // to 127 and the panes 128 to 255, none shared, all on page 0 with no parent.
  for (std::int64_t i = 0; i < n; ++i) list.push(tab(i, 0, -1, Node::array({pane(n + i)})));
  return setAt({"tabTelemetry"}, std::move(list));
}

// Each case applies one mutation under a profile and names the error text expected, nullptr where
// the result must pass; widget 4 and page 2 are rejected as one past, which puts the baseline at
// four widgets and two pages.
TEST(WidgetLayouts, TabsTelemetry) {
  const Profile tabs{34, Capacity::none, {Family::tabs}};
  // Raised for the list as a whole: page-scoped telemetry removed, an empty or null list, five
  // entries against four widgets, or a 4096-byte request text.
  const char* const layout = "native Tabs telemetry layout incompatible";
  // Raised per entry: a widget outside 0..3, a page outside 0..1, no panes or more than 100, or a
  // Tabs widget already used by an earlier entry.
  const char* const scope = "native Tabs scope invalid";
  // Raised when a pane's widget is its own or an earlier Tabs widget or is 4, or its signals are
  // null, over 2000, repeated, negative, or include signal 2 after that signal is replaced by an
  // object holding only an id.
  const char* const paneInvalid = "native Tabs pane invalid";
  // Raised when parentPane names a pane of a later entry, a pane on another page, or widget 1,
  // which the baseline holds as no pane.
  const char* const parent = "native Tabs parent pane invalid";
  // entry edits one key of Tabs entry 0 and second sets entry 1, so each second case weighs a new
  // entry against entry 0.
  auto entry = [](const char* key, Node v) { return setAt({"tabTelemetry", "0", key}, std::move(v)); };
  auto second = [](Node t) { return setAt({"tabTelemetry", "1"}, std::move(t)); };
  // A signal record carrying only an id; set at signals index 2, it makes that signal invalid as a
  // pane signal.
  Node unqualified = Node::object();
  unqualified.set("id", "speed");
  auto firstPane = [](const char* key, Node v) {
    return setAt({"tabTelemetry", "0", "panes", "0", key}, std::move(v));
  };
  // The same pane twice in one entry, or taken again by a later entry, is reported as reuse. The
  // last two cases run under adaptive capacity: 128 Tabs on page 0 pass and 129 exceed the page
  // capacity.
  expectCases({
      {"Tabs without the feature", kBase, setAt({"tabTelemetry"}, Node::array()),
       "native Tabs feature requirement missing"},
      {"Tabs without page telemetry", tabs,
       allOf({featuresOf(tabs, {"page-scoped-telemetry-v1"}), removeAt({"pageSignals"})}), layout},
      {"Tabs list empty", tabs, setAt({"tabTelemetry"}, Node::array()), layout},
      {"Tabs list null", tabs, setAt({"tabTelemetry"}, Node()), layout},
      {"more Tabs than widgets", tabs, setAt({"tabTelemetry"}, repeated(Node::object(), 5)), layout},
      {"request text 4096", tabs, memberBytes("request", "text", 4096), layout},
      {"Tabs widget one past", tabs, entry("widget", 4), scope},
      {"Tabs widget -1", tabs, entry("widget", -1), scope},
      {"Tabs page one past", tabs, entry("page", 2), scope},
      {"no panes", tabs, entry("panes", Node::array()), scope},
      {"101 panes", tabs, entry("panes", repeated(pane(2), 101)), scope},
      {"Tabs widget twice", tabs, second(tab(0, 0, -1, Node::array({pane(3)}))), scope},
      {"Tabs widget that is a pane", tabs, second(tab(2, 0, -1, Node::array({pane(3)}))),
       "native Tabs and pane widget overlap"},
      {"pane that is an earlier Tabs widget", tabs, second(tab(1, 0, -1, Node::array({pane(0)}))),
       paneInvalid},
      {"pane that is its own Tabs widget", tabs, firstPane("widget", 0), paneInvalid},
      {"pane widget one past", tabs, firstPane("widget", 4), paneInvalid},
      {"pane signals null", tabs, firstPane("signals", Node()), paneInvalid},
      {"pane signals empty", tabs, firstPane("signals", Node::array()), nullptr},
      {"2001 pane signals", tabs, firstPane("signals", repeated(0, 2001)), paneInvalid},
      {"pane signal twice", tabs, firstPane("signals", Node::ints({1, 1})), paneInvalid},
      {"pane signal -1", tabs, firstPane("signals", Node::ints({-1})), paneInvalid},
      {"pane signal unqualified", tabs,
       allOf({setAt({"signals", "2"}, unqualified), firstPane("signals", Node::ints({2}))}), paneInvalid},
      {"pane twice in one Tabs", tabs, entry("panes", Node::array({pane(2), pane(2)})),
       "native Tabs pane reused"},
      {"pane reused by a later Tabs", tabs, second(tab(1, 0, -1, Node::array({pane(2)}))),
       "native Tabs pane reused"},
      {"parent pane of a later entry", tabs,
       allOf({entry("parentPane", 3), second(tab(1, 0, -1, Node::array({pane(3)})))}), parent},
      {"parent pane on another page", tabs, second(tab(1, 1, 2, Node::array({pane(3)}))), parent},
      {"parent pane unknown", tabs, entry("parentPane", 1), parent},
      {"parent pane on its page", tabs, second(tab(1, 0, 2, Node::array({pane(3)}))), nullptr},
      {"128 Tabs on one page", {34, Capacity::adaptive, {Family::tabs}}, tabsOnOnePage(128), nullptr},
      {"129 Tabs on one page",
       {34, Capacity::adaptive, {Family::tabs}},
       tabsOnOnePage(129),
       "native Tabs page capacity exceeded"},
  });
}

// Without the runtimePanels family any runtimePanels list fails the feature check; the other cases
// mutate entry 0 or add entry 1.
TEST(WidgetLayouts, RuntimePanels) {
  const Profile panels{34, Capacity::none, {Family::runtimePanels}};
  // List-level failures: page telemetry removed, an empty or null list, 101 entries, or a
  // 4096-byte request text.
  const char* const layout = "native runtime panels layout incompatible";
  // Entry-level failures: no pages, 101 pages, machine 2 where the baseline allows 0..1, or null
  // host pages; an empty host page list passes.
  const char* const scope = "native runtime panel scope invalid";
  // A page must lie in 0..1 and appear only once across all panels' page lists, so entry 0 holds
  // page 1.
  const char* const page = "native runtime panel page invalid";
  // A host page must lie in 0..1, appear once in its list and be no panel's page, including one a
  // later panel takes; entry 0 hosts page 0, as the later panel on page 0 shows.
  const char* const host = "native runtime panel host invalid";
  auto entry = [](const char* key, Node v) { return setAt({"runtimePanels", "0", key}, std::move(v)); };
  auto second = [](Node p) { return setAt({"runtimePanels", "1"}, std::move(p)); };
  expectCases({
      {"panels without the feature", kBase, setAt({"runtimePanels"}, Node::array()),
       "native runtime panels feature requirement missing"},
      {"panels without page telemetry", panels,
       allOf({featuresOf(panels, {"page-scoped-telemetry-v1"}), removeAt({"pageSignals"})}), layout},
      {"panels empty", panels, setAt({"runtimePanels"}, Node::array()), layout},
      {"panels null", panels, setAt({"runtimePanels"}, Node()), layout},
      {"101 panels", panels, setAt({"runtimePanels"}, repeated(Node::object(), 101)), layout},
      {"request text 4096", panels, memberBytes("request", "text", 4096), layout},
      {"no pages", panels, entry("pages", Node::array()), scope},
      {"101 pages", panels, entry("pages", repeated(1, 101)), scope},
      {"machine one past", panels, entry("machine", 2), scope},
      {"host pages null", panels, entry("hostPages", Node()), scope},
      {"host pages empty", panels, entry("hostPages", Node::array()), nullptr},
      {"page one past", panels, entry("pages", Node::ints({2})), page},
      {"page -1", panels, entry("pages", Node::ints({-1})), page},
      {"page twice in one panel", panels, entry("pages", Node::ints({1, 1})), page},
      {"page in two panels", panels, second(panel(Node::ints({1}), Node::array(), 0)), page},
      {"host page that is a panel page", panels, entry("hostPages", Node::ints({1})), host},
      {"host page that a later panel takes", panels, second(panel(Node::ints({0}), Node::array(), 0)), host},
      {"host page twice", panels, entry("hostPages", Node::ints({0, 0})), host},
      {"host page one past", panels, entry("hostPages", Node::ints({2})), host},
  });
}

// Builds a scene that names only its widget; cases set it as scene 1 to test which widgets may own
// a scene.
Node sceneOf(std::int64_t widget) {
  Node s = Node::object();
  s.set("widget", widget);
  return s;
}

// Builds an anchor whose geometry passes: points at 0.5, zero offsets and equal widths of 10, so
// maxWidth is not below minWidth; the geometry cases move one field at a time out of range.
Node anchor(std::int64_t kind, std::int64_t target) {
  Node a = Node::object();
  a.set("targetKind", kind);
  a.set("target", target);
  for (const char* k : {"pointX", "pointY"}) a.set(k, 0.5);
  for (const char* k : {"offsetX", "offsetY"}) a.set(k, 0.0);
  a.set("maxWidth", 10.0);
  a.set("minWidth", 10.0);
  return a;
}

// Layout i carries n anchors that target nothing, with its preference identity.
Mutation anchored(std::int64_t i, std::size_t n) {
  // hex64 fills the scope and signature an anchored layout needs; n = 0 leaves an empty anchor
  // list with that identity in place.
  const std::string at = std::to_string(i);
  return allOf({setAt({"widgetLayouts", at, "anchors"}, repeated(anchor(1, -1), n)),
                setAt({"widgetLayouts", at, "scope"}, hex64('e')),
                setAt({"widgetLayouts", at, "signature"}, hex64('f'))});
}

// 63 layouts of 128 anchors and one of `last` beside the baseline's two.
Mutation anchorTotal(std::size_t last) {
  std::vector<Mutation> parts;
  // Layouts 4 to 66 are 63 layouts at the 128-anchor limit, 8064 anchors; with the baseline's two
  // and last = 126 the total is 8192 and passes, while last = 127 gives 8193 and fails.
  for (std::int64_t i = 4; i < 67; ++i) parts.push_back(anchored(i, 128));
  parts.push_back(anchored(67, last));
  return allOf(std::move(parts));
}

// Four layouts for widgets 0 to 3 and one scene form the baseline; only layout 1 carries anchors,
// anchor 0 of kind 1 and anchor 1 of kind 2.
TEST(WidgetLayouts, LayoutsScenesAndAnchors) {
  const Profile anchors{34, Capacity::none, {Family::widgetLayouts}};
  const Profile personal{34, Capacity::none, {Family::personalLayouts}};
  const Profile many{34, Capacity::adaptive, {Family::widgetLayouts}};
  // Raised for a widget count of 0, a count of 5 against four layouts, a null layout list or more
  // than 256 scenes.
  const char* const scope = "native widget layout scope or inventory invalid";
  // Raised per layout for a missing or wrong widget number, a page outside 0..1, a parent missing,
  // below -1 or itself, a view missing or below -1, a section outside 0..4095, a presentation
  // outside 0..26 (27 only with alarmConfiguration), an id over 1024 bytes or holding NUL, or over
  // 128 anchors.
  const char* const member = "native widget layout member invalid";
  // An anchored layout needs an id, a lower-case scope and a signature; under personalLayouts,
  // dropping layout 3's signature or making layout 0 resizable without a scope fails here too.
  const char* const identity = "native widget preference identity invalid";
  // A layout without anchors is checked on form only: an upper-case scope or a three-character
  // signature fails, while a scope alone passes.
  const char* const fingerprint = "native widget preference fingerprint invalid";
  // A second scene fails when its widget is missing, is 4, or is widget 3, the kind-5 widget the
  // anchor cases also reject.
  const char* const scene = "native widget image scene invalid";
  // Fails on target kind 3 or none, a target below -1, pointY below 0 or absent, an offset past a
  // million, maxWidth past a million, minWidth below 0 or maxWidth below minWidth; an offset of
  // exactly minus a million passes.
  const char* const geometry = "native image anchor geometry invalid";
  // A kind-1 anchor at widget 3, at a widget whose view is cleared, or at a root widget in another
  // section crosses; aiming at its own layout is a separate target error.
  const char* const crosses = "native image anchor crosses its instance or scene";
  // A kind-2 anchor must name a scene its layout views; scene 1 is one past, layout 3 views no
  // scene 0, and a target of -1 passes.
  const char* const viewTarget = "native image anchor view target invalid";
  auto layout = [](const char* i, const char* key, Node v) {
    return setAt({"widgetLayouts", i, key}, std::move(v));
  };
  // Edits anchor 0 of layout 1, the kind-1 anchor of the baseline.
  auto firstAnchor = [](const char* key, Node v) {
    return setAt({"widgetLayouts", "1", "anchors", "0", key}, std::move(v));
  };
  // Layout 2 leaves the scene and layout 3 anchors to it, so only sections differ.
  auto rootAnchor = [&](std::int64_t section) {
    // Anchor 0 of layout 1 becomes kind 2 at scene 0 and layout 3 gets the identity plus a kind-1
    // anchor at widget 2; section 0 passes and section 1 crosses.
    return allOf({layout("1", "anchors", Node::array({anchor(2, 0)})), layout("2", "parent", -1),
                  layout("2", "view", -1), layout("2", "section", section), anchored(3, 0),
                  layout("3", "anchors", Node::array({anchor(1, 2)}))});
  };
  // Capabilities must match the inventory both ways: the widgetLayouts family with no anchors
  // fails, and so do anchors under personalLayouts alone.
  expectCases({
      {"layouts without a feature", kBase, setAt({"widgetLayouts"}, Node::array()),
       "native widget layout inventory requires explicit capabilities"},
      {"scenes without a feature", kBase, setAt({"widgetLayoutScenes"}, Node::array()),
       "native widget layout inventory requires explicit capabilities"},
      {"no widgets", anchors, setAt({"counts", "widgets"}, 0), scope},
      {"one layout short", anchors, setAt({"counts", "widgets"}, 5), scope},
      {"layouts null", anchors, setAt({"widgetLayouts"}, Node()), scope},
      {"257 scenes", anchors, setAt({"widgetLayoutScenes"}, repeated(Node::object(), 257)), scope},
      {"widget not given", anchors, removeAt({"widgetLayouts", "0", "widget"}), member},
      {"widget not its number", anchors, layout("0", "widget", 1), member},
      {"page null", anchors, layout("3", "page", Node()), member},
      {"page one past", anchors, layout("3", "page", 2), member},
      {"parent not given", anchors, removeAt({"widgetLayouts", "3", "parent"}), member},
      {"parent -2", anchors, layout("3", "parent", -2), member},
      {"parent itself", anchors, layout("3", "parent", 3), member},
      {"view not given", anchors, layout("3", "view", Node()), member},
      {"view -2", anchors, layout("3", "view", -2), member},
      {"section 4096", anchors, layout("3", "section", 4096), member},
      {"section -1", anchors, layout("3", "section", -1), member},
      {"section 4095", anchors, layout("3", "section", 4095), nullptr},
      {"presentation 28", anchors, layout("3", "presentation", 28), member},
      {"presentation -1", anchors, layout("3", "presentation", -1), member},
      {"presentation 27 without alarm widgets", anchors, layout("3", "presentation", 27), member},
      {"presentation 27 with alarm widgets",
       {34, Capacity::none, {Family::widgetLayouts, Family::alarmConfiguration}},
       layout("3", "presentation", 27),
       nullptr},
      {"id of 1025 bytes", anchors, layout("3", "id", std::string(1025, 'w')), member},
      {"id of 1024 bytes", anchors, layout("3", "id", std::string(1024, 'w')), nullptr},
      {"id with NUL", anchors, layout("3", "id", std::string("w\0x", 3)), member},
      {"129 anchors", anchors, layout("1", "anchors", repeated(anchor(1, -1), 129)), member},
      {"anchored without id", anchors, layout("1", "id", ""), identity},
      {"anchored with upper-case scope", anchors, layout("1", "scope", std::string(64, 'A')), identity},
      {"anchored without signature", anchors, layout("1", "signature", ""), identity},
      {"plain with upper-case scope", anchors, layout("3", "scope", std::string(64, 'A')), fingerprint},
      {"plain with a short signature", anchors, layout("3", "signature", "abc"), fingerprint},
      {"plain with scope only", anchors, layout("3", "scope", hex64('a')), nullptr},
      {"draggable without signature", personal, layout("3", "signature", ""), identity},
      {"resizable without scope", personal, layout("0", "resizable", true), identity},
      {"parent on another page", anchors, layout("1", "page", 1), "native widget parent crosses its page"},
      {"view of a scene owned by another", anchors, layout("3", "view", 0),
       "native widget scene does not own its parent"},
      {"scene widget one past, unviewed", anchors, setAt({"widgetLayoutScenes", "1"}, sceneOf(4)), scene},
      {"scene widget not given", anchors, setAt({"widgetLayoutScenes", "1"}, Node::object()), scene},
      {"scene of a kind-5 widget", anchors, setAt({"widgetLayoutScenes", "1"}, sceneOf(3)), scene},
      {"parents naming each other", anchors, allOf({layout("0", "parent", 3), layout("3", "parent", 0)}),
       "native widget parent tree is cyclic"},
      {"8192 anchors", many, anchorTotal(126), nullptr},
      {"8193 anchors", many, anchorTotal(127), "native widget anchor inventory exceeds its bound"},
      {"target kind 3", anchors, firstAnchor("targetKind", 3), geometry},
      {"target kind not given", anchors, removeAt({"widgetLayouts", "1", "anchors", "0", "targetKind"}),
       geometry},
      {"target -2", anchors, firstAnchor("target", -2), geometry},
      {"pointY below 0", anchors, firstAnchor("pointY", -0.25), geometry},
      {"pointY not given", anchors, firstAnchor("pointY", Node()), geometry},
      {"offsetX past a million", anchors, firstAnchor("offsetX", 1000000.5), geometry},
      {"offsetY a million below", anchors, firstAnchor("offsetY", -1000000.0), nullptr},
      {"maxWidth past a million", anchors, firstAnchor("maxWidth", 1000001.0), geometry},
      {"minWidth below 0", anchors, firstAnchor("minWidth", -1.0), geometry},
      {"maxWidth below minWidth", anchors,
       allOf({firstAnchor("maxWidth", 10.0), firstAnchor("minWidth", 20.0)}), geometry},
      {"kind 1 without a target", anchors, firstAnchor("target", -1), nullptr},
      {"kind 1 at itself", anchors, firstAnchor("target", 1), "native image anchor target invalid"},
      {"kind 1 at a kind-5 widget", anchors, firstAnchor("target", 3), crosses},
      {"kind 1 at another view", anchors, layout("2", "view", -1), crosses},
      {"root instance, other section", anchors, rootAnchor(1), crosses},
      {"root instance, same section", anchors, rootAnchor(0), nullptr},
      {"kind 2 one past the scenes", anchors, setAt({"widgetLayouts", "1", "anchors", "1", "target"}, 1),
       viewTarget},
      {"kind 2 at a scene it does not view", anchors,
       allOf({anchored(3, 0), layout("3", "anchors", Node::array({anchor(2, 0)}))}), viewTarget},
      {"kind 2 without a target", anchors, setAt({"widgetLayouts", "1", "anchors", "1", "target"}, -1),
       nullptr},
      {"anchors feature without anchors", anchors, layout("1", "anchors", Node::array()),
       "native widget layout capabilities differ from actual inventory"},
      {"anchors without their feature", personal, anchored(0, 1),
       "native widget layout capabilities differ from actual inventory"},
  });
}

}  // namespace
}  // namespace zorv::native
