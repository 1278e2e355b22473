/*
 * Dispatches a Manager device request for a software operation. It refuses unless the host runs as
 * uid 0 on the fixed production installation, builds a SoftwareUpdater from the enrollment and its
 * checked private settings, looks the operation up in a static table and runs it. Each table entry
 * returns an Outcome holding a status, an optional update result and the native compatibility
 * target to report. Whatever the outcome, the answer then gathers the software status, that
 * target's compatibility status and the activation journal, and joins every failure into one
 * control error instead of stopping at the first.
 */
#include "runtime/manager/software/software_device.hpp"

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/managerwire/provider_profile.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/control_error.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::manager {

namespace {

using managerwire::ManagerRequest;

// What one operation leaves for the answer besides its error.
struct Outcome {
  Status status{};
  // Set only by the update and recover operations.
  std::optional<SoftwareResult> result{};
  // The native compatibility target whose status the answer carries.
  std::optional<json::Int> nativeTarget{};
};

using Operation = std::function<Outcome(const SoftwareUpdater&, const Context&, const ManagerRequest&)>;

// Copies both the status and the result, so a result comes through even when the status is a
// failure.
Outcome withResult(const SoftwareAnswer& answer) {
  return {.status = answer.status, .result = answer.result};
}

// The request's validation lets no operation through without its member;
// a caller that skipped it gets a refusal, never an empty member.
template <class T, class F>
Outcome withMember(const std::optional<T>& member, F run) {
  if (!member) return {.status = fail("invalid device request")};
  return run(*member);
}

// Only protocols 33 and 34 are reported as themselves; any other value, for example 35, becomes 0,
// the same target the plain status operation reports.
json::Int refreshTarget(const managerwire::ManagerNativeCompatibility& input) {
  return input.targetProtocol == 34 || input.targetProtocol == 33 ? input.targetProtocol : 0;
}

// One factory serves refresh and recover: the flag is captured by value and passed on, and the
// answer then carries the status of the target that was refreshed.
Operation nativeRefresh(bool recover) {
  return [recover](const SoftwareUpdater& u, const Context& ctx, const ManagerRequest& r) {
    return withMember(r.nativeCompatibility, [&](const managerwire::ManagerNativeCompatibility& in) {
      return Outcome{.status = u.RefreshNativeCompatibility(ctx, r.requestId, in, recover),
                     .nativeTarget = refreshTarget(in)};
    });
  };
}

// Same pairing for the service: the flag selects refresh or recover, and no result or target is
// reported.
Operation serviceRefresh(bool recover) {
  return [recover](const SoftwareUpdater& u, const Context& ctx, const ManagerRequest& r) {
    return withMember(r.service, [&](const managerwire::ManagerServiceRefresh& in) {
      return Outcome{.status = u.RefreshService(ctx, r.requestId, in, recover)};
    });
  };
}

// Status operations change nothing; their only effect is the target whose compatibility status the
// caller adds to the answer.
Operation nativeStatus(json::Int target) {
  return [target](const SoftwareUpdater&, const Context&, const ManagerRequest&) {
    return Outcome{.nativeTarget = target};
  };
}

// Built once on first use; the keys are string literals, so the string_view keys stay valid. An
// operation missing from this table is refused by softwareDeviceRequest.
const std::map<std::string_view, Operation>& operations() {
  static const std::map<std::string_view, Operation> table = {
      {"software-status",
       [](const SoftwareUpdater&, const Context&, const ManagerRequest&) { return Outcome{}; }},
      {"software-update",
       [](const SoftwareUpdater& u, const Context& ctx, const ManagerRequest& r) {
         return withMember(r.software, [&](const managerwire::ManagerSoftwareUpdate& in) {
           return withResult(u.Update(ctx, r.requestId, in));
         });
       }},
      {"software-recover", [](const SoftwareUpdater& u, const Context& ctx,
                              const ManagerRequest&) { return withResult(u.Recover(ctx)); }},
      {"software-refresh-service", serviceRefresh(false)},
      {"software-recover-service", serviceRefresh(true)},
      {"software-refresh-recovery",
       [](const SoftwareUpdater& u, const Context& ctx, const ManagerRequest& r) {
         return withMember(r.recovery, [&](const managerwire::ManagerRecoveryRefresh& in) {
           return Outcome{.status = u.RefreshRecovery(ctx, r.requestId, in)};
         });
       }},
      {"software-native-compatibility-status", nativeStatus(0)},
      {"software-native-numeric-compatibility-status", nativeStatus(33)},
      {"software-native-state-compatibility-status", nativeStatus(34)},
      {"software-refresh-native-compatibility", nativeRefresh(false)},
      {"software-recover-native-compatibility", nativeRefresh(true)},
  };
  return table;
}

SoftwareVersion versionOf(const SoftwareRelease& release) { return {release.version, release.sha256}; }

// What this Manager can do through the software operations, in the order
// operators' tools read them.
void appendCapabilities(const SoftwareUpdater& u, SoftwareStatus& status) {
  // Service refresh is listed only when the status has a service, and host setup only when the
  // host is additionally a hostControlServiceHost. The native entries need a native compatibility
  // host, and the state variant also needs the reviewed provider profile to load. Recovery refresh
  // is left out for a fixed baseline.
  SoftwareHost* host = u.Host.get();
  if (status.service) {
    status.capabilities.emplace_back("manager-service-refresh-v1");
    if (dynamic_cast<hostControlServiceHost*>(host) != nullptr) {
      status.capabilities.emplace_back("manager-host-setup-v1");
    }
  }
  if (nativeCompatibilityHostOf(u) != nullptr) {
    status.capabilities.emplace_back("manager-native-compatibility-refresh-v1");
    status.capabilities.emplace_back("manager-native-numeric-compatibility-v1");
    if (managerwire::ReviewedNative34ProviderProfileForPlatform("0.47.32", "linux-amd64").status) {
      status.capabilities.emplace_back("manager-native-state-compatibility-v1");
    }
  }
  if (status.recovery && !status.recovery->fixedBaseline) {
    status.capabilities.emplace_back("manager-recovery-refresh-v1");
  }
}

// A release counts as running only when both its version and its digest match the health report.
bool runs(const SoftwareHealth& health, const SoftwareRelease& release) {
  return health.sha256 == release.sha256 && health.version == release.version;
}

// The running Manager's health, shown also when it is not the journal's.
void addHealth(const SoftwareUpdater& u, const Context& ctx, const SoftwareState& state,
               SoftwareStatus& status) {
  // A failed inspection is kept as text in the status rather than failing the whole status.
  Result<SoftwareHealth> health = u.Host->Inspect(ctx);
  if (!health) {
    status.healthError = health.error().text();
    return;
  }
  status.health = *health;
  // Health for another project or profile, or for a release that is neither the journal's current
  // one nor its pending candidate, is still shown but flagged as differing.
  const bool scoped =
      health->projectId == u.Config.identity.projectId && health->profileId == u.Config.identity.profileId;
  const bool journaled =
      runs(*health, state.current) || (state.pending && runs(*health, state.pending->candidate));
  if (!scoped || !journaled)
    status.healthError = "Running Manager differs from its verified software journal";
}

// The private settings are checked against the config before they are read; either failure ends
// the build, and the host's builder receives the settings that were read.
Result<std::shared_ptr<SoftwareUpdater>> buildUpdater(const Config& config, const SoftwareDeviceHost& host) {
  ZORV_TRY(CheckPrivateSettings(host.privateSettings, config));
  const PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(host.privateSettings));
  return host.build(config, settings);
}

// The status members of the answer; its failure is kept with the others.
void answerStatus(const SoftwareUpdater& u, const Context& ctx, ControlResponse& r,
                  std::vector<Error>& errors) {
  Result<SoftwareStatus> status = softwareStatus(u, ctx);
  if (!status) {
    errors.push_back(status.error());
    return;
  }
  // Without health the manager version stays unset and the boot state reads unavailable.
  if (status->health) {
    r.managerVersion = status->health->version;
    r.boot.state = status->health->state;
    r.boot.buildId = status->health->buildId;
  } else {
    r.boot.state = "unavailable";
  }
  r.software = std::move(*status);
}

}  // namespace

