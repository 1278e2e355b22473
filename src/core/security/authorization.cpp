/*
 * Sets up an archive's first administrator, panel and runtime catalog in one serializable
 * transaction, and later replaces the catalog's project data while keeping accounts, the panel
 * profile and history. InitializeRuntimeAuthorization validates its input, then hands
 * initializeAuthorization a hook. initializeAuthorization opens the transaction and refuses unless
 * the account tables are empty. It then runs the hook: project-table check, catalog sync, panel
 * profile, access grants and activation code. Only after that does it write the administrator's
 * group, permission and user, then commit. ReplaceRuntimeProject checks the history schema,
 * confirms the panel row, empties every table not kept, and rebuilds through the same
 * syncRuntimeCatalog and grantPanel helpers; any failing step returns before commit.
 */
#include "core/security/authorization.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "core/database/history.hpp"
#include "core/database/schema.hpp"
#include "core/security/mutation.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::security {

namespace {

using database::Value;

// One leading letter or digit, then up to 35 letters, digits, underscores, dots or hyphens, for 1
// to 36 characters in all, so "-panel" and "panel/1" are refused.
const wirepatterns::Pattern panelIDPattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,35}$");

constexpr std::string_view kNotEmpty =
    "authorization archive is not empty; existing accounts must not be replaced";
// Id of the opcua_connections row that every newly inserted compiled machine points at; it is
// created with an empty endpoint, and an existing row with a non-empty endpoint makes
// synchronization fail.
constexpr std::string_view kCompiledConnection = "zorv-runtime-compiled";
// Lifetime of the activation code: from 08:00:00.9 UTC the code expires at 08:15:00.9, which the
// result reports as 08:15:00Z.
constexpr int kActivationMinutes = 15;
// Positions tried after the catalog's own before a line counts as full.
constexpr std::int64_t kPositionSearch = 65536;

// Counted in this order before any account row is written; the first table holding a row aborts
// with kNotEmpty.
constexpr std::array<std::string_view, 7> kAccountTables = {
    "auth_users",         "auth_groups", "auth_permissions", "auth_group_permissions", "auth_users_tokens",
    "auth_users_details", "users"};
// Counted by the initialization hook, after the account tables, so a populated project also
// refuses with kNotEmpty.
constexpr std::array<std::string_view, 4> kProjectTables = {"production_lines", "machines",
                                                            "opcua_connections", "panel_profiles"};
// What a replacement keeps: accounts, the panel and the history.
constexpr std::array<std::string_view, 10> kKeptTables = {"users",
                                                          "panel_profiles",
                                                          "auth_groups",
                                                          "auth_users",
                                                          "auth_users_details",
                                                          "auth_permissions",
                                                          "auth_group_permissions",
                                                          "history_mappings_v1",
                                                          "telemetry_history_v2",
                                                          "logger_samples_v2"};

// Both operations write under serializable isolation, so the emptiness checks and the writes that
// follow see one consistent state.
database::TxOptions writeTx() { return {.isolation = database::Isolation::serializable, .readOnly = false}; }

// Table names are formatted into the SQL because identifiers cannot be bound as parameters;
// callers pass only the constant arrays above. The loop stops at the first non-zero count.
Status requireEmpty(const Context& ctx, database::Tx& tx, std::span<const std::string_view> tables) {
  for (auto table : tables) {
    auto row = ZORV_TRY(database::queryRow(ctx, tx, fmt::format("SELECT COUNT(*) FROM {}", table)));
    if (ZORV_TRY(database::cellInt64(row[0])) != 0) return fail(std::string(kNotEmpty));
  }
  return ok();
}

// The row's cells, or nullopt for no row.
Result<std::optional<std::vector<Value>>> maybeRow(const Context& ctx, database::Queryer& q,
                                                   std::string_view sql, std::vector<Value> args) {
  // Only ErrNoRows becomes an empty optional; any other query error is returned, so callers can
  // tell an absent row from a failed query.
  auto row = database::queryRow(ctx, q, sql, args);
  if (row) return std::optional(std::move(*row));
  if (is(row.error(), database::ErrNoRows())) return std::optional<std::vector<Value>>();
  return fail(row.error());
}

