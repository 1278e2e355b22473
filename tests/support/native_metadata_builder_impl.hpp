/*
 * Builds the expected binary layouts of the native interface's shared structures, and a small
 * fixture inventory document, both shaped by the builder's protocol, capacity and feature
 * families. structures() assembles each StructLayout member by member. It nests smaller layouts
 * through their size(), such as the network configuration inside interfaces and requests, or the
 * sample inside the snapshot's sample array, so a nested layout must be finished before its parent
 * uses it. The snapshot overlays its group, user and panel areas at one offset and may size its
 * text area so the whole structure reaches a fixed total. inventory() fills a Node document with
 * fixed machines, signals, charts and recipes, adding keys and entries per family.
 */
#pragma once

// The member tables and inventory of the native metadata builder.

#include "native_metadata_builder.hpp"

namespace zorv::native::testing {

// Returns the layouts in a fixed order: the 21 base layouts, then the two monitoring layouts, the
// four alarm configuration layouts and the three history mapping layouts when their families are
// present. Each embedding reads the nested layout's size() at the moment of the call, so protocol-
// and family-dependent members must already be added to the nested layout.
inline std::vector<StructLayout> NativeMetadataBuilder::structures() const {
  // Read once because monitoring touches sample, recipeRow, the snapshot total and the extra
  // monitoring layouts.
  const bool monitoring = has(Family::telemetryMonitoring);
  // Width of every interface-name member (networkInterface, networkTransaction, networkRequest):
  // 129 bytes with the windowsAlias family, 33 otherwise.
  const std::int64_t n = has(Family::windowsAlias) ? 129 : 33;

  // Built first because the snapshot embeds it whole through maintenance.size().
  StructLayout maintenance("maintenance");
  maintenance.addAll({{"request_id", 8},
                      {"expires_ms", 8},
                      {"stop_requested_ms", 8},
                      {"supported", 4},
                      {"available", 4},
                      {"suspended", 4},
                      {"ready", 4},
                      {"operation", 4},
                      {"result", 4},
                      {"lease_id", 37},
                      {"owner_build_id", 161},
                      {"code", 97},
                      {"message", 513}});
  // Panel, group and user records serve below as row strides for the snapshot's overlaid admin
  // areas, while the request repeats their members inline under panel_edit, group_edit and
  // user_edit instead of embedding these layouts.
  StructLayout panelRecord("panelRecord");
  panelRecord.addAll(
      {{"id", 65}, {"name", 257}, {"lines", 8}, {"machines", 8}, {"control", 8}, {"enrolled", 4}});
  StructLayout groupRecord("groupRecord");
  groupRecord.addAll({{"id", 8}, {"name", 257}, {"permissions.bits", 16}, {"editable", 4}, {"erasable", 4}});
  StructLayout userRecord("userRecord");
  userRecord.addAll({{"id", 8},
                     {"group_id", 8},
                     {"name", 257},
                     {"username", 257},
                     {"email", 257},
                     {"group", 257},
                     {"editable", 4},
                     {"erasable", 4}});
  // Four of these records make up the request's user_edit.query.filters block.
  StructLayout userFilter("userFilter");
  userFilter.addAll({{"enabled", 4}, {"mode", 4}, {"invert", 4}, {"value", 513}});
  // Embedded by size in both networkInterface and networkRequest, so a member added here moves
  // later members in both.
  StructLayout netConfig("networkConfiguration");
  netConfig.addAll({{"manual", 4},
                    {"prefix", 4},
                    {"default_route", 4},
                    {"autoconnect", 4},
                    {"dns_count", 4},
                    {"address", 16},
                    {"gateway", 16},
                    {"dns", 64}});
  StructLayout netInterface("networkInterface");
  netInterface.addAll({{"mac", 65},
                       {"state", 129},
                       {"connection_name", 257},
                       {"connection_uuid", 37},
                       {"carrier", 4},
                       {"address_count", 4},
                       {"dns_count", 4},
                       {"addresses", 192},
                       {"gateway", 16},
                       {"dns", 64}});
  // name and configuration come after the fixed members, so only their own offsets and the total
  // shift with n and with netConfig's size.
  netInterface.add("name", n).add("configuration", netConfig.size());
  StructLayout netTransaction("networkTransaction");
  netTransaction.addAll({{"state", 4}, {"started_ms", 8}, {"expires_ms", 8}, {"id", 37}, {"candidate", 257}});
  netTransaction.add("interface_name", n);
  StructLayout point("point");
  point.addAll({{"at", 8}, {"value", 8}});
  StructLayout alarmRow("alarmRow");
  alarmRow.addAll({{"id", 8},
                   {"started", 8},
                   {"ended", 8},
                   {"machine", 4},
                   {"index", 4},
                   {"type", 4},
                   {"quality", 4},
                   {"alarm_id", 4},
                   {"label", 4},
                   {"group", 4}});
  StructLayout connection("connection");
  connection.addAll({{"received_ms", 8}, {"state", 4}, {"status", 4}, {"message", 64}});

  // The sample's size multiplies into the snapshot's samples array, so every protocol and capacity
  // branch below also moves the snapshot's later members.
  StructLayout sample("sample");
  sample.addAll({{"value", 8},
                 {"received_ms", 8},
                 {"status", 4},
                 {"reserved", 4},
                 {"text_offset", 4},
                 {"text_length", 4}});
  // The protocol gates are cumulative: protocol 33 gets both the target block and the numeric
  // block, protocol 31 gets neither.
  if (p_.protocol >= 32) {
    sample.addAll({{"target_version", 33},
                   {"target_flags", 4},
                   {"target_minimum", 8},
                   {"target_maximum", 8},
                   {"target_step", 8}});
  }
  if (p_.protocol >= 33)
    sample.addAll({{"numeric_format", 17}, {"numeric_rounding", 4}, {"numeric_decimals", 4}});
  // With monitoring, the validity stamp is placed at the explicit offset 128 rather than appended.
  // Without it, extended capacity sets the layout's bytes to 128 directly, so the sample keeps a
  // 128-byte size there too.
  if (monitoring) {
    sample.at("monitoring_valid_until_ms", 128, 8);
  } else if (p_.capacity == Capacity::extended) {
    sample.bytes = 128;
  }

  StructLayout recipeRow("recipeRow");
  recipeRow.addAll({{"index", 4},
                    {"id", 4},
                    {"name", 4},
                    {"author", 4},
                    {"variable", 4},
                    {"path", 4},
                    {"saved", 4},
                    {"current", 4},
                    {"data_type", 4},
                    {"current_type", 4},
                    {"quality", 4},
                    {"status", 4},
                    {"flags", 4},
                    {"value_count", 4},
                    {"root", 4},
                    {"target_path", 4},
                    {"mapping", 4},
                    {"created_ms", 8},
                    {"revision", 8}});
  // leafDisplay and protocol 33 append independent display groups; when both apply, the
  // leafDisplay group comes first.
  if (has(Family::leafDisplay))
    recipeRow.addAll({{"display_label", 4}, {"display_unit", 4}, {"display_decimals", 4}});
  if (p_.protocol >= 33)
    recipeRow.addAll({{"display_format", 4}, {"display_rounding", 4}, {"display_scaled", 4}});
  // The monitoring stamp sits at the fixed offset 112 whichever display groups were appended
  // before it.
  if (monitoring) recipeRow.at("monitoring_valid_until_ms", 112, 8);

  // The fixed members come first; target_version and alarms.line are appended after
  // activation_code, so the optional members never move the fixed ones.
  StructLayout request("request");
  request.addAll({{"protocol", 4},
                  {"action", 4},
                  {"identity", 8},
                  {"activity", 4},
                  {"request_id", 8},
                  {"field", 4},
                  {"value", 8},
                  {"value_kind", 4},
                  {"text_length", 4},
                  {"remember", 4},
                  {"from_ms", 8},
                  {"to_ms", 8},
                  {"series", 4},
                  {"alarms.machine", 4},
                  {"alarms.history", 4},
                  {"alarms.offset", 4},
                  {"alarms.limit", 4},
                  {"alarms.severity", 4},
                  {"alarms.state", 4},
                  {"alarms.search_mode", 4},
                  {"alarms.invert", 4},
                  {"alarms.from", 8},
                  {"alarms.to", 8},
                  {"alarms.ended_from", 8},
                  {"alarms.ended_to", 8},
                  {"alarms.search", 513},
                  {"maintenance_operation", 4},
                  {"maintenance_lease", 37},
                  {"panel_edit.operation", 4},
                  {"panel_edit.revision", 8},
                  {"panel_edit.panel.id", 65},
                  {"panel_edit.panel.name", 257},
                  {"panel_edit.panel.lines", 8},
                  {"panel_edit.panel.machines", 8},
                  {"panel_edit.panel.control", 8},
                  {"panel_edit.panel.enrolled", 4},
                  {"group_edit.operation", 4},
                  {"group_edit.revision", 8},
                  {"group_edit.group.id", 8},
                  {"group_edit.group.name", 257},
                  {"group_edit.group.permissions.bits", 16},
                  {"group_edit.group.editable", 4},
                  {"group_edit.group.erasable", 4},
                  {"user_edit.operation", 4},
                  {"user_edit.password_change", 4},
                  {"user_edit.revision", 8},
                  {"user_edit.user.id", 8},
                  {"user_edit.user.group_id", 8},
                  {"user_edit.user.name", 257},
                  {"user_edit.user.username", 257},
                  {"user_edit.user.email", 257},
                  {"user_edit.user.group", 257},
                  {"user_edit.user.editable", 4},
                  {"user_edit.user.erasable", 4},
                  {"user_edit.password", 73},
                  {"user_edit.query.revision", 8},
                  {"user_edit.query.offset", 4},
                  {"user_edit.query.limit", 4}});
  // Four userFilter records laid back to back, measured at userFilter's current size.
  request.add("user_edit.query.filters", 4 * userFilter.size());
  request.addAll({{"system_operation", 4},
                  {"profile.name", 257},
                  {"profile.username", 257},
                  {"profile.email", 257},
                  {"profile.password", 73},
                  {"profile.revision", 8},
                  {"username", 64},
                  {"password", 64},
                  {"text", 4200},
                  {"session_token", 64},
                  {"panel_token", 64},
                  {"activation_code", 64}});
  // Both optional members go after all fixed members; with both present, target_version precedes
  // alarms.line.
  if (p_.protocol >= 32) request.add("target_version", 33);
  if (has(Family::alarmScope)) request.add("alarms.line", 4);

  // Members up to toolbar have fixed sizes; everything after them depends on protocol, capacity
  // and families.
  StructLayout snapshot("snapshot");
  snapshot.addAll({{"protocol", 4},
                   {"kind", 4},
                   {"identity", 8},
                   {"heartbeat_ms", 8},
                   {"count", 4},
                   {"storage_error", 4},
                   {"alarm_active_count", 4},
                   {"machine_running", 64},
                   {"machine_alarms", 256},
                   {"user.status", 4},
                   {"user.permissions.bits", 16},
                   {"user.panel.state", 4},
                   {"user.panel.error", 4},
                   {"user.panel.request_id", 8},
                   {"user.panel.lines", 8},
                   {"user.panel.machines", 8},
                   {"user.panel.control", 8},
                   {"write.request_id", 8},
                   {"write.state", 4},
                   {"write.status", 4},
                   {"write.field", 4},
                   {"hold.request_id", 8},
                   {"hold.state", 4},
                   {"hold.status", 4},
                   {"hold.field", 4},
                   {"text_size", 4},
                   {"system.request_id", 8},
                   {"system.operation", 4},
                   {"system.state", 4},
                   {"system.error", 4},
                   {"system.queue_id", 37},
                   {"user.profile_revision", 8},
                   {"profile.request_id", 8},
                   {"profile.state", 4},
                   {"profile.error", 4},
                   {"user.username", 64},
                   {"user.name", 64},
                   {"user.email", 64},
                   {"user.group", 64},
                   {"user.session_token", 64},
                   {"user.panel.id", 65},
                   {"user.panel.name", 64},
                   {"user.panel.token", 64},
                   {"write.message", 64},
                   {"pages", 128},
                   {"toolbar", 256}});
  // Only protocol exactly 34 carries this member; 33 or 35 would not.
  if (p_.protocol == 34) snapshot.add("user.panel.internal_control", 8);
  snapshot.add("maintenance", maintenance.size());
  // The group, user and panel areas overlay one another between U and C.
  snapshot.add("admin_kind", 4);
  // u is the shared start offset of the three overlaid areas; unionEnd tracks the farthest end any
  // area reaches, starting at u.
  const std::int64_t u = snapshot.pos;
  std::int64_t unionEnd = u;
  // Each area lists its members in order; its rows entry is a fixed record count (64 groups, 20
  // users, 64 panels) times that record layout's size.
  for (const auto& area :
       {std::vector<std::pair<std::string, std::int64_t>>{{"groups.request_id", 8},
                                                          {"groups.revision", 8},
                                                          {"groups.selected", 8},
                                                          {"groups.state", 4},
                                                          {"groups.error", 4},
                                                          {"groups.count", 4},
                                                          {"groups.rows", 64 * groupRecord.size()}},
        {{"users.request_id", 8},
         {"users.revision", 8},
         {"users.selected", 8},
         {"users.total", 8},
         {"users.state", 4},
         {"users.error", 4},
         {"users.count", 4},
         {"users.offset", 4},
         {"users.rows", 20 * userRecord.size()}},
        {{"panels.request_id", 8},
         {"panels.revision", 8},
         {"panels.expires", 8},
         {"panels.state", 4},
         {"panels.error", 4},
         {"panels.count", 4},
         {"panels.selected", 65},
         {"panels.code", 9},
         {"panels.rows", 64 * panelRecord.size()}}}) {
    // Each area restarts at u and places its members explicitly with at(), so all three areas
    // occupy the same starting bytes.
    std::int64_t at = u;
    for (const auto& [m, size] : area) {
      snapshot.at(m, at, size);
      at += size;
    }
    unionEnd = std::max(unionEnd, at);
  }
  // Moving pos to the widest area's end places connections after the largest overlay: if the users
  // area ends at u+N and the others end earlier, connections starts at u+N.
  snapshot.pos = unionEnd;
  snapshot.add("connections", 8 * connection.size());
  const std::int64_t sampleSize = sample.size();
  // Capacity picks the widget, field and sample array sizes; extended differs from fixed only in
  // 8192 versus 4096 samples, and adaptive from none only in 512 versus 256 widgets.
  switch (p_.capacity) {
    case Capacity::extended:
      snapshot.add("widgets", 4096).add("fields", 4096).add("samples", 8192 * sampleSize);
      break;
    case Capacity::fixed:
      snapshot.add("widgets", 4096).add("fields", 4096).add("samples", 4096 * sampleSize);
      break;
    case Capacity::adaptive:
      snapshot.add("widgets", 512).add("fields", 256).add("samples", 64 * sampleSize);
      break;
    case Capacity::none:
      snapshot.add("widgets", 256).add("fields", 256).add("samples", 64 * sampleSize);
      break;
  }
  // The text area takes what is left, so the runtime account lands where
  // the extended profile's fixed size wants it.
  std::int64_t total = -1;
  // Only extended capacity has a target total: 1150704 bytes, plus 65536 with monitoring and 96
  // with runtimeVariables, for example 1216336 with both. Other capacities keep total at -1 and
  // get a 1000-byte text area.
  if (p_.capacity == Capacity::extended) {
    total = 1150704 + (monitoring ? 65536 : 0) + (has(Family::runtimeVariables) ? 96 : 0);
  }
  if (has(Family::runtimeVariables)) {
    // The 98 subtracted equals user_id's 65 plus user_role's 33, so text, user_id and user_role
    // together end at total when total is set.
    const std::int64_t textBytes = total >= 0 ? total - 98 - snapshot.pos : 1000;
    snapshot.add("text", textBytes).add("user_id", 65).add("user_role", 33);
    // Rounds the size up to a multiple of 8, so a pos of 1001 gives 1008; each extended total
    // above is already a multiple of 8.
    snapshot.bytes = (snapshot.pos + 7) / 8 * 8;
  } else {
    // Without runtimeVariables, the text area alone fills the snapshot up to total.
    snapshot.add("text", total >= 0 ? total - snapshot.pos : 1000);
  }

  // history is both a standalone layout and the tail of historyMappingReply, through
  // history.size().
  StructLayout history("history");
  history.addAll({{"protocol", 4},
                  {"kind", 4},
                  {"identity", 8},
                  {"request_id", 8},
                  {"status", 4},
                  {"chart", 4},
                  {"series", 4},
                  {"count", 4},
                  {"truncated", 4},
                  {"from_ms", 8},
                  {"to_ms", 8}});
  // 2000 point records, each an 8-byte at and an 8-byte value.
  history.add("points", 2000 * point.size());
  StructLayout alarms("alarms");
  alarms.addAll({{"protocol", 4},
                 {"kind", 4},
                 {"identity", 8},
                 {"request_id", 8},
                 {"total", 8},
                 {"status", 4},
                 {"count", 4},
                 {"offset", 4},
                 {"text_size", 4},
                 {"partial", 4},
                 {"unavailable", 4},
                 {"quality", 4},
                 {"text", 32768}});
  // The 100 alarm rows follow the 32768-byte text area.
  alarms.add("rows", 100 * alarmRow.size());
  // Unlike the structures above, the recipe request has no protocol- or family-dependent members.
  StructLayout recipeRequest("recipeRequest");
  recipeRequest.addAll(
      {{"protocol", 4},     {"action", 4},         {"identity", 8},         {"request_id", 8},
       {"operation", 4},    {"recipe", 4},         {"activity", 4},         {"offset", 4},
       {"limit", 4},        {"show_unchanged", 4}, {"mapping_revision", 8}, {"source_index", 4},
       {"leaf_root", 4},    {"leaf_type", 4},      {"selected", 1250},      {"member_targets", 40000},
       {"snapshot", 65},    {"name", 641},         {"notes", 8001},         {"search", 257},
       {"leaf_path", 4097}, {"value_json", 24579}});
  StructLayout recipeReply("recipeReply");
  recipeReply.addAll({{"protocol", 4},
                      {"kind", 4},
                      {"identity", 8},
                      {"request_id", 8},
                      {"recipe", 4},
                      {"operation", 4},
                      {"state", 4},
                      {"status", 4},
                      {"storage_status", 4},
                      {"count", 4},
                      {"offset", 4},
                      {"next_offset", 4},
                      {"total", 4},
                      {"text_size", 4},
                      {"changed", 4},
                      {"restorable", 4},
                      {"unavailable", 4},
                      {"readonly", 4},
                      {"written", 4},
                      {"attempted", 4},
                      {"rolled_back", 4},
                      {"rollback_status", 4},
                      {"uncertain", 4},
                      {"statuses", 24},
                      {"unfiltered_total", 4},
                      {"failed_index", 4},
                      {"rollback_failed_index", 4},
                      {"mapping_revision", 8},
                      {"restorable_rows", 1250},
                      {"changed_rows", 1250},
                      {"snapshot", 65},
                      {"message", 256},
                      {"notes", 8001},
                      {"text", 65536}});
  // 32 recipe rows, so each display or monitoring member added to recipeRow above grows this array
  // 32-fold.
  recipeReply.add("rows", 32 * recipeRow.size());
  StructLayout netRequest("networkRequest");
  netRequest.addAll({{"protocol", 4},
                     {"action", 4},
                     {"identity", 8},
                     {"request_id", 8},
                     {"operation", 4},
                     {"activity", 4},
                     {"transaction_id", 37}});
  netRequest.add("interface_name", n).add("configuration", netConfig.size());
  StructLayout netReply("networkReply");
  netReply.addAll({{"protocol", 4},
                   {"kind", 4},
                   {"identity", 8},
                   {"request_id", 8},
                   {"operation", 4},
                   {"state", 4},
                   {"error", 4},
                   {"count", 4},
                   {"code", 97},
                   {"message", 513}});
  // The reply carries one transaction and then 32 interfaces, each interface including n and the
  // embedded netConfig.
  netReply.add("transaction", netTransaction.size()).add("interfaces", 32 * netInterface.size());

  // Callers receive the layouts in this order; the optional layouts are appended after
  // maintenance.
  std::vector<StructLayout> out = {
      request,   snapshot,       sample,      connection, history,    point,       alarms,
      alarmRow,  recipeRequest,  recipeReply, recipeRow,  netRequest, netReply,    netInterface,
      netConfig, netTransaction, groupRecord, userRecord, userFilter, panelRecord, maintenance};
  if (monitoring) {
    // r is the full request size: the monitoring request starts with a complete request at offset
    // 0, then revision at r, catalog_count at r+8, catalog_overflow at r+12 and 1024 bytes of
    // catalogs at r+16.
    const std::int64_t r = request.size();
    StructLayout mr("monitoringRequest");
    mr.at("request", 0, r)
        .at("revision", r, 8)
        .at("catalog_count", r + 8, 4)
        .at("catalog_overflow", r + 12, 4);
    mr.at("catalogs", r + 16, 1024);
    StructLayout mc("monitoringCatalog");
    mc.addAll({{"variable", 4}, {"index", 4}});
    out.push_back(mr);
    out.push_back(mc);
  }
  if (has(Family::alarmConfiguration)) {
    StructLayout edit("alarmConfigurationEdit");
    edit.addAll({{"catalog_index", 4}, {"values", 4}, {"expected", 4}});
    StructLayout value("alarmConfigurationValue");
    value.addAll({{"catalog_index", 4}, {"values", 4}, {"status", 4}, {"flags", 4}});
    StructLayout req("alarmConfigurationRequest");
    req.addAll({{"protocol", 4},
                {"action", 4},
                {"identity", 8},
                {"request_id", 8},
                {"operation", 4},
                {"machine", 4},
                {"activity", 4},
                {"count", 4},
                {"edits", 12000}});
    StructLayout reply("alarmConfigurationReply");
    reply.addAll({{"protocol", 4},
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
                  {"rows", 16000}});
    // Appended as edit, request, value, reply, which is not the order they were built in.
    out.insert(out.end(), {edit, req, value, reply});
  }
  if (has(Family::historyMapping)) {
    StructLayout row("historyMappingRow");
    row.addAll({{"id", 65},
                {"kind", 65},
                {"raw_type", 65},
                {"unit", 513},
                {"scale", 8},
                {"offset", 8},
                {"current", 4}});
    StructLayout req("historyMappingRequest");
    req.addAll({{"protocol", 4},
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
                {"search", 129}});
    StructLayout reply("historyMappingReply");
    reply.addAll({{"protocol", 4},    {"kind", 4},         {"identity", 8},
                  {"request_id", 8},  {"operation", 4},    {"chart", 4},
                  {"series", 4},      {"state", 4},        {"status", 4},
                  {"offset", 4},      {"next_offset", 4},  {"total", 4},
                  {"count", 4},       {"mode", 4},         {"flags", 4},
                  {"current_id", 65}, {"resolved_id", 65}, {"catalog_sha256", 65},
                  {"unit", 513},      {"message", 513}});
    // The reply ends with 32 mapping rows followed by a whole history layout.
    reply.add("rows", 32 * row.size()).add("history", history.size());
    out.insert(out.end(), {row, req, reply});
  }
  return out;
}

// Writes a fixed fixture inventory into doc, one top-level key per set() call; family checks add
// keys or extra array entries on top of the base content.
inline void NativeMetadataBuilder::inventory(Node& doc) const {
  doc.set("permissions", Node::strings({"view", "edit"}));
  doc.set("lines", Node::strings({"line-a", "line-b"}));
  Node machines = Node::array();
  for (auto [id, line, conn] : {std::tuple{"m1", 0, 0}, std::tuple{"m2", 1, -1}}) {
    Node m = Node::object();
    m.set("id", id);
    m.set("line", line);
    m.set("connection", conn);
    machines.push(std::move(m));
  }
  doc.set("machines", std::move(machines));
  Node signals = Node::array();
  for (const char* id : {"m1/temp", "m2/speed"}) {
    Node s = Node::object();
    s.set("id", id);
    s.set("text", false);
    s.set("boolean", false);
    signals.push(std::move(s));
  }
  // The flags go on fixed positions: indexed on m1/temp at index 0, internal on m2/speed at index
  // 1.
  if (has(Family::indexedSignals)) signals.items[0].set("indexed", true);
  if (has(Family::internalState)) signals.items[1].set("internal", true);
  doc.set("signals", std::move(signals));
  Node command = Node::object();
  command.set("id", "c1");
  command.set("type", 1);
  // internalState both switches the command's mode from 0 to 1 and marks it internal.
  command.set("mode", has(Family::internalState) ? 1 : 0);
  if (has(Family::internalState)) command.set("internal", true);
  doc.set("commands", Node::array({command}));
  if (has(Family::internalState)) doc.set("internalCompositeRoots", 2);
  if (has(Family::builderSlots)) doc.set("builderLocalSlots", 16);
  // Each field references either signal 0 or command 0, with -1 in the other slot.
  Node f1 = Node::object();
  f1.set("signal", 0);
  f1.set("command", -1);
  Node f2 = Node::object();
  f2.set("signal", -1);
  f2.set("command", 0);
  doc.set("fields", Node::array({f1, f2}));
  Node alarm = Node::object();
  alarm.set("ID", "a1");
  alarm.set("Label", "Overheat");
  alarm.set("Group", "g");
  alarm.set("Machine", 0);
  alarm.set("Index", 0);
  doc.set("alarms", Node::array({alarm}));

  Node chart = Node::object();
  chart.set("aggregation", 0);
  chart.set("series", Node::strings({"s1", "s2"}));
  chart.set("visiblePermissions", Node::strings({"view"}));
  // One permission list per series: s1 needs view, s2 has an empty list.
  chart.set("seriesPermissions", Node::array({Node::strings({"view"}), Node::strings({})}));
  Node charts = Node::array({chart});
  // The live chart is a second chart entry; its parentPane is 2, the tab pane's widget, when tabs
  // is present, and -1 otherwise.
  if (has(Family::liveCharts)) {
    Node live = Node::object();
    live.set("page", 0);
    live.set("widget", 1);
    live.set("parentPane", has(Family::tabs) ? 2 : -1);
    live.set("liveSeries", Node::array({true}));
    live.set("dependencies", Node::ints({0, 1}));
    live.set("referenceCount", 2);
    live.set("aggregation", 1);
    live.set("series", Node::strings({"live"}));
    live.set("visiblePermissions", Node::strings({}));
    live.set("seriesPermissions", Node::array({Node::strings({"edit"})}));
    charts.push(std::move(live));
  }
  doc.set("charts", std::move(charts));

  Node recipes = Node::array();
  Node recipe = Node::object();
  recipe.set("ID", "r1");
  recipe.set("Machine", 0);
  recipe.set("FirstRoot", 0);
  recipe.set("RootCount", 2);
  recipe.set("Read", Node::strings({"view"}));
  recipe.set("Write", Node::strings({"edit"}));
  recipes.push(recipe);
  // The transactional recipe targets recipe index 0, r1, which is always pushed first.
  if (has(Family::transactionalRecipes)) {
    Node t = Node::object();
    t.set("ID", "batch");
    t.set("Machine", 0);
    t.set("Read", Node::strings({}));
    t.set("Write", Node::strings({}));
    t.set("selectionReferenceId", "batch");
    t.set("targetRecipes", Node::ints({0}));
    recipes.push(std::move(t));
  }
  doc.set("recipes", std::move(recipes));
  Node roots = Node::array();
  for (const char* id : {"root1", "root2"}) {
    Node r = Node::object();
    r.set("ID", id);
    r.set("Label", id);
    r.set("Writable", true);
    r.set("Read", Node::strings({"view"}));
    r.set("Write", Node::strings({}));
    roots.push(std::move(r));
  }
  doc.set("recipeRoots", std::move(roots));

  Node counts = Node::object();
  counts.set("pages", 2);
  // The same widgetCount() bounds the layout loop below, so the counts and the layout rows agree.
  counts.set("widgets", widgetCount());
  counts.set("toolbar", 1);
  counts.set("connections", 1);
  doc.set("counts", std::move(counts));

  // Page 0 watches signals 0 and 1 and page 1 none; the key is written when any one of these five
  // families is present.
  if (has(Family::pageTelemetry) || has(Family::tabs) || has(Family::runtimePanels) ||
      has(Family::telemetryMonitoring) || has(Family::liveCharts)) {
    doc.set("pageSignals", Node::array({Node::ints({0, 1}), Node::ints({})}));
  }
  if (has(Family::tabs)) {
    Node pane = Node::object();
    pane.set("widget", 2);
    pane.set("signals", Node::ints({1}));
    Node tab = Node::object();
    tab.set("widget", 0);
    tab.set("page", 0);
    tab.set("parentPane", -1);
    tab.set("panes", Node::array({pane}));
    doc.set("tabTelemetry", Node::array({tab}));
  }
  if (has(Family::runtimePanels)) {
    Node panel = Node::object();
    panel.set("pages", Node::ints({1}));
    panel.set("hostPages", Node::ints({0}));
    panel.set("machine", 1);
    doc.set("runtimePanels", Node::array({panel}));
  }
  if (has(Family::widgetLayouts) || has(Family::personalLayouts)) {
    // Widget 0 holds an image scene; widget 1 sits in it, anchored to
    // widget 2 (a kind-23 target) and to the scene; widget 3 is personal.
    Node layouts = Node::array();
    struct Row {
      std::int64_t parent, view, presentation;
    };
    // Widgets past index 3 get the default row {-1, -1, 1}; when widgetCount() is below 4, the
    // later table rows go unused.
    const Row rows[] = {{-1, -1, 13}, {0, 0, 5}, {0, 0, 23}, {-1, -1, 5}};
    for (std::int64_t i = 0; i < widgetCount(); ++i) {
      const Row row = i < 4 ? rows[i] : Row{-1, -1, 1};
      Node l = Node::object();
      l.set("widget", i);
      l.set("page", 0);
      l.set("parent", row.parent);
      l.set("view", row.view);
      l.set("section", 0);
      l.set("presentation", row.presentation);
      l.set("id", fmt::format("w{}", i));
      // Only widget 1 gets scope, signature and anchors, and only under widgetLayouts; under
      // personalLayouts alone its row still appears without them.
      if (i == 1 && has(Family::widgetLayouts)) {
        l.set("scope", hex64('a'));
        l.set("signature", hex64('b'));
        Node a = Node::object();
        a.set("targetKind", 1);
        a.set("target", 2);
        for (const char* k : {"pointX", "pointY"}) a.set(k, 0.5);
        for (const char* k : {"offsetX", "offsetY"}) a.set(k, -10.0);
        a.set("maxWidth", 100.0);
        a.set("minWidth", 10.0);
        // b starts as a copy of a, so both anchors share the point, offset and width values.
        Node b = a;
        b.set("targetKind", 2);
        b.set("target", 0);
        l.set("anchors", Node::array({a, b}));
      }
      if (i == 3 && has(Family::personalLayouts)) {
        l.set("scope", hex64('c'));
        l.set("signature", hex64('d'));
        l.set("draggable", true);
      }
      layouts.push(std::move(l));
    }
    doc.set("widgetLayouts", std::move(layouts));
    Node scene = Node::object();
    scene.set("widget", 0);
    doc.set("widgetLayoutScenes", Node::array({scene}));
  }
  if (has(Family::telemetryMonitoring)) {
    Node b = Node::object();
    b.set("formatVersion", 1);
    b.set("feature", "native-telemetry-monitoring-v1");
    b.set("engineId", hex64('1'));
    b.set("abiId", hex64('2'));
    b.set("modelSHA256", hex64('3'));
    b.set("compilerWitnessSHA256", hex64('4'));
    doc.set("telemetryMonitoring", std::move(b));
    Node c = Node::object();
    c.set("variable", 7);
    c.set("machine", 0);
    c.set("id", "Temperatures");
    c.set("isArray", true);
    c.set("indices", Node::ints({0, 5, -3}));
    doc.set("monitoringCatalogs", Node::array({c}));
  }
  if (has(Family::variableCatalogs)) {
    Node c = Node::object();
    c.set("variable", 3);
    c.set("machine", 1);
    c.set("widget", 0);
    c.set("id", "Recipe tree");
    c.set("isArray", true);
    c.set("indices", Node::ints({1, 2, 10}));
    c.set("read", Node::array({Node::strings({"view"})}));
    c.set("candidates", Node::strings({"alpha", "beta"}));
    doc.set("variableCatalogs", Node::array({c}));
  }
  if (has(Family::alarmConfiguration)) {
    Node d = Node::object();
    d.set("machine", 0);
    d.set("id", "A-1");
    d.set("groupId", "G");
    d.set("index", 0);
    Node e = d;
    e.set("id", "A-2");
    e.set("index", 1);
    doc.set("alarmDefinitions", Node::array({d, e}));
  }
  // The second target names machine elsewhere and recipe r.2, and neither appears among the
  // machines or recipes set above.
  if (has(Family::lineRecipes)) {
    Node t1 = Node::object();
    t1.set("machineId", "m1");
    t1.set("recipeId", "r1");
    Node t2 = Node::object();
    t2.set("machineId", "elsewhere");
    t2.set("recipeId", "r.2");
    Node lr = Node::object();
    lr.set("line", 0);
    lr.set("id", "startUp");
    lr.set("targets", Node::array({t1, t2}));
    doc.set("lineRecipes", Node::array({lr}));
  }
}

}  // namespace zorv::native::testing
