/*
 * Runs each network request against persisted state, serialised by one mutex. Each `Execute`
 * reloads and validates the state, then settles a transaction whose time has run out. It then
 * dispatches to list, status, apply, confirm or rollback. Apply creates a NetworkManager
 * checkpoint over busctl, records the transaction as preparing, adds the candidate profile with
 * nmcli and records it as pending. Confirm promotes the candidate and destroys the checkpoint,
 * while rollback asks NetworkManager to roll the checkpoint back and checks its per-device result.
 * A step whose effect cannot be verified leaves a non-final phase behind, which later requests
 * report instead of retrying.
 */
#include "runtime/hostcontrol/network.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/encoding/encoding.hpp"
#include "base/text/unicode.hpp"
#include "base/time/clock.hpp"

namespace zorv::hostcontrol {
namespace {

using namespace std::chrono_literals;

// `list` fails outright when the inventory holds more interfaces than this.
constexpr std::size_t kMaxInterfaces = 256;
// Time allowed to destroy the checkpoint after the preparing state could not be saved.
constexpr auto kDestroyCleanup = 10s;
// Time allowed for the automatic rollback after the candidate could not be added or recorded.
constexpr auto kRollbackCleanup = 30s;
// Used as the busctl destination and again as the interface name, with `kNMPath` as the object
// path.
constexpr std::string_view kNM = "org.freedesktop.NetworkManager";
constexpr std::string_view kNMPath = "/org/freedesktop/NetworkManager";

struct ApplyPayload {
  std::string interfaceName;
  std::string transactionId;
  // The method starts empty and is checked only by `normalizeConfiguration` after decoding.
  engine::NetworkConfiguration configuration{.method = ""};
};

constexpr auto jsonFields(json::Tag<ApplyPayload>) {
  using namespace json;
  using P = ApplyPayload;
  return record<P>("ApplyPayload", field("interfaceName", &P::interfaceName),
                   field("transactionId", &P::transactionId), field("configuration", &P::configuration));
}

struct TransactionPayload {
  std::string transactionId;
};

constexpr auto jsonFields(json::Tag<TransactionPayload>) {
  return json::record<TransactionPayload>("TransactionPayload",
                                          json::field("transactionId", &TransactionPayload::transactionId));
}

// A busctl --json=short reply.
struct BusReply {
  std::string type;
  // One raw value per returned argument; `checkpoint` accepts exactly one.
  std::vector<json::RawJSON> data;
};

constexpr auto jsonFields(json::Tag<BusReply>) {
  return json::record<BusReply>("BusReply", json::field("type", &BusReply::type),
                                json::field("data", &BusReply::data));
}

// The reply to reading the Checkpoints property: `type` must be "ao" and `data` holds the
// checkpoint object paths.
struct CheckpointList {
  std::string type;
  std::vector<std::string> data;
};

constexpr auto jsonFields(json::Tag<CheckpointList>) {
  return json::record<CheckpointList>("CheckpointList", json::field("type", &CheckpointList::type),
                                      json::field("data", &CheckpointList::data));
}

struct ListResult {
  std::vector<Interface> interfaces;
};

constexpr auto jsonFields(json::Tag<ListResult>) {
  return json::record<ListResult>("ListResult", json::field("interfaces", &ListResult::interfaces));
}

struct TransactionResult {
  std::optional<PublicTransaction> transaction;
};

constexpr auto jsonFields(json::Tag<TransactionResult>) {
  return json::record<TransactionResult>("TransactionResult",
                                         json::field("transaction", &TransactionResult::transaction));
}

// Encodes `v` and re-parses it into RawJSON; a failed parse yields an empty RawJSON, not an error.
template <class T>
json::RawJSON encoded(const T& v) {
  auto raw = json::RawJSON::parse(json::encode(v));
  return raw ? std::move(*raw) : json::RawJSON();
}

// The phase comes from the caller, not from `t.phase`, so a reply can name the phase just reached;
// both times are given in UTC.
json::RawJSON view(const Transaction& t, std::string_view phase) {
  return encoded(TransactionResult{PublicTransaction{
      .id = t.id,
      .interfaceName = t.interfaceName,
      .candidateConnection = t.candidateConnection,
      .startedAt = t.startedAt.toUtc(),
      .expiresAt = t.expiresAt.toUtc(),
      .state = std::string(phase),
  }});
}

zorv::Error uncertain(std::string message) {
  return hostError("network_outcome_uncertain", std::move(message));
}
zorv::Error rollbackUnconfirmed(std::string message) {
  return hostError("network_rollback_unconfirmed", std::move(message));
}
zorv::Error responseInvalid(std::string message) {
  return hostError("network_response_invalid", std::move(message));
}
zorv::Error notFound() {
  return hostError("network_transaction_not_found", "Transazione di rete non trovata o scaduta");
}

// The busctl argument prefix for a method call on NetworkManager's root object; callers append the
// signature and its arguments.
std::vector<std::string> busCall(std::string_view method) {
  return {"--system",       "--json=short",     "call", std::string(kNM), std::string(kNMPath),
          std::string(kNM), std::string(method)};
}

// Accepts only a string that parses completely: "150" gives 150, while "", "150 " or a value
// beyond int32 give nullopt.
std::optional<std::int32_t> parseInt32(std::string_view s) {
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

}  // namespace

// Uses the injected clock when set, else the system clock, and normalises to UTC either way.
time::Instant Network::now() const { return (Now ? Now() : time::systemClock().now()).toUtc(); }

Result<NetworkState> Network::load() {
  // `Now` is optional; the other four hooks must all be set before any state is read.
  if (!Run || !Interfaces || !Load || !Save)
    return fail("explicit network executor and private state required");
  NetworkState state = ZORV_TRY(Load());
  ZORV_TRY(state.Validate());
  return state;
}

// Validation runs first, so `Save` never receives an inconsistent state.
Status Network::save(const NetworkState& state) {
  ZORV_TRY(state.Validate());
  return Save(state);
}

// Requires a stored transaction. The in-memory phase changes even when the save fails.
Status Network::setPhase(NetworkState& state, std::string_view phase) {
  state.transaction->phase = std::string(phase);
  return save(state);
}

Result<json::RawJSON> Network::Execute(const Context& ctx, std::string_view operation,
                                       const json::RawJSON& payload) {
  std::lock_guard lock(mu_);
  ZORV_TRY(ctx.err());
  NetworkState state = ZORV_TRY(load());
  // An expired transaction that cannot be settled blocks status, apply and confirm with its error;
  // list and rollback still run.
  if (auto st = expired(ctx, state); !st && operation != "list" && operation != "rollback")
    return fail(st.error());
  if (operation == "list") return list(ctx, state);
  if (operation == "status") return status(state);
  if (operation == "apply") return requestApply(ctx, state, payload);
  if (operation == "confirm" || operation == "rollback") {
    TransactionPayload p;
    // A bad payload, a missing transaction or a different id are all reported alike as not found.
    if (!json::decodePlain(payload.bytes(), p) || !validUUID(p.transactionId) || !state.transaction ||
        state.transaction->id != p.transactionId) {
      return fail(notFound());
    }
    return operation == "confirm" ? confirm(ctx, state) : rollback(ctx, state);
  }
  return fail(hostError("invalid_network_operation", "Operazione di rete non valida"));
}

Result<json::RawJSON> Network::list(const Context& ctx, const NetworkState& state) {
  std::vector<Ethernet> all = ZORV_TRY(Interfaces());
  if (all.size() > kMaxInterfaces) return fail("bounded physical interface inventory required");
  // Sorting by name gives the list a stable order regardless of inventory order.
  std::sort(all.begin(), all.end(), [](const Ethernet& a, const Ethernet& b) { return a.Name < b.Name; });
  ListResult out;
  for (const auto& e : all) {
    // One malformed name fails the whole listing rather than being skipped.
    if (!interfaceNamePattern.matches(e.Name)) return fail("invalid physical interface name");
    auto owned = state.owned.find(e.Name);
    out.interfaces.push_back(
        ZORV_TRY(interfaceState(ctx, e.Name, e.Carrier, owned == state.owned.end() ? "" : owned->second)));
  }
  return encoded(out);
}

Result<json::RawJSON> Network::status(const NetworkState& state) {
  // No transaction, or a finished one, reports a null transaction.
  if (!state.transaction || finalPhase(state.transaction->phase)) return encoded(TransactionResult{});
  if (state.transaction->phase == kPhasePending) return view(*state.transaction, kPhasePending);
  // Any other phase means a step was interrupted mid-way, so its effect is unknown.
  return fail(uncertain("Esito della modifica interrotta da verificare; e possibile richiedere il rollback"));
}

Result<json::RawJSON> Network::requestApply(const Context& ctx, NetworkState& state,
                                            const json::RawJSON& payload) {
  ApplyPayload p;
  if (!json::decodePlain(payload.bytes(), p) || !validUUID(p.transactionId)) {
    return fail(
        hostError("invalid_network_configuration", "Configurazione o transazione di rete non valida"));
  }
  // The configuration is normalised before the retry comparison below, so two inputs that
  // normalise alike count as the same request.
  engine::NetworkConfiguration cfg = ZORV_TRY(normalizeConfiguration(p.configuration));
  Ethernet iface = ZORV_TRY(link(p.interfaceName));
  if (state.transaction) {
    const Transaction& t = *state.transaction;
    // A repeated apply with the same id is answered from the stored transaction and never re-runs
    // the change.
    if (t.id == p.transactionId) {
      if (t.interfaceName != p.interfaceName || json::encode(t.configuration) != json::encode(cfg)) {
        return fail(hostError("invalid_network_transaction",
                              "Identita transazione riutilizzata con una configurazione diversa"));
      }
      if (t.phase == kPhasePending || finalPhase(t.phase)) return view(t, t.phase);
      return fail(uncertain("Esito della precedente modifica da verificare; nessuna ripetizione automatica"));
    }
    // A new id is refused while the stored transaction is still open.
    if (!finalPhase(t.phase)) {
      return fail(hostError("network_transaction_in_progress",
                            "Esiste gia una modifica di rete in attesa di conferma"));
    }
  }
  return apply(ctx, state, p.transactionId, iface, cfg);
}

Result<int> Network::candidatePriority(const Context& ctx, const NetworkState& state,
                                       std::string_view iface) {
  // The profile currently active on the device comes first, then the owned profile, then a legacy
  // profile.
  FieldTable dev = ZORV_TRY(fields(ctx, "GENERAL.CON-UUID", {"device", "show", std::string(iface)}));
  std::string current = firstValue(dev, "GENERAL.CON-UUID");
  if (current.empty()) {
    if (auto owned = state.owned.find(std::string(iface)); owned != state.owned.end())
      current = owned->second;
  }
  if (current.empty()) current = ZORV_TRY(legacyProfile(ctx, iface));
  // With no current profile the candidate gets 100.
  if (current.empty()) return 100;
  if (!validUUID(current)) return fail(responseInvalid("Identita del profilo attuale non valida"));
  std::string out = ZORV_TRY(
      command(ctx, "nmcli",
              {"--get-values", "connection.autoconnect-priority", "connection", "show", "uuid", current}));
  auto n = parseInt32(out);
  if (!n || *n == INT32_MAX) {
    return fail(hostError("network_profile_priority_invalid",
                          "Priorita del profilo attuale non gestibile automaticamente"));
  }
  // The candidate must outrank the current profile: 50 gives 100, 150 gives 151. INT32_MAX is
  // refused above because adding one would overflow.
  return *n < 100 ? 100 : *n + 1;
}

Status Network::addCandidate(const Context& ctx, const Transaction& t, int priority, bool carrier) {
  const auto& c = t.configuration;
  // Autoconnect stays off so the candidate is not activated on its own. IPv6 is disabled, and
  // without `defaultRoute` the candidate never takes the default route.
  std::vector<std::string> args = {"--wait",
                                   "20",
                                   "connection",
                                   "add",
                                   "type",
                                   "ethernet",
                                   "ifname",
                                   t.interfaceName,
                                   "con-name",
                                   t.candidateConnection,
                                   "connection.uuid",
                                   t.candidateUuid,
                                   "connection.autoconnect",
                                   "no",
                                   "connection.autoconnect-priority",
                                   std::to_string(priority),
                                   "ipv6.method",
                                   "disabled",
                                   "ipv4.method",
                                   c.method,
                                   "ipv4.never-default",
                                   c.defaultRoute ? "no" : "yes"};
  if (c.method == "manual") {
    args.insert(args.end(), {"ipv4.addresses", c.address + "/" + std::to_string(c.prefix)});
    if (!c.gateway.empty()) args.insert(args.end(), {"ipv4.gateway", c.gateway});
  }
  if (c.dns && !c.dns->empty()) {
    std::string joined;
    for (const auto& s : *c.dns) joined += (joined.empty() ? "" : ",") + s;
    args.insert(args.end(), {"ipv4.dns", joined, "ipv4.ignore-auto-dns", "yes"});
  } else {
    // Without servers, the DNS servers learnt automatically are kept.
    args.insert(args.end(), {"ipv4.ignore-auto-dns", "no"});
  }
  ZORV_TRY(command(ctx, "nmcli", args));
  // Without carrier, the profile is only added and not brought up.
  if (carrier) {
    ZORV_TRY(
        command(ctx, "nmcli",
                {"--wait", "20", "connection", "up", "uuid", t.candidateUuid, "ifname", t.interfaceName}));
  }
  return ok();
}

Result<json::RawJSON> Network::apply(const Context& ctx, NetworkState& state, const std::string& id,
                                     const Ethernet& iface, const engine::NetworkConfiguration& cfg) {
  // Priority and device path are read before anything changes, so a failure here leaves the host
  // untouched.
  int priority = ZORV_TRY(candidatePriority(ctx, state, iface.Name));
  std::string device =
      ZORV_TRY(command(ctx, "nmcli", {"--get-values", "GENERAL.DBUS-PATH", "device", "show", iface.Name}));
  if (!devicePathPattern.matches(device)) {
    return fail(
        hostError("network_device_unavailable", "Percorso NetworkManager della scheda non disponibile"));
  }
  // The start time is taken before the checkpoint exists, so `expiresAt` never falls later than
  // the checkpoint's own rollback.
  time::Instant startedAt = now();
  // The arguments pass one device, 90 as the rollback timeout in seconds, and a flags value.
  std::vector<json::RawJSON> created = ZORV_TRY(checkpoint(ctx, "CheckpointCreate", device));
  std::string path;
  // `front()` is safe here because `checkpoint` returns exactly one value for a create.
  if (!json::decodePlain(created.front().bytes(), path) || !checkpointPathPattern.matches(path)) {
    return fail(hostError("network_checkpoint_failed",
                          "Creazione checkpoint NetworkManager non verificata; nessun profilo modificato"));
  }
  state.transaction = Transaction{
      .id = id,
      .interfaceName = iface.Name,
      .candidateConnection = candidateProfileName(iface.Name, id),
      .candidateUuid = encoding::newUuid(),
      .checkpoint = path,
      .device = device,
      .startedAt = startedAt,
      .expiresAt = startedAt + kTransactionLifetime,
      .phase = std::string(kPhasePreparing),
      .configuration = cfg,
  };
  // The transaction must be on file before any profile is added, so that a later request can find
  // the checkpoint again.
  if (auto saved = save(state); !saved) {
    // Nothing was changed yet: the checkpoint alone is undone, whatever
    // became of the request.
    auto [cleanup, cancel] = cleanupContext(kDestroyCleanup);
    if (!checkpoint(cleanup, "CheckpointDestroy", path)) {
      return fail(
          hostError("network_checkpoint_unconfirmed",
                    "Stato non salvato e rimozione checkpoint non confermata; nessun profilo modificato"));
    }
    return fail(saved.error());
  }
  // A failure in either the profile step or the pending save falls through to the rollback below.
  Status changed = addCandidate(ctx, *state.transaction, priority, iface.Carrier);
  if (changed) changed = setPhase(state, kPhasePending);
  if (changed) return view(*state.transaction, kPhasePending);

  // A separate cleanup context is used, bounded by `kRollbackCleanup`, instead of the request's
  // `ctx`.
  auto [cleanup, cancel] = cleanupContext(kRollbackCleanup);
  // A successful rollback leaves the phase saved as rolledBack and reports the original failure.
  if (rollback(cleanup, state)) return fail(changed.error());
  // The save result is ignored: the error below is returned whether or not the uncertain phase
  // reached the file.
  state.transaction->phase = std::string(kPhaseUncertain);
  (void)save(state);
  return fail(rollbackUnconfirmed(
      "Modifica non completata e rollback non confermato; verificare lo stato della scheda"));
}

Result<json::RawJSON> Network::confirm(const Context& ctx, NetworkState& state) {
  Transaction& t = *state.transaction;
  // A repeated confirm returns the confirmed view again.
  if (t.phase == kPhaseConfirmed) return view(t, kPhaseConfirmed);
  // Only a pending transaction still inside its window can be confirmed.
  if (t.phase != kPhasePending || now() >= t.expiresAt) {
    return fail(uncertain("Transazione non confermabile; verificare il ripristino della rete"));
  }
  ZORV_TRY(setPhase(state, kPhaseConfirming));
  const std::string own = ownProfileName(t.interfaceName);
  ZORV_TRY(command(ctx, "nmcli",
                   {"connection", "modify", "uuid", t.candidateUuid, "connection.id", own,
                    "connection.autoconnect", t.configuration.autoconnect ? "yes" : "no"}));
  // Once the checkpoint is destroyed, NetworkManager can no longer restore the previous settings,
  // so the candidate must be renamed first.
  ZORV_TRY(checkpoint(ctx, "CheckpointDestroy", t.checkpoint));
  std::string previous;
  if (auto it = state.owned.find(t.interfaceName); it != state.owned.end()) previous = it->second;
  // The candidate becomes the interface's owned profile; the former owner is kept in `previous`
  // for removal.
  state.owned[t.interfaceName] = t.candidateUuid;
  t.candidateConnection = own;
  if (!setPhase(state, kPhaseConfirmed)) {
    return fail(
        uncertain("Checkpoint confermato ma registrazione locale non completata; non ripetere la modifica"));
  }
  if (!previous.empty() && previous != t.candidateUuid) {
    // Only an Ethernet profile bound to this interface is this system's to
    // remove; what became of the removal does not change the outcome.
    auto old =
        fields(ctx, "connection.interface-name,connection.type", {"connection", "show", "uuid", previous});
    if (old && firstValue(*old, "connection.interface-name") == t.interfaceName &&
        firstValue(*old, "connection.type") == "802-3-ethernet") {
      (void)command(ctx, "nmcli", {"connection", "delete", "uuid", previous});
    }
  }
  return view(t, kPhaseConfirmed);
}

// Rolling back an already rolled-back transaction returns its view; a confirmed one is refused.
Result<json::RawJSON> Network::rollback(const Context& ctx, NetworkState& state) {
  Transaction& t = *state.transaction;
  if (t.phase == kPhaseRolledBack) return view(t, kPhaseRolledBack);
  if (t.phase == kPhaseConfirmed) {
    return fail(hostError("network_transaction_not_found", "La transazione e gia stata confermata"));
  }
  // rolling-back is saved before the checkpoint call, so an interruption leaves a phase that
  // `status` reports as uncertain.
  ZORV_TRY(setPhase(state, kPhaseRollingBack));
  ZORV_TRY(rollbackCheckpoint(ctx, t));
  ZORV_TRY(setPhase(state, kPhaseRolledBack));
  return view(t, kPhaseRolledBack);
}

// The reply maps device paths to result codes. Success requires exactly one entry, keyed by the
// transaction's device, with code 0.
Status Network::rollbackCheckpoint(const Context& ctx, const Transaction& t) {
  std::vector<json::RawJSON> data = ZORV_TRY(checkpoint(ctx, "CheckpointRollback", t.checkpoint));
  std::map<std::string, std::uint32_t> results;
  if (!json::decodePlain(data.front().bytes(), results) || results.size() != 1) {
    return fail(rollbackUnconfirmed("Esito rollback rete non verificato"));
  }
  auto it = results.find(t.device);
  if (it == results.end() || it->second != 0) {
    return fail(rollbackUnconfirmed("NetworkManager non ha confermato il ripristino della scheda"));
  }
  return ok();
}

// Each path is checked against its expected shape before busctl runs: a device path for create, a
// checkpoint path otherwise.
Result<std::vector<json::RawJSON>> Network::checkpoint(const Context& ctx, std::string_view method,
                                                       std::string_view path) {
  std::vector<std::string> args = busCall(method);
  if (method == "CheckpointCreate") {
    if (!devicePathPattern.matches(path)) return fail("verified NetworkManager device required");
    args.insert(args.end(), {"aouu", "1", std::string(path), "90", "2"});
  } else {
    if (!checkpointPathPattern.matches(path)) return fail("verified NetworkManager checkpoint required");
    args.insert(args.end(), {"o", std::string(path)});
  }
  std::string out = ZORV_TRY(command(ctx, "busctl", args));
  // Destroy returns nothing, so any output is treated as an unverifiable reply.
  if (method == "CheckpointDestroy") {
    if (!out.empty()) return fail(responseInvalid("Conferma checkpoint non verificabile"));
    return std::vector<json::RawJSON>{};
  }
  BusReply reply;
  // Create must return one object path ("o"); rollback must return one device-to-result map
  // ("a{su}").
  const std::string_view want = method == "CheckpointCreate" ? "o" : "a{su}";
  if (!json::decodePlain(out, reply) || reply.data.size() != 1 || reply.type != want) {
    return fail(responseInvalid("Risposta checkpoint non valida"));
  }
  return std::move(reply.data);
}

// Does nothing when there is no transaction, the transaction is finished, or it has not yet
// expired.
Status Network::expired(const Context& ctx, NetworkState& state) {
  if (!state.transaction || finalPhase(state.transaction->phase) || now() < state.transaction->expiresAt) {
    return ok();
  }
  const Transaction& t = *state.transaction;
  std::string uuids = ZORV_TRY(command(ctx, "nmcli", {"--get-values", "UUID", "connection", "show"}));
  // A candidate UUID still listed means NetworkManager has not removed the candidate, so the
  // restore is unproved.
  for (auto word : text::splitSpace(uuids)) {
    if (word == t.candidateUuid) {
      return fail(rollbackUnconfirmed(
          "Transazione scaduta: verificare il ripristino NetworkManager prima di altre modifiche"));
    }
  }
  std::string out = ZORV_TRY(command(ctx, "busctl",
                                     {"--system", "--json=short", "get-property", std::string(kNM),
                                      std::string(kNMPath), std::string(kNM), "Checkpoints"}));
  CheckpointList list;
  if (!json::decodePlain(out, list) || list.type != "ao") {
    return fail(responseInvalid("Stato checkpoint non verificato"));
  }
  // A checkpoint that still exists has not yet been rolled back by NetworkManager.
  if (std::find(list.data.begin(), list.data.end(), t.checkpoint) != list.data.end()) {
    return fail(rollbackUnconfirmed("Rollback automatico ancora da verificare"));
  }
  // The transaction is recorded as rolled back only when both the candidate and the checkpoint are
  // gone.
  return setPhase(state, kPhaseRolledBack);
}

}  // namespace zorv::hostcontrol
