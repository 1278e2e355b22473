/*
 * Refuses archive or migration when the connected database holds anything the schema definition
 * does not describe. checkArchiveInventory picks the dialect and hands off to checkArchiveObjects.
 * On MySQL that first runs checkMySQLInventoryVisibility, so the later information_schema counts
 * are only trusted once the account's grants are shown to cover those objects. It then requires
 * every table to be a base table named in the definition, and refuses any trigger, routine or
 * event beyond two named SQLite triggers.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/database/schema.hpp"

namespace zorv::database {

namespace {

// Reads the first cell of a single-row result as an integer, as for a COUNT(*).
Result<std::int64_t> count(const Context& ctx, Queryer& q, std::string_view sql) {
  auto row = ZORV_TRY(queryRow(ctx, q, sql));
  return cellInt64(row[0]);
}

// Rebuilds the current account as quoted user and host joined by '@', the form the GRANTEE columns
// are compared against.
const std::string kGrantee =
    "CONCAT(QUOTE(SUBSTRING_INDEX(CURRENT_USER(),'@',1)),'@',QUOTE(SUBSTRING_INDEX(CURRENT_USER(),'@',-1)))";

}  // namespace

Status checkMySQLInventoryVisibility(const Context& ctx, Queryer& q) {
  auto who = ZORV_TRY(queryRow(ctx, q, "SELECT CURRENT_USER(),CURRENT_ROLE(),@@GLOBAL.partial_revokes"));
  std::string user = ZORV_TRY(cellText(who[0]));
  std::string role = ZORV_TRY(cellText(who[1]));
  std::int64_t partialRevokes = ZORV_TRY(cellInt64(who[2]));
  // The grant check holds only for a single plain account: CURRENT_USER() with exactly one '@', no
  // active role (CURRENT_ROLE() reads "NONE"), and partial_revokes off.
  if (std::ranges::count(user, '@') != 1 || role != "NONE" || partialRevokes != 0) {
    return fail(
        "complete MySQL metadata visibility requires reviewed direct grants without active roles or partial "
        "revokes");
  }
  // Global grants plus schema grants whose TABLE_SCHEMA pattern matches the current database; the
  // binary casts make the LIKE match byte-exact.
  std::string sql =
      "SELECT PRIVILEGE_TYPE,'global' FROM information_schema.USER_PRIVILEGES WHERE GRANTEE=" + kGrantee +
      " UNION ALL SELECT PRIVILEGE_TYPE,'schema' FROM information_schema.SCHEMA_PRIVILEGES WHERE "
      "CAST(DATABASE() AS BINARY) LIKE CAST(TABLE_SCHEMA AS BINARY) ESCAPE 0x5c AND GRANTEE=" +
      kGrantee;
  auto rows = ZORV_TRY(q.query(ctx, sql));
  std::set<std::string> privileges;
  bool globalSelect = false;
  while (true) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    std::string name = ZORV_TRY(cellText(rows->row()[0]));
    std::string scope = ZORV_TRY(cellText(rows->row()[1]));
    // Only a global SELECT counts toward routine coverage; a schema-level SELECT still enters the
    // set for the direct check.
    if (name == "SELECT" && scope == "global") globalSelect = true;
    privileges.insert(std::move(name));
  }
  ZORV_TRY(rows->close());
  // Both scopes are merged in the set, so a global SELECT with schema-level TRIGGER and EVENT
  // passes.
  bool direct = privileges.contains("SELECT") && privileges.contains("TRIGGER") && privileges.contains("EVENT");
  bool routines = globalSelect || privileges.contains("EXECUTE") || privileges.contains("CREATE ROUTINE") ||
                  privileges.contains("ALTER ROUTINE");
  if (!direct || !routines) {
    return fail(
        "insufficient MySQL metadata visibility: direct SELECT, TRIGGER, EVENT and routine coverage required "
        "before archive/migration");
  }
  return ok();
}

Status checkArchiveObjects(const Context& ctx, Queryer& q, bool sqlite) {
  if (!sqlite) ZORV_TRY(checkMySQLInventoryVisibility(ctx, q));
  auto def = ZORV_TRY(Definition());
  // The digest table written by Migrate is not among the definition's statements, so it is allowed
  // by name.
  std::set<std::string> known = {"zorv_go_schema"};
  for (const auto& s : def.statements) known.insert(s.table);
  auto rows = ZORV_TRY(q.query(
      ctx, sqlite ? "SELECT name,type FROM sqlite_schema WHERE type IN ('table','view') AND name NOT GLOB 'sqlite_*'"
                  : "SELECT table_name,table_type FROM information_schema.tables WHERE table_schema=DATABASE()"));
  while (true) {
    bool more = ZORV_TRY(rows->next());
    if (!more) break;
    std::string name = ZORV_TRY(cellText(rows->row()[0]));
    std::string type = ZORV_TRY(cellText(rows->row()[1]));
    // "table" is SQLite's type text and "BASE TABLE" MySQL's, so views and unknown names are
    // refused; the rows are closed because the loop is left early.
    if (!known.contains(name) || (type != "BASE TABLE" && type != "table")) {
      (void)rows->close();
      return fail(fmt::format("unsupported SQL object {}; archive/migration would omit data, refused", name));
    }
  }
  ZORV_TRY(rows->close());
  if (sqlite) {
    auto n = ZORV_TRY(count(ctx, q,
                            "SELECT COUNT(*) FROM sqlite_schema WHERE type='trigger' AND name NOT IN "
                            "('zorv_users_updated','zorv_auth_users_modified')"));
    if (n != 0) return fail("custom SQLite triggers require explicit archive/migration support");
    return ok();
  }
  // On MySQL there is no allow list: any trigger, routine or event in the current schema fails.
  for (std::string_view sql : {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema=DATABASE()",
                               "SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema=DATABASE()",
                               "SELECT COUNT(*) FROM information_schema.events WHERE event_schema=DATABASE()"}) {
    if (ZORV_TRY(count(ctx, q, sql)) != 0) {
      return fail("custom SQL triggers/routines/events require explicit migration; automatic conversion refused");
    }
  }
  return ok();
}

Status checkArchiveInventory(const Context& ctx, Queryer& db) { return checkArchiveObjects(ctx, db, db.isSQLite()); }

}  // namespace zorv::database
