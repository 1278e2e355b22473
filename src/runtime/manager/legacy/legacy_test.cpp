/*
 * Tests the host gate in front of the legacy controller loader and the original-cutover recovery
 * check. The first test changes one field of a production Linux enrollment at a time, or the
 * effective user id, and expects the host check to refuse every variant with one message. It then
 * expects the loader to return exactly the policy reader's error for the accepted enrollment. The
 * second test runs the recovery check in a temporary tree, first outside production and then in
 * production.
 */
#include "runtime/manager/legacy/legacy.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/legacy/original_cutover.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

// The one enrollment the host check accepts; each case below differs from it in a single field or
// in the user id.
Config protectedLinuxEnrollment() {
  Config c = testing::validConfig();
  c.mode = "production";
  c.platform = "linux-amd64";
  c.stateRoot = "/var/lib/zorv-runtime-manager";
  c.runtimeDataRoot = "/var/lib/zorv-runtime/project";
  c.releaseRoot = "/opt/zorv-runtime/releases";
  return c;
}

// The roots are compared as exact text, so a trailing slash on the data root or a parent directory
// of the release root fails just as a different path does.
TEST(LoadLegacyController, OnlyAProtectedLinuxEnrollmentReachesThePolicy) {
  const std::string host = "protected Linux legacy cutover enrollment required";
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    unsigned euid;
    std::string want;
  } cases[] = {
      {"the protected enrollment", [](Config&) {}, 0, ""},
      {"development", [](Config& c) { c.mode = "development"; }, 0, host},
      {"another platform", [](Config& c) { c.platform = "windows-amd64"; }, 0, host},
      {"not root", [](Config&) {}, 1000, host},
      {"another state root", [](Config& c) { c.stateRoot = "/var/lib/zorv-runtime-manager2"; }, 0, host},
      {"another data root", [](Config& c) { c.runtimeDataRoot = "/var/lib/zorv-runtime/project/"; }, 0, host},
      {"another release root", [](Config& c) { c.releaseRoot = "/opt/zorv-runtime"; }, 0, host},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next; an empty `want`
    // means the check passes.
    Config config = protectedLinuxEnrollment();
    c.change(config);
    EXPECT_EQ(errorText(detail::checkLegacyCutoverHost(config, c.euid)), c.want) << c.name;
  }
  // The tests run as root: the protected enrollment passes the host check
  // and meets the policy reader, whose error comes back as it is.
  EXPECT_EQ(errorText(LoadLegacyController(protectedLinuxEnrollment())),
            errorText(readOriginalSourcePolicy(productionLegacyPaths().legacyPolicy, kLegacyPolicyLimit,
                                               protectedLinuxEnrollment())));
  // The plain valid configuration is not the protected enrollment, so the loader stops at the host
  // check and never reaches the policy file.
  EXPECT_EQ(errorText(LoadLegacyController(testing::validConfig())), host);
}

TEST(OriginalCutoverRecovery, PassesOutsideProductionOnly) {
  fs::testing::TestTree tree("/var/lib");
  // Rooting the configuration in the test tree keeps the check off the real host's directories.
  Config config = testing::withRootsUnder(testing::validConfig(), tree.path());
  // Only the empty data directory exists under the state root.
  std::filesystem::create_directories(config.stateRoot + "/data");
  Release candidate;
  candidate.name = "build-1-0123456789abcdef";
  const std::string request = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  LegacyPaths paths;
  // A default `LegacyPaths` and no conversion policies: the test needs nothing of them beyond
  // their presence.
  const InitialOwnerHost host{.clock = &time::systemClock(), .conversionPolicies = {}, .paths = &paths};
  EXPECT_EQ(errorText(checkInitialOriginalRecoveryLocked(Context::background(), request, true, config,
                                                         candidate, host)),
            "");
  // In production the real gate runs: with no preparation on disk it asks
  // for one.
  config.mode = "production";
  EXPECT_EQ(errorText(checkInitialOriginalRecoveryLocked(Context::background(), request, true, config,
                                                         candidate, host)),
            "prepare the complete saved original and recovery key for this cutover operation first");
}

}  // namespace
}  // namespace zorv::manager
