/*
 * Tests the migration gate. migrationNotPending is checked by journal phase,
 * validateMigrationChange for which release may replace the migration's candidate,
 * initialMigrationExitEvidence for the order of its refusals and its release of the owner lock,
 * and privateMigrationFile for its path, type and ownership rules. Most cases start from an
 * InstalledMigration fixture, copy it or change one thing, and compare errorText of the result
 * with an exact message. An empty string means success.
 */
#include "runtime/manager/state/migration_gate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/admission.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/installed_migration.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/migration_builder.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::InstalledMigration;

// Refusal returned for a journal in any phase other than complete.
constexpr const char* kPending = "initial migration incomplete; explicit completion/recovery required";
// Refusal returned when the release's name, build id or manifest digest differs from the
// journal's.
constexpr const char* kOtherCandidate = "first Go release differs from signed migration candidate";
// One message covers a missing journal, an incomplete migration, a missing controller and a
// controller enrolled with a different config.
constexpr const char* kNoMigration = "initial production owner absence requires completed legacy migration";
constexpr const char* kExitUnconfirmed = "old Runtime process exit is no longer confirmed";
// Returned in production mode when no conversion records exist for the operation.
constexpr const char* kCutover =
    "prepare the complete saved original and recovery key for this cutover operation first";

// Writes an admission receipt at data/go-admission.json under the state root. The gate tests treat
// its presence as meaning the candidate was already admitted; the exit-evidence tests expect it to
// be refused for lack of process metadata.
void writeAdmission(const Config& config) {
  admissionReceipt r{.formatVersion = 1,
                     .projectId = config.identity.projectId,
                     .profileId = config.identity.profileId,
                     .buildId = "build-1",
                     .operationId = "2b1c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d",
                     .attemptedAt = "2026-12-14T10:00:00Z"};
  writeFile(config.stateRoot + "/data/go-admission.json", json::encode(r), 0600);
}

// No journal, or a complete one, passes. Every earlier phase, including capturing, is pending. An
// unreadable journal reports its own error rather than the pending text.
TEST(MigrationNotPending, OnlyNoneOrCompletePasses) {
  TestTree tree;
  Config config = testing::validConfig();
  config.stateRoot = tree / "state";
  // The data directory must exist even for the no-journal case.
  sfs::create_directories(config.stateRoot + "/data");
  EXPECT_EQ(errorText(migrationNotPending(config)), "") << "no journal";
  migrationJournal j = testing::completeMigration(config);
  for (const auto& [phase, want] : std::vector<std::pair<std::string, std::string>>{
           {"complete", ""}, {"installing", kPending}, {"prepared", kPending}}) {
    j.phase = phase;
    testing::writeMigration(config, j, std::nullopt);
    EXPECT_EQ(errorText(migrationNotPending(config)), want) << phase;
  }
  // Snapshot, tables and prepared files are cleared, so the capturing journal holds none of the
  // later phases' records, and it still counts as pending.
  migrationJournal capturing = testing::completeMigration(config);
  capturing.phase = "capturing";
  capturing.snapshot.reset();
  capturing.tables.clear();
  capturing.preparedFiles.clear();
  testing::writeMigration(config, capturing, std::nullopt);
  EXPECT_EQ(errorText(migrationNotPending(config)), kPending);
  // "{}" parses as JSON but fails the journal's identity and inventory check, and that error is
  // passed through unchanged.
  writeFile(testing::migrationJournalPath(config), "{}", 0600);
  EXPECT_EQ(errorText(migrationNotPending(config)), "migration journal identity/inventory invalid")
      << "the journal's own error";
}

// Copies just the three fields the gate compares against the journal, so each case can alter
// exactly one of them.
Release candidateOf(const migrationJournal& j) {
  Release r;
  r.name = j.releaseName;
  r.manifest.buildId = j.buildId;
  r.manifestSha256 = j.manifestSha256;
  return r;
}

