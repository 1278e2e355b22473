#pragma once

// The initial owner receipt, <stateRoot>/data/initial-owner.json: host
// provisioning writes it on a never-started installation, and it records,
// once, which signed release and which start operation took first ownership
// of a freshly provisioned production device. It is the proof, for a device
// without a backend process record, that no earlier Runtime still owns the
// device's data.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/supervision/process.hpp"

namespace zorv::manager {

struct Config;
struct Release;

struct initialOwnerClaim {
  std::string releaseName;
  std::string manifestSha256;
  std::string buildId;
  std::string operationId;
  std::string claimedAt;
  friend bool operator==(const initialOwnerClaim&, const initialOwnerClaim&) = default;
};

constexpr auto jsonFields(json::Tag<initialOwnerClaim>) {
  using json::field;
  using C = initialOwnerClaim;
  return json::record<C>("initialOwnerClaim", field("releaseName", &C::releaseName),
                         field("manifestSha256", &C::manifestSha256), field("buildId", &C::buildId),
                         field("operationId", &C::operationId), field("claimedAt", &C::claimedAt));
}

struct initialOwnerReceipt {
  json::Int formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string configSha256;
  std::string createdAt;
  std::optional<initialOwnerClaim> claim;
  std::optional<initialOwnerClaim> lastRefusal;
  friend bool operator==(const initialOwnerReceipt&, const initialOwnerReceipt&) = default;
};

constexpr auto jsonFields(json::Tag<initialOwnerReceipt>) {
  using namespace json;
  using R = initialOwnerReceipt;
  return record<R>("initialOwnerReceipt", field("formatVersion", &R::formatVersion),
                   field("projectId", &R::projectId), field("profileId", &R::profileId),
                   field("configSha256", &R::configSha256), field("createdAt", &R::createdAt),
                   field("claim", &R::claim, omitEmpty), field("lastRefusal", &R::lastRefusal, omitEmpty));
}

// What the receipt's operations and a converted device's gates take from the
// host: the wall clock (of createdAt and claimedAt, and the "now" of a
// recovery-key proof), the conversion policies a production Linux host may
// keep outside the state root, the table of the legacy takeover's fixed
// paths and the Docker client its owner checks run.
struct InitialOwnerHost {
  const time::Clock* clock = &time::systemClock();
  std::vector<std::string> conversionPolicies;
  const LegacyPaths* paths = &productionLegacyPaths();
  LegacyDockerOptions legacyDocker{};
};

// The system clock and the production table.
const InitialOwnerHost& productionInitialOwnerHost();

// SHA-256 (64 lower-case hex digits) of the enrollment's compact encoding.
std::string initialOwnerConfigSHA(const Config& config);

// The receipt, none when the file does not exist.
Result<std::optional<initialOwnerReceipt>> readInitialOwner(const Config& config);

// Refuses when the state or the host keeps anything of a legacy conversion.
Status initialOwnerNoConversion(const Config& config,
                                const InitialOwnerHost& host = productionInitialOwnerHost());

// Whether a fresh installation's receipt is still unclaimed and nothing
// else has owned the device since it was provisioned.
Status initialOwnerUnused(const std::optional<initialOwnerReceipt>& receipt, const Config& config,
                          const InitialOwnerHost& host = productionInitialOwnerHost());

// Writes the receipt for a never-started installation, under the
// activation lock and the state-operation lock; a valid receipt already
// there is kept as it is.
Status provisionInitialOwner(const Config& config,
                             const InitialOwnerHost& host = productionInitialOwnerHost());

// Records the first start right before the backend is launched.
Status claimInitialOwner(std::string_view operationId, const Config& config, const Release& release,
                         const InitialOwnerHost& host = productionInitialOwnerHost());

// Moves a failed first start's claim to lastRefusal, so a later start may
// claim again.
Status refuseInitialOwnerStart(std::string_view operationId, const Config& config, const Release& release,
                               const InitialOwnerHost& host = productionInitialOwnerHost());

// The stop evidence of a production device without a backend process
// record: the receipt's proof (fresh installation, the start must claim) or
// a converted device's. The Runtime owner lock is taken with the options'
// backend account only.
Result<InitialExitEvidence> initialProductionExitEvidence(
    const Context& ctx, const Config& config, const SQLiteStateOptions& options,
    const InitialOwnerHost& host = productionInitialOwnerHost());

}  // namespace zorv::manager
