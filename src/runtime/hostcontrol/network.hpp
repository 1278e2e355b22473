#pragma once

// The network executor: lists the physical wired interfaces with their IPv4
// state and changes one interface's IPv4 settings as a transaction that the
// Runtime confirms within 90 s, or NetworkManager restores the previous
// settings by itself. Each change is guarded by a NetworkManager checkpoint;
// the new settings go into a candidate profile that becomes the interface's
// own profile only on confirmation. Every phase is saved before the step it
// names runs, and an outcome that cannot be proved is reported, never
// repeated on its own.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/instant_json.hpp"
#include "base/time/time.hpp"
#include "core/engine/network_configuration.hpp"
#include "runtime/hostcontrol/command_linux.hpp"
#include "runtime/hostcontrol/network_state.hpp"

namespace zorv::hostcontrol {

// One entry of the "list" result.
struct Interface {
  std::string name{};
  std::string macAddress{};
  std::string state{};
  bool carrier = false;
  std::string connectionName{};
  std::string connectionUuid{};
  std::vector<std::string> addresses{};
  std::string gateway{};
  std::vector<std::string> dns{};
  engine::NetworkConfiguration configuration{};
};

constexpr auto jsonFields(json::Tag<Interface>) {
  using namespace json;
  using I = Interface;
  return record<I>("Interface", field("name", &I::name), field("macAddress", &I::macAddress),
                   field("state", &I::state), field("carrier", &I::carrier),
                   field("connectionName", &I::connectionName), field("connectionUuid", &I::connectionUuid),
                   field("addresses", &I::addresses), field("gateway", &I::gateway), field("dns", &I::dns),
                   field("configuration", &I::configuration));
}

// The view of a transaction given to the Runtime.
struct PublicTransaction {
  std::string id{};
  std::string interfaceName{};
  std::string candidateConnection{};
  time::Instant startedAt{};
  time::Instant expiresAt{};
  std::string state{};
};

constexpr auto jsonFields(json::Tag<PublicTransaction>) {
  using namespace json;
  using P = PublicTransaction;
  return record<P>("PublicTransaction", field("id", &P::id), field("interfaceName", &P::interfaceName),
                   field("candidateConnection", &P::candidateConnection), field("startedAt", &P::startedAt),
                   field("expiresAt", &P::expiresAt), field("state", &P::state));
}

// The parsed output of one terse nmcli call: each field name with its values
// in output order (a name may occur on several lines).
using FieldTable = std::map<std::string, std::vector<std::string>>;

// The fields of one escaped terse line; "invalid nmcli escape" or
// "incomplete nmcli escape".
Result<std::vector<std::string>> splitEscaped(std::string_view line);
// The first value of a field; a missing name or "--" is empty.
std::string firstValue(const FieldTable& table, std::string_view name);
// The values of `name` and of every `name[...]`, in byte order of the index text, empty
// values and "--" skipped.
std::vector<std::string> values(const FieldTable& table, std::string_view name);
// The IPv4 prefix before the first comma, host bits kept; ("", 24) when none.
std::pair<std::string, int> addressParts(std::string_view text);
// Every comma-separated server of the numbered values; IPv4 only.
Result<std::vector<std::string>> dnsValues(const FieldTable& table, std::string_view name);

using Inventory = std::function<Result<std::vector<Ethernet>>()>;
using NowFunc = std::function<time::Instant()>;

class Network {
 public:
  Runner Run;
  Inventory Interfaces;
  LoadState Load;
  SaveState Save;
  NowFunc Now;  // the system clock when unset

  // The only entry point: "list", "status", "apply", "confirm" or "rollback"
  // with the request's payload; the result object encoded.
  Result<json::RawJSON> Execute(const Context& ctx, std::string_view operation, const json::RawJSON& payload);

 private:
  // The readout: nothing here changes the host.
  Result<std::string> command(const Context& ctx, std::string_view tool,
                              const std::vector<std::string>& args);
  Result<FieldTable> fields(const Context& ctx, std::string_view fieldList,
                            const std::vector<std::string>& args);
  Result<Ethernet> link(std::string_view name);
  Result<std::string> legacyProfile(const Context& ctx, std::string_view interfaceName);
  Result<Interface> interfaceState(const Context& ctx, std::string_view name, bool carrier,
                                   std::string_view ownedUuid);

  Result<NetworkState> load();
  Status save(const NetworkState& state);
  time::Instant now() const;

  Result<json::RawJSON> list(const Context& ctx, const NetworkState& state);
  Result<json::RawJSON> status(const NetworkState& state);
  Result<json::RawJSON> requestApply(const Context& ctx, NetworkState& state, const json::RawJSON& payload);
  Result<json::RawJSON> apply(const Context& ctx, NetworkState& state, const std::string& id,
                              const Ethernet& iface, const engine::NetworkConfiguration& cfg);
  Result<json::RawJSON> confirm(const Context& ctx, NetworkState& state);
  Result<json::RawJSON> rollback(const Context& ctx, NetworkState& state);
  Status expired(const Context& ctx, NetworkState& state);
  Result<std::vector<json::RawJSON>> checkpoint(const Context& ctx, std::string_view method,
                                                std::string_view path);
  Status rollbackCheckpoint(const Context& ctx, const Transaction& t);

  Result<int> candidatePriority(const Context& ctx, const NetworkState& state, std::string_view iface);
  Status addCandidate(const Context& ctx, const Transaction& t, int priority, bool carrier);
  Status setPhase(NetworkState& state, std::string_view phase);

  std::mutex mu_;
};

}  // namespace zorv::hostcontrol