// Outside production mode and with no host, only the migration state and the candidate's identity
// decide. Each case copies one installed migration and makes a single change to it or to the
// release.
TEST(ValidateMigrationChange, OnlyTheMigrationsCandidateOntoItsVerifiedState) {
  const struct {
    const char* name;
    std::function<void(InstalledMigration&, Release&)> change;
    std::string want;
  } cases[] = {
      {"the candidate onto the verified state", [](InstalledMigration&, Release&) {}, ""},
      {"no journal",
       [](InstalledMigration& m, Release& r) {
         // With no journal nothing binds the candidate, so even a release with another name
         // passes.
         sfs::remove(testing::migrationJournalPath(m.config));
         r.name = "another-1";
       },
       ""},
      {"a pending migration",
       [](InstalledMigration& m, Release&) {
         m.journal.phase = "installing";
         // Rewritten together with a saved copy, so the journal is well-formed and only its phase
         // makes it pending.
         testing::writeMigration(m.config, m.journal, testing::savedCopy(m.journal));
       },
       kPending},
      {"another release name", [](InstalledMigration&, Release& r) { r.name = "another-1"; },
       kOtherCandidate},
      {"another manifest", [](InstalledMigration&, Release& r) { r.manifestSha256 = std::string(64, 'f'); },
       kOtherCandidate},
      {"another build", [](InstalledMigration&, Release& r) { r.manifest.buildId = "build-43"; },
       kOtherCandidate},
      {"once admitted, any release",
       [](InstalledMigration& m, Release& r) {
         // Once an admission receipt exists, the gate passes any release and no longer checks the
         // installed files: the release name and a data file both differ here.
         writeAdmission(m.config);
         r.name = "another-1";
         writeFile(m.data("projects/main.json"), "[]", 0600);
       },
       ""},
      {"a data file changed since",
       [](InstalledMigration& m, Release&) { writeFile(m.data("projects/main.json"), "[]", 0600); },
       "installed migration files differ from verified prepared state"},
  };
  // Installed once; each case works on its own copy under /tmp, so one case's change never reaches
  // the next.
  InstalledMigration original;
  original.install();
  for (const auto& c : cases) {
    InstalledMigration m(original, "/tmp");
    Release candidate = candidateOf(m.journal);
    c.change(m, candidate);
    EXPECT_EQ(errorText(validateMigrationChange(Context::background(), m.config, candidate)), c.want)
        << c.name;
  }
}

// Production mode with no conversion records gives the cutover refusal as-is. It comes before the
// state check would run.
TEST(ValidateMigrationChange, TheCutoverGatesErrorPassesUnchanged) {
  // Built under /run rather than /tmp, so that production mode's path rules can be met.
  InstalledMigration m("/run");
  m.install();
  m.config.mode = "production";
  EXPECT_EQ(errorText(validateMigrationChange(Context::background(), m.config, candidateOf(m.journal))),
            kCutover);
}

// The old installation's controller as the exit evidence sees it.
class LegacyDouble final : public LegacyController {
 public:
  // Compared with the migration's config; the case that changes one field of it shows that the two
  // must match exactly.
  Config enrolled;
  LegacyStopResult result;
  int verified = 0;

  [[nodiscard]] const Config& config() const override { return enrolled; }
  LegacyStopResult VerifyStopped(const Context&) override {
    ++verified;
    return result;
  }
};

// Public: the cases' lambdas change it.
class MigrationExitEvidence : public ::testing::Test {
 public:
  // The migration is installed onto a release laid and signed under a trusted key. The controller
  // is enrolled with the same config and reports a stop receipt for this migration.
  void SetUp() override {
    m.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    release = testing::layManagedRelease(m.config, signer);
    Release candidate = release.release();
    m.install("complete", &candidate);
    legacy.enrolled = m.config;
    legacy.result.receipt = m.stoppedLegacy();
  }