// Grants the panel visible access to every catalog line, and visible, controllable access to every
// catalog machine; an absent list grants nothing, and rows are only ever added.
Status grantPanel(const Context& ctx, database::Tx& tx, std::string_view panelId,
                  const runtimecatalog::Catalog& catalog) {
  for (const auto& line : catalog.lines.value_or(std::vector<runtimecatalog::Line>{})) {
    ZORV_TRY(tx.exec(ctx, "INSERT INTO panel_line_access(panel_id,line_id,visible) VALUES (?,?,1)",
                     std::vector<Value>{std::string(panelId), line.id}));
  }
  for (const auto& machine : catalog.machines.value_or(std::vector<runtimecatalog::Machine>{})) {
    ZORV_TRY(tx.exec(
        ctx, "INSERT INTO panel_machine_access(panel_id,machine_id,visible,controllable) VALUES (?,?,1,1)",
        std::vector<Value>{std::string(panelId), machine.id}));
  }
  return ok();
}

// Upserts by a select followed by a write. A new line gets config_json '{}' and created_at =
// updated_at = now. An existing line has only name, description and updated_at rewritten, so its
// created_at and config_json are kept.
Status syncLines(const Context& ctx, database::Tx& tx, const Value& now,
                 const runtimecatalog::Catalog& catalog) {
  for (const auto& line : catalog.lines.value_or(std::vector<runtimecatalog::Line>{})) {
    auto found = ZORV_TRY(maybeRow(ctx, tx, "SELECT id FROM production_lines WHERE id=?", {line.id}));
    if (!found) {
      ZORV_TRY(tx.exec(
          ctx,
          "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
          "(?,?,?,'{}',?,?)",
          std::vector<Value>{line.id, line.name, line.description, now, now}));
    } else {
      ZORV_TRY(tx.exec(ctx, "UPDATE production_lines SET name=?,description=?,updated_at=? WHERE id=?",
                       std::vector<Value>{line.name, line.description, now, line.id}));
    }
  }
  return ok();
}

// Inserts the reserved connection with an empty endpoint when it is absent. An existing row is
// reused untouched, its name included, only while its endpoint is empty; otherwise synchronization
// fails.
Status ensureCompiledConnection(const Context& ctx, database::Tx& tx, const Value& now) {
  auto found = ZORV_TRY(maybeRow(ctx, tx, "SELECT endpoint_url FROM opcua_connections WHERE id=?",
                                 {std::string(kCompiledConnection)}));
  if (!found) {
    ZORV_TRY(tx.exec(
        ctx, "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES (?,?,'',?,?)",
        std::vector<Value>{std::string(kCompiledConnection), std::string("Compiled Runtime archive"), now,
                           now}));
    return ok();
  }
  if (!ZORV_TRY(database::cellText((*found)[0])).empty()) {
    return fail("reserved compiled archive registry identity is already in use");
  }
  return ok();
}

// The first position from the catalog's on that is free on the line or
// held by this machine.
Result<std::int64_t> freePosition(const Context& ctx, database::Tx& tx, const runtimecatalog::Machine& m) {
  std::int64_t start = m.position;
  // Tries start through start + 65536 inclusive, 65537 positions in all. Example: catalog position
  // 2, another machine at 2 on the line and none at 3 yields 3. A probe that hits this machine's
  // own row also counts as free.
  for (std::int64_t pos = start; pos <= start + kPositionSearch; ++pos) {
    auto holder = ZORV_TRY(
        maybeRow(ctx, tx, "SELECT id FROM machines WHERE line_id=? AND position=?", {m.lineId, pos}));
    if (!holder || ZORV_TRY(database::cellText((*holder)[0])) == m.id) return pos;
  }
  return fail("compiled archive position capacity exceeded");
}

// A machine already on the catalog's line keeps its stored position and the catalog position is
// ignored; a new machine, or one moving to another line, gets freePosition. Example: stored L1/7
// with catalog L1/0 stays at 7.
Status syncMachine(const Context& ctx, database::Tx& tx, const Value& now, const runtimecatalog::Machine& m) {
  auto stored = ZORV_TRY(maybeRow(ctx, tx, "SELECT line_id,position FROM machines WHERE id=?", {m.id}));
  std::int64_t position = 0;
  if (stored && ZORV_TRY(database::cellText((*stored)[0])) == m.lineId) {
    position = ZORV_TRY(database::cellInt64((*stored)[1]));
  } else {
    position = ZORV_TRY(freePosition(ctx, tx, m));
  }
  const Value enabled = std::int64_t{m.enabled ? 1 : 0};
  const Value revision = std::int64_t{m.revision};
  Result<database::ExecResult> written;
  // Only a new row gets the reserved connection, module_version 'compiled', config_json '{}' and
  // created_at; the update leaves those columns as stored.
  if (!stored) {
    written =
        tx.exec(ctx,
                "INSERT INTO "
                "machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,"
                "config_json,created_at,updated_at) VALUES (?,?,?,?,'compiled',?,?,?,?,'{}',?,?)",
                std::vector<Value>{m.id, m.lineId, std::string(kCompiledConnection), m.moduleType, m.name,
                                   position, enabled, revision, now, now});
  } else {
    written =
        tx.exec(ctx,
                "UPDATE machines SET "
                "line_id=?,name=?,module_type=?,position=?,enabled=?,revision=?,updated_at=? WHERE id=?",
                std::vector<Value>{m.lineId, m.name, m.moduleType, position, enabled, revision, now, m.id});
  }
  // Wrapping prefixes the cause's text and still lets is() match the cause.
  if (!written) return fail(written.error().wrap("synchronize compiled archive machine"));
  return ok();
}

}  // namespace

