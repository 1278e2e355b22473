// Line recipes, the telemetry monitoring channel and the variable tree
// catalogs: the families checked right after the feature names.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/native/rules.hpp"
#include "core/native/test_support.hpp"

namespace zorv::native {
namespace {

using testing::allOf;
using testing::Capacity;
using testing::Family;
using testing::featuresOf;
using testing::hex64;
using testing::memberBytes;
using testing::memberNode;
using testing::memberOffset;
using testing::NativeMetadataBuilder;
using testing::Node;
using testing::Profile;
using testing::removeAt;
using testing::repeated;
using testing::setAt;
using testing::structBytes;
using testing::structMember;

// kBase turns on none of the three families, and each of the other profiles adds exactly one. The
// "without the feature" cases run under kBase, so putting any family data into a document that
// lacks the family is what they refuse.
const Profile kBase{34, Capacity::none, {}};
const Profile kLine{34, Capacity::none, {Family::lineRecipes}};
const Profile kMonitoring{34, Capacity::none, {Family::telemetryMonitoring}};
const Profile kVariables{34, Capacity::none, {Family::variableCatalogs}};

Node target(const char* machine, const char* recipe) {
  Node t = Node::object();
  t.set("machineId", machine);
  t.set("recipeId", recipe);
  return t;
}

Node lineRecipe(std::int64_t line, const char* id) {
  Node r = Node::object();
  r.set("line", line);
  r.set("id", id);
  r.set("targets", Node::array({target("m1", "r1")}));
  return r;
}

TEST(MonitoringCatalogs, LineRecipes) {
  const char* const capability = "invalid native line recipe capability";
  const char* const definition = "invalid native line recipe definition";
  const char* const targetInvalid = "invalid native line recipe target";
  auto first = [](const char* key, Node v) { return setAt({"lineRecipes", "0", key}, std::move(v)); };
  auto firstTarget = [](const char* key, Node v) {
    return setAt({"lineRecipes", "0", "targets", "0", key}, std::move(v));
  };
  Node many = Node::array();
  for (int i = 0; i < 6401; ++i) many.push(lineRecipe(0, fmt::format("r{}", i).c_str()));
  // The 201 targets share machine m1 but have distinct recipe ids t0 to t200, so the pair-twice
  // rule never fires. Dropping one gives 200, which is accepted.
  Node targets200 = Node::array();
  for (int i = 0; i < 201; ++i) targets200.push(target("m1", fmt::format("t{}", i).c_str()));
  Node most = many;
  most.items.pop_back();
  Node targets = targets200;
  targets.items.pop_back();
  // Each case is a name, a profile, a mutation of the profile's built document and the expected
  // outcome text, where nullptr marks a document that must parse. The id cases set the bound at
  // 120 characters, a lower-case first letter and no whitespace. The same id may appear on two
  // lines but only once per line. Target pairs must not repeat, though one recipe may target two
  // machines.
  expectCases({
      {"feature without line recipes", kLine, setAt({"lineRecipes"}, Node::array()), capability},
      {"line recipes without the feature", kBase, setAt({"lineRecipes"}, Node::array({lineRecipe(0, "a")})),
       capability},
      {"6400 line recipes", kLine, setAt({"lineRecipes"}, most), nullptr},
      {"6401 line recipes", kLine, setAt({"lineRecipes"}, many), capability},
      {"line one past", kLine, first("line", 2), definition},
      {"line -1", kLine, first("line", -1), definition},
      {"id starting with a capital", kLine, first("id", "StartUp"), definition},
      {"id starting with a digit", kLine, first("id", "1start"), definition},
      {"id of 120 characters", kLine, first("id", "a" + std::string(119, 'B')), nullptr},
      {"id of 121 characters", kLine, first("id", "a" + std::string(120, 'B')), definition},
      {"id with a space", kLine, first("id", "start up"), definition},
      {"id with a trailing newline", kLine, first("id", "a\n"), definition},
      {"no targets", kLine, first("targets", Node::array()), definition},
      {"200 targets", kLine, first("targets", targets), nullptr},
      {"201 targets", kLine, first("targets", targets200), definition},
      {"one id on two lines", kLine, setAt({"lineRecipes", "1"}, lineRecipe(1, "startUp")),
       "native line recipe target outside its line"},
      {"one id on two lines, targets in line", kLine,
       allOf({setAt({"lineRecipes", "1"}, lineRecipe(1, "startUp")),
              setAt({"lineRecipes", "1", "targets", "0", "machineId"}, "m2")}),
       nullptr},
      {"one id twice on one line", kLine, setAt({"lineRecipes", "1"}, lineRecipe(0, "startUp")),
       "duplicate native line recipe definition"},
      {"target machine empty", kLine, firstTarget("machineId", ""), targetInvalid},
      {"target machine of 120 bytes", kLine, firstTarget("machineId", std::string(120, 'm')), nullptr},
      {"target machine of 121 bytes", kLine, firstTarget("machineId", std::string(121, 'm')), targetInvalid},
      {"target machine with NUL", kLine, firstTarget("machineId", std::string("m\0", 2)), targetInvalid},
      {"target recipe capitalised", kLine, firstTarget("recipeId", "R1"), targetInvalid},
      {"target pair twice", kLine, setAt({"lineRecipes", "0", "targets", "1"}, target("m1", "r1")),
       targetInvalid},
      {"one recipe on two machines", kLine, setAt({"lineRecipes", "0", "targets", "1"}, target("x", "r1")),
       nullptr},
      {"target on another line", kLine, firstTarget("machineId", "m2"),
       "native line recipe target outside its line"},
      {"a later machine of the same id decides", kLine,
       setAt({"machines", "2"},
             [] {
               Node m = Node::object();
               m.set("id", "m1");
               m.set("line", 1);
               m.set("connection", -1);
               return m;
             }()),
       "native line recipe target outside its line"},
  });
}

// A monitoring catalog names a variable, a machine and an id. The "variable twice" case adds
// catalog(7) and is refused, so the built document's first catalog already uses variable 7.
Node catalog(std::int64_t variable) {
  Node c = Node::object();
  c.set("variable", variable);
  c.set("machine", 0);
  c.set("id", "Other");
  return c;
}

TEST(MonitoringCatalogs, TelemetryMonitoring) {
  // r is the builder's size of the request struct. Envelope sizes and member offsets below are
  // written relative to r, so they follow whatever request layout the builder produces.
  const NativeMetadataBuilder b(kMonitoring);
  const std::int64_t r = b.sizeOf("request");
  const char* const unqualified = "monitoring ABI requires its explicit feature and qualified binding";
  const char* const qualified = "native telemetry monitoring requires qualified protocol34 metadata";
  const char* const sampleRow = "native monitoring sample/row ABI is incompatible";
  const char* const sha = "native monitoring identity is not an exact SHA256";
  const char* const bounded = "bounded monitoring catalog metadata required";
  const char* const scope = "invalid native monitoring catalog scope";
  const char* const indices = "invalid monitored array indices";
  const char* const scopeAbi = "invalid monitoring scope ABI";
  const char* const envelope = "invalid monitoring envelope size";
  // first edits a field of monitoring catalog 0, and binding edits a field of the
  // telemetryMonitoring object.
  auto first = [](const char* key, Node v) { return setAt({"monitoringCatalogs", "0", key}, std::move(v)); };
  auto binding = [](const char* key, Node v) { return setAt({"telemetryMonitoring", key}, std::move(v)); };
  // Catalog i uses variable i, so the last one uses variable 4096, which the scope check refuses
  // on its own. Expecting the bounded message shows that the count of 4096 is checked before each
  // catalog's scope.
  Node catalogs4097 = Node::array();
  for (int i = 0; i < 4097; ++i) catalogs4097.push(catalog(i));
  // Indices 0 to 20000 are distinct and inside int32, so only the count can fail. The copy without
  // its last entry holds 20000 indices and is accepted.
  Node indices20001 = Node::array();
  for (int i = 0; i < 20001; ++i) indices20001.push(i);
  Node indices20000 = indices20001;
  indices20000.items.pop_back();
  // Without the feature, any monitoring data fails, but a null binding passes. Ids are limited to
  // 128 bytes after decoding. The U+FFFD case has 126 'i' plus one invalid byte, which is 127 raw
  // bytes but 126 + 3 = 129 bytes once the byte reads as U+FFFD, so it is refused. Indices must be
  // distinct int32 values: -2^31 passes, 2^31 and -2^31 - 1 fail. SHA fields need 64 lower-case
  // hex digits.
  std::vector<testing::Case> cases = {
      {"sample member without the feature", kBase,
       setAt(structMember("sample", "monitoring_valid_until_ms"), memberNode(0, 8)), unqualified},
      {"row member without the feature", kBase,
       setAt(structMember("recipeRow", "monitoring_valid_until_ms"), memberNode(0, 8)), unqualified},
      {"empty binding without the feature", kBase, setAt({"telemetryMonitoring"}, Node::object()),
       unqualified},
      {"null binding without the feature", kBase, setAt({"telemetryMonitoring"}, Node()), nullptr},
      {"empty catalogs without the feature", kBase, setAt({"monitoringCatalogs"}, Node::array()),
       unqualified},
      {"request envelope without the feature", kBase,
       setAt({"abi", "structs", "monitoringRequest"}, Node::object()),
       "native scope/protocol/capacity mismatch"},
      {"sized envelope without the feature", kBase, setAt(structBytes("monitoringRequest"), 1), unqualified},
      {"without page telemetry", kMonitoring,
       allOf({featuresOf(kMonitoring, {"page-scoped-telemetry-v1"}), removeAt({"pageSignals"})}), qualified},
      {"sample member 4 bytes", kMonitoring, memberBytes("sample", "monitoring_valid_until_ms", 4),
       qualified},
      {"row member missing", kMonitoring, removeAt(structMember("recipeRow", "monitoring_valid_until_ms")),
       qualified},
      {"binding missing", kMonitoring, removeAt({"telemetryMonitoring"}), qualified},
      {"binding version 2", kMonitoring, binding("formatVersion", 2), qualified},
      {"binding feature differs", kMonitoring, binding("feature", "native-telemetry-monitoring-v2"),
       qualified},
      {"sample 144 bytes", kMonitoring, setAt(structBytes("sample"), 144), sampleRow},
      {"sample member at 120", kMonitoring, memberOffset("sample", "monitoring_valid_until_ms", 120),
       sampleRow},
      {"row 128 bytes", kMonitoring, setAt(structBytes("recipeRow"), 128), sampleRow},
      {"row member at 104", kMonitoring, memberOffset("recipeRow", "monitoring_valid_until_ms", 104),
       sampleRow},
      {"engine id upper-case", kMonitoring, binding("engineId", std::string(64, 'A')), sha},
      {"abi id 63 digits", kMonitoring, binding("abiId", std::string(63, 'a')), sha},
      {"model digest with g", kMonitoring, binding("modelSHA256", std::string(63, 'a') + "g"), sha},
      {"witness empty", kMonitoring, binding("compilerWitnessSHA256", ""), sha},
      {"catalogs null", kMonitoring, setAt({"monitoringCatalogs"}, Node()), bounded},
      {"catalogs empty", kMonitoring, setAt({"monitoringCatalogs"}, Node::array()), nullptr},
      {"4097 catalogs", kMonitoring, setAt({"monitoringCatalogs"}, catalogs4097), bounded},
      {"variable 4096", kMonitoring, first("variable", 4096), scope},
      {"variable -1", kMonitoring, first("variable", -1), scope},
      {"variable 4095", kMonitoring, first("variable", 4095), nullptr},
      {"variable twice", kMonitoring, setAt({"monitoringCatalogs", "1"}, catalog(7)), scope},
      {"machine one past", kMonitoring, first("machine", 2), scope},
      {"id with a slash", kMonitoring, first("id", "a/b"), scope},
      {"id with a backslash", kMonitoring, first("id", "a\\b"), scope},
      {"id with a question mark", kMonitoring, first("id", "a?"), scope},
      {"id with a hash", kMonitoring, first("id", "#a"), scope},
      {"id with NUL", kMonitoring, first("id", std::string("a\0", 2)), scope},
      {"id with a leading space", kMonitoring, first("id", " a"), scope},
      {"id with a trailing ideographic space", kMonitoring, first("id", "a\u3000"), scope},
      {"id with a zero-width space", kMonitoring, first("id", "a\u200b"), nullptr},
      {"id empty", kMonitoring, first("id", ""), scope},
      {"id of 128 bytes", kMonitoring, first("id", std::string(128, 'i')), nullptr},
      {"id of 129 bytes", kMonitoring, first("id", std::string(129, 'i')), scope},
      {"id of 128 bytes with U+FFFD", kMonitoring,
       first("id", Node::rawText("\"" + std::string(126, 'i') + "\xff\"")), scope},
      {"indices without isArray", kMonitoring, first("isArray", false), scope},
      {"20000 indices", kMonitoring, first("indices", indices20000), nullptr},
      {"20001 indices", kMonitoring, first("indices", indices20001), scope},
      {"index 5 twice", kMonitoring, first("indices", Node::ints({5, 5})), indices},
      {"index 2^31", kMonitoring, first("indices", Node::ints({2147483648})), indices},
      {"index -2^31 - 1", kMonitoring, first("indices", Node::ints({-2147483649})), indices},
      {"index -2^31", kMonitoring, first("indices", Node::ints({-2147483648})), nullptr},
      {"request member at 4", kMonitoring, memberOffset("monitoringRequest", "request", 4), scopeAbi},
      {"catalog variable 2 bytes", kMonitoring, memberBytes("monitoringCatalog", "variable", 2), scopeAbi},
      {"catalog index missing", kMonitoring, removeAt(structMember("monitoringCatalog", "index")), scopeAbi},
      {"catalog 16 bytes", kMonitoring, setAt(structBytes("monitoringCatalog"), 16),
       "monitoring request ABI mismatch: catalogs"},
      {"envelope one byte long", kMonitoring, setAt(structBytes("monitoringRequest"), r + 1041), envelope},
      {"catalog variable at 4", kMonitoring, memberOffset("monitoringCatalog", "variable", 4), envelope},
      {"catalog index at 0", kMonitoring, memberOffset("monitoringCatalog", "index", 0), envelope},
  };
  // The table is built as a named vector first and only then handed to the runner.
  expectCases(cases);
}

// When several envelope members differ, the message names only one of them. The combined rows fix
// which one: revision, request and catalog_count are each reported ahead of catalogs.
TEST(MonitoringCatalogs, EnvelopeMessagesNameTheFirstMemberThatDiffers) {
  const std::int64_t r = NativeMetadataBuilder(kMonitoring).sizeOf("request");
  struct Row {
    testing::Mutation mutation;
    std::string message;
  };
  // The single-change rows check that each member can be named by itself. The allOf rows then pair
  // a member with catalogs to show that the other member is the one named.
  const std::vector<Row> rows = {
      {memberBytes("monitoringRequest", "revision", 4), "monitoring request ABI mismatch: revision"},
      {memberBytes("monitoringRequest", "catalog_count", 8),
       "monitoring request ABI mismatch: catalog_count"},
      {memberBytes("monitoringRequest", "catalog_overflow", 2),
       "monitoring request ABI mismatch: catalog_overflow"},
      {memberBytes("monitoringRequest", "request", r - 1), "monitoring request ABI mismatch: request"},
      {memberBytes("monitoringRequest", "catalogs", 1016), "monitoring request ABI mismatch: catalogs"},
      {allOf({memberBytes("monitoringRequest", "catalogs", 1016),
              memberBytes("monitoringRequest", "revision", 4)}),
       "monitoring request ABI mismatch: revision"},
      {allOf({memberBytes("monitoringRequest", "catalogs", 1016),
              memberBytes("monitoringRequest", "request", 1)}),
       "monitoring request ABI mismatch: request"},
      {memberOffset("monitoringRequest", "revision", r + 1), "monitoring envelope offset mismatch: revision"},
      {memberOffset("monitoringRequest", "catalog_count", r + 4),
       "monitoring envelope offset mismatch: catalog_count"},
      {memberOffset("monitoringRequest", "catalog_overflow", r + 8),
       "monitoring envelope offset mismatch: catalog_overflow"},
      {memberOffset("monitoringRequest", "catalogs", r + 8), "monitoring envelope offset mismatch: catalogs"},
      {allOf({memberOffset("monitoringRequest", "catalogs", r + 8),
              memberOffset("monitoringRequest", "catalog_count", r + 4)}),
       "monitoring envelope offset mismatch: catalog_count"},
  };
  // A fresh builder is made for every row, so mutations never pile up from one row to the next.
  for (const Row& row : rows) {
    EXPECT_EQ(outcome(NativeMetadataBuilder(kMonitoring).mutated(row.mutation)), row.message);
  }
}

// A variable tree catalog for widget 0 of machine 0, with no read lists and the given candidates.
// The "variable twice" case adds variable 3 and is refused, so catalog 0 already uses variable 3.
Node variableCatalog(std::int64_t variable, Node candidates) {
  Node c = Node::object();
  c.set("variable", variable);
  c.set("machine", 0);
  c.set("widget", 0);
  c.set("id", "Tree");
  c.set("read", Node::array());
  c.set("candidates", std::move(candidates));
  return c;
}

TEST(MonitoringCatalogs, VariableCatalogs) {
  const char* const capability = "variable tree metadata requires its explicit capability";
  const char* const bounded = "variable tree requires bounded protocol34 metadata";
  const char* const scope = "invalid variable tree catalog scope";
  const char* const shape = "invalid variable tree index shape";
  const char* const index = "unsupported or duplicate variable tree index";
  const char* const permissionBudget = "variable tree permission budget exceeded";
  const char* const permission = "invalid variable tree permission";
  const char* const search = "variable tree search shape budget exceeded";
  auto first = [](const char* key, Node v) { return setAt({"variableCatalogs", "0", key}, std::move(v)); };
  // All 4097 catalogs have distinct variables and no candidates, so only the catalog count is at
  // stake.
  Node catalogs4097 = Node::array();
  for (int i = 0; i < 4097; ++i) catalogs4097.push(variableCatalog(i, Node::array()));
  // Indices 0 to 100000 are strictly increasing, so only the count can fail. The copy without its
  // last entry holds 100000 and is accepted.
  Node increasing = Node::array();
  for (int i = 0; i < 100001; ++i) increasing.push(i);
  Node hundredThousand = increasing;
  hundredThousand.items.pop_back();
  // 60,000 candidates in each of two catalogs: the 100,001st fails.
  const Node sixty = repeated("c", 60000);
  const Node forty = repeated("c", 40000);
  // Each invalid byte reads as U+FFFD, three bytes against the 8192-byte bound.
  auto replaced = [](std::size_t n) { return Node::rawText("[\"" + std::string(n, '\xff') + "\"]"); };
  // Indices must strictly increase and fit in int32. Read holds at most 128 lists, and each list
  // holds at most 128 permissions of 1 to 128 bytes. With three bytes per replaced byte, 43 bytes
  // decode to 129 and are refused, while 42 decode to 126 and pass. Likewise 2731 bytes decode to
  // 8193 and fail, and 2730 decode to 8190 and pass. The candidate count is totalled across
  // catalogs.
  expectCases({
      {"catalogs without the feature", kBase, setAt({"variableCatalogs"}, Node::array()), capability},
      {"null catalogs without the feature", kBase, setAt({"variableCatalogs"}, Node()), nullptr},
      {"catalogs null", kVariables, setAt({"variableCatalogs"}, Node()), bounded},
      {"catalogs empty", kVariables, setAt({"variableCatalogs"}, Node::array()), nullptr},
      {"4097 catalogs", kVariables, setAt({"variableCatalogs"}, catalogs4097), bounded},
      {"variable 4096", kVariables, first("variable", 4096), scope},
      {"variable twice", kVariables, setAt({"variableCatalogs", "1"}, variableCatalog(3, Node::array())),
       scope},
      {"machine one past", kVariables, first("machine", 2), scope},
      {"widget one past", kVariables, first("widget", 4), scope},
      {"widget -1", kVariables, first("widget", -1), scope},
      {"id with a slash", kVariables, first("id", "a/b"), scope},
      {"id with a trailing tab", kVariables, first("id", "a\t"), scope},
      {"129 read lists", kVariables, first("read", repeated(Node::array(), 129)), scope},
      {"indices without isArray", kVariables, first("isArray", false), shape},
      {"array without indices", kVariables, first("indices", Node::array()), nullptr},
      {"100000 indices", kVariables, first("indices", hundredThousand), nullptr},
      {"100001 indices", kVariables, first("indices", increasing), shape},
      {"indices 1, 3, 2", kVariables, first("indices", Node::ints({1, 3, 2})), index},
      {"index repeated", kVariables, first("indices", Node::ints({1, 1})), index},
      {"index 2^31", kVariables, first("indices", Node::ints({1, 2147483648})), index},
      {"129 permissions in a list", kVariables, first("read", Node::array({repeated("view", 129)})),
       permissionBudget},
      {"empty permission", kVariables, first("read", Node::array({Node::strings({""})})), permission},
      {"permission of 129 bytes", kVariables,
       first("read", Node::array({Node::array({std::string(129, 'p')})})), permission},
      {"permission with NUL", kVariables, first("read", Node::array({Node::array({std::string("p\0", 2)})})),
       permission},
      {"permission of 43 replaced bytes", kVariables,
       first("read", Node::array({Node::rawText("[\"" + std::string(43, '\xff') + "\"]")})), permission},
      {"permission of 42 replaced bytes", kVariables,
       first("read", Node::array({Node::rawText("[\"" + std::string(42, '\xff') + "\"]")})), nullptr},
      {"candidate of 8192 bytes", kVariables, first("candidates", Node::array({std::string(8192, 'c')})),
       nullptr},
      {"candidate of 8193 bytes", kVariables, first("candidates", Node::array({std::string(8193, 'c')})),
       search},
      {"candidate of 2731 replaced bytes", kVariables, first("candidates", replaced(2731)), search},
      {"candidate of 2730 replaced bytes", kVariables, first("candidates", replaced(2730)), nullptr},
      {"candidate with NUL", kVariables, first("candidates", Node::array({std::string("c\0", 2)})), search},
      {"100000 candidates in two catalogs", kVariables,
       allOf({first("candidates", sixty), setAt({"variableCatalogs", "1"}, variableCatalog(4, forty))}),
       nullptr},
      {"100001 candidates in two catalogs", kVariables,
       allOf({first("candidates", sixty), setAt({"variableCatalogs", "1"}, variableCatalog(4, sixty))}),
       search},
  });
}

// The 16 MiB byte budget of the candidates lies beyond what a 4 MiB
// document can carry, so it is shown on the decoded record itself.
TEST(MonitoringCatalogs, CandidateByteBudgetIsSixteenMebibytes) {
  // The Metadata record is built by hand with just enough to pass scope. Machine 0 exists and the
  // widget count is 1, so machine 0 and widget 0 are in range.
  Metadata md;
  md.protocol = 34;
  md.machines = {Machine{"m1", 0, -1}};
  md.counts.widgets = 1;
  const std::string candidate(8192, 'c');
  VariableCatalog one;
  one.id = "Tree";
  // Each catalog holds 1024 candidates of 8192 bytes, the largest size one candidate may have.
  one.candidates.assign(1024, candidate);
  // The catalog list must be present: the parse cases show that a null list fails with the bounded
  // message.
  md.variableCatalogs.emplace();
  // The same record is pushed twice with variables 0 and 1, because variables must differ between
  // catalogs.
  for (json::Int v = 0; v < 2; ++v) {
    one.variable = v;
    md.variableCatalogs->push_back(one);
  }
  // Two catalogs carry 2 × 1024 × 8192 = 16,777,216 bytes, exactly 16 MiB, and are accepted. Their
  // 2048 candidates stay far below the 100,000 count budget.
  EXPECT_TRUE(validateVariableCatalogs(true, md));
  one.variable = 2;
  // A third catalog with one more 8192-byte candidate brings the total to 16 MiB + 8192. Only the
  // byte budget can refuse that, since the count is 2049.
  one.candidates.resize(1);
  md.variableCatalogs->push_back(one);
  auto refused = validateVariableCatalogs(true, md);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "variable tree search shape budget exceeded");
}

}  // namespace
}  // namespace zorv::native