  // Calls without a host, so no cutover gate applies. A null controller is passed through as-is.
  Result<StopEvidence> evidence(LegacyController* controller) {
    return initialMigrationExitEvidence(Context::background(), controller, m.config, SQLiteStateOptions{});
  }
  // The lock that initialMigrationExitEvidence takes on the data directory; the tests check that
  // it is free again after each call.
  [[nodiscard]] std::string ownerLock() const { return m.data("runtime-owner.lock"); }

  zorv::testing::Ed25519Signer signer;
  InstalledMigration m;
  testing::ManagedRelease release;
  LegacyDouble legacy;
};

// One case per refusal, in the order the evidence checks them. Every case resets the controller
// and the journal first, then writes back each file a case might have changed.
TEST_F(MigrationExitEvidence, EveryStepInOrder) {
  const struct {
    const char* name;
    std::function<void(MigrationExitEvidence&)> change;
    std::string want;
    // Set only for the case that passes no controller at all.
    bool noController = false;
  } cases[] = {
      {"all confirmed", [](MigrationExitEvidence&) {}, ""},
      {"no journal", [](MigrationExitEvidence& t) { sfs::remove(testing::migrationJournalPath(t.m.config)); },
       kNoMigration},
      {"a migration still installing",
       [](MigrationExitEvidence& t) {
         t.m.journal.phase = "installing";
         testing::writeMigration(t.m.config, t.m.journal, std::nullopt);
       },
       kNoMigration},
      {"no controller", [](MigrationExitEvidence&) {}, kNoMigration, true},
      {"a controller enrolled otherwise in one field",
       [](MigrationExitEvidence& t) { t.legacy.enrolled.backupDays += 1; }, kNoMigration},
      {"an admission history", [](MigrationExitEvidence& t) { writeAdmission(t.m.config); },
       "Go admission history exists but its process metadata is missing"},
      {"an unreadable admission history",
       [](MigrationExitEvidence& t) {
         writeFile(t.m.config.stateRoot + "/data/go-admission.json", "{", 0600);
       },
       "Go admission history exists but its process metadata is missing"},
      {"the release changed on the device",
       [](MigrationExitEvidence& t) { writeFile(t.release.dir + "/web/index.html", "<html>x</html>", 0644); },
       "signed initial migration release changed"},
      {"the stop not verified",
       [](MigrationExitEvidence& t) {
         // A failed stop check, a receipt for another request id and a receipt for another build
         // all give kExitUnconfirmed.
         t.legacy.result.status = fail("legacy owner is live, changed or not cleanly stopped");
       },
       kExitUnconfirmed},
      {"a stop receipt of another request",
       [](MigrationExitEvidence& t) {
         t.legacy.result.receipt.requestId = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";
       },
       kExitUnconfirmed},
      {"a stop receipt of another build",
       [](MigrationExitEvidence& t) { t.legacy.result.receipt.candidateBuildId = "build-2"; },
       kExitUnconfirmed},
      {"an OPC UA file changed",
       [](MigrationExitEvidence& t) { writeFile(t.m.data("opcua-pki/own/key.pem"), "KEY", 0600); },
       "installed OPC UA identity/trust differs from verified migration"},
      {"a data file changed: only the database step is checked",
       [](MigrationExitEvidence& t) { writeFile(t.m.data("projects/main.json"), "[]", 0600); }, ""},
  };
  // The journal text is read once before the loop, so each iteration can restore the journal file
  // byte for byte.
  const std::string journal = fs::testing::slurp(testing::migrationJournalPath(m.config));
  const migrationJournal installed = m.journal;
  const LegacyStopResult stopped = legacy.result;
  for (const auto& c : cases) {
    legacy.enrolled = m.config;
    legacy.result = stopped;
    m.journal = installed;
    c.change(*this);
    // Cases with noController pass a null pointer instead of the double.
    auto got = evidence(c.noController ? nullptr : &legacy);
    EXPECT_EQ(errorText(got), c.want) << c.name;
    if (got) {
      // On success no release is named, and all four stop facts are confirmed.
      EXPECT_EQ(got->release, "");
      EXPECT_TRUE(got->commandsReleased && got->sessionsClosed && got->externalOwnersExited &&
                  got->backendStopped);
    }
    // Taking the owner lock again must succeed after every case, refusal or success, which shows
    // the evidence never leaves it held.
    auto again = lockfile::CreateLockFile(ownerLock());
    EXPECT_TRUE(again) << c.name << ": the owner lock is released";
    if (again) {
      ASSERT_TRUE(again->close());
    }
    // Put back what the case changed.
    writeFile(testing::migrationJournalPath(m.config), journal, 0600);
    writeFile(release.dir + "/web/index.html", "<html></html>", 0644);
    writeFile(m.data("opcua-pki/own/key.pem"), "key", 0600);
    writeFile(m.data("projects/main.json"), "{}", 0600);
    sfs::remove(m.config.stateRoot + "/data/go-admission.json");
  }
}

