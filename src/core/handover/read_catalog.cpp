/*
 * Builds the held-command catalog in one read-only transaction. Each enabled machine's config JSON
 * is decoded, and commands in a held mode become Leaf entries filed under that row's connection
 * id. Each referenced connection is then read and its stored password decrypted. A std::map keeps
 * groups in ascending connection-id order and leaves in machine-row order within a group. One
 * guard wipes the key on every exit; another wipes the decrypted passwords unless both validation
 * and commit succeed.
 */
#include "core/handover/read_catalog.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "core/database/sql.hpp"
#include "core/handover/credential.hpp"

namespace zorv::handover {
namespace {

// 10000 rows pass and the 10001st fails; configs may total exactly 33554432 bytes (32 MiB) but not
// one byte more.
constexpr std::size_t kMaxRows = 10000;
constexpr std::size_t kMaxConfigTotal = 33554432;

struct Command {
  std::string id;
  std::string mode;
  std::string nodeId;
  std::string dataType;
  json::RawJSON offValue;
};

constexpr auto jsonFields(json::Tag<Command>) {
  using json::field;
  return json::record<Command>("Command", field("id", &Command::id), field("mode", &Command::mode),
                               field("nodeId", &Command::nodeId), field("dataType", &Command::dataType),
                               field("offValue", &Command::offValue));
}

struct MachineConfig {
  json::RawJSON commands;
};

constexpr auto jsonFields(json::Tag<MachineConfig>) {
  return json::record<MachineConfig>("MachineConfig", json::field("commands", &MachineConfig::commands));
}

// Wipes the key on any return, ZORV_TRY exits included; being declared after the key, it is
// destroyed before the key is.
struct KeyGuard {
  CredentialKey& key;
  ~KeyGuard() { wipe(key); }
};

// Wipes the decrypted passwords of a catalog that is not handed out.
struct PasswordGuard {
  Catalog& catalog;
  bool kept = false;
  ~PasswordGuard() {
    if (kept || !catalog.groups) return;
    for (auto& g : *catalog.groups) wipe(g.connection.password);
  }
};

// Accepts 1 to 160 bytes with no NUL, CR or LF; the explicit length keeps the NUL in the search
// set, where a plain literal would end.
bool boundedId(std::string_view s) {
  return !s.empty() && s.size() <= 160 &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// The cell as the bytes of a scanned column: NULL reads as no bytes.
Result<std::string> cellBytes(const database::Value& v) {
  // NULL becomes empty bytes, so decodeCommands judges it like any other content rather than it
  // reading as unavailable.
  if (database::isNull(v)) return std::string();
  if (const auto* b = std::get_if<database::Blob>(&v)) return std::string(b->bytes.begin(), b->bytes.end());
  return database::cellText(v);
}

using LeavesByConnection = std::map<std::string, std::vector<Leaf>>;

Result<std::vector<Command>> decodeCommands(std::string_view config) {
  MachineConfig mc;
  auto opts = json::PlainOptions().onlySpaceAfter("trailing JSON content");
  std::vector<Command> commands;
  // One error covers three checks: the object must decode with only whitespace after it, commands
  // must begin with '[' (null, an object or an absent member fails), and each element must decode
  // as a Command, so [1] fails.
  if (!json::decodePlain(config, mc, opts) || !mc.commands.bytes().starts_with('[') ||
      !json::decodePlain(mc.commands.bytes(), commands)) {
    return fail("original machine command configuration is invalid");
  }
  return commands;
}

Status addMachine(const std::string& machine, const std::string& connection, std::string_view config,
                  LeavesByConnection& out) {
  auto commands = ZORV_TRY(decodeCommands(config));
  // Ids are unique per machine only; two machines may share one. The views point into commands,
  // which outlives the loop.
  std::set<std::string_view> seen;
  for (const auto& c : commands) {
    // Checked before write and toggle commands are skipped, so a write sharing a held command's id
    // still fails.
    if (!boundedId(c.id) || !seen.insert(c.id).second) {
      return fail("original command identity is invalid or duplicated");
    }
    if (c.mode == "write" || c.mode == "toggle") continue;
    if (c.mode != "hold" && c.mode != "pulse" && c.mode != "hold-toggle") {
      return fail("original command mode is not supported by verified handover");
    }
    // An explicit null is not empty and is kept, for catalog validation to refuse later.
    json::RawJSON off = c.offValue.empty() ? ZORV_TRY(json::RawJSON::parse("false")) : c.offValue;
    // A group appears with its first held command, so machines with only writes or toggles cause
    // no connection lookup.
    out[connection].push_back(Leaf{.machineId = machine,
                                   .commandId = c.id,
                                   .nodeId = c.nodeId,
                                   .dataType = c.dataType,
                                   .offValue = off});
  }
  return ok();
}

Status readMachines(const Context& ctx, database::Tx& tx, LeavesByConnection& out) {
  auto rows = tx.query(ctx, kMachinesQuery);
  if (!rows) return fail("original held-command catalog unavailable");
  std::size_t count = 0;
  std::size_t total = 0;
  for (;;) {
    auto more = (*rows)->next();
    if (!more) return fail("original held-command inventory was interrupted");
    if (!*more) break;
    const auto& row = (*rows)->row();
    if (row.size() != 3) return fail("original machine configuration unavailable");
    auto id = database::cellText(row[0]);
    auto connection = database::cellText(row[1]);
    auto config = cellBytes(row[2]);
    if (!id || !connection || !config) return fail("original machine configuration unavailable");
    total += config->size();
    // count is raised before comparing, so the 10001st row fails; bytes of rows without held
    // commands count toward the total too.
    if (++count > kMaxRows || total > kMaxConfigTotal || !boundedId(*id) || !boundedId(*connection)) {
      return fail("bounded original machine configurations required");
    }
    ZORV_TRY(addMachine(*id, *connection, *config, out));
  }
  if (!(*rows)->close()) return fail("original held-command inventory was interrupted");
  return ok();
}

Result<opcua::Connection> readConnection(const Context& ctx, database::Tx& tx, const std::string& id,
                                         const CredentialKey& key) {
  const database::Value args[] = {id};
  auto row = database::queryRow(ctx, tx, kConnectionQuery, args);
  if (!row || row->size() != 5) return fail("original held-command connection unavailable");
  auto endpoint = database::cellText((*row)[0]);
  auto mode = database::cellText((*row)[1]);
  auto policy = database::cellText((*row)[2]);
  std::optional<Result<std::string>> user;
  // NULL leaves the field at its empty default; a non-NULL empty password still reaches
  // decryptCredential, which refuses it.
  if (!database::isNull((*row)[3])) user = database::cellText((*row)[3]);
  std::optional<Result<std::string>> stored;
  if (!database::isNull((*row)[4])) stored = database::cellText((*row)[4]);
  if (!endpoint || !mode || !policy || (user && !*user) || (stored && !*stored)) {
    return fail("original held-command connection unavailable");
  }
  opcua::Connection c{.id = id, .endpointUrl = *endpoint, .securityMode = *mode, .securityPolicy = *policy};
  if (user) c.username = **user;
  if (stored) c.password = ZORV_TRY(decryptCredential(**stored, key));
  return c;
}

}  // namespace

Result<Catalog> ReadCatalog(const Context& ctx, database::DB* db, std::string_view credentialsKey) {
  // Fails before any statement is sent, as does a key of the wrong length.
  if (db == nullptr) return fail("reviewed original SQL source required");
  auto key = credentialKey(credentialsKey);
  if (!key) return fail(key.error());
  KeyGuard guard{*key};
  auto tx = ZORV_TRY(db->begin(ctx, database::TxOptions{.readOnly = true}));
  LeavesByConnection leaves;
  ZORV_TRY(readMachines(ctx, tx, leaves));
  Catalog catalog;
  PasswordGuard passwords{catalog};
  for (auto& [id, list] : leaves) {
    auto connection = ZORV_TRY(readConnection(ctx, tx, id, guard.key));
    // groups stays unset, not empty, when no held command exists.
    if (!catalog.groups) catalog.groups.emplace();
    catalog.groups->push_back(Group{.connection = std::move(connection), .leaves = std::move(list)});
  }
  ZORV_TRY(catalog.Validate());
  if (!tx.commit(ctx)) return fail("original catalog snapshot completion failed");
  // Only now are the passwords handed out; any earlier return wipes them.
  passwords.kept = true;
  return catalog;
}

}  // namespace zorv::handover
