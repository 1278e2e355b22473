// The references between inventory lists: signals, page telemetry, machines,
// collections, fields, alarms, charts and recipes.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/native/test_support.hpp"

// g++ 12 at -O2 loses track of the profile's set being built before the case
// tables copy it and warns that its root may be uninitialized (a known false
// positive of that release's flow analysis through inlined tree copies).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace zorv::native {
namespace {

using testing::allOf;
using testing::Capacity;
using testing::Family;
using testing::featuresOf;
using testing::memberBytes;
using testing::NativeMetadataBuilder;
using testing::Node;
using testing::Profile;
using testing::repeated;
using testing::setAt;

// Baseline profile that most rows mutate. The first value is the protocol, as the rows that pass
// 32 or 33 in its place show; no capacity option and no families are set.
const Profile kBase{34, Capacity::none, {}};

// Each row pairs a name, a profile, a mutation and the expected failure message; nullptr marks a
// mutation that must still parse. Guarded targets are rejected on text or boolean signals and at
// protocol 32. The write-limits feature must be present exactly when some signal is guarded, in
// both directions. Page telemetry needs one list per page. A signal may sit on two pages but not
// twice on one page. Page list indices must fall within the signal list.
TEST(InventoryReferences, SignalsAndPageTelemetry) {
  // Adds the page telemetry family, whose baseline carries two pages, so it has two pageSignals
  // lists.
  const Profile pages{34, Capacity::none, {Family::pageTelemetry}};
  // Expected messages are shared by several rows, so each is named once.
  const char* const guarded = "guarded numeric targets require protocol33 numeric samples";
  const char* const limits = "guarded target metadata requires its explicit native engine feature";
  const char* const layout = "native page telemetry layout incompatible";
  const char* const capacity = "native page telemetry capacity invalid";
  const char* const invalid = "native page telemetry signal invalid";
  const char* const machine = "native page telemetry machine invalid";
  // Builds pageSignals with the given list for page 0 and an empty list for page 1, so that only
  // the first page's content varies.
  auto pageLists = [](Node first) {
    return setAt({"pageSignals"}, Node::array({std::move(first), Node::ints({})}));
  };
  // Rewrites only the first signal's id, so the machine-prefix rule is tested alone.
  auto firstSignalId = [](const char* id) { return setAt({"signals", "0", "id"}, id); };
  // Signal indices run 0 and 1 in the baseline, so 2 is one past the end. "m1/a/b" passes because
  // only the text before the first slash names the machine: the prefix is "m1". "m1/" fails
  // because nothing follows the slash, and "m9/temp" fails because no machine has id "m9". A page
  // list of 2001 entries fails on capacity, while an empty pageSignals array is accepted only
  // together with a page count of 0.
  expectCases({
      {"indexed without its feature", kBase, setAt({"signals", "0", "indexed"}, true),
       "indexed native signal capability required"},
      {"guarded text", kBase,
       allOf({setAt({"signals", "0", "guardedTarget"}, true), setAt({"signals", "0", "text"}, true)}),
       guarded},
      {"guarded boolean", kBase,
       allOf({setAt({"signals", "1", "guardedTarget"}, true), setAt({"signals", "1", "boolean"}, true)}),
       guarded},
      {"guarded at protocol 32",
       {32, Capacity::none, {}},
       setAt({"signals", "0", "guardedTarget"}, true),
       guarded},
      {"guarded without the write limits", kBase, setAt({"signals", "0", "guardedTarget"}, true), limits},
      {"write limits without a guarded signal", kBase,
       featuresOf(kBase, {}, {"native-typed-list-write-limits-v1"}), limits},
      {"guarded with the write limits", kBase,
       allOf({setAt({"signals", "0", "guardedTarget"}, true),
              featuresOf(kBase, {}, {"native-typed-list-write-limits-v1"})}),
       nullptr},
      {"no pages, empty list", pages,
       allOf({setAt({"pageSignals"}, Node::array()), setAt({"counts", "pages"}, 0)}), nullptr},
      {"empty page lists", pages, setAt({"pageSignals"}, Node::array({Node::ints({}), Node::ints({})})),
       nullptr},
      {"page lists null", pages, setAt({"pageSignals"}, Node()), layout},
      {"page lists absent", pages, testing::removeAt({"pageSignals"}), layout},
      {"fewer lists than pages", pages, setAt({"pageSignals"}, Node::array({Node::ints({0})})), layout},
      {"a page list null", pages, setAt({"pageSignals"}, Node::array({Node(), Node::ints({})})), capacity},
      {"2001 entries", pages, pageLists(repeated(0, 2001)), capacity},
      {"a signal twice on one page", pages, pageLists(Node::ints({1, 1})), invalid},
      {"a signal on two pages", pages,
       setAt({"pageSignals"}, Node::array({Node::ints({1}), Node::ints({1})})), nullptr},
      {"signal -1", pages, pageLists(Node::ints({-1})), invalid},
      {"signal one past the end", pages, pageLists(Node::ints({2})), invalid},
      {"no signals, signal 0", pages, allOf({setAt({"signals"}, Node::array()), pageLists(Node::ints({0}))}),
       invalid},
      {"id ending at the slash", pages, firstSignalId("m1/"), machine},
      {"id without a slash", pages, firstSignalId("temp"), machine},
      {"id of an unknown machine", pages, firstSignalId("m9/temp"), machine},
      {"id with a further slash", pages, firstSignalId("m1/a/b"), nullptr},
  });
}

// Covers out-of-range machine, connection, field and alarm references, plus snapshot members too
// small for their collections. It uses the baseline's two signals, two machines and one
// connection.
TEST(InventoryReferences, MachinesCollectionsFieldsAndAlarms) {
  // Reads struct sizes from the same baseline the rows mutate, so byte thresholds follow the
  // compiled layout.
  const NativeMetadataBuilder b(kBase);
  // The baseline holds two signals, so the snapshot samples member needs 2 * sample bytes. With
  // sample = 8, that is 16 bytes accepted and 15 rejected.
  const std::int64_t sample = b.sizeOf("sample");
  const char* const machine = "native machine scope invalid";
  const char* const collection = "native collection exceeds compiled structure";
  const char* const field = "invalid compiled native field binding";
  const char* const alarm = "invalid native alarm binding";
  // Connection -1 means no connection. It is accepted even with zero connections, while connection
  // 0 then points past the end. A field signal of -2 fails. For alarms, index -1 is accepted and
  // -2 is not. The toolbar row first raises the toolbar count to 2 so that a 1-byte member is too
  // short for it.
  expectCases({
      {"machine without id", kBase, setAt({"machines", "0", "id"}, ""), machine},
      {"machine line one past", kBase, setAt({"machines", "0", "line"}, 2), machine},
      {"machine line -1", kBase, setAt({"machines", "0", "line"}, -1), machine},
      {"connection one past", kBase, setAt({"machines", "0", "connection"}, 1), machine},
      {"connection -2", kBase, setAt({"machines", "1", "connection"}, -2), machine},
      {"connection -1 with no connections", kBase,
       allOf({setAt({"counts", "connections"}, 0), setAt({"machines", "0", "connection"}, -1)}), nullptr},
      {"connection 0 with no connections", kBase, setAt({"counts", "connections"}, 0), machine},
      {"samples for one signal less", kBase, memberBytes("snapshot", "samples", 2 * sample - 1), collection},
      {"samples for exactly the signals", kBase, memberBytes("snapshot", "samples", 2 * sample), nullptr},
      {"connections short", kBase, memberBytes("snapshot", "connections", b.sizeOf("connection") - 1),
       collection},
      {"fields short", kBase, memberBytes("snapshot", "fields", 1), collection},
      {"pages short", kBase, memberBytes("snapshot", "pages", 1), collection},
      {"toolbar short", kBase,
       allOf({setAt({"counts", "toolbar"}, 2), memberBytes("snapshot", "toolbar", 1)}), collection},
      {"field signal one past", kBase, setAt({"fields", "0", "signal"}, 2), field},
      {"field signal -2", kBase, setAt({"fields", "0", "signal"}, -2), field},
      {"field command one past", kBase, setAt({"fields", "1", "command"}, 1), field},
      {"field without signals", kBase, setAt({"signals"}, Node::array()), field},
      {"alarm without ID", kBase, setAt({"alarms", "0", "ID"}, ""), alarm},
      {"alarm machine one past", kBase, setAt({"alarms", "0", "Machine"}, 2), alarm},
      {"alarm machine -1", kBase, setAt({"alarms", "0", "Machine"}, -1), alarm},
      {"alarm index -2", kBase, setAt({"alarms", "0", "Index"}, -2), alarm},
      {"alarm index -1", kBase, setAt({"alarms", "0", "Index"}, -1), nullptr},
  });
}

// Covers chart reference counts, live-series scope and dependencies, panes, capability agreement,
// series limits, aggregation and permissions. Chart 0 starts without live entries; chart 1 is the
// live chart that most live-profile rows mutate.
TEST(InventoryReferences, Charts) {
  // The live chart family alone leaves panes without tabs, so any parent pane other than -1 fails
  // with the pane message.
  const Profile live{34, Capacity::none, {Family::liveCharts}};
  // Adding tabs lets chart 1's parent pane 2 belong to its page; moving the chart to page 1 breaks
  // that.
  const Profile tabs{34, Capacity::none, {Family::liveCharts, Family::tabs}};
  const char* const refs = "invalid native chart reference capacity";
  const char* const scope = "invalid native live chart scope or dependencies";
  const char* const dependency = "invalid native live chart signal";
  const char* const pane = "native chart pane does not belong to its page";
  const char* const extensions = "native chart extensions require explicit series inventory";
  const char* const chart = "invalid native chart";
  const char* const differ = "native chart capability requirements differ from compiled inventory";
  const char* const compiled = "native chart permission not compiled";
  // Edits one key of chart 0 or chart 1, keeping rows short and aimed at a single chart.
  auto first = [](const char* key, Node v) { return setAt({"charts", "0", key}, std::move(v)); };
  auto second = [](const char* key, Node v) { return setAt({"charts", "1", key}, std::move(v)); };
  // The first chart made live with no live entry: it needs no feature.
  const testing::Mutation quietLive = allOf({first("liveSeries", Node::array({false, false})),
                                             first("dependencies", Node::array()), first("parentPane", -1)});
  // Reference count 13 and -1 fail; 12 series pass and 13 fail; 129 visible permissions fail.
  // Aggregation -1 passes while -2 and 5 fail. Widget 4 is one past the baseline's four widgets.
  // quietLive moved to widget 1 collides with chart 1's live widget, while widget 3 does not. A
  // featuresOf list of names drops those features, so the row checks that declared capabilities
  // must equal what the charts use. A 4096-byte request text counts as failing bounded visibility
  // telemetry selection.
  expectCases({
      {"reference count 13", kBase, first("referenceCount", 13), refs},
      {"reference count -1", kBase, first("referenceCount", -1), refs},
      {"references without live series", kBase, first("referenceCount", 1), extensions},
      {"dependencies without live series", kBase, first("dependencies", Node::array()), extensions},
      {"live entries all false need no feature", kBase, quietLive, nullptr},
      {"live entries all false, dependencies null", kBase, allOf({quietLive, first("dependencies", Node())}),
       scope},
      {"live chart below protocol 34", {33, Capacity::none, {}}, quietLive, scope},
      {"live entries fewer than series", live, second("liveSeries", Node::array()), scope},
      {"live page one past", live, second("page", 2), scope},
      {"live page -1", live, second("page", -1), scope},
      {"live widget one past", live, second("widget", 4), scope},
      {"two live charts on one widget", live, allOf({quietLive, first("widget", 1)}), scope},
      {"two live charts on two widgets", live, allOf({quietLive, first("widget", 3)}), nullptr},
      {"parent pane -2", live, second("parentPane", -2), scope},
      {"parent pane one past", live, second("parentPane", 4), scope},
      {"dependencies null", live, second("dependencies", Node()), scope},
      {"dependencies empty", live, second("dependencies", Node::array()), nullptr},
      {"2001 dependencies", live, second("dependencies", repeated(0, 2001)), scope},
      {"dependency twice", live, second("dependencies", Node::ints({1, 1})), dependency},
      {"dependency one past", live, second("dependencies", Node::ints({2})), dependency},
      {"dependency -1", live, second("dependencies", Node::ints({-1})), dependency},
      {"pane without Tabs", live, second("parentPane", 3), pane},
      {"pane of its page", tabs, second("parentPane", 2), nullptr},
      {"pane of another page", tabs, second("page", 1), pane},
      {"live series without its feature", live, featuresOf(live, {"native-chart-live-series-v1"}), differ},
      {"reference lines without their feature", live, featuresOf(live, {"native-chart-reference-lines-v1"}),
       differ},
      {"reference lines feature without references", live, second("referenceCount", 0), differ},
      {"live feature without a live entry", live, second("liveSeries", Node::array({false})), differ},
      {"live charts without page telemetry", live,
       allOf({featuresOf(live, {"page-scoped-telemetry-v1"}), testing::removeAt({"pageSignals"})}),
       "native chart extensions require bounded visibility telemetry selection"},
      {"live charts with a 4096-byte text", live, memberBytes("request", "text", 4096),
       "native chart extensions require bounded visibility telemetry selection"},
      {"aggregation 5", kBase, first("aggregation", 5), chart},
      {"aggregation -2", kBase, first("aggregation", -2), chart},
      {"aggregation -1", kBase, first("aggregation", -1), nullptr},
      {"13 series", kBase,
       allOf({first("series", repeated("s", 13)), first("seriesPermissions", repeated(Node::array(), 13))}),
       chart},
      {"12 series", kBase,
       allOf({first("series", repeated("s", 12)), first("seriesPermissions", repeated(Node::array(), 12))}),
       nullptr},
      {"permissions for one series less", kBase, first("seriesPermissions", Node::array({Node::array()})),
       chart},
      {"129 visible permissions", kBase, first("visiblePermissions", repeated("view", 129)), chart},
      {"an empty series", kBase, first("series", Node::strings({"s1", ""})), "invalid native logger binding"},
      {"129 permissions of a series", kBase,
       first("seriesPermissions", Node::array({repeated("view", 129), Node::array()})),
       "native chart permission capacity invalid"},
      {"visible permission not compiled", kBase, first("visiblePermissions", Node::strings({"nope"})),
       compiled},
      {"visible permission empty", kBase, first("visiblePermissions", Node::strings({""})), compiled},
      {"series permission not compiled", kBase,
       first("seriesPermissions", Node::array({Node::array(), Node::strings({"View"})})), compiled},
      {"history points short after the charts", kBase, memberBytes("history", "points", 100),
       "native archive response capacity invalid"},
  });
}

// Covers recipe scope, identity, root ranges, permission lists and transactional references.
// Recipe 0 owns both roots; recipe 1 becomes the transactional batch that targets recipe 0.
TEST(InventoryReferences, Recipes) {
  // Transactional recipes first pass at protocol 33, so the profile starts there rather than at
  // 34.
  const Profile tx{33, Capacity::none, {Family::transactionalRecipes}};
  const char* const scope = "invalid native recipe scope";
  const char* const identity = "invalid native recipe identity or permissions";
  const char* const reference = "invalid native transactional recipe reference";
  const char* const target = "invalid finite native recipe target";
  const char* const root = "invalid native recipe root or permissions";
  // first edits recipe 0 and batch edits recipe 1, which the transactional rows treat as the
  // batch.
  auto first = [](const char* key, Node v) { return setAt({"recipes", "0", key}, std::move(v)); };
  auto batch = [](const char* key, Node v) { return setAt({"recipes", "1", key}, std::move(v)); };
  // Replaces recipe 1 with a plain recipe that reuses ID "r1". Machine 0 duplicates recipe 0's
  // identity, while machine 1 makes the pair distinct.
  auto copyOfFirst = [](std::int64_t machine) {
    Node r = Node::object();
    r.set("ID", "r1");
    r.set("Machine", machine);
    r.set("Read", Node::array());
    r.set("Write", Node::array());
    return setAt({"recipes", "1"}, std::move(r));
  };
  // Recipe 0 covers roots 0 and 1. FirstRoot 1 therefore runs past the two roots, while FirstRoot
  // 2 with a count of 0 is an empty range ending exactly at the end. Read lists pass at 128
  // entries and fail at 129. Renaming root 1 to root 0's "root1" duplicates an ID within one
  // recipe. Moving recipe 0 to machine 1 makes the batch's target cross machines. Declaring the
  // transactional feature without any transactional recipe is rejected.
  expectCases({
      {"recipe without ID", kBase, first("ID", ""), scope},
      {"recipe machine one past", kBase, first("Machine", 2), scope},
      {"first root -1", kBase, first("FirstRoot", -1), scope},
      {"root count -1", kBase, first("RootCount", -1), scope},
      {"roots one past", kBase, first("FirstRoot", 1), scope},
      {"no roots at the end", kBase, allOf({first("FirstRoot", 2), first("RootCount", 0)}), nullptr},
      {"same ID and machine", kBase, copyOfFirst(0), identity},
      {"same ID on another machine", kBase, copyOfFirst(1), nullptr},
      {"read not compiled", kBase, first("Read", Node::strings({"nope"})), identity},
      {"write empty name", kBase, first("Write", Node::strings({""})), identity},
      {"129 read entries", kBase, first("Read", repeated("view", 129)), identity},
      {"128 read entries", kBase, first("Read", repeated("view", 128)), nullptr},
      {"targets on a plain recipe", kBase, first("targetRecipes", Node::ints({0})),
       "unexpected recipe target catalog"},
      {"root without ID", kBase, setAt({"recipeRoots", "1", "ID"}, ""), root},
      {"root ID twice in one recipe", kBase, setAt({"recipeRoots", "1", "ID"}, "root1"), root},
      {"root write not compiled", kBase, setAt({"recipeRoots", "0", "Write"}, Node::strings({"nope"})), root},
      {"129 root read entries", kBase, setAt({"recipeRoots", "0", "Read"}, repeated("view", 129)), root},
      {"transactional baseline at 33", tx, batch("ID", "batch"), nullptr},
      {"transactional below 33",
       {32, Capacity::none, {Family::transactionalRecipes}},
       batch("ID", "batch"),
       reference},
      {"transactional without its feature", tx, featuresOf(tx, {"native-transactional-recipe-dispatch-v1"}),
       reference},
      {"reference id differs", tx, batch("selectionReferenceId", "other"), reference},
      {"transactional with roots", tx, batch("RootCount", 1), reference},
      {"transactional without targets", tx, batch("targetRecipes", Node::array()), reference},
      {"transactional with 129 targets", tx, batch("targetRecipes", repeated(0, 129)), reference},
      {"target twice", tx, batch("targetRecipes", Node::ints({0, 0})), target},
      {"target -1", tx, batch("targetRecipes", Node::ints({-1})), target},
      {"target on another machine", tx, first("Machine", 1), target},
      {"feature without a transactional recipe", kBase,
       featuresOf(kBase, {}, {"native-transactional-recipe-dispatch-v1"}),
       "transactional recipe capability differs from actual references"},
      {"recipe rows short after the recipes", kBase, memberBytes("recipeReply", "rows", 1),
       "native recipe text/row capacity invalid"},
  });
}

}  // namespace
}  // namespace zorv::native