namespace detail {

// Lines are written before machines, so each machine's line row exists by the time the machine is
// written. With no machines the reserved connection is neither created nor checked. Machines go in
// catalog order, so two asking for position 0 on one line end up at 0 and 1. Rows absent from the
// catalog are left alone.
Status syncRuntimeCatalog(const Context& ctx, database::Tx& tx, time::Instant now,
                          const runtimecatalog::Catalog& catalog) {
  const Value at = now.toUtc();
  ZORV_TRY(syncLines(ctx, tx, at, catalog));
  const auto machines = catalog.machines.value_or(std::vector<runtimecatalog::Machine>{});
  if (machines.empty()) return ok();
  ZORV_TRY(ensureCompiledConnection(ctx, tx, at));
  for (const auto& m : machines) ZORV_TRY(syncMachine(ctx, tx, at, m));
  return ok();
}

// Validation runs before the transaction, so bad input touches nothing. Inside it, statements run
// in this order: account-table counts, the hook, group 'Administrators', permission '*', their
// link, then the user; any failure returns before commit. The groupId 1 only feeds validation; the
// user row gets the new group's id.
Result<std::pair<std::int64_t, std::int64_t>> initializeAuthorization(
    const MySQL* store, const Context& ctx, const InitializationHook& hook, std::string_view name,
    std::string_view username, std::string_view email, std::string_view password) {
  if (store == nullptr || !store->DB) return fail("authorization archive required");
  // The password is measured untrimmed, in code points: twelve two-byte letters pass and eleven
  // fail, and invalid UTF-8 fails with the same message.
  if (!text::validUtf8(password) || text::codePointCount(password) < 12) {
    return fail("initial administrator requires an explicit password of at least 12 characters");
  }
  Mutation account{.action = "create",
                   .id = 0,
                   .values = {{"name", std::string(text::trimSpace(name))},
                              {"username", std::string(text::trimSpace(username))},
                              {"email", std::string(text::trimSpace(email))},
                              {"password", std::string(password)},
                              {"groupId", std::int64_t{1}}}};
  // Yields the checked, trimmed values; the password written below is taken from these values, not
  // from the argument.
  auto valid = ZORV_TRY(ValidateMutation("users", account));
  auto db = *store->DB;
  auto tx = ZORV_TRY(db.begin(ctx, writeTx()));
  ZORV_TRY(requireEmpty(ctx, tx, kAccountTables));
  if (hook) ZORV_TRY(hook(ctx, tx));
  auto group = ZORV_TRY(tx.exec(ctx, "INSERT INTO auth_groups(name,erasable,editable) VALUES (?,0,1)",
                                std::vector<Value>{std::string("Administrators")}));
  auto permission = ZORV_TRY(tx.exec(ctx, "INSERT INTO auth_permissions(code,name) VALUES (?,?)",
                                     std::vector<Value>{std::string("*"), std::string("All permissions")}));
  ZORV_TRY(tx.exec(ctx, "INSERT INTO auth_group_permissions(group_id,permission_id,value) VALUES (?,?,1)",
                   std::vector<Value>{group.lastInsertId, permission.lastInsertId}));
  auto checked = [&](const char* key) { return std::get<std::string>(valid.values.at(key)); };
  auto user = ZORV_TRY(
      tx.exec(ctx,
              "INSERT INTO auth_users(name,username,email,password,group_id,status,erasable,editable) "
              "VALUES (?,?,?,?,?,'active',0,1)",
              std::vector<Value>{checked("name"), checked("username"), checked("email"), checked("password"),
                                 group.lastInsertId}));
  ZORV_TRY(tx.commit(ctx));
  return std::pair{user.lastInsertId, group.lastInsertId};
}

}  // namespace detail

