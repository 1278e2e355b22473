// ParseMetadata over documents that each push one family to its bounds,
// beside a plain decode of the same bytes into Metadata measured in the same
// run. rules_per_decode is the time of everything after decoding (the parse
// less the decode) over the decode's: the rules are meant to stay within
// twice the decode, which only holds while uniqueness and membership are
// hash lookups.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json/record.hpp"
#include "core/native/metadata.hpp"
#include "tests/support/native_metadata_builder.hpp"

namespace zorv::native {
namespace {

using testing::Capacity;
using testing::Family;
using testing::hex64;
using testing::NativeMetadataBuilder;
using testing::Node;
using testing::Profile;

// Each benchmark starts from the builder's default document for one profile, so only the family it
// changes is pushed past the defaults.
Node base(Profile p) { return NativeMetadataBuilder(std::move(p)).build(); }

// One catalog with 20,000 indices i*7-70000, which run from -70000 to 69993 in steps of 7, so
// every index is distinct and negative ones are included.
std::string monitoringCatalog() {
  Node doc = base({34, Capacity::none, {Family::telemetryMonitoring}});
  Node indices = Node::array();
  for (std::int64_t i = 0; i < 20000; ++i) indices.push(i * 7 - 70000);
  doc.find("monitoringCatalogs")->items[0].set("indices", std::move(indices));
  return doc.dump();
}

// One catalog with 100,000 indices (0, 3, ..., 299997) and 100,000 candidates. The zero padding
// makes every candidate distinct and of equal length.
std::string variableCatalogs() {
  Node doc = base({34, Capacity::none, {Family::variableCatalogs}});
  Node& catalog = doc.find("variableCatalogs")->items[0];
  Node indices = Node::array();
  for (std::int64_t i = 0; i < 100000; ++i) indices.push(i * 3);
  catalog.set("indices", std::move(indices));
  Node candidates = Node::array();
  for (int i = 0; i < 100000; ++i) candidates.push(fmt::format("candidate-{:018}", i));
  catalog.set("candidates", std::move(candidates));
  return doc.dump();
}

// Widget i gets parent i-1, so widget 0 is the only root and the parent walk is 4,096 deep. Two
// anchors per layout give the 8,192 anchors in the name, and counts.widgets is raised to match the
// layout count.
std::string layoutChain() {
  Node doc = base({34, Capacity::fixed, {Family::widgetLayouts}});
  doc.find("counts")->set("widgets", 4096);
  Node anchor = Node::object();
  anchor.set("targetKind", 1);
  anchor.set("target", -1);
  for (const char* k : {"pointX", "pointY", "offsetX", "offsetY"}) anchor.set(k, 0.25);
  anchor.set("maxWidth", 10.0);
  anchor.set("minWidth", 1.0);
  Node layouts = Node::array();
  for (std::int64_t i = 0; i < 4096; ++i) {
    Node l = Node::object();
    l.set("widget", i);
    l.set("page", 0);
    l.set("parent", i - 1);
    l.set("view", -1);
    l.set("section", 0);
    l.set("presentation", 1);
    l.set("id", fmt::format("w{}", i));
    l.set("scope", hex64('a'));
    l.set("signature", hex64('b'));
    l.set("anchors", testing::repeated(anchor, 2));
    layouts.push(std::move(l));
  }
  doc.set("widgetLayouts", std::move(layouts));
  doc.set("widgetLayoutScenes", Node::array());
  return doc.dump();
}

// Appends machines until there are n. Numbering starts at the current size, so the builder's own
// machines keep their ids; lines alternate 0, 1 by position and every connection is -1.
void addMachines(Node& doc, int n) {
  Node& machines = *doc.find("machines");
  for (int i = static_cast<int>(machines.items.size()); i < n; ++i) {
    Node m = Node::object();
    m.set("id", fmt::format("m{}", i + 1));
    m.set("line", i % 2);
    m.set("connection", -1);
    machines.push(std::move(m));
  }
}

// Spreads 4,096 definitions over 64 machines and 16 groups. Each definition uses its own index i,
// so no two share an index.
std::string alarmDefinitions() {
  Node doc = base({34, Capacity::none, {Family::alarmConfiguration}});
  addMachines(doc, 64);
  Node definitions = Node::array();
  for (std::int64_t i = 0; i < 4096; ++i) {
    Node d = Node::object();
    d.set("machine", i % 64);
    d.set("id", fmt::format("ALARM-{:05}", i));
    d.set("groupId", fmt::format("G{}", i % 16));
    d.set("index", i);
    definitions.push(std::move(d));
  }
  doc.set("alarmDefinitions", std::move(definitions));
  return doc.dump();
}

// 6,400 line recipes with as many targets as the 4 MiB bound leaves room for.
std::string lineRecipes() {
  // Recipe i is on line i%2, and even recipes target m1 while odd ones target m2. Each has 14
  // targets t0..t13: 6,400 * 14 = 89,600 targets.
  Node doc = base({34, Capacity::none, {Family::lineRecipes}});
  Node recipes = Node::array();
  for (std::int64_t i = 0; i < 6400; ++i) {
    Node targets = Node::array();
    for (int t = 0; t < 14; ++t) {
      Node target = Node::object();
      target.set("machineId", i % 2 == 0 ? "m1" : "m2");
      target.set("recipeId", fmt::format("t{}", t));
      targets.push(std::move(target));
    }
    Node r = Node::object();
    r.set("line", i % 2);
    r.set("id", fmt::format("recipe{}", i));
    r.set("targets", std::move(targets));
    recipes.push(std::move(r));
  }
  doc.set("lineRecipes", std::move(recipes));
  return doc.dump();
}

// 128 plain recipes and 128 transactional ones that each target all of them.
std::string transactionalRecipes() {
  Node doc = base({34, Capacity::none, {Family::transactionalRecipes}});
  Node recipes = Node::array();
  Node targets = Node::array();
  // 0..127 are the positions of the plain recipes r0..r127, which are pushed first. Recipes
  // 128..255 are named batch128..batch255, and each one's selection reference is its own id.
  for (std::int64_t i = 0; i < 128; ++i) targets.push(i);
  for (int i = 0; i < 256; ++i) {
    const bool transactional = i >= 128;
    Node r = Node::object();
    const std::string id = fmt::format("{}{}", transactional ? "batch" : "r", i);
    r.set("ID", id);
    r.set("Machine", 0);
    r.set("FirstRoot", 0);
    r.set("RootCount", transactional ? 0 : 2);
    r.set("Read", Node::strings({"view"}));
    r.set("Write", Node::strings({"edit"}));
    if (transactional) {
      r.set("selectionReferenceId", id);
      r.set("targetRecipes", targets);
    }
    recipes.push(std::move(r));
  }
  doc.set("recipes", std::move(recipes));
  return doc.dump();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <std::string (*Make)()>
void BM_ParseMetadata(benchmark::State& state) {
  const std::string doc = Make();
  // A document that breaks a rule is reported and not timed, because a parse that stops at the
  // first violation would measure only part of the rules.
  if (auto first = ParseMetadata(doc); !first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  // Each side judged by its best run: the machine is shared.
  double decodeBest = 1e9;
  double parseBest = 1e9;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Metadata md;
    // Refuses unknown keys and trailing text, as the parse does, so the gap between the two
    // timings is the rule work.
    auto decoded = json::decodePlain(
        doc, md, json::PlainOptions().refuseUnknown().onlySpaceAfter("trailing native metadata"));
    const double decode = seconds(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(decoded);
    start = std::chrono::steady_clock::now();
    auto parsed = ParseMetadata(doc);
    const double parse = seconds(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(parsed);
    decodeBest = std::min(decodeBest, decode);
    parseBest = std::min(parseBest, parse);
    // Under UseManualTime, the reported time per iteration is the parse alone; the decode timing
    // only feeds the counters.
    state.SetIterationTime(parse);
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["decode_ms"] = decodeBest * 1e3;
  state.counters["parse_ms"] = parseBest * 1e3;
  // Worked example: best decode 10 ms and best parse 25 ms give (25-10)/10 = 1.5. The difference
  // is floored at 0 because noise can make the parse look faster than the decode.
  state.counters["rules_per_decode"] = std::max(0.0, parseBest - decodeBest) / decodeBest;
}

// Every family is timed by hand in milliseconds; each name carries the sizes its generator builds.
BENCHMARK(BM_ParseMetadata<monitoringCatalog>)
    ->Name("ParseMetadata/monitoring_catalog_20000_indices")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMetadata<variableCatalogs>)
    ->Name("ParseMetadata/variable_catalogs_100000_each")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMetadata<layoutChain>)
    ->Name("ParseMetadata/layout_chain_4096_anchors_8192")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMetadata<alarmDefinitions>)
    ->Name("ParseMetadata/alarm_definitions_4096")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMetadata<lineRecipes>)
    ->Name("ParseMetadata/line_recipes_6400_targets_89600")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMetadata<transactionalRecipes>)
    ->Name("ParseMetadata/recipes_256_transactional_128")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::native
