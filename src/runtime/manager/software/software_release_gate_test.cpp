#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/software_host_offers.hpp"
#include "tests/support/stand_in_manager.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::writeFile;
using testing::SoftwareInstallation;
using Features = std::vector<std::string>;
using GateHost = testing::OfferingHostDouble<testing::ServiceTemplateOffer, testing::HostControlOffer,
                                             testing::RecoveryIdleOffer>;

// The feature whose presence in requiredManagerFeatures turns the gate on.
constexpr std::string_view kBootstrapFeature = "recovery-bootstrap-v1";
// The operator message expected with manager_service_upgrade_required, compared verbatim.
constexpr std::string_view kUpgrade =
    "Aggiornare il servizio Zorv Runtime Manager prima di attivare il progetto";
const std::string kKnownRecovery = "known protected recovery bootstrap required before project activation";
const std::string kRecoveryRefresh = "recovery refresh must be completed before project activation";

// A signed stand-in Manager whose legacy self-test serves projectFeatures.
testing::SignedManager standIn(const std::string& version, const Features& projectFeatures) {
  std::string list;
  // Builds the body of a JSON array: the first name gets only an opening quote and later ones a
  // comma first, so names a and b become "a","b".
  for (const std::string& f : projectFeatures) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  zorv::testing::StandInManager m;
  m.writes.push_back(
      {.text =
           R"({"application":"Zorv Runtime Manager","features":[],"managerProtocol":1,"plcContacted":false,)"
           R"("projectFeatures":[)" +
           list + R"(],"servicesStarted":false,"stateSchema":1,"version":")" + version + R"("})"});
  return testing::signedManager(version, zorv::testing::standInManagerScript(m));
}

// Whether production is gated is decided by runtime.requiredManagerFeatures; the default list
// holds just the bootstrap feature.
Release gatedRelease(Features features = {std::string(kBootstrapFeature)}) {
  Release r;
  r.name = "project-1";
  r.manifest.runtime = RuntimeContract{};
  r.manifest.runtime->requiredManagerFeatures = std::move(features);
  return r;
}

// Empty for success or for a failure with no operation error, so callers fall back to the plain
// error text.
std::string operationCode(const Status& s) {
  if (s) return "";
  auto op = findOperationError(s.error());
  return op ? op->code : "";
}

// A production installation whose running Manager (0.47.33) and protected
// recovery copy of it both serve the recovery bootstrap, over a host that
// offers the service-template and idleness checks.
class ReleaseGate : public ::testing::Test {
 protected:
  void SetUp() override {
    s.install(current);
    s.install(older);
    // current is the newer 0.47.33 release and previous the older one; both are installed, so both
    // are known releases.
    s.writeJournal(SoftwareState{.formatVersion = 1, .current = current.record, .previous = older.record});
    s.updater.Host = host;
    // An exact copy of the current executable makes the recovery copy a known release that serves
    // the feature.
    placeRecovery(current.executable);
  }
  void placeRecovery(const std::string& bytes) const {
    // Removed first so each placement starts from no file.
    sfs::remove(s.paths.recoveryExecutable);
    writeFile(s.paths.recoveryExecutable, bytes, 0755);
  }
  void writeRecoveryRefresh(std::string_view phase) {
    // A refresh journal whose expected digests, before and candidate are all the current release;
    // only its phase varies between cases.
    recoveryRefreshState journal{.formatVersion = 1,
                                 .identity = s.config.identity,
                                 .requestId = "6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e",
                                 .input = {.expectedBinarySha256 = current.record.sha256,
                                           .expectedRecoverySha256 = current.record.sha256},
                                 .before = current.record,
                                 .candidate = current.record};
    ASSERT_TRUE(saveRecoveryRefresh(s.updater, journal, phase));
  }
  Status verify(const Release& release = gatedRelease()) {
    return verifyRecoveryForRelease(s.updater, Context::background(), release);
  }

  SoftwareInstallation s;
  testing::SignedManager current =
      standIn("0.47.33", {std::string(kBootstrapFeature), "native-protocol-32-v1"});
  testing::SignedManager older = standIn("0.47.31", {"native-protocol-32-v1"});
  std::shared_ptr<GateHost> host = std::make_shared<GateHost>();
};

TEST_F(ReleaseGate, APreparedManagerSidePassesAfterAskingTheHostInOrder) {
  ASSERT_TRUE(verify()) << errorText(verify());
  // The host double records calls in order: the template view, then the loaded unit, then recovery
  // idleness.
  EXPECT_EQ(host->ops(), (std::vector<std::string>{"ServiceTemplate", "ServiceLoaded", "RecoveryIdle"}));
  // A refresh journal in phase complete is finished work and does not block the gate.
  writeRecoveryRefresh("complete");
  EXPECT_TRUE(verify()) << errorText(verify());
}

