/*
 * Exercises softwareDeviceRequest against a fixed installation whose updater talks to a host
 * double, plus softwareStatus for capabilities. Each test builds a request with requestOf, sends
 * it through run and inspects the DeviceAnswer. The answer's status says whether the request was
 * admitted at all. Its response carries identity, boot and activation-journal state, the gathered
 * software status, any operation result and a joined error. Admission depends on the effective
 * uid, the configured mode and state root, and readable private settings. Only admitted requests
 * reach the host, and an admitted operation's failure travels in the response rather than in the
 * status.
 */
#include "runtime/manager/software/software_device.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "core/managerwire/software.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/software_host_offers.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using testing::SoftwareInstallation;
using Capabilities = std::vector<std::string>;
using FullHost = testing::OfferingHostDouble<testing::ServiceTemplateOffer, testing::HostControlOffer,
                                             testing::RecoveryIdleOffer>;

// UUID-form id shared by every request; the update test swaps it for "x" to get the UUID refusal.
constexpr std::string_view kRequestId = "6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e";

// Format-1 request with a fixed project and profile; tests attach the operation's payload
// afterwards.
managerwire::ManagerRequest requestOf(std::string operation) {
  managerwire::ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = "plant-7";
  r.profileId = "line.a";
  r.requestId = std::string(kRequestId);
  r.operation = std::move(operation);
  return r;
}

// A fixed installation running its bootstrap release, with private
// settings, an activation journal that was never written, and a host that
// offers the service, host-control and idleness operations.
class SoftwareDevice : public ::testing::Test {
 protected:
  // Host is assigned before its inspections are set, which works because the updater and fixture
  // share the same host object. The single queued inspection reports the bootstrap release as
  // running, so a status request finds the running Manager matching the journal.
  void SetUp() override {
    s.install(s.bootstrap);
    s.writeJournal(SoftwareState{.formatVersion = 1, .current = s.bootstrap.record});
    writeFile(privateSettings, R"({"backupPassphrase":"unused"})", 0600);
    s.updater.Host = host;
    host->inspections = {running(s.bootstrap.record)};
  }
  // Expected health for a release running under this installation's identity; status compares
  // inspections against values built this way.
  SoftwareHealth running(const SoftwareRelease& release) const {
    return SoftwareHealth{.projectId = s.config.identity.projectId,
                          .profileId = s.config.identity.profileId,
                          .version = release.version,
                          .sha256 = release.sha256,
                          .state = "active",
                          .buildId = "build-1"};
  }
  // The updater is wrapped with a no-op deleter so the build callback can hand it out without
  // owning it. s outlives every call. build ignores its arguments and always returns that same
  // updater, so changes a test makes on s.updater are what the request sees. An euid of 0 stands
  // for root.
  DeviceAnswer run(const managerwire::ManagerRequest& request, uid_t euid = 0) {
    std::shared_ptr<SoftwareUpdater> shared(&s.updater, [](SoftwareUpdater*) {});
    return softwareDeviceRequest(Context::background(), s.config, request,
                                 SoftwareDeviceHost{.effectiveUid = euid,
                                                    .paths = &s.paths,
                                                    .privateSettings = privateSettings,
                                                    .build = [shared](const Config&, const PrivateSettings&) {
                                                      return Result<std::shared_ptr<SoftwareUpdater>>(shared);
                                                    }});
  }

  SoftwareInstallation s;
  // Depends on s being declared first, so its paths exist when this initializer runs.
  std::string privateSettings = s.paths.configDir + "/private.json";
  // Shared with the updater; tests set its inspections and read its recorded calls.
  std::shared_ptr<FullHost> host = std::make_shared<FullHost>();
};

