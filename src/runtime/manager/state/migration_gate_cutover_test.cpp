/*
 * Checks the cutover gate on a production device whose migration is complete onto a signed
 * candidate and whose conversion records exist. Both validateMigrationChange and
 * initialMigrationExitEvidence take an InitialOwnerHost that carries a fake clock and the
 * conversion paths. Moving that clock decides whether the recovery-key proof counts as fresh. With
 * a fresh proof the gate steps aside and the usual checks decide; with a stale one both calls
 * return kFresh.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/state/migration.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/installed_migration.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/original_conversion.hpp"
#include "tests/support/signing_keys.hpp"

namespace zorv::manager {
namespace {

using zorv::testing::at;

// The gate's exact refusal text for a proof that is not fresh; both tests compare against it.
const std::string kFresh = "fresh separately saved original recovery-key proof required before cutover";

// Stands in for the old installation's controller and counts VerifyStopped calls, so a test can
// tell whether the stop was checked at all.
class RecordingLegacy final : public LegacyController {
 public:
  Config enrolled;
  LegacyStopResult result;
  int verified = 0;

  [[nodiscard]] const Config& config() const override { return enrolled; }
  LegacyStopResult VerifyStopped(const Context&) override {
    ++verified;
    return result;
  }
};

// A converted production device: the migration complete onto its signed
// candidate, and the conversion tool's original records for the same
// cutover operation and release.
class MigrationCutoverGate : public ::testing::Test {
 public:
  // The conversion records and the candidate preflight are both written for the journal's legacy
  // request id and the same candidate, so they describe one cutover operation. The controller
  // double is enrolled with the final config, production mode included.
  void SetUp() override {
    m.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    release = testing::layManagedRelease(m.config, signer);
    candidate = release.release();
    m.install("complete", &candidate);
    m.config.mode = "production";
    conv = std::make_unique<testing::OriginalConversion>(m.config, m.tree / "etc", m.journal.legacyRequestId,
                                                         candidate);
    conv->write();
    // The signed candidate's preflight for the same operation.
    testing::writeCandidatePreflight(m.config, m.journal.legacyRequestId, candidate, false);
    legacy.enrolled = m.config;
    legacy.result.receipt = m.stoppedLegacy();
  }

  // Conversion policies are left empty. The clock is passed by pointer, so a test can move time
  // after the host is built.
  [[nodiscard]] InitialOwnerHost host() const {
    return {.clock = &clock, .conversionPolicies = {}, .paths = &conv->paths};
  }

  zorv::testing::Ed25519Signer signer;
  testing::InstalledMigration m{"/run"};
  testing::ManagedRelease release;
  Release candidate;
  std::unique_ptr<testing::OriginalConversion> conv;
  // The fixture's instant; a test sets the clock back to it to get a fresh proof.
  time::FakeClock clock{at("2026-12-14T10:05:00Z")};
  RecordingLegacy legacy;
};

TEST_F(MigrationCutoverGate, TheMigrationChangePassesTheGateOnlyWithAFreshProof) {
  auto journal = loadMigration(m.config);
  ASSERT_TRUE(journal && *journal);
  // The expected text is whatever the full installed-state check returns on its own, so the first
  // assertion shows that a fresh proof adds no error of its own.
  const std::string later =
      errorText(verifyInitialMigrationState(Context::background(), **journal, m.config));
  EXPECT_EQ(errorText(validateMigrationChange(Context::background(), m.config, candidate, host())), later)
      << "past the gate, only the migration state decides";
  // Six minutes after the fixture's instant, the same call is refused with kFresh.
  clock.set(at("2026-12-14T10:11:00Z"));
  EXPECT_EQ(errorText(validateMigrationChange(Context::background(), m.config, candidate, host())), kFresh);
}

TEST_F(MigrationCutoverGate, TheExitEvidenceVerifiesTheStopOnlyAfterTheGate) {
  // Production takes the owner lock with the backend's own account.
  SQLiteStateOptions backend;
  // The data directory is handed to the backend's account with owner-only access, so the owner
  // lock can be taken as that account.
  backend.UID = 65534;
  backend.GID = 65534;
  ASSERT_EQ(::chown(m.data().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(m.data().c_str(), 0700), 0);
  clock.set(at("2026-12-14T10:11:00Z"));
  EXPECT_EQ(
      errorText(initialMigrationExitEvidence(Context::background(), &legacy, m.config, backend, host())),
      kFresh);
  // A stale proof ends the call before the controller's VerifyStopped runs.
  EXPECT_EQ(legacy.verified, 0);
  clock.set(at("2026-12-14T10:05:00Z"));
  auto evidence = initialMigrationExitEvidence(Context::background(), &legacy, m.config, backend, host());
  // Back at the fresh instant, the stop is verified exactly once. The evidence's own error, if
  // any, is printed only as context for a failure.
  EXPECT_EQ(legacy.verified, 1) << errorText(evidence);
}

}  // namespace
}  // namespace zorv::manager