TEST_F(ReleaseGate, AnOutdatedOrUnloadedUnitAsksForTheServiceUpgrade) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no template view",
       [&] {
         host->failures = {{"ServiceTemplate", Error::msg("receipt missing")}};
       },
       "receipt missing"},
      {"another installed unit", [&] { host->serviceView->Current = "edited\n"; }, ""},
      {"an unknown unit", [&] { host->serviceView->Known = false; }, ""},
      {"not loaded as installed",
       [&] {
         host->failures = {{"ServiceLoaded", Error::msg("drop-in")}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an installed unit that matches its template, with no injected
    // failures, so only its own arrangement fails.
    host->serviceView = serviceTemplate{.Current = "unit\n", .Expected = "unit\n", .Known = true};
    host->failures.clear();
    c.arrange();
    Status st = verify();
    ASSERT_FALSE(st);
    auto op = findOperationError(st.error());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->code, "manager_service_upgrade_required");
    EXPECT_EQ(op->message, kUpgrade);
    // Only the missing template view passes its host error through as the cause; the other cases
    // carry none.
    EXPECT_EQ(st.error().cause() ? st.error().cause()->text() : "", c.cause);
  }
}

TEST_F(ReleaseGate, UnfinishedWorkOrAnUnknownRecoveryCopyRefusesInTheGatesOrder) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::string data = s.paths.stateRoot + "/data/";
  const std::vector<Case> cases = {
      {"a service-template journal", [&] { writeFile(data + "service-refresh.json", "{}", 0600); },
       "service-template recovery must finish before project activation"},
      {"a running Manager without the feature",
       [&] { s.writeJournal({.formatVersion = 1, .current = older.record}); },
       "runtime_manager_upgrade_required"},
      {"a prepared recovery refresh", [&] { writeRecoveryRefresh("prepared"); }, kRecoveryRefresh},
      {"a publishing recovery refresh", [&] { writeRecoveryRefresh("publishing"); }, kRecoveryRefresh},
      {"a recovery refresh that needs recovery", [&] { writeRecoveryRefresh("recovery_required"); },
       kRecoveryRefresh},
      {"an unreadable recovery refresh",
       [&] { writeFile(recoveryRefreshPath(s.paths.stateRoot), "{", 0600); }, kRecoveryRefresh},
      {"a busy recovery unit",
       [&] {
         host->failures = {
             {"RecoveryIdle", Error::msg("Manager recovery/startup service is busy or unverified")}};
       },
       "Manager recovery/startup service is busy or unverified"},
      {"no recovery executable", [&] { sfs::remove(s.paths.recoveryExecutable); }, kKnownRecovery},
      {"a recovery executable of no known release", [&] { placeRecovery(current.executable + "\n"); },
       kKnownRecovery},
      {"a known older recovery Manager without the feature", [&] { placeRecovery(older.executable); },
       "runtime_manager_upgrade_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp is rerun to rewrite the journal and recovery copy that earlier cases changed; the two
    // refresh journals are removed by hand.
    SetUp();
    sfs::remove(data + "service-refresh.json");
    sfs::remove(recoveryRefreshPath(s.paths.stateRoot));
    host->failures.clear();
    c.arrange();
    Status st = verify();
    ASSERT_FALSE(st);
    // Cases with an operation error compare its code; the rest compare the plain error text.
    EXPECT_EQ(operationCode(st).empty() ? st.error().text() : operationCode(st), c.error);
  }
  // The missing feature is named to the operator.
  placeRecovery(older.executable);
  Status st = verify();
  ASSERT_FALSE(st);
  // The older recovery copy lacks the bootstrap feature, and the operator message must name it.
  EXPECT_NE(findOperationError(st.error())->message.find(std::string(kBootstrapFeature)), std::string::npos);
}

TEST_F(ReleaseGate, OnlyGatedProductionReleasesBuildAnUpdater) {
  struct Case {
    std::string name;
    std::string mode;
    std::optional<Features> features;
    bool gated;
  };
  const std::vector<Case> cases = {
      {"development", "development", Features{std::string(kBootstrapFeature)}, false},
      {"no runtime contract", "production", std::nullopt, false},
      {"feature not required", "production", Features{"native-protocol-32-v1"}, false},
      {"gated", "production", Features{std::string(kBootstrapFeature)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = s.config;
    config.mode = c.mode;
    Release release = c.features ? gatedRelease(*c.features) : Release{};
    int built = 0;
    // The factory always fails, so built counts whether the gate got as far as asking for an
    // updater, and only a gated case returns that failure.
    Status st = checkReleaseRecoveryWith(Context::background(), config, release,
                                         [&](const Config&) -> Result<std::shared_ptr<SoftwareUpdater>> {
                                           ++built;
                                           return fail("no private settings");
                                         });
    EXPECT_EQ(built, c.gated ? 1 : 0);
    EXPECT_EQ(errorText(st), c.gated ? "no private settings" : "");
  }
  // No case reached the host, since each either stopped before building or failed to build.
  EXPECT_TRUE(host->calls.empty());
  // The fixed installation's private settings are checked first.
  auto updater = releaseRecoveryUpdater(s.config, s.paths.configDir + "/private.json");
  ASSERT_FALSE(updater);
  EXPECT_NE(updater.error().text().find(s.paths.configDir + "/private.json"), std::string::npos);
}

}  // namespace
}  // namespace zorv::manager