// Fails if the journal state or the policy key's fingerprint cannot be read. Recovery and service
// statuses are set before appendCapabilities because it reads both, and every status starts with
// the two base capabilities.
Result<SoftwareStatus> softwareStatus(const SoftwareUpdater& u, const Context& ctx) {
  const SoftwareState state = ZORV_TRY(u.load());
  std::string fingerprint = ZORV_TRY(updates::Fingerprint(u.Policy.publicKey));
  SoftwareStatus status{.platform = u.Config.platform,
                        .current = versionOf(state.current),
                        .keyFingerprint = std::move(fingerprint),
                        .capabilities = {"manager-software-control-v1", "external-conversion-tool-v1"}};
  status.recovery = recoveryStatus(u, ctx, state);
  status.service = serviceStatus(u, ctx, state);
  appendCapabilities(u, status);
  if (state.previous) status.previous = versionOf(*state.previous);
  if (state.pending) status.pending = state.pending->phase;
  addHealth(u, ctx, state, status);
  return status;
}

DeviceAnswer softwareDeviceRequest(const Context& ctx, const Config& config, const ManagerRequest& request,
                                   const SoftwareDeviceHost& host) {
  // This refusal comes before anything is read. An unknown operation is refused only after the
  // updater is built, with the identity and protocol already set in the response.
  if (host.effectiveUid != 0 || host.paths == nullptr || !fixedProductionInstallation(config, *host.paths)) {
    return DeviceAnswer{.status = fail("fixed privileged Manager software enrollment required")};
  }
  Result<std::shared_ptr<SoftwareUpdater>> updater = buildUpdater(config, host);
  if (!updater) return DeviceAnswer{.status = fail(updater.error())};
  DeviceAnswer answer;
  ControlResponse& r = answer.response;
  r.identity = config.identity;
  r.managerProtocol = 1;
  auto operation = operations().find(request.operation);
  if (operation == operations().end()) {
    answer.status = fail("unsupported Manager software operation");
    return answer;
  }
  // The operation's failure does not end the answer; it is collected with the status and journal
  // failures gathered below.
  Outcome outcome = operation->second(**updater, ctx, request);
  std::vector<Error> errors;
  if (!outcome.status) errors.push_back(outcome.status.error());
  r.softwareResult = outcome.result;
  if (outcome.nativeTarget)
    r.nativeCompatibility = (*updater)->nativeCompatibilityStatus(ctx, *outcome.nativeTarget);
  answerStatus(**updater, ctx, r, errors);
  // The journal is read through a separate Manager that holds only the config.
  Manager activation;
  activation.config = config;
  JournalResult journal = activation.readJournal();
  r.journal = std::move(journal.journal);
  if (!journal.status) errors.push_back(journal.status.error());
  // With one failure r.error carries that error itself; with several it carries their join.
  if (!errors.empty())
    r.error = controlFailure(errors.size() == 1 ? errors.front() : join(std::move(errors)));
  return answer;
}

}  // namespace zorv::manager
