/*
 * Holds a fixed, ordered list that pairs each archive table name with its column names in column
 * order. The list is built once, as a function-local static on the first call. Every caller then
 * reads that same constant data. The tables that the sequences test expects to have automatic keys
 * all appear here, each with "id" as its first column.
 */
#pragma once

// The archive's tables and their columns in order, written out from the
// table catalogue by hand: the expected value of every column check.

#include <string>
#include <utility>
#include <vector>

namespace zorv::database {

// Returns a const reference to the single static list, so the reference stays valid for the rest
// of the program. A vector of pairs is used instead of a map so that both table order and column
// order stay exactly as written. A duplicated table name would appear twice rather than being
// merged.
inline const std::vector<std::pair<std::string, std::vector<std::string>>>& catalogueColumns() {
  // The C++ language initialises this static once, even when the first calls come from several
  // threads at the same time. Not every table has an "id" column first: some have none, such as
  // panel_line_access, and in recipe_combinations "id" comes fourth.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"runtime_maintenance", {"project_id", "state_json"}},
      {"users", {"id", "username", "display_name", "role", "password_hash", "enabled", "created_at", "updated_at"}},
      {"production_lines", {"id", "name", "description", "config_json", "created_at", "updated_at"}},
      {"line_media_assets",
       {"id", "line_id", "media_key", "original_filename", "mime_type", "width", "height", "size_bytes", "sha256",
        "revision", "created_at", "updated_at"}},
      {"opcua_connections",
       {"id", "name", "endpoint_url", "security_mode", "security_policy", "username", "password", "created_at",
        "updated_at"}},
      {"machines",
       {"id", "line_id", "connection_id", "module_type", "module_version", "name", "position", "enabled", "revision",
        "connection_status", "config_json", "created_at", "updated_at"}},
      {"panel_profiles", {"id", "name", "enrolled", "credential_hash", "created_at", "updated_at"}},
      {"configuration_revisions",
       {"id", "machine_id", "revision", "status", "config_json", "error", "created_by", "created_at",
        "activated_at"}},
      {"panel_line_access", {"panel_id", "line_id", "visible"}},
      {"panel_machine_access", {"panel_id", "machine_id", "visible", "controllable"}},
      {"panel_activation_codes", {"id", "panel_id", "code_hash", "expires_at", "used_at", "created_at"}},
      {"command_audit",
       {"request_id", "machine_id", "command_id", "phase", "payload_json", "user_id", "panel_id", "status", "reason",
        "requested_at", "completed_at"}},
      {"telemetry_history", {"id", "machine_id", "signal_id", "value_json", "quality", "recorded_at"}},
      {"logger_samples", {"id", "machine_id", "logger_id", "value_json", "quality", "recorded_at"}},
      {"define_snapshots",
       {"id", "machine_id", "name", "notes", "machine_revision", "definition_fingerprint", "values_json", "created_by",
        "created_at"}},
      {"recipe_snapshots",
       {"id", "machine_id", "recipe_id", "name", "notes", "machine_revision", "definition_fingerprint", "values_json",
        "created_by", "created_at"}},
      {"machine_recipe_storage",
       {"machine_id", "mode", "host", "port", "username", "password", "database_name", "created_at", "updated_at"}},
      {"auth_groups", {"id", "name", "erasable", "editable"}},
      {"auth_users",
       {"id", "name", "username", "email", "password", "group_id", "status", "created", "modified", "erasable",
        "editable"}},
      {"auth_users_tokens", {"id", "user_id", "token", "created", "expiring", "data"}},
      {"auth_users_details", {"id", "user_id", "language", "data"}},
      {"auth_permissions", {"id", "code", "name"}},
      {"auth_group_permissions", {"id", "group_id", "permission_id", "value"}},
      {"alarm_catalog",
       {"machine_id", "alarm_id", "alarm_index", "group_id", "label", "translations_json", "enabled"}},
      {"history_alarms",
       {"id", "machine_id", "alarm_id", "label_snapshot", "type_snapshot", "time_on", "time_off", "active"}},
      {"history_mappings_v1", {"mapping_id", "project_id", "machine_id", "source_kind", "source_id", "descriptor_json"}},
      {"telemetry_history_v2",
       {"id", "project_id", "machine_id", "signal_id", "mapping_id", "segment_id", "value_json", "quality",
        "recorded_at"}},
      {"logger_samples_v2",
       {"id", "project_id", "machine_id", "logger_id", "mapping_id", "segment_id", "value_json", "quality",
        "recorded_at"}},
      {"runtime_internal_values_v1", {"project_id", "machine_id", "variable_id", "data_type", "value_json"}},
      {"recipe_combinations", {"project_id", "line_id", "recipe_id", "id", "name", "revision", "choices_json"}},
  };
  // No copy is made here; callers must not keep expecting a different list between calls, because
  // the contents never change.
  return tables;
}

}  // namespace zorv::database