TEST_F(SoftwareDevice, TheStatusCarriesTheJournalsReleasesTheKeyAndTheRunningManager) {
  DeviceAnswer answer = run(requestOf("software-status"));
  ASSERT_TRUE(answer.status) << errorText(answer.status);
  const ControlResponse& r = answer.response;
  EXPECT_EQ(r.identity, s.config.identity);
  EXPECT_EQ(r.managerProtocol, 1);
  EXPECT_EQ(r.managerVersion, s.bootstrap.record.version);
  EXPECT_EQ(r.boot.state, "active");
  EXPECT_EQ(r.boot.buildId, "build-1");
  EXPECT_FALSE(r.error) << r.error->message;
  EXPECT_FALSE(r.softwareResult);
  EXPECT_FALSE(r.nativeCompatibility);
  // Phase reads inactive because the activation journal was never written, even though the
  // software journal exists.
  EXPECT_EQ(r.journal.phase, "inactive");
  ASSERT_TRUE(r.software);
  const SoftwareStatus& st = *r.software;
  EXPECT_EQ(st.platform, s.config.platform);
  EXPECT_EQ(st.current, (SoftwareVersion{s.bootstrap.record.version, s.bootstrap.record.sha256}));
  EXPECT_FALSE(st.previous);
  EXPECT_EQ(st.pending, "");
  // The expected fingerprint comes from the same function applied to the policy's public key; the
  // prefix check pins its format.
  EXPECT_EQ(st.keyFingerprint, *updates::Fingerprint(s.updater.Policy.publicKey));
  EXPECT_TRUE(st.keyFingerprint.starts_with("SHA256:")) << st.keyFingerprint;
  EXPECT_EQ(st.health, running(s.bootstrap.record));
  EXPECT_EQ(st.healthError, "");
  ASSERT_TRUE(st.recovery);
  // The test expects recovery to be reported, and marked missing, in this installation.
  EXPECT_TRUE(st.recovery->missing);
  ASSERT_TRUE(st.service);
}

TEST_F(SoftwareDevice, TheHealthIsJudgedAgainstTheJournal) {
  const testing::SignedManager candidate = testing::signedManager("0.47.33", "candidate manager");
  s.install(candidate);
  // A pending operation in the starting phase names the candidate, so the candidate running is
  // expected while it is pending.
  SoftwareOperation starting{.requestId = std::string(kRequestId),
                             .digest = std::string(64, 'a'),
                             .phase = "starting",
                             .before = s.bootstrap.record,
                             .candidate = candidate.record,
                             .health = running(s.bootstrap.record)};
  struct Case {
    std::string name;
    std::optional<SoftwareOperation> pending;
    Result<SoftwareHealth> health;
    std::string healthError;
    std::string bootState;
  };
  // Matches the bootstrap health in everything but the profile.
  SoftwareHealth elsewhere = running(s.bootstrap.record);
  elsewhere.profileId = "other";
  const std::string differs = "Running Manager differs from its verified software journal";
  const std::vector<Case> cases = {
      {"the candidate runs while starting", starting, running(candidate.record), "", "active"},
      {"the candidate runs with nothing pending", std::nullopt, running(candidate.record), differs, "active"},
      {"another profile", std::nullopt, elsewhere, differs, "active"},
      {"a stopped service", std::nullopt, fail("Manager service is not running"),
       "Manager service is not running", "unavailable"},
  };
  // A running candidate is accepted only while the starting operation is pending; without it, or
  // for another profile, the mismatch sentence is reported. A failed inspection copies its text
  // into healthError and marks boot unavailable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the journal, so no pending operation leaks from an earlier case.
    s.writeJournal(SoftwareState{.formatVersion = 1, .current = s.bootstrap.record, .pending = c.pending});
    host->inspections = {c.health};
    DeviceAnswer answer = run(requestOf("software-status"));
    ASSERT_TRUE(answer.status) << errorText(answer.status);
    ASSERT_TRUE(answer.response.software) << answer.response.error->message;
    const SoftwareStatus& st = *answer.response.software;
    EXPECT_EQ(st.pending, c.pending ? "starting" : "");
    EXPECT_EQ(st.healthError, c.healthError);
    // Health is present whenever the inspection succeeded, even when it mismatches the journal.
    EXPECT_EQ(st.health.has_value(), c.health.has_value());
    EXPECT_EQ(answer.response.boot.state, c.bootState);
    EXPECT_EQ(answer.response.journal.phase, "inactive");
    EXPECT_FALSE(answer.response.error);
  }
}

