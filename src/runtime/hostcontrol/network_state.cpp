/*
 * Validates the private network state document in a fixed order, and the first failure wins. It
 * checks the format version and the number of owned profiles, then each owned entry's interface
 * name and UUID, then any transaction's identities, profile name, paths, lifetime, phase and
 * configuration. It also builds the own and candidate profile names that other code compares
 * against.
 */
#include "runtime/hostcontrol/network_state.hpp"

#include "runtime/hostcontrol/command_linux.hpp"

namespace zorv::hostcontrol {
namespace {

// The phase must equal one of the seven phase constants exactly.
bool knownPhase(std::string_view p) {
  for (auto known : {kPhasePreparing, kPhasePending, kPhaseConfirming, kPhaseConfirmed, kPhaseRollingBack,
                     kPhaseRolledBack, kPhaseUncertain}) {
    if (p == known) return true;
  }
  return false;
}

// The candidate connection may carry either the candidate name derived from this transaction's id
// or the own name. expiresAt must be exactly kTransactionLifetime after a non-zero startedAt.
bool validTransaction(const Transaction& t) {
  return validUUID(t.id) && validUUID(t.candidateUuid) && interfaceNamePattern.matches(t.interfaceName) &&
         (t.candidateConnection == candidateProfileName(t.interfaceName, t.id) ||
          t.candidateConnection == ownProfileName(t.interfaceName)) &&
         devicePathPattern.matches(t.device) && checkpointPathPattern.matches(t.checkpoint) &&
         !t.startedAt.isZero() && t.expiresAt - t.startedAt == kTransactionLifetime;
}

}  // namespace

bool finalPhase(std::string_view phase) { return phase == kPhaseConfirmed || phase == kPhaseRolledBack; }

bool validUUID(std::string_view s) {
  if (s.size() != 36 || s == "00000000-0000-0000-0000-000000000000") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Hyphens go at positions 8, 13, 18 and 23, and every other character must be lower-case hex,
    // so any upper-case letter fails.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen ? c != '-' : !hex) return false;
  }
  return true;
}

std::string ownProfileName(std::string_view interfaceName) {
  return "zorv-runtime-" + std::string(interfaceName);
}

std::string candidateProfileName(std::string_view interfaceName, std::string_view id) {
  // For example, an id starting "6fa459ea-" on eth0 gives zorv-runtime-eth0-candidate-6fa459ea.
  return ownProfileName(interfaceName) + "-candidate-" + std::string(id.substr(0, 8));
}

Result<engine::NetworkConfiguration> normalizeConfiguration(const engine::NetworkConfiguration& c) {
  engine::NetworkConfiguration out;
  // The configuration is encoded and then decoded strictly, so every rule the decoder enforces
  // applies, and the decoded copy is what gets returned.
  if (!json::decodeStrict(json::encode(c), out)) {
    return fail(hostError("invalid_network_configuration", "Configurazione IPv4 non valida"));
  }
  return out;
}

Status NetworkState::Validate() const {
  // The version must be 1, and at most kMaxOwnedProfiles interfaces may be owned.
  if (formatVersion != 1 || owned.size() > kMaxOwnedProfiles) return fail("invalid private network state");
  for (const auto& [name, uuid] : owned) {
    if (!interfaceNamePattern.matches(name) || !validUUID(uuid)) return fail("invalid owned network profile");
  }
  if (!transaction) return ok();
  if (!validTransaction(*transaction)) return fail("invalid private network transaction");
  if (!knownPhase(transaction->phase)) return fail("invalid private network phase");
  ZORV_TRY(normalizeConfiguration(transaction->configuration));
  return ok();
}

}  // namespace zorv::hostcontrol
