#pragma once

// Where the one network transaction stands and which NetworkManager profiles
// this system owns: the document private/network.json, its validation and
// the normalisation that stored and requested configurations go through.
// Nothing here knows a path: the executor is given load and save functions.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/instant_json.hpp"
#include "base/time/time.hpp"
#include "core/engine/network_configuration.hpp"

namespace zorv::hostcontrol {

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhasePending = "pending";
inline constexpr std::string_view kPhaseConfirming = "confirming";
inline constexpr std::string_view kPhaseConfirmed = "confirmed";
inline constexpr std::string_view kPhaseRollingBack = "rolling-back";
inline constexpr std::string_view kPhaseRolledBack = "rolledBack";
inline constexpr std::string_view kPhaseUncertain = "uncertain";

// NetworkManager rolls a checkpoint back by itself this long after it was made.
inline constexpr std::chrono::seconds kTransactionLifetime{90};
inline constexpr std::size_t kMaxOwnedProfiles = 256;
inline constexpr std::size_t kNetworkStateLimit = 262144;

struct Transaction {
  std::string id{};
  std::string interfaceName{};
  std::string candidateConnection{};
  std::string candidateUuid{};
  std::string checkpoint{};
  std::string device{};
  time::Instant startedAt{};
  time::Instant expiresAt{};
  std::string phase{};
  engine::NetworkConfiguration configuration{};
};

constexpr auto jsonFields(json::Tag<Transaction>) {
  using namespace json;
  using T = Transaction;
  return record<T>("Transaction", field("id", &T::id), field("interfaceName", &T::interfaceName),
                   field("candidateConnection", &T::candidateConnection),
                   field("candidateUuid", &T::candidateUuid), field("checkpoint", &T::checkpoint),
                   field("device", &T::device), field("startedAt", &T::startedAt),
                   field("expiresAt", &T::expiresAt), field("phase", &T::phase),
                   field("configuration", &T::configuration));
}

struct NetworkState {
  json::Int formatVersion = 1;
  std::optional<Transaction> transaction{};
  // Interface name to the UUID of the profile a confirmed transaction left.
  std::map<std::string, std::string> owned{};

  // First failure wins; a configuration is judged by normalizeConfiguration.
  [[nodiscard]] Status Validate() const;
};

constexpr auto jsonFields(json::Tag<NetworkState>) {
  using namespace json;
  using S = NetworkState;
  return record<S>("NetworkState", field("formatVersion", &S::formatVersion),
                   field("transaction", &S::transaction, omitEmpty), field("owned", &S::owned));
}

// "confirmed" and "rolledBack": nothing is left to prove.
bool finalPhase(std::string_view phase);

// The canonical form only: lower-case 8-4-4-4-12 hex, not all zero; no
// version check. Not the wire documents' four accepted forms.
bool validUUID(std::string_view text);

// The configuration encoded and decoded again under its document's rules;
// any refusal is {"invalid_network_configuration", "Configurazione IPv4 non valida"}.
Result<engine::NetworkConfiguration> normalizeConfiguration(const engine::NetworkConfiguration& c);

// `zorv-runtime-<interface>`, the name of the profile this system owns.
std::string ownProfileName(std::string_view interfaceName);
// `zorv-runtime-<interface>-candidate-<first 8 characters of id>`.
std::string candidateProfileName(std::string_view interfaceName, std::string_view id);

using LoadState = std::function<Result<NetworkState>()>;
using SaveState = std::function<Status(const NetworkState&)>;

}  // namespace zorv::hostcontrol