TEST_F(SoftwareDevice, FailuresTravelInTheAnswerJoinedInOrderBesideWhatWasGathered) {
  managerwire::ManagerRequest update = requestOf("software-update");
  // "x" is not a UUID, so the update is refused before anything is recorded.
  update.requestId = "x";
  update.software = managerwire::ManagerSoftwareUpdate{};

  // Refused before anything was recorded: the result is still there.
  DeviceAnswer refused = run(update);
  ASSERT_TRUE(refused.status) << errorText(refused.status);
  ASSERT_TRUE(refused.response.softwareResult);
  // The result is present but defaulted, and the status is still gathered beside the error.
  EXPECT_EQ(*refused.response.softwareResult, SoftwareResult{});
  ASSERT_TRUE(refused.response.error);
  EXPECT_EQ(*refused.response.error,
            (ControlError{"runtime_manager_operation_failed", "Manager software operation UUID required"}));
  EXPECT_TRUE(refused.response.software);

  // Operation, status and journal, each on its own line; the status's
  // members stay empty.
  std::filesystem::remove(softwareJournalPath(s.paths.stateRoot));
  // Removing the software journal makes the status fail, and truncated JSON at the activation
  // journal adds a third failure.
  writeFile(s.paths.stateRoot + "/data/journal.json", "{", 0600);
  DeviceAnswer all = run(update);
  ASSERT_TRUE(all.status) << errorText(all.status);
  ASSERT_TRUE(all.response.error);
  const std::string& message = all.response.error->message;
  EXPECT_TRUE(message.starts_with("Manager software operation UUID required\n")) << message;
  // Two newlines mean exactly three joined messages.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2) << message;
  EXPECT_FALSE(all.response.software);
  // With no status gathered, boot stays defaulted while the operation result is still attached.
  EXPECT_EQ(all.response.boot, BootStatus{});
  EXPECT_TRUE(all.response.softwareResult);
}

TEST_F(SoftwareDevice, OnlyTheRootProcessOfTheFixedInstallationRunsAnOperation) {
  const std::string refused = "fixed privileged Manager software enrollment required";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    uid_t euid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not root", [] {}, 1000, refused},
      {"development", [&] { s.config.mode = "development"; }, 0, refused},
      {"another state root", [&] { s.config.stateRoot += "-other"; }, 0, refused},
      {"no private settings", [&] { std::filesystem::remove(privateSettings); }, 0, "private.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is restored and the settings rewritten after each case, so every case starts from
    // the admitted fixture.
    const Config kept = s.config;
    c.arrange();
    DeviceAnswer answer = run(requestOf("software-status"), c.euid);
    ASSERT_FALSE(answer.status);
    EXPECT_NE(answer.status.error().text().find(c.error), std::string::npos) << answer.status.error().text();
    // A refused request carries an empty response, compared through its encoding.
    EXPECT_EQ(encodeControlResponse(answer.response), encodeControlResponse(ControlResponse{}));
    s.config = kept;
    writeFile(privateSettings, R"({"backupPassphrase":"unused"})", 0600);
  }
  // None of the refused requests reached the host.
  EXPECT_TRUE(host->calls.empty());

  // An unknown operation passes admission but fails in the status; its response carries only
  // identity and protocol.
  DeviceAnswer unknown = run(requestOf("software-other"));
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(errorText(unknown.status), "unsupported Manager software operation");
  ControlResponse only;
  only.identity = s.config.identity;
  only.managerProtocol = 1;
  EXPECT_EQ(encodeControlResponse(unknown.response), encodeControlResponse(only));
}

TEST_F(SoftwareDevice, NativeOperationsAnswerWithTheStatusOfTheirTarget) {
  struct Case {
    std::string operation;
    std::optional<json::Int> refreshTarget;
    json::Int target;
  };
  // Plain status answers for target 0, and the numeric and state forms for 33 and 34. Refresh and
  // recover answer for the target they name, except that a refresh naming 32 answers for target 0.
  // The expectation is the updater's own status for that target.
  const std::vector<Case> cases = {
      {"software-native-compatibility-status", std::nullopt, 0},
      {"software-native-numeric-compatibility-status", std::nullopt, 33},
      {"software-native-state-compatibility-status", std::nullopt, 34},
      {"software-refresh-native-compatibility", 33, 33},
      {"software-recover-native-compatibility", 34, 34},
      {"software-refresh-native-compatibility", 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + std::to_string(c.target));
    managerwire::ManagerRequest request = requestOf(c.operation);
    if (c.refreshTarget) {
      request.nativeCompatibility = managerwire::ManagerNativeCompatibility{};
      request.nativeCompatibility->targetProtocol = *c.refreshTarget;
    }
    DeviceAnswer answer = run(request);
    ASSERT_TRUE(answer.status) << errorText(answer.status);
    ASSERT_TRUE(answer.response.nativeCompatibility);
    EXPECT_EQ(*answer.response.nativeCompatibility,
              s.updater.nativeCompatibilityStatus(Context::background(), c.target));
    EXPECT_FALSE(answer.response.softwareResult);
  }
  // A status request attaches no native-compatibility status.
  EXPECT_FALSE(run(requestOf("software-status")).response.nativeCompatibility);
}

