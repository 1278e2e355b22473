/*
 * Tests the two proofs the bootstrap relies on, plus the root check that comes before them.
 * inspectInitial runs against a HostInstallation whose fake Manager is set up through a scenario
 * map, and each case changes one reply or host fact. bootstrapCandidate gets updates built by
 * updateOf, each edited in one field, with cases ordered as its checks run. A last test forks a
 * child that drops its effective user id, to show a non-root caller is refused.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/managerwire/software.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/manager_control.hpp"
#include "tests/support/signed_manager_release.hpp"

namespace zorv::manager::testing {
namespace {

// scenario entries override the loop's defaults; arrange runs after the service starts and may
// edit the host or the release record; failedStart is passed straight to inspectInitial; an empty
// error means the proof must pass.
struct InitialCase {
  std::string name;
  std::map<std::string, std::string> scenario;
  std::string error;
  std::function<void(HostInstallation&, SoftwareRelease&)> arrange = nullptr;
  bool failedStart = false;
};

TEST(BootstrapInitialProof, ProvesTheNeverActivatedManagerThatRunsTheRelease) {
  const std::string inactiveJournal = R"({"formatVersion":1,"phase":"inactive"})";
  const std::string activated = "bootstrap requires a never-activated inactive Manager";
  // recovery_required passes only when failedStart is set, so the same scenario appears once with
  // and once without it.
  const std::vector<InitialCase> cases = {
      {"never activated", {}, ""},
      {"a start that failed, during a restoration", {{"states", "recovery_required"}}, "", nullptr, true},
      {"a service that is not active",
       {},
       "initial Manager service is not active",
       [](HostInstallation& h, SoftwareRelease&) { h.setState("inactive", "dead", 0); }},
      {"an active project", {{"states", "active"}, {"buildId", "b1"}}, activated},
      {"a failed start outside a restoration", {{"states", "recovery_required"}}, activated},
      {"no journal", {{"journal", ""}}, activated},
      {"a journal naming a previous release",
       {{"journal", R"({"formatVersion":1,"phase":"inactive","previous":{"name":"r1"}})"}},
       activated},
      {"protocol 2", {{"protocol", "2"}}, activated},
      {"another executable",
       {},
       "running initial Manager differs from the protected installation receipt",
       [](HostInstallation&, SoftwareRelease& r) { r.sha256 = std::string(64, 'c'); }},
      {"a new main process between the snapshots",
       {},
       "initial Manager changed during bootstrap preflight",
       [](HostInstallation& h, SoftwareRelease&) {
         // Each status answer is followed by a switch to a new main PID, so the proof's second
         // unit snapshot sees another process.
         h.host->control = [&h](const Context& ctx, std::int64_t pid, const Config& config,
                                const ControlRequest& request) {
           auto answer = daemonControlClient()(ctx, pid, config, request);
           h.setState("active", "running", pid + 1);
           return answer;
         };
       }},
      {"a socket served by another process",
       {{"serveFromChild", "1"}},
       "Manager socket process differs from its OS service"},
  };
  for (const InitialCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostInstallation h;
    SignedManager m = h.fakeRelease("0.47.33", "initial");
    // Defaults describe a never-activated Manager: state inactive and a journal whose phase is
    // inactive with no release named.
    std::map<std::string, std::string> scenario = {{"states", "inactive"}, {"journal", inactiveJournal}};
    for (const auto& [k, v] : c.scenario) scenario[k] = v;
    // Installs the fake behind the aliases, writes the unit and starts it, so inspectInitial finds
    // a running service.
    h.pointAliases(h.installFake(m, scenario));
    h.writeUnit();
    h.startService();
    // A copy, so arrange can alter the release without touching the signed record.
    SoftwareRelease release = m.record;
    if (c.arrange) c.arrange(h, release);
    auto health = h.host->inspectInitial(Context::background(), release, c.failedStart);
    EXPECT_EQ(errorText(health), c.error);
    if (!health) continue;
    // On success the health carries the config's project and profile and the release's version and
    // hash.
    EXPECT_EQ(*health, (SoftwareHealth{.projectId = h.config.identity.projectId,
                                       .profileId = h.config.identity.profileId,
                                       .version = "0.47.33",
                                       .sha256 = m.record.sha256,
                                       .state = "inactive"}));
  }
}

// A signed update of a Manager build: archive, executable and envelope.
managerwire::ManagerSoftwareUpdate updateOf(const std::string& version, const std::string& executable,
                                            const SoftwareRelease& initial,
                                            const zorv::testing::RsaSigner& key = productionReleaseKey()) {
  // The archive text depends on version and executable, so different inputs give different digests
  // and package names.
  const std::string archive = "archive of " + version + " " + executable;
  const std::string envelope =
      signedEnvelope(json::encode(managerMetadata(version, archive, executable, key)), key);
  const std::string digest = hexSha256(archive);
  // The package is named after the archive digest, and expectedBinarySha256 ties the update to the
  // initial executable.
  return {.package = "update-" + digest + ".zip",
          .sha256 = digest,
          .expectedBinarySha256 = initial.sha256,
          .envelope = bytesOf(envelope)};
}

// change edits the update and the running hash before the call; an error of "*" means the update's
// own Validate error is expected.
struct CandidateCase {
  std::string name;
  std::string version;
  std::string executable;
  std::function<void(managerwire::ManagerSoftwareUpdate&, std::string& hash)> change;
  std::string error;
};

TEST(BootstrapCandidate, RefusesInStepOrderWhatIsNotTheSignedRunningExecutable) {
  SoftwareInstallation s;
  const std::string initialExe = "initial manager executable";
  // The name is the version plus the first 16 hex digits of the hash.
  const SoftwareRelease initial{.name = "0.47.32-" + hexSha256(initialExe).substr(0, 16),
                                .version = "0.47.32",
                                .sha256 = hexSha256(initialExe)};
  const std::string identity = "bootstrap requires the exact initial executable identity";
  const std::string differs = "bootstrap executable/version differs from the signed candidate";
  // Yields the verifier's own error for an envelope, so cases expect exactly what the verifier
  // reports; the EXPECT_FALSE also checks that the envelope is in fact rejected.
  const auto verifierError = [&](const std::string& version, const managerwire::ManagerSoftwareUpdate& u) {
    auto verified = s.updater.verifier(version).Verify(std::string(u.envelope.begin(), u.envelope.end()));
    EXPECT_FALSE(verified);
    return verified ? "" : verified.error().text();
  };
  const std::vector<CandidateCase> cases = {
      {"an invalid update", "0.47.33", "newer", [](auto& u, std::string&) { u.package = "update.zip"; }, "*"},
      {"a two-part running version", "0.47", "newer", nullptr, identity},
      {"an upper-case running hash", "0.47.33", "newer",
       [](auto&, std::string& h) {
         // An upper-case hash gets the identity error, before any signature is looked at.
         for (char& c : h) c = static_cast<char>(std::toupper(c));
       },
       identity},
      {"an update for another initial executable", "0.47.33", "newer",
       [](auto& u, std::string&) { u.expectedBinarySha256 = std::string(64, 'd'); }, identity},
      {"a malformed envelope", "0.47.33", "newer", [](auto& u, std::string&) { u.envelope = bytesOf("{}"); },
       "strict bounded Manager release metadata required"},
      {"another key", "0.47.33", "newer",
       [&](auto& u, std::string&) {
         // Signed with the smaller key, the envelope fails signature verification.
         u.envelope = updateOf("0.47.33", "newer", initial, smallReleaseKey()).envelope;
       },
       verifierError("0.47.32", updateOf("0.47.33", "newer", initial, smallReleaseKey()))},
      {"another build of the initial version", "0.47.32", "rebuilt", nullptr,
       verifierError("0.47.32", updateOf("0.47.32", "rebuilt", initial))},
      {"another running version", "0.47.34", "newer",
       [&](auto& u, std::string&) { u = updateOf("0.47.33", "newer", initial); }, differs},
      {"another running executable", "0.47.33", "newer",
       [](auto&, std::string& h) { h = std::string(64, 'e'); }, differs},
      {"another archive", "0.47.33", "newer",
       [](auto& u, std::string&) {
         u.sha256 = std::string(64, 'f');
         u.package = "update-" + u.sha256 + ".zip";
       },
       differs},
  };
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    managerwire::ManagerSoftwareUpdate u = updateOf(c.version, c.executable, initial);
    std::string hash = hexSha256(c.executable);
    if (c.change) c.change(u, hash);
    auto candidate = s.updater.bootstrapCandidate(c.version, hash, u, initial);
    if (c.error == "*") {
      EXPECT_EQ(errorText(candidate), u.Validate().error().text());
    } else {
      EXPECT_EQ(errorText(candidate), c.error);
    }
  }
}

// The release name is the version plus the first 16 hex digits of the archive digest, and the
// verifier keeps the floor it was built with.
TEST(BootstrapCandidate, NamesTheSignedReleaseOfTheRunningBuild) {
  SoftwareInstallation s;
  const std::string initialExe = "initial manager executable";
  const SoftwareRelease initial{.name = "0.47.32-" + hexSha256(initialExe).substr(0, 16),
                                .version = "0.47.32",
                                .sha256 = hexSha256(initialExe)};
  // The initial binary itself has nothing older to be newer than.
  for (const auto& [version, executable, floor] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"0.47.32", initialExe, "0.0.0"},
                                                                      {"0.47.33", "newer", "0.47.32"}}) {
    SCOPED_TRACE(version);
    const auto u = updateOf(version, executable, initial);
    auto candidate = s.updater.bootstrapCandidate(version, hexSha256(executable), u, initial);
    ASSERT_TRUE(candidate) << candidate.error().text();
    EXPECT_EQ(candidate->release, (SoftwareRelease{.name = version + "-" + u.sha256.substr(0, 16),
                                                   .version = version,
                                                   .sha256 = hexSha256(executable),
                                                   .envelope = u.envelope}));
    EXPECT_EQ(candidate->verifier.Source.Version, floor);
  }
}

TEST(BootstrapRefusal, OnlyRootBootstraps) {
  // Refused before anything is looked up, so the production table is safe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 2 marks a failed drop and exit 1 a wrong error text, so only exit 0 passes.
    if (::seteuid(65534) != 0) ::_exit(2);
    auto result =
        BootstrapSoftwareLinux(Context::background(), "/var/tmp/bootstrap.json", "0.50.0", false, {});
    ::_exit(errorText(result) == "explicit root Linux software bootstrap required" ? 0 : 1);
  }
  // Waits at most ten seconds for the child.
  auto status = zorv::testing::waitChild(child, std::chrono::seconds(10));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace zorv::manager::testing
