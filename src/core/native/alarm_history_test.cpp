// The alarm configuration catalog and the history mapping selection, with
// their exact structure member sets.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/native/test_support.hpp"

namespace zorv::native {
namespace {

using testing::allOf;
using testing::Capacity;
using testing::Family;
using testing::memberBytes;
using testing::memberNode;
using testing::memberOffset;
using testing::NativeMetadataBuilder;
using testing::Node;
using testing::Profile;
using testing::removeAt;
using testing::setAt;
using testing::structBytes;
using testing::structMember;

// Protocol 34 with no families, then with the alarm family alone and the history family alone.
const Profile kBase{34, Capacity::none, {}};
const Profile kAlarms{34, Capacity::none, {Family::alarmConfiguration}};
const Profile kHistory{34, Capacity::none, {Family::historyMapping}};

// groupId is fixed at "G", so two definitions share a slot exactly when machine and index match.
Node definition(std::int64_t machine, std::string id, std::int64_t index) {
  Node d = Node::object();
  d.set("machine", machine);
  d.set("id", std::move(id));
  d.set("groupId", "G");
  d.set("index", index);
  return d;
}

// Distinct ids and indexes on machine 0, so only the per-machine limit of 1000 can fail.
Node definitionsOnMachine0(int n) {
  Node list = Node::array();
  for (int i = 0; i < n; ++i) list.push(definition(0, fmt::format("A-{}", i), i));
  return list;
}

TEST(AlarmHistory, AlarmConfiguration) {
  const char* const scope = "invalid native alarm configuration scope";
  const char* const rows = "invalid native alarm configuration row layouts";
  const char* const fields = "invalid native alarm configuration fields";
  const char* const field = "incompatible native alarm configuration field";
  const char* const overlapping = "overlapping native alarm configuration fields";
  const char* const outside = "native alarm definition outside its machine or PLC slot";
  const char* const identity = "invalid native alarm configuration identity";
  const char* const duplicate = "duplicate or excessive native alarm configuration catalog";
  // Builds a mutation of one key of the first catalog definition.
  auto first = [](const char* key, Node v) { return setAt({"alarmDefinitions", "0", key}, std::move(v)); };
  // The offset of the 513-byte message; a rows member placed at this offset plus 512 starts on the
  // message's last byte, giving a one-byte overlap.
  const std::int64_t messageAt =
      NativeMetadataBuilder(kAlarms).memberOf("alarmConfigurationReply", "message").first;
  Node many = Node::array();
  // Alternating machines would put about 2049 on each machine, past the limit of 1000, yet the
  // size limit of 4096 is checked first, so the scope message is expected.
  for (int i = 0; i < 4097; ++i) many.push(definition(i % 2, fmt::format("A-{}", i), i));
  // A null expectation means the case passes. Renaming count to total keeps the member count, so
  // the failure is the missing name. With values shortened to 3 bytes, an expected at offset 0
  // overlaps catalog_index while that earlier member is checked, but at offset 5 catalog_index
  // passes and values then fails on its size. The edit structure is checked before the value
  // structure, so its overlap wins over the value's wrong flags size.
  expectCases({
      {"empty catalog without the feature", kBase, setAt({"alarmDefinitions"}, Node::array()),
       "alarm configuration catalog requires its explicit capability"},
      {"null catalog without the feature", kBase, setAt({"alarmDefinitions"}, Node()), nullptr},
      {"catalog null", kAlarms, setAt({"alarmDefinitions"}, Node()), scope},
      {"catalog empty", kAlarms, setAt({"alarmDefinitions"}, Node::array()), nullptr},
      {"4097 definitions", kAlarms, setAt({"alarmDefinitions"}, many), scope},
      {"edit row 13 bytes", kAlarms, setAt(structBytes("alarmConfigurationEdit"), 13), rows},
      {"value row 17 bytes", kAlarms, setAt(structBytes("alarmConfigurationValue"), 17), rows},
      {"value without flags", kAlarms, removeAt(structMember("alarmConfigurationValue", "flags")), fields},
      {"request member renamed", kAlarms,
       allOf({removeAt(structMember("alarmConfigurationRequest", "count")),
              setAt(structMember("alarmConfigurationRequest", "total"), memberNode(36, 4))}),
       field},
      {"request edits for 999", kAlarms, memberBytes("alarmConfigurationRequest", "edits", 11988), field},
      {"reply message 512", kAlarms, memberBytes("alarmConfigurationReply", "message", 512), field},
      {"reply rows over the message", kAlarms,
       memberOffset("alarmConfigurationReply", "rows", messageAt + 512), overlapping},
      {"an earlier overlap before a later size", kAlarms,
       allOf({memberOffset("alarmConfigurationEdit", "expected", 0),
              memberBytes("alarmConfigurationEdit", "values", 3)}),
       overlapping},
      {"an earlier size before a later overlap", kAlarms,
       allOf({memberOffset("alarmConfigurationEdit", "expected", 5),
              memberBytes("alarmConfigurationEdit", "values", 3)}),
       field},
      {"edit checked before value", kAlarms,
       allOf({memberBytes("alarmConfigurationValue", "flags", 2),
              memberOffset("alarmConfigurationEdit", "values", 0)}),
       overlapping},
      {"machine one past", kAlarms, first("machine", 2), outside},
      {"index -1", kAlarms, first("index", -1), outside},
      {"index 2^31", kAlarms, first("index", 2147483648), outside},
      {"index 2^31 - 1", kAlarms, first("index", 2147483647), nullptr},
      {"id of 120 bytes", kAlarms, first("id", std::string(120, 'a')), nullptr},
      {"id of 121 bytes", kAlarms, first("id", std::string(121, 'a')), identity},
      {"id empty", kAlarms, first("id", ""), identity},
      {"id with a leading tab", kAlarms, first("id", "\tA"), identity},
      {"id with CR", kAlarms, first("id", "A\rB"), identity},
      {"id with LF", kAlarms, first("id", "A\nB"), identity},
      {"id with NUL", kAlarms, first("id", std::string("A\0B", 3)), identity},
      {"group empty", kAlarms, first("groupId", ""), identity},
      {"group with a trailing ideographic space", kAlarms, first("groupId", "G\u3000"), identity},
      {"id twice on one machine", kAlarms, setAt({"alarmDefinitions", "1", "id"}, "A-1"), duplicate},
      {"id twice on two machines", kAlarms,
       allOf({setAt({"alarmDefinitions", "1", "id"}, "A-1"), setAt({"alarmDefinitions", "1", "machine"}, 1)}),
       nullptr},
      {"group and slot twice", kAlarms, setAt({"alarmDefinitions", "1", "index"}, 0), duplicate},
      {"slot twice in two groups", kAlarms,
       allOf(
           {setAt({"alarmDefinitions", "1", "index"}, 0), setAt({"alarmDefinitions", "1", "groupId"}, "H")}),
       nullptr},
      {"1000 definitions of one machine", kAlarms, setAt({"alarmDefinitions"}, definitionsOnMachine0(1000)),
       nullptr},
      {"1001 definitions of one machine", kAlarms, setAt({"alarmDefinitions"}, definitionsOnMachine0(1001)),
       duplicate},
  });
}

TEST(AlarmHistory, HistoryMapping) {
  // Adds live charts, so a chart can carry live flags.
  const Profile liveHistory{34, Capacity::none, {Family::historyMapping, Family::liveCharts}};
  // Includes the alarm family so that alarmConfigurationRequest can be sized for the collision
  // case.
  const Profile both{34, Capacity::none, {Family::historyMapping, Family::alarmConfiguration}};
  const NativeMetadataBuilder b(both);
  // Used to resize networkRequest to the history request size, testing the collision from the
  // other side.
  const std::int64_t hmr = b.sizeOf("historyMappingRequest");
  const char* const sources =
      "history mapping selection requires explicit protocol34 and archived chart sources";
  const char* const collides = "native history mapping request size collides with another request family";
  const char* const fields = "invalid native history mapping fields";
  const char* const field = "incompatible native history mapping field";
  // Moving search one byte before this offset is expected to overlap the member laid out before
  // it.
  const std::int64_t searchAt = b.memberOf("historyMappingRequest", "search").first;
  // Grows a structure by one byte without changing its members.
  auto grown = [&](const char* structure) { return setAt(structBytes(structure), b.sizeOf(structure) + 1); };
  // An added member makes the row hold eight members instead of seven, so the count check fails
  // before any overlap with the member at offset 0. "row grew" fails on the reply's rows bytes,
  // not on the row itself.
  expectCases({
      {"only live series", liveHistory, removeAt({"charts", "0"}), sources},
      {"a chart without series", kHistory,
       allOf({setAt({"charts", "0", "series"}, Node::array()),
              setAt({"charts", "0", "seriesPermissions"}, Node::array())}),
       sources},
      {"a live chart with an archived series", liveHistory,
       allOf({removeAt({"charts", "0"}), setAt({"charts", "0", "series"}, Node::strings({"live", "kept"})),
              setAt({"charts", "0", "liveSeries"}, Node::array({true, false})),
              setAt({"charts", "0", "seriesPermissions"}, Node::array({Node::array(), Node::array()}))}),
       nullptr},
      {"the size of request", kHistory, setAt(structBytes("historyMappingRequest"), b.sizeOf("request")),
       collides},
      {"the size of recipeRequest", kHistory,
       setAt(structBytes("historyMappingRequest"), b.sizeOf("recipeRequest")), collides},
      {"the size of networkRequest", kHistory, setAt(structBytes("networkRequest"), hmr), collides},
      {"the size of alarmConfigurationRequest", both,
       setAt(structBytes("historyMappingRequest"), b.sizeOf("alarmConfigurationRequest")), collides},
      {"row with a further member", kHistory,
       setAt(structMember("historyMappingRow", "note"), memberNode(0, 1)), fields},
      {"row grew under the reply rows", kHistory, grown("historyMappingRow"), field},
      {"history grew under the reply", kHistory, grown("history"), field},
      {"request search 128", kHistory, memberBytes("historyMappingRequest", "search", 128), field},
      {"request search over catalog_sha256", kHistory,
       memberOffset("historyMappingRequest", "search", searchAt - 1),
       "overlapping native history mapping fields"},
  });
}

}  // namespace
}  // namespace zorv::native