TEST_F(SoftwareDevice, ServiceOperationsRunTheUnitRefreshAndAnswerWithTheStatus) {
  // Digest the host double's unit is expected to have, also passed as the expected template
  // digest.
  const std::string unit = encoding::hexEncode(crypto::sha256(std::string_view("unit\n")));
  struct Case {
    std::string operation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"software-refresh-service",
       "service-template upgrade requires a verified never-activated inactive Manager"},
      {"software-recover-service", "no interrupted service-template attempt to recover"},
  };
  // Both operations are refused inside an admitted answer, still attach the service status, and
  // write no service-refresh journal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    managerwire::ManagerRequest request = requestOf(c.operation);
    request.service = managerwire::ManagerServiceRefresh{};
    request.service->expectedBinarySha256 = s.bootstrap.record.sha256;
    request.service->expectedUnitSha256 = unit;
    request.service->expectedTemplateSha256 = unit;
    DeviceAnswer answer = run(request);
    ASSERT_TRUE(answer.status) << errorText(answer.status);
    ASSERT_TRUE(answer.response.error);
    EXPECT_EQ(answer.response.error->message, c.error);
    ASSERT_TRUE(answer.response.software);
    ASSERT_TRUE(answer.response.software->service);
    EXPECT_EQ(answer.response.software->service->currentSha256, unit);
    EXPECT_TRUE(answer.response.software->service->matchesTemplate);
    EXPECT_FALSE(std::filesystem::exists(s.paths.stateRoot + "/data/service-refresh.json"));
  }
}

// The capabilities follow what the host offers, in their fixed order.
TEST(SoftwareCapabilities, FollowTheHostsOffers) {
  // Every status lists these first; each case's additions follow them in order.
  const Capabilities base = {"manager-software-control-v1", "external-conversion-tool-v1"};
  struct Case {
    std::string name;
    std::shared_ptr<SoftwareHost> host;
    Capabilities added;
  };
  using namespace testing;
  // Host control adds host setup only together with service templates, and recovery refresh
  // appears last in every case.
  const std::vector<Case> cases = {
      {"nothing offered", std::make_shared<OfferingHostDouble<>>(), {"manager-recovery-refresh-v1"}},
      {"service templates",
       std::make_shared<OfferingHostDouble<ServiceTemplateOffer>>(),
       {"manager-service-refresh-v1", "manager-recovery-refresh-v1"}},
      {"host control without service templates",
       std::make_shared<OfferingHostDouble<HostControlOffer>>(),
       {"manager-recovery-refresh-v1"}},
      {"service templates and host control",
       std::make_shared<OfferingHostDouble<ServiceTemplateOffer, HostControlOffer>>(),
       {"manager-service-refresh-v1", "manager-host-setup-v1", "manager-recovery-refresh-v1"}},
      {"native compatibility",
       std::make_shared<OfferingHostDouble<NativeCompatibilityOffer>>(),
       {"manager-native-compatibility-refresh-v1", "manager-native-numeric-compatibility-v1",
        "manager-native-state-compatibility-v1", "manager-recovery-refresh-v1"}},
      {"everything",
       std::make_shared<OfferingHostDouble<ServiceTemplateOffer, HostControlOffer, RecoveryIdleOffer,
                                           NativeCompatibilityOffer>>(),
       {"manager-service-refresh-v1", "manager-host-setup-v1", "manager-native-compatibility-refresh-v1",
        "manager-native-numeric-compatibility-v1", "manager-native-state-compatibility-v1",
        "manager-recovery-refresh-v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation per case, so no host or journal state carries over.
    SoftwareInstallation s;
    s.install(s.bootstrap);
    s.writeJournal(SoftwareState{.formatVersion = 1, .current = s.bootstrap.record});
    s.updater.Host = c.host;
    Result<SoftwareStatus> status = softwareStatus(s.updater, Context::background());
    ASSERT_TRUE(status) << errorText(status);
    Capabilities want = base;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(status->capabilities, want);
    // The service status is present exactly when the host implements serviceTemplateHost.
    EXPECT_EQ(status->service.has_value(), dynamic_cast<serviceTemplateHost*>(c.host.get()) != nullptr);
  }
}

}  // namespace
}  // namespace zorv::manager
