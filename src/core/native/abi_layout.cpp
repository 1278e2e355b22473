// The fixed expectations on the binary layout that the engine and its
// renderer share: which structures exist, what each must hold and how the
// snapshot's collection areas are sized.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/native/rules.hpp"

namespace zorv::native {

namespace {

// One expected member: `count` bytes, or `count` times the size of `unit`
// when a unit is named (the size of a nested structure or an array of them).
struct Want {
  // Name of the structure in the layout metadata that holds the member.
  std::string_view structure;
  // Member path inside that structure; nested members use dotted paths such as
  // "panel_edit.panel.id".
  std::string_view member;
  // Byte size, or a multiplier when unit is set. checkTextMembers and checkRecipeCapacities read
  // it as a minimum rather than an exact size, and allAbsent ignores it.
  json::Int count;
  // Empty means count is a plain byte size; otherwise it names the structure whose size count
  // multiplies.
  std::string_view unit = {};
};

// True only if every listed member has exactly its expected byte size; it stops at the first
// member that differs. With a unit the expected size is count times sizeOf(unit). For example,
// {"snapshot", "panels.rows", 64, "panelRecord"} with a 603-byte panelRecord requires 38592 bytes.
// An empty list matches.
bool sizesMatch(const Metadata& md, std::initializer_list<Want> wants) {
  for (const Want& w : wants) {
    std::optional<json::Int> expected = w.count;
    // mul returns an optional; when it holds no value the expected size is missing and the next
    // line fails the whole list.
    if (!w.unit.empty()) expected = mul(w.count, sizeOf(md, w.unit));
    // A missing product fails the list and is not skipped, so a unit that cannot be sized never
    // passes by accident.
    if (!expected || memberOf(md, w.structure, w.member).bytes != *expected) return false;
  }
  return true;
}

// True only when every listed member reports 0 bytes; only the structure and member names of each
// entry are read.
bool allAbsent(const Metadata& md, std::initializer_list<Want> members) {
  for (const Want& w : members) {
    if (memberOf(md, w.structure, w.member).bytes != 0) return false;
  }
  return true;
}

// Inclusive upper limit of 4194304 bytes for any required structure, applied in
// checkStructureInventory.
constexpr json::Int kMaxStructureBytes = 4 * 1024 * 1024;

// 21 structures are always required, and three features add more: two for telemetry monitoring,
// four for alarm configuration widgets and three for history mapping selection.
// checkStructureInventory fails if any name returned here has no layout.
std::vector<std::string_view> requiredStructures(const FeatureSet& f) {
  std::vector<std::string_view> names = {"request",
                                         "snapshot",
                                         "sample",
                                         "connection",
                                         "history",
                                         "point",
                                         "alarms",
                                         "alarmRow",
                                         "recipeRequest",
                                         "recipeReply",
                                         "recipeRow",
                                         "networkRequest",
                                         "networkReply",
                                         "networkInterface",
                                         "networkConfiguration",
                                         "networkTransaction",
                                         "groupRecord",
                                         "userRecord",
                                         "userFilter",
                                         "panelRecord",
                                         "maintenance"};
  if (f.has(kTelemetryMonitoring)) names.insert(names.end(), {"monitoringRequest", "monitoringCatalog"});
  if (f.has(kAlarmConfigurationWidgets)) {
    names.insert(names.end(), {"alarmConfigurationEdit", "alarmConfigurationRequest",
                               "alarmConfigurationValue", "alarmConfigurationReply"});
  }
  if (f.has(kHistoryMappingSelection)) {
    names.insert(names.end(), {"historyMappingRow", "historyMappingRequest", "historyMappingReply"});
  }
  return names;
}

// Exact sizes for the request's maintenance members, for exactly one embedded maintenance
// structure in snapshot, and for each member of that structure. Any difference gives one sentence
// that names only the group.
Status checkMaintenance(const Metadata& md) {
  if (!sizesMatch(md, {{"request", "maintenance_operation", 4},
                       {"request", "maintenance_lease", 37},
                       {"snapshot", "maintenance", 1, "maintenance"},
                       {"maintenance", "request_id", 8},
                       {"maintenance", "expires_ms", 8},
                       {"maintenance", "stop_requested_ms", 8},
                       {"maintenance", "supported", 4},
                       {"maintenance", "available", 4},
                       {"maintenance", "suspended", 4},
                       {"maintenance", "ready", 4},
                       {"maintenance", "operation", 4},
                       {"maintenance", "result", 4},
                       {"maintenance", "lease_id", 37},
                       {"maintenance", "owner_build_id", 161},
                       {"maintenance", "code", 97},
                       {"maintenance", "message", 513}})) {
    return fail("native maintenance layout incompatible");
  }
  return ok();
}

// Panel administration: the request's panel_edit.panel members repeat panelRecord's member sizes
// one by one, and snapshot.panels.rows must hold exactly 64 panelRecord entries. Changing a record
// member therefore means changing both lists here.
Status checkPanelAdministration(const Metadata& md) {
  if (!sizesMatch(md, {{"request", "panel_edit.operation", 4},
                       {"request", "panel_edit.revision", 8},
                       {"request", "panel_edit.panel.id", 65},
                       {"request", "panel_edit.panel.name", 257},
                       {"request", "panel_edit.panel.lines", 8},
                       {"request", "panel_edit.panel.machines", 8},
                       {"request", "panel_edit.panel.control", 8},
                       {"request", "panel_edit.panel.enrolled", 4},
                       {"snapshot", "panels.request_id", 8},
                       {"snapshot", "panels.revision", 8},
                       {"snapshot", "panels.expires", 8},
                       {"snapshot", "panels.state", 4},
                       {"snapshot", "panels.error", 4},
                       {"snapshot", "panels.count", 4},
                       {"snapshot", "panels.selected", 65},
                       {"snapshot", "panels.code", 9},
                       {"snapshot", "panels.rows", 64, "panelRecord"},
                       {"panelRecord", "id", 65},
                       {"panelRecord", "name", 257},
                       {"panelRecord", "lines", 8},
                       {"panelRecord", "machines", 8},
                       {"panelRecord", "control", 8},
                       {"panelRecord", "enrolled", 4}})) {
    return fail("native panel administration layout incompatible");
  }
  return ok();
}

// Group and user administration: the edit members in request, status members in snapshot, exactly
// 64 groupRecord rows, 20 userRecord rows and a user query with 4 userFilter entries. The edit
// members copy the record sizes they mirror, such as 257 for each name-like member in both
// user_edit.user and userRecord.
Status checkAdministration(const Metadata& md) {
  if (!sizesMatch(md, {{"request", "group_edit.operation", 4},
                       {"request", "group_edit.revision", 8},
                       {"request", "group_edit.group.id", 8},
                       {"request", "group_edit.group.name", 257},
                       {"request", "group_edit.group.permissions.bits", 16},
                       {"request", "group_edit.group.editable", 4},
                       {"request", "group_edit.group.erasable", 4},
                       {"request", "user_edit.operation", 4},
                       {"request", "user_edit.password_change", 4},
                       {"request", "user_edit.revision", 8},
                       {"request", "user_edit.user.id", 8},
                       {"request", "user_edit.user.group_id", 8},
                       {"request", "user_edit.user.name", 257},
                       {"request", "user_edit.user.username", 257},
                       {"request", "user_edit.user.email", 257},
                       {"request", "user_edit.user.group", 257},
                       {"request", "user_edit.user.editable", 4},
                       {"request", "user_edit.user.erasable", 4},
                       {"request", "user_edit.password", 73},
                       {"request", "user_edit.query.revision", 8},
                       {"request", "user_edit.query.offset", 4},
                       {"request", "user_edit.query.limit", 4},
                       {"request", "user_edit.query.filters", 4, "userFilter"},
                       {"snapshot", "groups.request_id", 8},
                       {"snapshot", "groups.revision", 8},
                       {"snapshot", "groups.selected", 8},
                       {"snapshot", "groups.state", 4},
                       {"snapshot", "groups.error", 4},
                       {"snapshot", "groups.count", 4},
                       {"snapshot", "users.request_id", 8},
                       {"snapshot", "users.revision", 8},
                       {"snapshot", "users.selected", 8},
                       {"snapshot", "users.total", 8},
                       {"snapshot", "users.state", 4},
                       {"snapshot", "users.error", 4},
                       {"snapshot", "users.count", 4},
                       {"snapshot", "users.offset", 4},
                       {"snapshot", "groups.rows", 64, "groupRecord"},
                       {"snapshot", "users.rows", 20, "userRecord"},
                       {"groupRecord", "id", 8},
                       {"groupRecord", "name", 257},
                       {"groupRecord", "permissions.bits", 16},
                       {"groupRecord", "editable", 4},
                       {"groupRecord", "erasable", 4},
                       {"userRecord", "id", 8},
                       {"userRecord", "group_id", 8},
                       {"userRecord", "name", 257},
                       {"userRecord", "username", 257},
                       {"userRecord", "email", 257},
                       {"userRecord", "group", 257},
                       {"userRecord", "editable", 4},
                       {"userRecord", "erasable", 4},
                       {"userFilter", "enabled", 4},
                       {"userFilter", "mode", 4},
                       {"userFilter", "invert", 4},
                       {"userFilter", "value", 513}})) {
    return fail("native administration layout incompatible");
  }
  return ok();
}

// Four groups of fixed scalar members: request header and alarm query, snapshot header and status,
// the small sample, connection, history, point, alarms and alarmRow structures, and the recipe
// request, reply and row structures. Each group is computed into its own flag, so all four are
// evaluated before any failure is reported.
Status checkScalars(const Metadata& md) {
  const bool request = sizesMatch(md, {{"request", "protocol", 4},       {"request", "action", 4},
                                       {"request", "identity", 8},       {"request", "activity", 4},
                                       {"request", "request_id", 8},     {"request", "field", 4},
                                       {"request", "value", 8},          {"request", "value_kind", 4},
                                       {"request", "text_length", 4},    {"request", "remember", 4},
                                       {"request", "from_ms", 8},        {"request", "to_ms", 8},
                                       {"request", "series", 4},         {"request", "alarms.machine", 4},
                                       {"request", "alarms.history", 4}, {"request", "alarms.offset", 4},
                                       {"request", "alarms.limit", 4},   {"request", "alarms.severity", 4},
                                       {"request", "alarms.state", 4},   {"request", "alarms.search_mode", 4},
                                       {"request", "alarms.invert", 4},  {"request", "alarms.from", 8},
                                       {"request", "alarms.to", 8},      {"request", "alarms.ended_from", 8},
                                       {"request", "alarms.ended_to", 8}});
  const bool snapshot = sizesMatch(md, {{"snapshot", "protocol", 4},
                                        {"snapshot", "kind", 4},
                                        {"snapshot", "identity", 8},
                                        {"snapshot", "heartbeat_ms", 8},
                                        {"snapshot", "count", 4},
                                        {"snapshot", "storage_error", 4},
                                        {"snapshot", "alarm_active_count", 4},
                                        {"snapshot", "machine_running", 64},
                                        {"snapshot", "machine_alarms", 256},
                                        {"snapshot", "user.status", 4},
                                        {"snapshot", "user.permissions.bits", 16},
                                        {"snapshot", "user.panel.state", 4},
                                        {"snapshot", "user.panel.error", 4},
                                        {"snapshot", "user.panel.request_id", 8},
                                        {"snapshot", "user.panel.lines", 8},
                                        {"snapshot", "user.panel.machines", 8},
                                        {"snapshot", "user.panel.control", 8},
                                        {"snapshot", "write.request_id", 8},
                                        {"snapshot", "write.state", 4},
                                        {"snapshot", "write.status", 4},
                                        {"snapshot", "write.field", 4},
                                        {"snapshot", "hold.request_id", 8},
                                        {"snapshot", "hold.state", 4},
                                        {"snapshot", "hold.status", 4},
                                        {"snapshot", "hold.field", 4},
                                        {"snapshot", "text_size", 4}});
  const bool small = sizesMatch(md, {{"sample", "value", 8},
                                     {"sample", "received_ms", 8},
                                     {"sample", "status", 4},
                                     {"sample", "reserved", 4},
                                     {"sample", "text_offset", 4},
                                     {"sample", "text_length", 4},
                                     {"connection", "received_ms", 8},
                                     {"connection", "state", 4},
                                     {"connection", "status", 4},
                                     {"history", "protocol", 4},
                                     {"history", "kind", 4},
                                     {"history", "identity", 8},
                                     {"history", "request_id", 8},
                                     {"history", "status", 4},
                                     {"history", "chart", 4},
                                     {"history", "series", 4},
                                     {"history", "count", 4},
                                     {"history", "truncated", 4},
                                     {"history", "from_ms", 8},
                                     {"history", "to_ms", 8},
                                     {"point", "at", 8},
                                     {"point", "value", 8},
                                     {"alarms", "protocol", 4},
                                     {"alarms", "kind", 4},
                                     {"alarms", "identity", 8},
                                     {"alarms", "request_id", 8},
                                     {"alarms", "total", 8},
                                     {"alarms", "status", 4},
                                     {"alarms", "count", 4},
                                     {"alarms", "offset", 4},
                                     {"alarms", "text_size", 4},
                                     {"alarms", "partial", 4},
                                     {"alarms", "unavailable", 4},
                                     {"alarms", "quality", 4},
                                     {"alarmRow", "id", 8},
                                     {"alarmRow", "started", 8},
                                     {"alarmRow", "ended", 8},
                                     {"alarmRow", "machine", 4},
                                     {"alarmRow", "index", 4},
                                     {"alarmRow", "type", 4},
                                     {"alarmRow", "quality", 4},
                                     {"alarmRow", "alarm_id", 4},
                                     {"alarmRow", "label", 4},
                                     {"alarmRow", "group", 4}});
  // Unlike the other groups, recipe also fixes large buffers by exact size: selected,
  // restorable_rows and changed_rows at 1250 bytes and member_targets at 40000.
  const bool recipe = sizesMatch(md, {{"recipeRequest", "protocol", 4},
                                      {"recipeRequest", "action", 4},
                                      {"recipeRequest", "identity", 8},
                                      {"recipeRequest", "request_id", 8},
                                      {"recipeRequest", "operation", 4},
                                      {"recipeRequest", "recipe", 4},
                                      {"recipeRequest", "activity", 4},
                                      {"recipeRequest", "offset", 4},
                                      {"recipeRequest", "limit", 4},
                                      {"recipeRequest", "show_unchanged", 4},
                                      {"recipeRequest", "mapping_revision", 8},
                                      {"recipeRequest", "source_index", 4},
                                      {"recipeRequest", "leaf_root", 4},
                                      {"recipeRequest", "leaf_type", 4},
                                      {"recipeRequest", "selected", 1250},
                                      {"recipeRequest", "member_targets", 40000},
                                      {"recipeReply", "protocol", 4},
                                      {"recipeReply", "kind", 4},
                                      {"recipeReply", "identity", 8},
                                      {"recipeReply", "request_id", 8},
                                      {"recipeReply", "recipe", 4},
                                      {"recipeReply", "operation", 4},
                                      {"recipeReply", "state", 4},
                                      {"recipeReply", "status", 4},
                                      {"recipeReply", "storage_status", 4},
                                      {"recipeReply", "count", 4},
                                      {"recipeReply", "offset", 4},
                                      {"recipeReply", "next_offset", 4},
                                      {"recipeReply", "total", 4},
                                      {"recipeReply", "text_size", 4},
                                      {"recipeReply", "changed", 4},
                                      {"recipeReply", "restorable", 4},
                                      {"recipeReply", "unavailable", 4},
                                      {"recipeReply", "readonly", 4},
                                      {"recipeReply", "written", 4},
                                      {"recipeReply", "attempted", 4},
                                      {"recipeReply", "rolled_back", 4},
                                      {"recipeReply", "rollback_status", 4},
                                      {"recipeReply", "uncertain", 4},
                                      {"recipeReply", "statuses", 24},
                                      {"recipeReply", "unfiltered_total", 4},
                                      {"recipeReply", "failed_index", 4},
                                      {"recipeReply", "rollback_failed_index", 4},
                                      {"recipeReply", "mapping_revision", 8},
                                      {"recipeReply", "restorable_rows", 1250},
                                      {"recipeReply", "changed_rows", 1250},
                                      {"recipeRow", "index", 4},
                                      {"recipeRow", "id", 4},
                                      {"recipeRow", "name", 4},
                                      {"recipeRow", "author", 4},
                                      {"recipeRow", "variable", 4},
                                      {"recipeRow", "path", 4},
                                      {"recipeRow", "saved", 4},
                                      {"recipeRow", "current", 4},
                                      {"recipeRow", "data_type", 4},
                                      {"recipeRow", "current_type", 4},
                                      {"recipeRow", "quality", 4},
                                      {"recipeRow", "status", 4},
                                      {"recipeRow", "flags", 4},
                                      {"recipeRow", "value_count", 4},
                                      {"recipeRow", "root", 4},
                                      {"recipeRow", "target_path", 4},
                                      {"recipeRow", "mapping", 4},
                                      {"recipeRow", "created_ms", 8},
                                      {"recipeRow", "revision", 8}});
  // The four flags are combined only here, so the sentence does not tell which group differed.
  if (!request || !snapshot || !small || !recipe) return fail("native scalar layout incompatible");
  return ok();
}

// Host control: system operation members, the network request and reply, and the configuration,
// interface and transaction structures they embed. Each embedded configuration or transaction must
// be exactly one copy of its structure, and networkReply.interfaces must be exactly 32 interfaces.
Status checkHostControl(const Metadata& md, const FeatureSet& f) {
  // One width for the three interface-name members in request, interface and transaction: 129
  // bytes with kWindowsNetworkAlias, otherwise 33, so all three must always agree.
  const json::Int n = f.has(kWindowsNetworkAlias) ? 129 : 33;
  if (!sizesMatch(md, {{"request", "system_operation", 4},
                       {"snapshot", "system.request_id", 8},
                       {"snapshot", "system.operation", 4},
                       {"snapshot", "system.state", 4},
                       {"snapshot", "system.error", 4},
                       {"snapshot", "system.queue_id", 37},
                       {"networkRequest", "protocol", 4},
                       {"networkRequest", "action", 4},
                       {"networkRequest", "identity", 8},
                       {"networkRequest", "request_id", 8},
                       {"networkRequest", "operation", 4},
                       {"networkRequest", "activity", 4},
                       {"networkRequest", "transaction_id", 37},
                       {"networkRequest", "interface_name", n},
                       {"networkRequest", "configuration", 1, "networkConfiguration"},
                       {"networkReply", "protocol", 4},
                       {"networkReply", "kind", 4},
                       {"networkReply", "identity", 8},
                       {"networkReply", "request_id", 8},
                       {"networkReply", "operation", 4},
                       {"networkReply", "state", 4},
                       {"networkReply", "error", 4},
                       {"networkReply", "count", 4},
                       {"networkReply", "code", 97},
                       {"networkReply", "message", 513},
                       {"networkReply", "transaction", 1, "networkTransaction"},
                       {"networkReply", "interfaces", 32, "networkInterface"},
                       {"networkConfiguration", "manual", 4},
                       {"networkConfiguration", "prefix", 4},
                       {"networkConfiguration", "default_route", 4},
                       {"networkConfiguration", "autoconnect", 4},
                       {"networkConfiguration", "dns_count", 4},
                       {"networkConfiguration", "address", 16},
                       {"networkConfiguration", "gateway", 16},
                       {"networkConfiguration", "dns", 64},
                       {"networkInterface", "mac", 65},
                       {"networkInterface", "state", 129},
                       {"networkInterface", "connection_name", 257},
                       {"networkInterface", "connection_uuid", 37},
                       {"networkInterface", "carrier", 4},
                       {"networkInterface", "address_count", 4},
                       {"networkInterface", "dns_count", 4},
                       {"networkInterface", "addresses", 192},
                       {"networkInterface", "gateway", 16},
                       {"networkInterface", "dns", 64},
                       {"networkInterface", "name", n},
                       {"networkInterface", "configuration", 1, "networkConfiguration"},
                       {"networkTransaction", "state", 4},
                       {"networkTransaction", "started_ms", 8},
                       {"networkTransaction", "expires_ms", 8},
                       {"networkTransaction", "id", 37},
                       {"networkTransaction", "candidate", 257},
                       {"networkTransaction", "interface_name", n}})) {
    return fail("native host-control layout incompatible");
  }
  return ok();
}

// Profile editing members in request and profile status in snapshot; name, username and email are
// 257 bytes and the password 73, the same sizes as in user_edit.
Status checkProfile(const Metadata& md) {
  if (!sizesMatch(md, {{"request", "profile.name", 257},
                       {"request", "profile.username", 257},
                       {"request", "profile.email", 257},
                       {"request", "profile.password", 73},
                       {"request", "profile.revision", 8},
                       {"snapshot", "user.profile_revision", 8},
                       {"snapshot", "profile.request_id", 8},
                       {"snapshot", "profile.state", 4},
                       {"snapshot", "profile.error", 4}})) {
    return fail("native profile layout incompatible");
  }
  return ok();
}

// Without kRuntimeVariables, user_id and user_role must both report 0 bytes. With it, user_id must
// be 65 bytes starting where snapshot.text ends, and user_role must be 33 bytes starting 65 bytes
// after user_id. The snapshot's total size must equal the end of user_role rounded up to a
// multiple of 8, which puts the pair at the end of the snapshot apart from padding.
Status checkRuntimeAccount(const Metadata& md, const FeatureSet& f) {
  const Member userId = memberOf(md, "snapshot", "user_id");
  const Member userRole = memberOf(md, "snapshot", "user_role");
  if (!f.has(kRuntimeVariables)) {
    if (userId.bytes != 0 || userRole.bytes != 0)
      return fail("native runtime account layout requires its feature");
    return ok();
  }
  // add and endOf return optionals; any one left empty fails the combined check below.
  const std::optional<json::Int> textEnd = endOf(memberOf(md, "snapshot", "text"));
  const std::optional<json::Int> roleStart = add(userId.offset, 65);
  const std::optional<json::Int> roleEnd = endOf(userRole);
  // The end of user_role rounded up to a multiple of 8.
  std::optional<json::Int> rounded;
  // A negative end is left unrounded so that the check fails. Example: an end of 100 gives (100 +
  // 7) / 8 * 8 = 104, so the snapshot must be 104 bytes, while an end of 104 stays 104.
  if (roleEnd && *roleEnd >= 0) {
    if (auto up = add(*roleEnd, 7)) rounded = *up / 8 * 8;
  }
  if (userId.bytes != 65 || userRole.bytes != 33 || !textEnd || userId.offset != *textEnd || !roleStart ||
      userRole.offset != *roleStart || !rounded || sizeOf(md, "snapshot") != *rounded) {
    return fail("native runtime account layout incompatible");
  }
  return ok();
}

Status checkAdministrationUnion(const Metadata& md) {
  // Start of the shared administration region, taken from the groups area; the users and panels
  // areas must start at the same offset.
  const json::Int u = memberOf(md, "snapshot", "groups.request_id").offset;
  const json::Int c = memberOf(md, "snapshot", "connections").offset;
  const Member kind = memberOf(md, "snapshot", "admin_kind");
  const std::optional<json::Int> kindEnd = endOf(kind);
  // The region must start at or after the end of the 4-byte admin_kind and strictly before
  // connections, so it cannot overlap the kind member or be empty.
  if (kind.bytes != 4 || !kindEnd || u < *kindEnd ||
      memberOf(md, "snapshot", "users.request_id").offset != u ||
      memberOf(md, "snapshot", "panels.request_id").offset != u || u >= c) {
    return fail("native administration union layout incompatible");
  }
  // Each of the three row arrays must lie within the region from its start up to the connections
  // offset; ending exactly at connections is allowed.
  for (std::string_view rows : {"groups.rows", "users.rows", "panels.rows"}) {
    const Member m = memberOf(md, "snapshot", rows);
    const std::optional<json::Int> end = endOf(m);
    if (m.offset < u || !end || *end > c) return fail("native administration rows outside union");
  }
  return ok();
}

// Text members are given only a minimum of 2 bytes, so this confirms that each is present and at
// least that large, not a fixed width.
Status checkTextMembers(const Metadata& md) {
  static constexpr Want kTexts[] = {{"request", "username", 2},
                                    {"request", "password", 2},
                                    {"request", "text", 2},
                                    {"request", "session_token", 2},
                                    {"request", "panel_token", 2},
                                    {"request", "activation_code", 2},
                                    {"snapshot", "user.username", 2},
                                    {"snapshot", "user.name", 2},
                                    {"snapshot", "user.email", 2},
                                    {"snapshot", "user.group", 2},
                                    {"snapshot", "user.session_token", 2},
                                    {"snapshot", "user.panel.id", 2},
                                    {"snapshot", "user.panel.name", 2},
                                    {"snapshot", "user.panel.token", 2},
                                    {"snapshot", "write.message", 2},
                                    {"snapshot", "text", 2},
                                    {"connection", "message", 2}};
  for (const Want& w : kTexts) {
    // Compares with < where sizesMatch requires equality, so any larger buffer passes.
    if (memberOf(md, w.structure, w.member).bytes < w.count) return fail("native text layout incompatible");
  }
  return ok();
}

}  // namespace

// From protocol 32 on, the indexed target members must have exact sizes. Below 32, target_version
// must be absent from both request and sample. Example: protocol 31 with a 33-byte
// sample.target_version fails with the protocol31 sentence, and protocol 32 without it fails the
// layout check.
Status checkIndexedTargets(const Metadata& md) {
  if (md.protocol >= 32) {
    if (!sizesMatch(md, {{"request", "target_version", 33},
                         {"sample", "target_version", 33},
                         {"sample", "target_flags", 4},
                         {"sample", "target_minimum", 8},
                         {"sample", "target_maximum", 8},
                         {"sample", "target_step", 8}})) {
      return fail("native indexed reference layout incompatible");
    }
  } else if (!allAbsent(md, {{"request", "target_version", 0}, {"sample", "target_version", 0}})) {
    return fail("native protocol31 cannot carry indexed target versions");
  }
  return ok();
}

// Every structure the feature set requires must exist, be 1 to kMaxStructureBytes bytes and have 1
// to 256 members. Each member must have a non-negative offset, at least 1 byte, and end inside its
// structure. These are bounds checks only; exact sizes are left to the other checks.
Status checkStructureInventory(const Metadata& md, const FeatureSet& f) {
  for (std::string_view name : requiredStructures(f)) {
    const Layout* layout = findLayout(md, name);
    if (!layout || layout->bytes < 1 || layout->bytes > kMaxStructureBytes || layout->fields.empty() ||
        layout->fields.size() > 256) {
      return fail("invalid native structure layout");
    }
    for (const auto& [member, m] : layout->fields) {
      const std::optional<json::Int> end = endOf(m);
      // A member whose end cannot be computed counts as outside its structure.
      if (m.offset < 0 || m.bytes < 1 || !end || *end > layout->bytes) {
        return fail("native member outside its structure");
      }
    }
  }
  return ok();
}

// Binds kNumericTransform to protocol 33 in both directions. The feature needs protocol 33 or
// later and its recipeRow and sample members, protocol 33 or later needs the feature, and below 33
// the numeric markers must be absent. The leaf display metadata and alarm widget line scope checks
// apply only when their own features are set.
Status checkDisplayNumericAlarmScope(const Metadata& md, const FeatureSet& f) {
  if (f.has(kLeafDisplayMetadata) && !sizesMatch(md, {{"recipeRow", "display_label", 4},
                                                      {"recipeRow", "display_unit", 4},
                                                      {"recipeRow", "display_decimals", 4}})) {
    return fail("native leaf metadata layout incompatible");
  }
  const bool numeric = f.has(kNumericTransform);
  if (numeric) {
    // The protocol is checked before member sizes, so an older protocol gets this sentence even
    // when the members are also wrong.
    if (md.protocol < 33) return fail("numeric native metadata requires protocol33");
    if (!sizesMatch(md, {{"recipeRow", "display_format", 4},
                         {"recipeRow", "display_rounding", 4},
                         {"recipeRow", "display_scaled", 4}})) {
      return fail("native numeric metadata layout incompatible");
    }
    if (!sizesMatch(md, {{"sample", "numeric_format", 17},
                         {"sample", "numeric_rounding", 4},
                         {"sample", "numeric_decimals", 4}})) {
      return fail("native indexed numeric metadata layout incompatible");
    }
  }
  // Example: protocol 33 without kNumericTransform fails here without any member check having run.
  if (md.protocol >= 33 && !numeric) return fail("native protocol33 requires numeric layout capability");
  // sample.numeric_format and recipeRow.display_format serve as markers of the numeric layout;
  // other numeric members are not checked for absence.
  if (md.protocol < 33 &&
      !allAbsent(md, {{"sample", "numeric_format", 0}, {"recipeRow", "display_format", 0}})) {
    return fail("native numeric wire layout cannot be downgraded");
  }
  if (f.has(kAlarmWidgetScope) && !sizesMatch(md, {{"request", "alarms.line", 4}})) {
    return fail("native alarm widget line scope layout incompatible");
  }
  return ok();
}

// Runs the maintenance, panel, administration, scalar, host-control and profile checks in that
// order, with checkProfile's Status as the final result.
Status checkOperatorChannelMembers(const Metadata& md, const FeatureSet& f) {
  ZORV_TRY(checkMaintenance(md));
  ZORV_TRY(checkPanelAdministration(md));
  ZORV_TRY(checkAdministration(md));
  ZORV_TRY(checkScalars(md));
  ZORV_TRY(checkHostControl(md, f));
  return checkProfile(md);
}

// Runtime account placement, then the administration union, then the text minimums; with
// kRuntimeVariables the first of these also fixes the snapshot's total size.
Status checkAccountUnionText(const Metadata& md, const FeatureSet& f) {
  ZORV_TRY(checkRuntimeAccount(md, f));
  ZORV_TRY(checkAdministrationUnion(md));
  return checkTextMembers(md);
}

// Picks one capacity rule by feature precedence: extended, then fixed, then adaptive, then the
// plain 256-byte widgets area. When several features are set, only the first in that order is
// checked.
Status checkCapacityProfile(const Metadata& md, const FeatureSet& f) {
  const Member widgets = memberOf(md, "snapshot", "widgets");
  const Member fields = memberOf(md, "snapshot", "fields");
  const Member samples = memberOf(md, "snapshot", "samples");
  const json::Int sample = sizeOf(md, "sample");
  if (f.has(kExtendedNativeCapacity)) {
    const bool monitoring = f.has(kTelemetryMonitoring);
    // Exact snapshot size for extended capacity: 1150704, plus 65536 with monitoring and 96 with
    // runtime variables. With both features this is 1150704 + 65536 + 96 = 1216336 bytes.
    const json::Int snapshot = 1150704 + (monitoring ? 65536 : 0) + (f.has(kRuntimeVariables) ? 96 : 0);
    // The sample is 136 bytes with monitoring and 128 without, and samples must hold exactly 8192
    // of them, for example 8192 * 136 = 1114112 bytes.
    const json::Int sampleSize = monitoring ? 136 : 128;
    // fields must start exactly 4096 bytes after widgets' offset, which is directly after the
    // 4096-byte widgets area. samples may start anywhere from 4096 bytes after fields' offset
    // onward.
    const std::optional<json::Int> fieldsStart = add(widgets.offset, 4096);
    const std::optional<json::Int> samplesFloor = add(fields.offset, 4096);
    if (sizeOf(md, "snapshot") != snapshot || sample != sampleSize || widgets.bytes != 4096 ||
        fields.bytes != 4096 || samples.bytes != 8192 * sampleSize || !fieldsStart ||
        fields.offset != *fieldsStart || !samplesFloor || samples.offset < *samplesFloor) {
      return fail("native extended capacity layout incompatible");
    }
    return ok();
  }
  if (f.has(kFixedNativeCapacity)) {
    // Fixed capacity: samples must be exactly 4096 times the sample size, for example 524288 bytes
    // for a 128-byte sample. fields must follow widgets directly, and samples must start at or
    // after the end of fields.
    const std::optional<json::Int> samplesBytes = mul(4096, sample);
    const std::optional<json::Int> widgetsEnd = endOf(widgets);
    const std::optional<json::Int> fieldsEnd = endOf(fields);
    if (widgets.bytes != 4096 || fields.bytes != 4096 || !samplesBytes || samples.bytes != *samplesBytes ||
        !widgetsEnd || fields.offset != *widgetsEnd || !fieldsEnd || samples.offset < *fieldsEnd) {
      return fail("native fixed capacity layout incompatible");
    }
    return ok();
  }
  // Adaptive capacity starts at 256 and doubles until it reaches the widget count: 300 widgets
  // give 512, 256 give 256 and 0 give 256. widgets.bytes must equal that value, and fields may
  // start anywhere after it.
  if (f.has(kAdaptiveWidgetCapacity)) {
    // The count is at most 4096 here, so doubling stops there.
    json::Int capacity = 256;
    while (capacity < md.counts.widgets) capacity *= 2;
    const std::optional<json::Int> widgetsEnd = endOf(widgets);
    if (widgets.bytes != capacity || !widgetsEnd || fields.offset < *widgetsEnd) {
      return fail("native adaptive widget capacity layout incompatible");
    }
    return ok();
  }
  // With no capacity feature the widgets area must stay at 256 bytes.
  if (widgets.bytes != 256) return fail("native larger widget layout requires an explicit capacity feature");
  return ok();
}

// Minimum capacities, not exact sizes: history must hold 2000 points, alarms 100 rows and at least
// 32768 bytes of text, and the alarm search text at least 513 bytes. Example: a 16-byte point
// needs history.points of at least 32000 bytes.
Status checkArchiveCapacities(const Metadata& md) {
  const std::optional<json::Int> points = mul(2000, sizeOf(md, "point"));
  const std::optional<json::Int> rows = mul(100, sizeOf(md, "alarmRow"));
  if (!points || memberOf(md, "history", "points").bytes < *points || !rows ||
      memberOf(md, "alarms", "rows").bytes < *rows || memberOf(md, "alarms", "text").bytes < 32768 ||
      memberOf(md, "request", "alarms.search").bytes < 513) {
    return fail("native archive response capacity invalid");
  }
  return ok();
}

// Each listed recipe member must be at least its given size, and recipeReply.rows must hold at
// least 32 recipeRow entries; both failures share one sentence.
Status checkRecipeCapacities(const Metadata& md) {
  static constexpr Want kMinimums[] = {
      {"recipeRequest", "snapshot", 65},    {"recipeRequest", "name", 641},
      {"recipeRequest", "notes", 8001},     {"recipeRequest", "search", 257},
      {"recipeRequest", "leaf_path", 4097}, {"recipeRequest", "value_json", 24579},
      {"recipeReply", "snapshot", 65},      {"recipeReply", "message", 256},
      {"recipeReply", "notes", 8001},       {"recipeReply", "text", 65536}};
  for (const Want& w : kMinimums) {
    if (memberOf(md, w.structure, w.member).bytes < w.count)
      return fail("native recipe text/row capacity invalid");
  }
  // Example: an 84-byte recipeRow needs rows of at least 2688 bytes; a product that mul cannot
  // form fails the check.
  const std::optional<json::Int> rows = mul(32, sizeOf(md, "recipeRow"));
  if (!rows || memberOf(md, "recipeReply", "rows").bytes < *rows) {
    return fail("native recipe text/row capacity invalid");
  }
  return ok();
}

}  // namespace zorv::native
