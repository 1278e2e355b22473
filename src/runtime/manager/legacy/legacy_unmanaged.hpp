#pragma once

// The exit proof of an unmanaged legacy installation: the handover context
// and the readback request the conversion tool recorded, read through the
// digests its journal holds, and the proof before the first production
// start that the original source is still exactly the recorded one and its
// owners stayed cleanly exited. Also the hooks record of the controller.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/handover/catalog.hpp"
#include "core/handover/readback.hpp"
#include "core/security/mysql.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/legacy/unmanaged_readback_linux.hpp"
#include "runtime/manager/legacy/unmanaged_source.hpp"

namespace zorv::manager {

// The handover context, data/legacy-unmanaged-<requestId>-source.json.
struct unmanagedLegacySource {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string requestId{};
  std::string candidateBuildId{};
  std::string releaseName{};
  std::string policySha256{};
  std::string policiesSha256{};
  std::string apiConfigSha256{};
  std::string gatewayConfigSha256{};
  std::string mysqlSha256{};
  std::string catalogSha256{};
  std::string endpoint{};
  std::string authSecret{};
  std::string credentialsKey{};
  std::string pkiDirectory{};
  LegacyPKIReceipt pki{};

  friend bool operator==(const unmanagedLegacySource&, const unmanagedLegacySource&) = default;
};

constexpr auto jsonFields(json::Tag<unmanagedLegacySource>) {
  using json::field;
  using S = unmanagedLegacySource;
  return json::record<S>(
      "unmanagedLegacySource", field("formatVersion", &S::formatVersion), field("projectId", &S::projectId),
      field("profileId", &S::profileId), field("requestId", &S::requestId),
      field("candidateBuildId", &S::candidateBuildId), field("releaseName", &S::releaseName),
      field("policySha256", &S::policySha256), field("policiesSha256", &S::policiesSha256),
      field("apiConfigSha256", &S::apiConfigSha256), field("gatewayConfigSha256", &S::gatewayConfigSha256),
      field("mysqlSha256", &S::mysqlSha256), field("catalogSha256", &S::catalogSha256),
      field("endpoint", &S::endpoint), field("authSecret", &S::authSecret),
      field("credentialsKey", &S::credentialsKey), field("pkiDirectory", &S::pkiDirectory),
      field("pki", &S::pki));
}

inline constexpr std::size_t kUnmanagedSourceLimit = 65536;
inline constexpr std::size_t kUnmanagedRequestLimit = 16777216;

// What the catalog hook read, with the PKI loaded beside it and the result
// of the source verification that closed the read.
struct unmanagedCatalogRead {
  handover::Catalog catalog{};
  std::optional<LegacyPKI> pki{};
  Status status{};
};

struct unmanagedLegacyHooks {
  // The original updater lock; the action releases it.
  std::function<Result<std::function<void()>>()> lock{};
  std::function<Result<unmanagedLegacySource>(const Context&, const legacyJournal&, std::string_view release)>
      prepare{};
  std::function<Status(const Context&, const unmanagedLegacySource&)> verifySource{};
  std::function<unmanagedCatalogRead(const Context&, const unmanagedLegacySource&)> catalog{};
  std::function<Result<handover::Report>(const Context&, const unmanagedLegacySource&,
                                         const handover::Request&, const LegacyPKI&,
                                         const readbackExitVerifier&)>
      run{};
  std::function<Status(const Context&, std::string_view probeId)> probeExited{};
};

// What the hooks are built with; production passes the defaults.
struct UnmanagedHookOptions {
  ReadbackOptions readback{};
  // The database work of one catalog read.
  std::chrono::nanoseconds catalogLimit = std::chrono::seconds(15);
  security::detail::PoolHooks pool{};
};

// What LoadLegacyController is built with; production passes the defaults,
// tests a table of their own tree and stand-ins.
struct LegacyLoadOptions {
  const LegacyPaths* paths = &productionLegacyPaths();
  LegacyDockerOptions docker{};
  UnmanagedHookOptions unmanaged{};
  http::PoolOptions transport{};
};

// Lower-case hex SHA-256 of what the service is configured with: it stays
// the same while the container is stopped.
std::string migrationConfigDigest(const migrationContainer& c);
// Lower-case hex SHA-256 of the whole reviewed record: it changes with every
// restart.
std::string migrationContainerDigest(const migrationContainer& c);

Result<unmanagedLegacySource> unmanagedSource(const LegacyController& controller,
                                              const legacyJournal& journal);
Result<handover::Request> unmanagedRequest(const LegacyController& controller, const legacyJournal& journal);
Status validateUnmanagedJournal(const LegacyController& controller, const legacyJournal& journal);
LegacyStopResult verifyUnmanagedStopped(const Context& ctx, const LegacyController& controller,
                                        const legacyJournal& journal);
Status unmanagedOwnersExited(const Context& ctx, const LegacyController& controller,
                             const legacyJournal& journal);

// Installs the hooks when the original source enrollment declares an
// unmanaged source; without one nothing is installed.
Status configureUnmanagedLegacy(LegacyController& controller, const UnmanagedHookOptions& options = {});

// The API's credentials key from its reviewed container.
Result<std::string> sourceCredentialKey(const migrationContainer& api);

namespace detail {
// The hooks over copies of the controller's enrollment, policy and paths,
// its Docker host and the original source enrollment that declared them.
std::shared_ptr<unmanagedLegacyHooks> unmanagedHooks(const LegacyController& controller,
                                                     std::shared_ptr<legacyDockerHost> host,
                                                     originalSourceEnrollment enrollment,
                                                     UnmanagedHookOptions options);
}  // namespace detail

}  // namespace zorv::manager
