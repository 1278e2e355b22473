#pragma once

// The protected recovery executable: where the copy lies, which file is
// accepted and its identity, which known signed release it equals, the
// journal of its refresh and its status in the software status.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_recovery_status.hpp"

namespace zorv::manager {

// <stateRoot>/data/recovery-refresh.json.
struct recoveryRefreshState {
  json::Int formatVersion = 0;
  Identity identity{};
  // Canonical lower-case UUID of the operator request.
  std::string requestId{};
  managerwire::ManagerRecoveryRefresh input{};
  // What the recovery executable equalled when the refresh began; absent
  // when there was none.
  std::optional<SoftwareRelease> before{};
  // The current Manager, whose executable is copied.
  SoftwareRelease candidate{};
  std::string phase{};
  // UTC, RFC 3339; kept as text so that a bad stamp is told apart from a
  // record that does not decode.
  std::string updatedAt{};

  friend bool operator==(const recoveryRefreshState&, const recoveryRefreshState&) = default;
};

constexpr auto jsonFields(json::Tag<recoveryRefreshState>) {
  using json::field;
  using S = recoveryRefreshState;
  return json::record<S>("recoveryRefreshState", field("formatVersion", &S::formatVersion),
                         json::embed(&S::identity), field("requestId", &S::requestId),
                         field("input", &S::input), field("before", &S::before, json::omitEmpty),
                         field("candidate", &S::candidate), field("phase", &S::phase),
                         field("updatedAt", &S::updatedAt));
}

// The sorted, duplicate-free union of the features the state on disk
// requires and extra, checked as a required inventory.
Result<std::vector<std::string>> recoveryRequirements(const SoftwareUpdater& u, const Context& ctx,
                                                      const std::vector<std::string>& extra);

// The journal, or none when the file does not exist.
Result<std::optional<recoveryRefreshState>> loadRecoveryRefresh(const SoftwareUpdater& u);

// Stamps phase and time on the record and writes it whole.
Status saveRecoveryRefresh(const SoftwareUpdater& u, recoveryRefreshState& journal, std::string_view phase);

// The recovery executable's SHA-256, or "" when there is none. beforeOpen
// runs between the examination and the open; only tests set it.
Result<std::string> recoveryHash(const SoftwareUpdater& u, const Context& ctx,
                                 const std::function<void()>& beforeOpen = {});

// The known signed release the recovery executable equals, none when there
// is no recovery executable. hash receives the executable's digest, also
// when an error follows.
Result<std::optional<SoftwareRelease>> knownRecoveryRelease(const SoftwareUpdater& u, const Context& ctx,
                                                            const SoftwareState& state, std::string& hash);

// Never fails: the first problem goes into its error.
SoftwareRecoveryStatus recoveryStatus(const SoftwareUpdater& u, const Context& ctx,
                                      const SoftwareState& state);

}  // namespace zorv::manager