// The journal is made unreadable first. While another holder has the owner lock, the call returns
// kRuntimeNotStopped, not the journal error, which shows the lock is tried before the journal is
// read.
TEST_F(MigrationExitEvidence, AHeldOwnerLockRefusesBeforeAnythingIsRead) {
  writeFile(testing::migrationJournalPath(m.config), "not a journal", 0600);
  {
    zorv::testing::LockHolder backend(ownerLock());
    EXPECT_EQ(errorText(evidence(&legacy)), kRuntimeNotStopped);
  }
  // The controller is never asked while the lock is held.
  EXPECT_EQ(legacy.verified, 0);
  // With the lock free, the same call now reaches the journal and reports its error.
  EXPECT_EQ(errorText(evidence(&legacy)), "migration journal identity/inventory invalid");
}

// The accepted path is an absolute, already-normalized file in a root-owned tree that only its
// owner can write. Any relative path, doubled slash, "." or ".." step, or trailing slash is
// refused by spelling alone.
TEST(PrivateMigrationFile, PathsAndTheProductionTrustRuleInEveryMode) {
  TestTree root("/run");
  // The parent tree is set to 0755, so only its owner can write to it.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string file = root / "legacy.json";
  writeFile(file, "{}", 0600);
  const std::string normalized = "absolute normalized root-private migration file required";
  const std::string notPrivate = "root-private regular migration file required";
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {file, ""},
           {"legacy.json", normalized},
           {root.path() + "//legacy.json", normalized},
           {root.path() + "/./legacy.json", normalized},
           {root.path() + "/x/../legacy.json", normalized},
           {file + "/", normalized},
       }) {
    EXPECT_EQ(errorText(privateMigrationFile(path, 1024)), want) << path;
  }
  auto bytes = privateMigrationFile(file, 1024);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{}");
  // The two-byte file exceeds a limit of 1, so the caller's size limit is applied to the bytes
  // returned.
  EXPECT_FALSE(privateMigrationFile(file, 1)) << "the caller's limit";

  // Group read permission is enough to be refused; the file must be 0600.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  EXPECT_EQ(errorText(privateMigrationFile(file, 1024)), notPrivate);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // A FIFO and a directory are refused as not regular, with the same message as a wrong mode.
  ASSERT_EQ(::mkfifo((root / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(errorText(privateMigrationFile(root / "pipe.json", 1024)), notPrivate);
  sfs::create_directories(root / "dir.json");
  EXPECT_EQ(errorText(privateMigrationFile(root / "dir.json", 1024)), notPrivate);

  // A tree a development device may use is not trusted here: /tmp is
  // writable by everybody.
  TestTree tmp;
  writeFile(tmp / "legacy.json", "{}", 0600);
  // The same 0600 file is refused in a /tmp tree, with no mode or owner difference.
  EXPECT_FALSE(privateMigrationFile(tmp / "legacy.json", 1024));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // Giving the file to another account makes it fail, even in the accepted tree.
  EXPECT_FALSE(privateMigrationFile(file, 1024)) << "owned by another account";
}

}  // namespace
}  // namespace zorv::manager
