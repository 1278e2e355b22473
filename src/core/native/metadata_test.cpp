/*
 * Checks ParseMetadata against documents that NativeMetadataBuilder makes for a protocol, a
 * capacity profile and a set of feature families. Every baseline must parse and equal a plain
 * decode, and each listed mutation must produce one exact message; cases given nullptr are named
 * as passing. The cases fix which rule reports first, and how the decoder handles repeated keys,
 * folded keys, numbers and bad UTF-8. Separate tests cover the 4 MiB size bound, the feature count
 * bound, overflow-free envelope sums, and a 4,096-deep parent chain parsed on a 64 KiB thread
 * stack.
 */
#include "core/native/metadata.hpp"

#include <pthread.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/native/test_support.hpp"

namespace zorv::native {
namespace {

using testing::allOf;
using testing::appendText;
using testing::Capacity;
using testing::Case;
using testing::Family;
using testing::featuresOf;
using testing::memberBytes;
using testing::NativeMetadataBuilder;
using testing::Node;
using testing::Profile;
using testing::removeAt;
using testing::repeatAt;
using testing::repeated;
using testing::setAt;
using testing::structMember;

// Extremes that probe overflow in offset, root and catalog arithmetic.
constexpr std::int64_t kMax = INT64_MAX;
constexpr std::int64_t kMin = INT64_MIN;

// Protocol 34 with eighteen families, for cases that must reach rules needing every inventory
// present; windowsAlias is not among them.
Profile full34() {
  return {34,
          Capacity::none,
          {Family::pageTelemetry, Family::tabs, Family::runtimePanels, Family::widgetLayouts,
           Family::personalLayouts, Family::telemetryMonitoring, Family::variableCatalogs,
           Family::alarmConfiguration, Family::historyMapping, Family::lineRecipes, Family::runtimeVariables,
           Family::leafDisplay, Family::alarmScope, Family::liveCharts, Family::transactionalRecipes,
           Family::internalState, Family::indexedSignals, Family::builderSlots}};
}

// Flattens a result to "ok" or its error text, so mismatches print the message and results compare
// as strings.
std::string describe(const Result<Metadata>& r) { return r ? "ok" : r.error().text(); }

// The baselines span protocols 31 to 34 and each capacity profile. Equality with decodePlain shows
// that passing the rules leaves the decoded record exactly as decoded.
TEST(ParseMetadata, EveryBaselinePassesAndEqualsAPlainDecode) {
  std::vector<Profile> profiles = {
      {31, Capacity::none, {}},
      {32, Capacity::none, {Family::indexedSignals}},
      {33, Capacity::none, {Family::transactionalRecipes}},
      {34, Capacity::none, {}},
      {34, Capacity::adaptive, {Family::widgetLayouts}},
      {32, Capacity::fixed, {}},
      {34, Capacity::extended, {}},
      {34, Capacity::extended, {Family::telemetryMonitoring, Family::runtimeVariables}},
      {31, Capacity::none, {Family::windowsAlias, Family::leafDisplay}},
      full34()};
  // Adds each family of full34 alone at protocol 34, so no family passes only with the help of
  // another.
  for (Family f : full34().families) profiles.push_back({34, Capacity::none, {f}});
  for (const Profile& p : profiles) {
    const std::string doc = NativeMetadataBuilder(p).text();
    auto parsed = ParseMetadata(doc);
    ASSERT_TRUE(parsed) << "protocol " << p.protocol << " families " << p.families.size() << ": "
                        << describe(parsed);
    Metadata plain;
    ASSERT_TRUE(json::decodePlain(doc, plain));
    // Compares through the defaulted operator== of every type down to the leaves.
    EXPECT_EQ(*parsed, plain);
  }
}

Node member(std::int64_t offset, std::int64_t bytes) { return testing::memberNode(offset, bytes); }

// Each case gives a name, a starting profile, one mutation of that profile's document and the
// single message expected.
std::vector<Case> cases() {
  const Profile base{34, Capacity::none, {}};
  const Profile p33{33, Capacity::none, {}};
  const Profile full = full34();
  // A monitoring-only profile, so the monitoring rules are reached without the other families.
  const Profile mon{34, Capacity::none, {Family::telemetryMonitoring}};
  // The first decode problem in document order wins over every later rule: an unknown key beats
  // protocol 35. A truncated text reports the syntax error even though its unknown key x comes
  // first. A document of only {"Protocol":34} reaches the authority layout rule, not the scope
  // rule that an empty object hits, so the folded key sets protocol. Two of the raising features
  // at protocol 33 fail on their own capability rather than on the count.
  return {
      {"empty object", base, setAt({}, Node::object()), "native scope/protocol/capacity mismatch"},
      {"null document", base, setAt({}, Node()), "native scope/protocol/capacity mismatch"},
      {"second value", base, appendText(" {}"), "trailing native metadata"},
      {"trailing text", base, appendText(" x"), "trailing native metadata"},
      {"unknown member", base, setAt({"x"}, 1), "json: unknown field \"x\""},
      {"unknown nested member", base, setAt({"counts", "y"}, 1), "json: unknown field \"y\""},
      {"unknown member and protocol 35", base, allOf({setAt({"zzz"}, 1), setAt({"protocol"}, 35)}),
       "json: unknown field \"zzz\""},
      {"folded protocol", base, setAt({}, Node::rawText(R"({"Protocol":34})")),
       "future protocol34 internal authority layout required"},
      {"17 plain features at 33", p33,
       setAt({"requiredFeatures"}, Node::strings({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",
                                                  "m", "n", "o", "p", "q"})),
       "too many native feature requirements"},
      {"line pages at 33", p33,
       setAt({"requiredFeatures"}, Node::strings({"native-numeric-transform-v1", "native-line-pages-v1"})),
       "optional operator channel requires its explicit protocol34 capability"},
      {"line pages twice", base,
       setAt({"requiredFeatures"}, Node::strings({"native-line-pages-v1", "native-line-pages-v1"})),
       "optional operator channel requires its explicit protocol34 capability"},
      {"tabs twice", base, setAt({"requiredFeatures"}, Node::strings({"widget-tabs-v1", "widget-tabs-v1"})),
       "unsupported or duplicate native feature requirement"},
      {"unknown feature", base, setAt({"requiredFeatures"}, Node::strings({"nope"})),
       "unsupported or duplicate native feature requirement"},
      {"anchors at 33", p33,
       setAt({"requiredFeatures"},
             Node::strings({"native-numeric-transform-v1", "native-builder-image-anchors-v1"})),
       "native widget layout requires explicit protocol34 capability"},
      {"internal at 33", p33,
       setAt({"requiredFeatures"},
             Node::strings({"native-numeric-transform-v1", "native-runtime-internal-variables-v1"})),
       "internal/maintained state requires explicit future protocol34"},
      {"live series at 33", p33,
       setAt({"requiredFeatures"},
             Node::strings({"native-numeric-transform-v1", "native-chart-live-series-v1"})),
       "native chart extensions require explicit future protocol34"},
      {"numeric missing at 33", p33, setAt({"requiredFeatures"}, Node::array()),
       "native protocol33 requires numeric layout capability"},
      {"identity zero", base, setAt({"identity"}, "0000000000000000"),
       "native scope/protocol/capacity mismatch"},
      {"identity 17 digits", base, setAt({"identity"}, "00000000000000001"),
       "native scope/protocol/capacity mismatch"},
      {"identity blank", base, setAt({"identity"}, " 000000000000001"),
       "native scope/protocol/capacity mismatch"},
      {"identity plus", base, setAt({"identity"}, "+000000000000001"),
       "native scope/protocol/capacity mismatch"},
      {"identity minus", base, setAt({"identity"}, "-000000000000001"),
       "native scope/protocol/capacity mismatch"},
      {"identity prefix", base, setAt({"identity"}, "0x00000000000001"),
       "native scope/protocol/capacity mismatch"},
      {"endian case", base, setAt({"abi", "endian"}, "Little"), "native scope/protocol/capacity mismatch"},
      {"extra structure", base, setAt({"abi", "structs", "Request"}, Node::object()),
       "native scope/protocol/capacity mismatch"},
      {"authority member missing", base, removeAt(structMember("snapshot", "user.panel.internal_control")),
       "future protocol34 internal authority layout required"},
      {"counts.widgets 300", base, setAt({"counts", "widgets"}, 300),
       "native layout collection count invalid"},
      {"monitoring upper engine id with 100 machines", mon,
       allOf({setAt({"telemetryMonitoring", "engineId"}, std::string(64, 'A')),
              setAt({"machines"}, repeated(Node::object(), 100))}),
       "native monitoring identity is not an exact SHA256"},
      {"member at the end of int64", base, setAt(structMember("point", "at"), member(kMax, 1)),
       "native member outside its structure"},
      {"member of size 0", base, setAt(structMember("point", "at"), member(0, 0)),
       "native member outside its structure"},
      {"monitoring revision 4 bytes", mon, setAt(structMember("monitoringRequest", "revision"), member(0, 4)),
       "monitoring request ABI mismatch: revision"},
      {"pageSignals beyond signals",
       {34, Capacity::none, {Family::pageTelemetry}},
       setAt({"pageSignals"}, Node::array({Node::ints({2}), Node::ints({})})),
       "native page telemetry signal invalid"},
      {"page list null",
       {34, Capacity::none, {Family::pageTelemetry}},
       setAt({"pageSignals"}, Node::array({Node::ints({0}), Node()})),
       "native page telemetry capacity invalid"},
      {"pageSignals without feature", base, setAt({"pageSignals"}, Node::array()),
       "native page telemetry feature requirement missing"},
      {"recipe roots past int64", base, setAt({"recipes", "0", "FirstRoot"}, kMax),
       "invalid native recipe scope"},
      {"variable catalog widgets INT64_MIN",
       {34, Capacity::none, {Family::variableCatalogs}},
       setAt({"counts", "widgets"}, kMin),
       "invalid variable tree catalog scope"},
      {"line recipe id with newline",
       {34, Capacity::none, {Family::lineRecipes}},
       setAt({"lineRecipes", "0", "id"}, "a\n"),
       "invalid native line recipe definition"},
      {"line recipe target on another line",
       {34, Capacity::none, {Family::lineRecipes}},
       setAt({"lineRecipes", "0", "targets", "1", "machineId"}, "m2"),
       "native line recipe target outside its line"},
      {"line recipes without feature", base, setAt({"lineRecipes"}, Node::array({Node::object()})),
       "invalid native line recipe capability"},
      {"parent cycle", full, setAt({"widgetLayouts", "0", "parent"}, 1),
       "native widget parent tree is cyclic"},
      {"layout parent past end", full, setAt({"widgetLayouts", "3", "parent"}, 4),
       "native widget layout member invalid"},
      {"layout view past end", full, setAt({"widgetLayouts", "3", "view"}, 1),
       "native widget layout member invalid"},
      {"scene widget past end", full, setAt({"widgetLayoutScenes", "0", "widget"}, 4),
       "native widget scene does not own its parent"},
      {"anchor target past end", full, setAt({"widgetLayouts", "1", "anchors", "0", "target"}, 4),
       "native image anchor target invalid"},
      {"anchor point out of range", full, setAt({"widgetLayouts", "1", "anchors", "0", "pointX"}, 1.5),
       "native image anchor geometry invalid"},
      {"anchor tiny point passes geometry", full,
       setAt({"widgetLayouts", "1", "anchors", "0", "pointX"}, Node::rawText("1e-400")), nullptr},
      {"anchor huge point", full,
       setAt({"widgetLayouts", "1", "anchors", "0", "pointX"}, Node::rawText("1e400")),
       "json: cannot unmarshal number into Metadata.widgetLayouts.anchors.pointX of type float64"},
      {"personal without draggable", full, setAt({"widgetLayouts", "3", "draggable"}, false),
       "native widget layout capabilities differ from actual inventory"},
      {"tabs pane signal past end", full,
       setAt({"tabTelemetry", "0", "panes", "0", "signals"}, Node::ints({2})), "native Tabs pane invalid"},
      {"runtime panel host null", full, setAt({"runtimePanels", "0", "hostPages"}, Node()),
       "native runtime panel scope invalid"},
      {"transactional target past end", full, setAt({"recipes", "1", "targetRecipes"}, Node::ints({2})),
       "invalid finite native recipe target"},
      {"transactional target itself", full, setAt({"recipes", "1", "targetRecipes"}, Node::ints({1})),
       "invalid finite native recipe target"},
      {"root past end", base, setAt({"recipes", "0", "RootCount"}, 3), "invalid native recipe scope"},
      {"repeated list takes the later value", full, repeatAt({"charts"}, Node::array()),
       "native chart capability requirements differ from compiled inventory"},
      {"alarm definitions without feature", base, setAt({"alarmDefinitions"}, Node::array()),
       "alarm configuration catalog requires its explicit capability"},
      {"alarm definition trailing space", full, setAt({"alarmDefinitions", "0", "id"}, "A-1 "),
       "invalid native alarm configuration identity"},
      {"alarm definition ideographic space", full, setAt({"alarmDefinitions", "0", "id"}, "A-1\u3000"),
       "invalid native alarm configuration identity"},
      {"alarm definition zero width space kept", full, setAt({"alarmDefinitions", "0", "id"}, "A-1\u200b"),
       nullptr},
      {"alarm definitions same slot", full, setAt({"alarmDefinitions", "1", "index"}, 0),
       "duplicate or excessive native alarm configuration catalog"},
      {"alarm edit extra member", full, setAt(structMember("alarmConfigurationEdit", "more"), member(0, 1)),
       "invalid native alarm configuration fields"},
      {"alarm edit overlap", full, setAt(structMember("alarmConfigurationEdit", "values"), member(0, 4)),
       "overlapping native alarm configuration fields"},
      {"history request size collides", full,
       setAt({"abi", "structs", "historyMappingRequest", "bytes"}, 12040),
       "native history mapping request size collides with another request family"},
      {"structures merge over repeats", base,
       repeatAt({"abi"},
                [] {
                  // The second abi object sets only formatVersion. It merges into the first, the
                  // structures survive, and the document passes.
                  Node n = Node::object();
                  n.set("formatVersion", 1);
                  return n;
                }()),
       nullptr},
      {"repeated structure key replaces", base,
       repeatAt({"abi", "structs", "point"},
                [] {
                  // The repeated point entry carries only bytes, so its fields map is lost and the
                  // structure layout fails.
                  Node n = Node::object();
                  n.set("bytes", 16);
                  return n;
                }()),
       "invalid native structure layout"},
      {"case-folded signals", base, setAt({"\xC5\xBFignals"}, Node::array()),
       "invalid compiled native field binding"},
      {"fraction in integer", base, setAt({"counts", "pages"}, Node::rawText("1.5")),
       "json: cannot unmarshal number into Metadata.counts.pages of type int"},
      {"syntax error before unknown member", base, setAt({}, Node::rawText(R"({"x":1,)")),
       "unexpected end of JSON input"},
  };
}

// Among these: 1e-400 decodes and passes the anchor range while 1e400 fails as a number. A
// repeated charts key keeps the later, empty list. Member {INT64_MAX, 1} must fail without its end
// wrapping. The monitoring identity rule reports even with 100 machines present. INT64_MIN widgets
// fails the catalog rule before the count rule. A key written in other bytes lands on signals, and
// its empty list then fails the field binding.
TEST(ParseMetadata, OneMutationGivesItsMessage) { expectCases(cases()); }

TEST(ParseMetadata, DecodingKeepsTheReadersRulesAndErrors) {
  const Profile base{34, Capacity::none, {}};
  auto projectId = [](std::string text) { return setAt({"projectId"}, Node::rawText("\"" + text + "\"")); };
  // A wrong kind and an unknown key are reported in document order, whichever comes first.
  // Integers refuse exponents and values one past INT64_MAX. Invalid bytes and lone surrogates
  // each become U+FFFD, three bytes, before the 160-byte projectId bound: 157 + 3 = 160 passes,
  // 158 + 3 = 161 fails.
  expectCases({
      {"wrong kind before a later unknown member", base,
       setAt({}, Node::rawText(R"({"counts":{"pages":"2"},"zzz":1})")),
       "json: cannot unmarshal string into Metadata.counts.pages of type int"},
      {"unknown member before a later wrong kind", base,
       setAt({}, Node::rawText(R"({"zzz":1,"counts":{"pages":"2"}})")), "json: unknown field \"zzz\""},
      {"exponent in an integer", base, setAt({"counts", "pages"}, Node::rawText("2e0")),
       "json: cannot unmarshal number into Metadata.counts.pages of type int"},
      {"integer past int64", base, setAt({"counts", "pages"}, Node::rawText("9223372036854775808")),
       "json: cannot unmarshal number into Metadata.counts.pages of type int"},
      {"repeated record merges", base,
       repeatAt({"counts"},
                [] {
                  // pages alone merges into the first counts object. The other three counts
                  // survive, so the document still passes.
                  Node n = Node::object();
                  n.set("pages", 2);
                  return n;
                }()),
       nullptr},
      {"repeated list takes the later, empty value", base, repeatAt({"machines"}, Node::array()),
       "invalid native alarm binding"},
      {"repeated member key replaces the member whole", base,
       repeatAt(structMember("point", "at"),
                [] {
                  // The repeated member carries only an offset, so its bytes stay at 0 and it
                  // fails as the size-0 case does.
                  Node n = Node::object();
                  n.set("offset", 0);
                  return n;
                }()),
       "native member outside its structure"},
      {"folded nested key", base,
       setAt({"counts"}, Node::rawText(R"({"PAGES":2,"widgets":4,"toolbar":1,"connections":1})")), nullptr},
      {"upper-case identity digits", base, setAt({"identity"}, "00000000000000AF"), nullptr},
      {"160 bytes with U+FFFD", base, projectId(std::string(157, 'p') + "\xff"), nullptr},
      {"161 bytes with U+FFFD", base, projectId(std::string(158, 'p') + "\xff"),
       "native scope/protocol/capacity mismatch"},
      {"160 bytes with a lone surrogate", base, projectId(std::string(157, 'p') + "\\ud800"), nullptr},
      {"161 bytes with a lone surrogate", base, projectId(std::string(158, 'p') + "\\udfff"),
       "native scope/protocol/capacity mismatch"},
  });
}

// Feature gates, inventory gates, capacity profiles and collection bounds; each case changes one
// thing in a document that otherwise passes.
TEST(ParseMetadata, StepsFiveToThirteenAndTwentyOne) {
  const Profile base{34, Capacity::none, {}};
  const Profile p31{31, Capacity::none, {}};
  const Profile p32{32, Capacity::none, {}};
  const Profile p33{33, Capacity::none, {}};
  // The internal profile's document carries composite roots and the composites feature, as the
  // cases that set the roots to 0 or drop the feature show.
  const Profile internal{34, Capacity::none, {Family::internalState, Family::indexedSignals}};
  const Profile slots{34, Capacity::none, {Family::builderSlots}};
  const char* const indexedInternal =
      "indexed Internal signals require explicit future34 feature and composite roots";
  const char* const internalMetadata = "Internal metadata requires its explicit native capability";
  const char* const composite =
      "Internal composite leaves require their explicit native capability and bounded root inventory";
  const char* const localSlots =
      "Local renderer slots require explicit protocol34 capability and bounded inventory";
  const char* const finite =
      "finite operational resource dispatch requires explicit native33 list/indexed capabilities";
  const char* const scope = "native scope/protocol/capacity mismatch";
  const char* const counts = "native layout collection count invalid";
  const char* const arrays = "native-runtime-internal-indexed-arrays-v1";
  // Turns on finite resource dispatch: both typed flags, one indexed signal and the three features
  // it needs. The cases after it each remove one part; most expect the finite message, but
  // dropping the indexed signal gives its own message.
  const testing::Mutation dispatch =
      allOf({setAt({"typedListSources"}, true), setAt({"typedResourceDispatch"}, true),
             setAt({"signals", "0", "indexed"}, true),
             featuresOf(base, {},
                        {"native-typed-list-sources-v1", "native-typed-resource-dispatch-v1",
                         "native-dynamic-array-references-v1"})});
  // At protocol 33, 16 unknown names plus one raising feature pass the count bound and fail on the
  // first unknown name. An indexed internal signal needs both the indexed arrays feature and
  // composite roots, and the feature with no such signal fails the same way. The authority member
  // is refused at 33, and at 34 it fails when it is 4 bytes.
  expectCases({
      {"17 names at 33 with one raiser pass the bound", p33,
       setAt({"requiredFeatures"},
             Node::strings({"x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12",
                            "x13", "x14", "x15", "native-line-pages-v1"})),
       "unsupported or duplicate native feature requirement"},
      {"internal indexed signal without its feature", internal, setAt({"signals", "1", "indexed"}, true),
       indexedInternal},
      {"internal indexed signal without roots", internal,
       allOf({setAt({"signals", "1", "indexed"}, true), featuresOf(internal, {}, {arrays}),
              setAt({"internalCompositeRoots"}, 0)}),
       indexedInternal},
      {"internal indexed signal with feature and roots", internal,
       allOf({setAt({"signals", "1", "indexed"}, true), featuresOf(internal, {}, {arrays})}), nullptr},
      {"indexed arrays feature without such a signal", internal, featuresOf(internal, {}, {arrays}),
       indexedInternal},
      {"maintained command without its feature", internal,
       featuresOf(internal, {"native-maintained-state-buttons-v1"}),
       "maintained Internal command requires its explicit native capability"},
      {"internal signal without its feature", internal,
       featuresOf(internal, {"native-runtime-internal-variables-v1"}), internalMetadata},
      {"internal feature without internal members", base,
       featuresOf(base, {}, {"native-runtime-internal-variables-v1"}), internalMetadata},
      {"4097 composite roots", internal, setAt({"internalCompositeRoots"}, 4097), composite},
      {"composite feature without roots", internal, setAt({"internalCompositeRoots"}, 0), composite},
      {"roots without the composite feature", internal,
       featuresOf(internal, {"native-runtime-internal-composites-v1"}), composite},
      {"roots without anything internal", base,
       allOf({setAt({"internalCompositeRoots"}, 2),
              featuresOf(base, {}, {"native-runtime-internal-composites-v1"})}),
       composite},
      {"authority member at 33", p33,
       setAt(structMember("snapshot", "user.panel.internal_control"), member(0, 8)),
       "legacy protocol cannot accept future internal authority layout"},
      {"authority member of 4 bytes at 34", base, memberBytes("snapshot", "user.panel.internal_control", 4),
       "future protocol34 internal authority layout required"},
      {"4097 slots", slots, setAt({"builderLocalSlots"}, 4097), localSlots},
      {"4096 slots", slots, setAt({"builderLocalSlots"}, 4096), nullptr},
      {"slots feature without slots", slots, setAt({"builderLocalSlots"}, 0), localSlots},
      {"slots without the feature", base, setAt({"builderLocalSlots"}, 1), localSlots},
      {"slots feature at 33", p33,
       allOf({setAt({"builderLocalSlots"}, 1), featuresOf(p33, {}, {"native-page-builder-local-state-v1"})}),
       localSlots},
      {"typed list sources without the feature", base, setAt({"typedListSources"}, true),
       "typed list native metadata requires its explicit feature"},
      {"typed list feature without the flag", base, featuresOf(base, {}, {"native-typed-list-sources-v1"}),
       "typed list native metadata requires its explicit feature"},
      {"typed catalogs without the feature", base, setAt({"typedListCatalogBindings"}, true),
       "typed catalog native metadata requires its explicit feature"},
      {"finite dispatch", base, dispatch, nullptr},
      {"finite dispatch without the indexed feature", base,
       allOf({dispatch,
              featuresOf(base, {}, {"native-typed-list-sources-v1", "native-typed-resource-dispatch-v1"})}),
       finite},
      {"finite dispatch without typed sources", base,
       allOf({dispatch, setAt({"typedListSources"}, false),
              featuresOf(base, {},
                         {"native-typed-resource-dispatch-v1", "native-dynamic-array-references-v1"})}),
       finite},
      {"finite dispatch flag without its feature", base,
       allOf({dispatch,
              featuresOf(base, {}, {"native-typed-list-sources-v1", "native-dynamic-array-references-v1"})}),
       finite},
      {"finite dispatch at 32", p32,
       allOf({setAt({"typedListSources"}, true), setAt({"typedResourceDispatch"}, true),
              featuresOf(p32, {},
                         {"native-typed-list-sources-v1", "native-typed-resource-dispatch-v1",
                          "native-dynamic-array-references-v1"})}),
       finite},
      {"finite dispatch without indexed signals", base,
       allOf({dispatch, setAt({"signals", "0", "indexed"}, false)}),
       "finite operational resource metadata requires actual indexed signals"},
      {"project id empty", base, setAt({"projectId"}, ""), scope},
      {"project id of 161 bytes", base, setAt({"projectId"}, std::string(161, 'p')), scope},
      {"project id of 160 bytes", base, setAt({"projectId"}, std::string(160, 'p')), nullptr},
      {"format version 2", base, setAt({"formatVersion"}, 2), scope},
      {"protocol 30", p31, allOf({setAt({"protocol"}, 30), setAt({"abi", "protocol"}, 30)}), scope},
      {"abi format version 0", base, setAt({"abi", "formatVersion"}, 0), scope},
      {"abi protocol differs", base, setAt({"abi", "protocol"}, 33), scope},
      {"a structure missing", base, removeAt({"abi", "structs", "point"}), scope},
      {"129 permissions", base, setAt({"permissions"}, repeated("view", 129)), scope},
      {"65 machines", base, setAt({"machines"}, repeated(Node::object(), 65)), scope},
      {"65 lines", base, setAt({"lines"}, repeated("l", 65)), scope},
      {"4097 alarms", base, setAt({"alarms"}, repeated(Node::object(), 4097)), scope},
      {"257 charts", base, setAt({"charts"}, repeated(Node::object(), 257)), scope},
      {"257 recipes", base, setAt({"recipes"}, repeated(Node::object(), 257)), scope},
      {"4097 recipe roots", base, setAt({"recipeRoots"}, repeated(Node::object(), 4097)), scope},
      {"indexed references at 31", p31, featuresOf(p31, {}, {"native-dynamic-array-references-v1"}),
       "indexed native references require protocol32"},
      {"fixed capacity at 31", p31, featuresOf(p31, {}, {"fixed-native-capacity-v1"}),
       "fixed native capacity requires protocol32 without adaptive capacity"},
      {"fixed and adaptive capacity",
       {32, Capacity::fixed, {}},
       featuresOf({32, Capacity::fixed, {}}, {}, {"adaptive-widget-capacity-v1"}),
       "fixed native capacity requires protocol32 without adaptive capacity"},
      {"extended capacity at 33", p33, featuresOf(p33, {}, {"extended-native-capacity-v1"}),
       "extended native capacity requires exclusive protocol34 capacity profile"},
      {"extended and adaptive capacity",
       {34, Capacity::extended, {}},
       featuresOf({34, Capacity::extended, {}}, {}, {"adaptive-widget-capacity-v1"}),
       "extended native capacity requires exclusive protocol34 capacity profile"},
      {"129 pages", base, setAt({"counts", "pages"}, 129), counts},
      {"pages -1", base, setAt({"counts", "pages"}, -1), counts},
      {"257 toolbar entries", base, setAt({"counts", "toolbar"}, 257), counts},
      {"9 connections", base, setAt({"counts", "connections"}, 9), counts},
      {"connections -1", base, setAt({"counts", "connections"}, -1), counts},
      {"widgets -1", base, setAt({"counts", "widgets"}, -1), counts},
      {"4097 widgets with fixed capacity",
       {32, Capacity::fixed, {}},
       setAt({"counts", "widgets"}, 4097),
       counts},
      {"4096 widgets with fixed capacity",
       {32, Capacity::fixed, {}},
       setAt({"counts", "widgets"}, 4096),
       nullptr},
  });
}

// The bound applies to the raw bytes, trailing spaces included.
TEST(ParseMetadata, SizeBounds) {
  EXPECT_EQ(describe(ParseMetadata("")), "bounded compiled native metadata required");
  std::string doc = NativeMetadataBuilder({34, Capacity::none, {}}).text();
  // Pads the baseline with spaces to exactly 4 MiB, which must still pass; one more space must
  // fail.
  std::string padded = doc + std::string(4 * 1024 * 1024 - doc.size(), ' ');
  EXPECT_TRUE(ParseMetadata(padded));
  EXPECT_EQ(describe(ParseMetadata(padded + " ")), "bounded compiled native metadata required");
}

// 26 unknown names plus native-line-pages-v1 make 27 entries and pass the bound at protocol 34.
// Listing the raiser again gives 28 entries, but the raiser still counts once, so the list is then
// too long.
TEST(ParseMetadata, FeatureBoundCountsEachRaiserOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 26; ++i) names.push_back(fmt::format("x{}", i));
  names.push_back("native-line-pages-v1");
  Node list = Node::array();
  for (const auto& n : names) list.push(n);
  NativeMetadataBuilder b({34, Capacity::none, {}});
  // 27 entries with one raiser pass the bound and then fail on the first name.
  EXPECT_EQ(describe(ParseMetadata(b.mutated(setAt({"requiredFeatures"}, list)))),
            "unsupported or duplicate native feature requirement");
  list.push("native-line-pages-v1");
  EXPECT_EQ(describe(ParseMetadata(b.mutated(setAt({"requiredFeatures"}, list)))),
            "too many native feature requirements");
}

TEST(ParseMetadata, MonitoringEnvelopeArithmeticIsExact) {
  NativeMetadataBuilder b({34, Capacity::none, {Family::telemetryMonitoring}});
  Node doc = b.build();
  // 807 below INT64_MAX, so summing this size with the member of the same size overflows; the
  // parse must report a bad envelope instead of wrapping.
  const std::int64_t huge = 9223372036854775000;
  auto& structs = *doc.find("abi")->find("structs");
  structs.find("request")->set("bytes", huge);
  structs.find("monitoringRequest")->find("fields")->find("request")->set("bytes", huge);
  EXPECT_EQ(describe(ParseMetadata(doc.dump())), "invalid monitoring envelope size");
}

// 4,096 layouts: flat, and one parent chain, parsed on a 64 KiB stack.
void* parseChains(void* out) {
  // Builds the flat case (every parent -1) and then the chain (parent i-1) on the calling thread,
  // recording "ok" or the message for each.
  auto* results = static_cast<std::vector<std::string>*>(out);
  for (bool chain : {false, true}) {
    Profile p{34, Capacity::fixed, {Family::personalLayouts}};
    Node doc = NativeMetadataBuilder(p).build();
    doc.find("counts")->set("widgets", 4096);
    Node layouts = Node::array();
    for (std::int64_t i = 0; i < 4096; ++i) {
      Node l = Node::object();
      l.set("widget", i);
      l.set("page", 0);
      l.set("parent", chain ? i - 1 : -1);
      l.set("view", -1);
      l.set("section", 0);
      l.set("presentation", 1);
      // Only widget 0 gets id, scope, signature and resizable; the other layouts keep their
      // defaults.
      if (i == 0) {
        l.set("id", "w");
        l.set("scope", testing::hex64('a'));
        l.set("signature", testing::hex64('b'));
        l.set("resizable", true);
      }
      layouts.push(std::move(l));
    }
    doc.set("widgetLayouts", std::move(layouts));
    doc.set("widgetLayoutScenes", Node::array());
    // Both the dump and the parse run on the small stack.
    results->push_back(describe(ParseMetadata(doc.dump())));
  }
  return nullptr;
}

TEST(ParseMetadata, LayoutChainsParseOnASmallStack) {
  std::vector<std::string> results;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 64 KiB leaves little room, so the chain case only passes if the parent walk's stack does not
  // grow with each of the 4,096 levels.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, parseChains, &results), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  // Both shapes must pass: the flat one and the 4,096-deep chain.
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok"}));
}

}  // namespace
}  // namespace zorv::native