// Validates the catalog and the panel before anything else and creates the activation, code and
// hash, up front. Every project write goes into the hook, so it shares the account transaction.
// The code itself is returned in the result, while the row stores only its hash and expiry.
Result<managerwire::InitializationResult> MySQL::InitializeRuntimeAuthorization(
    const Context& ctx, std::string_view panelId, std::string_view panelName,
    const managerwire::InitialAccount& administrator, const runtimecatalog::Catalog& catalog,
    time::Instant now) const {
  ZORV_TRY(catalog.Validate());
  if (!panelIDPattern.matches(panelId) || !runtimecatalog::Text(panelName, 120, true)) {
    return fail("explicit initial panel identity and name required");
  }
  auto [activation, code] = ZORV_TRY(NewActivation(panelId, kActivationMinutes, now));
  const Value at = now.toUtc();
  auto hook = [&](const Context& hctx, database::Tx& tx) -> Status {
    ZORV_TRY(requireEmpty(hctx, tx, kProjectTables));
    ZORV_TRY(detail::syncRuntimeCatalog(hctx, tx, now, catalog));
    ZORV_TRY(tx.exec(hctx,
                     "INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES (?,?,0,?,?)",
                     std::vector<Value>{std::string(panelId), std::string(panelName), at, at}));
    ZORV_TRY(grantPanel(hctx, tx, panelId, catalog));
    ZORV_TRY(tx.exec(
        hctx,
        "INSERT INTO panel_activation_codes(id,panel_id,code_hash,expires_at,created_at) VALUES (?,?,?,?,?)",
        std::vector<Value>{activation.id, std::string(panelId), activation.codeHash,
                           activation.expiresAt.toUtc(), at}));
    return ok();
  };
  auto [userId, groupId] =
      ZORV_TRY(detail::initializeAuthorization(this, ctx, hook, administrator.name, administrator.username,
                                               administrator.email, administrator.password));
  return managerwire::InitializationResult{
      .userId = userId,
      .groupId = groupId,
      .initialized = true,
      .panelId = std::string(panelId),
      .activationCode = code,
      .expiresAt = time::formatRfc3339Seconds(activation.expiresAt.toUtc())};
}

// Refuses before touching any data when the catalog or panel id is invalid, or when the history
// schema check fails; that check is handed null when no database is set, since db may be empty
// here. It also refuses when the panel row is missing or cannot be read.
Status MySQL::ReplaceRuntimeProject(const Context& ctx, std::string_view panelId, time::Instant now,
                                    const runtimecatalog::Catalog& catalog) const {
  ZORV_TRY(catalog.Validate());
  if (!panelIDPattern.matches(panelId)) {
    return fail("enrolled device panel identity required for project replacement");
  }
  std::optional<database::DB> db = DB;
  ZORV_TRY(database::CheckHistoryMigrationSchema(ctx, db ? &*db : nullptr));
  auto definition = ZORV_TRY(database::Definition());
  auto tx = ZORV_TRY(db->begin(ctx, writeTx()));
  // A query error and a missing row both lead to the same refusal.
  auto panel = maybeRow(ctx, tx, "SELECT id FROM panel_profiles WHERE id=?", {std::string(panelId)});
  if (!panel || !*panel)
    return fail("device panel association is unavailable; existing project remains protected");
  const bool sqlite = tx.isSQLite();
  // Tables are emptied in the reverse of the schema definition's order, skipping the kept ones, so
  // machines go before opcua_connections and production_lines. Account tokens and activation codes
  // are not kept and are emptied too.
  for (auto it = definition.statements.rbegin(); it != definition.statements.rend(); ++it) {
    const std::string& table = it->table;
    if (std::ranges::find(kKeptTables, table) != kKeptTables.end()) continue;
    // A legacy archive lacks some tables altogether; there is nothing in them to empty.
    if (ZORV_TRY(database::legacyEmptyArchiveTable(ctx, tx, table, sqlite))) continue;
    ZORV_TRY(tx.exec(ctx, fmt::format("DELETE FROM `{}`", table)));
  }
  // The panel profile survived, so only its access rows are rebuilt, and no activation code is
  // issued.
  ZORV_TRY(detail::syncRuntimeCatalog(ctx, tx, now, catalog));
  ZORV_TRY(grantPanel(ctx, tx, panelId, catalog));
  return tx.commit(ctx);
}

}  // namespace zorv::security
