// The alarm configuration and history mapping channels of protocol 34: their
// catalogs and their structures, which must hold exactly the listed members
// with no two overlapping.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text/unicode.hpp"
#include "core/native/rules.hpp"

namespace zorv::native {

namespace {

// One expected structure member. When unit is empty, count is the byte size itself; otherwise
// count is an element count multiplied by the size of the unit structure, so {"rows", 32,
// "historyMappingRow"} expects 32 times that row's size.
struct Expected {
  std::string_view member;
  json::Int count;
  std::string_view unit = {};
};

// The three failure texts of one family: the member count differs, one listed member is missing or
// misplaced, or two members share bytes.
struct FamilyMessages {
  std::string_view fields;
  std::string_view field;
  std::string_view overlapping;
};

constexpr FamilyMessages kAlarmMessages = {"invalid native alarm configuration fields",
                                           "incompatible native alarm configuration field",
                                           "overlapping native alarm configuration fields"};
constexpr FamilyMessages kHistoryMessages = {"invalid native history mapping fields",
                                             "incompatible native history mapping field",
                                             "overlapping native history mapping fields"};

// Members are treated as half-open ranges [offset, end), and two ranges overlap only when each
// starts before the other ends. Example: a at 0 with 4 bytes ends at 4, and b at offset 4 gives 4
// < 4 false, so adjacent members do not overlap.
bool overlaps(const Member& a, const Member& b) {
  const std::optional<json::Int> aEnd = endOf(a);
  const std::optional<json::Int> bEnd = endOf(b);
  // An end past int64 reaches beyond every other start.
  const bool aBeforeBEnd = !bEnd || a.offset < *bEnd;
  const bool bBeforeAEnd = !aEnd || b.offset < *aEnd;
  return aBeforeBEnd && bBeforeAEnd;
}

// Checks run in the order of the members list and stop at the first failure, so an overlap found
// for an earlier member is reported before a size mismatch of a later one. A missing layout counts
// as zero fields, which differs from any non-empty list, so the layout is never dereferenced while
// null. Because every listed name must be found and the counts match, the layout holds exactly the
// listed names.
Status exactMembers(const Metadata& md, std::string_view structure, std::initializer_list<Expected> members,
                    const FamilyMessages& messages) {
  const Layout* layout = findLayout(md, structure);
  const std::size_t count = layout ? layout->fields.size() : 0;
  if (count != members.size()) return fail(std::string(messages.fields));
  for (const Expected& e : members) {
    std::optional<json::Int> bytes = e.count;
    // If the product cannot be formed, bytes stays empty and the member fails as incompatible
    // below.
    if (!e.unit.empty()) bytes = mul(e.count, sizeOf(md, e.unit));
    auto it = layout->fields.find(std::string(e.member));
    if (it == layout->fields.end()) return fail(std::string(messages.field));
    const Member& m = it->second;
    const std::optional<json::Int> end = endOf(m);
    // The member must have the expected size, start at or after zero, have a computable end, and
    // end within the structure's byte size.
    if (!bytes || m.bytes != *bytes || m.offset < 0 || !end || *end > layout->bytes) {
      return fail(std::string(messages.field));
    }
    // Every other field of the layout is compared by name, so a member is never tested against
    // itself, which would always overlap.
    for (const auto& [other, o] : layout->fields) {
      if (other != e.member && overlaps(m, o)) return fail(std::string(messages.overlapping));
    }
  }
  return ok();
}

// Length is counted in bytes, up to 120. trimSpace must leave the text unchanged, so no leading or
// trailing space, including Unicode spaces such as U+3000, is allowed. The explicit length 3 keeps
// the NUL inside the searched set instead of ending the literal there.
bool definitionText(std::string_view s) {
  return !s.empty() && s.size() <= 120 && text::trimSpace(s) == s &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

// Without the capability a present catalog fails even when it is empty; only an absent catalog
// passes. With it, the catalog must be present, at most 4096 entries, under protocol 34.
Status validateAlarmConfiguration(const Metadata& md, bool required) {
  if (!required) {
    if (md.alarmDefinitions) return fail("alarm configuration catalog requires its explicit capability");
    return ok();
  }
  if (md.protocol != 34 || !md.alarmDefinitions || md.alarmDefinitions->size() > 4096) {
    return fail("invalid native alarm configuration scope");
  }
  // 12 and 16 bytes match three and four 4-byte members, which the member checks below then
  // require one by one.
  if (sizeOf(md, "alarmConfigurationEdit") != 12 || sizeOf(md, "alarmConfigurationValue") != 16) {
    return fail("invalid native alarm configuration row layouts");
  }
  ZORV_TRY(exactMembers(md, "alarmConfigurationEdit", {{"catalog_index", 4}, {"values", 4}, {"expected", 4}},
                        kAlarmMessages));
  ZORV_TRY(exactMembers(md, "alarmConfigurationValue",
                        {{"catalog_index", 4}, {"values", 4}, {"status", 4}, {"flags", 4}}, kAlarmMessages));
  // The 12000 bytes of edits hold 1000 rows of the 12-byte edit layout, the same as the
  // per-machine definition limit below.
  ZORV_TRY(exactMembers(md, "alarmConfigurationRequest",
                        {{"protocol", 4},
                         {"action", 4},
                         {"identity", 8},
                         {"request_id", 8},
                         {"operation", 4},
                         {"machine", 4},
                         {"activity", 4},
                         {"count", 4},
                         {"edits", 12000}},
                        kAlarmMessages));
  // The 16000 bytes of rows hold 1000 rows of the 16-byte value layout.
  ZORV_TRY(exactMembers(md, "alarmConfigurationReply",
                        {{"protocol", 4},
                         {"kind", 4},
                         {"identity", 8},
                         {"request_id", 8},
                         {"revision", 8},
                         {"operation", 4},
                         {"state", 4},
                         {"status", 4},
                         {"machine", 4},
                         {"count", 4},
                         {"message", 513},
                         {"rows", 16000}},
                        kAlarmMessages));
  // Identity keys and slot keys are kept apart: an id may itself contain "/".
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> slots;
  // Number of definitions seen so far for each machine index.
  std::unordered_map<json::Int, json::Int> perMachine;
  for (const AlarmConfigurationDefinition& d : *md.alarmDefinitions) {
    // index must fit a non-negative 32-bit signed value, 0 through 2147483647.
    if (!indexIn(d.machine, md.machines.size()) || d.index < 0 || d.index > 2147483647) {
      return fail("native alarm definition outside its machine or PLC slot");
    }
    if (!definitionText(d.id) || !definitionText(d.groupId)) {
      return fail("invalid native alarm configuration identity");
    }
    // Both keys start with the machine, so the same id or slot on two machines is allowed, as in
    // "0/A-1" and "1/A-1".
    const std::string machine = std::to_string(d.machine);
    std::string id = machine + "/" + d.id;
    // The group is part of the slot, so index 0 in groups "G" and "H" are distinct slots.
    std::string slot = machine + "/" + d.groupId + "/" + std::to_string(d.index);
    // The count is raised before the test, so the 1001st definition of one machine fails.
    const json::Int count = ++perMachine[d.machine];
    if (ids.contains(id) || slots.contains(slot) || count > 1000) {
      return fail("duplicate or excessive native alarm configuration catalog");
    }
    ids.insert(std::move(id));
    slots.insert(std::move(slot));
  }
  return ok();
}

// Unlike the alarm catalog, nothing is checked when the family is not required. A chart with
// series counts as archived when it has no live flags at all or any flag is not live.
Status validateHistoryMapping(const Metadata& md, bool required) {
  if (!required) return ok();
  bool archived = false;
  for (const Chart& chart : md.charts) {
    // A chart without series can neither make nor break the archived condition.
    if (chart.series.empty()) continue;
    if (!chart.liveSeries || chart.liveSeries->empty()) {
      archived = true;
    } else {
      for (const LiveFlag& flag : *chart.liveSeries) archived = archived || !flag.live;
    }
  }
  if (md.protocol != 34 || !archived) {
    return fail("history mapping selection requires explicit protocol34 and archived chart sources");
  }
  // An equal size to any of the four other request structures fails, including an equal size that
  // results when the other structure changes.
  const json::Int size = sizeOf(md, "historyMappingRequest");
  for (std::string_view other : {"request", "recipeRequest", "networkRequest", "alarmConfigurationRequest"}) {
    if (size == sizeOf(md, other))
      return fail("native history mapping request size collides with another request family");
  }
  // Three 65-byte strings, a 513-byte unit, two 8-byte values and a 4-byte current flag.
  ZORV_TRY(exactMembers(md, "historyMappingRow",
                        {{"id", 65},
                         {"kind", 65},
                         {"raw_type", 65},
                         {"unit", 513},
                         {"scale", 8},
                         {"offset", 8},
                         {"current", 4}},
                        kHistoryMessages));
  ZORV_TRY(exactMembers(md, "historyMappingRequest",
                        {{"protocol", 4},
                         {"action", 4},
                         {"identity", 8},
                         {"request_id", 8},
                         {"operation", 4},
                         {"chart", 4},
                         {"series", 4},
                         {"activity", 4},
                         {"offset", 4},
                         {"limit", 4},
                         {"mode", 4},
                         {"from_ms", 8},
                         {"to_ms", 8},
                         {"mapping_id", 65},
                         {"catalog_sha256", 65},
                         {"search", 129}},
                        kHistoryMessages));
  // rows and history are sized from their structures, so growing historyMappingRow or history
  // changes the expected bytes here and fails as incompatible.
  return exactMembers(md, "historyMappingReply",
                      {{"protocol", 4},
                       {"kind", 4},
                       {"identity", 8},
                       {"request_id", 8},
                       {"operation", 4},
                       {"chart", 4},
                       {"series", 4},
                       {"state", 4},
                       {"status", 4},
                       {"offset", 4},
                       {"next_offset", 4},
                       {"total", 4},
                       {"count", 4},
                       {"mode", 4},
                       {"flags", 4},
                       {"current_id", 65},
                       {"resolved_id", 65},
                       {"catalog_sha256", 65},
                       {"unit", 513},
                       {"message", 513},
                       {"rows", 32, "historyMappingRow"},
                       {"history", 1, "history"}},
                      kHistoryMessages);
}

}  // namespace zorv::native
