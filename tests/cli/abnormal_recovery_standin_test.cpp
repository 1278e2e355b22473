// recover-abnormal-offline in-process over a real stand-in backend that
// ended abnormally: the report it prints, and its refusal while another
// process holds the Manager's single-instance lock.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/io/reader.hpp"
#include "base/json/record.hpp"
#include "runtime/cmd/zorv-runtime-manager/abnormal_recovery.hpp"
#include "runtime/manager/supervision/abnormal_recovery_plan.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using testing::RecordingProcessNeighbours;

// The request id in its braced form: the backup directory keeps it as
// written.
constexpr const char* kRequestId = "{7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";

// The uid and gid of the backend account. It owns the Runtime data root, and `SetUp` checks that
// the started backend listens as it.
constexpr std::uint32_t kBackend = 65534;

// Boots a Manager and kills its backend with SIGKILL. It waits until the supervisor has seen the
// exit, then starts a second Manager over the same state, whose recovery plan must read
// "available". The tests run the offline recovery against that second Manager.
class OfflineStandIn : public testing::BootFixture {
 protected:
  // A production tree: the Manager's directories root's alone, the Runtime
  // data root the backend account's, and the stand-in started as that
  // account.
  void SetUp() override {
    BootFixture::SetUp();
    config.mode = "production";
    for (const std::string& d :
         {config.stateRoot + "/data", config.stateRoot + "/backups", config.runtimeDataRoot + "/data"}) {
      std::filesystem::create_directories(d);
    }
    for (const std::string& d : {config.stateRoot, config.stateRoot + "/data"}) {
      // The state root and its data directory are root-only at 0700, as a production layout
      // requires.
      ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
    }
    for (const std::string& d : {config.runtimeDataRoot, config.runtimeDataRoot + "/data"}) {
      ASSERT_EQ(::chown(d.c_str(), kBackend, kBackend), 0);
    }
    ASSERT_EQ(::chmod((config.runtimeDataRoot + "/data").c_str(), 0700), 0);
    // A free loopback port, so that runs in parallel do not collide.
    options.Port = fakes::freeLoopbackPort();
    options.UID = options.GID = kBackend;
    fakes::installFakeRuntime(rel.dir + "/payload");
    // The projectId and buildId written here come back in the printed report and in the selection.
    fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
    bm = withServices(boot);
    selectRel();
    first = start();
    // The stopped record for the selected release must save before `Boot` is called.
    ASSERT_TRUE(first.supervisor->save(testing::stoppedRecord(rel.name)));
    auto booted = first.manager.Boot(Context::background());
    ASSERT_TRUE(booted) << booted.error().text();
    // `waitListening` reports the listener's uid, which confirms the launch dropped to the backend
    // account.
    ASSERT_EQ(fakes::waitListening(config.runtimeDataRoot).uid, kBackend);
    // Kills the pid taken from the saved process record, so the backend ends abnormally and not
    // through a stop.
    ASSERT_EQ(::kill(record().processId, SIGKILL), 0);
    // Polls every 10 ms for at most 20 seconds. The ASSERT that follows fails the setup if the
    // exit was never seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ProcessServicesTestAccess::exitSeen(*first.supervisor) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ProcessServicesTestAccess::exitSeen(*first.supervisor));
    second = start();
    // Without an "available" plan the tests below would prove nothing, so setup stops here
    // instead.
    ASSERT_EQ(AbnormalRecoveryPlan(second.manager, Context::background()).state, "available");
    // The enrollment handed to the verb is a copy of the fixture's config.
    enrollment = config;
    fs::testing::writeFile(t / "private.json", R"({"backupPassphrase":"unused"})", 0600);
  }
  // Kills any child a supervisor still holds, so a failed test does not leave a backend running.
  void TearDown() override {
    for (Run* r : {&first, &second}) {
      if (r->supervisor && ProcessServicesTestAccess::holdsChild(*r->supervisor)) {
        ::kill(ProcessServicesTestAccess::childPid(*r->supervisor), SIGKILL);
      }
    }
  }
  struct Run {
    std::shared_ptr<RecordingProcessNeighbours> neighbours;
    std::shared_ptr<ProcessServices> supervisor;
    Manager manager;
  };
  // Each Run gets its own neighbours, with the selected release as validated, and its own
  // `ProcessServices`. If creation fails, the EXPECT records it and the Manager is built over a
  // null supervisor.
  Run start() {
    Run r;
    r.neighbours = std::make_shared<RecordingProcessNeighbours>();
    r.neighbours->validated = rel.release();
    auto made = NewProcessServices(config, options, r.neighbours);
    EXPECT_TRUE(made) << made.error().text();
    if (made) r.supervisor = *made;
    r.manager = withServices(r.supervisor);
    return r;
  }
  // Reads the saved process record. A decode failure is flagged, and a default record is returned.
  [[nodiscard]] ProcessRecord record() const {
    ProcessRecord r;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(config.stateRoot + "/data/backend-process.json"), r));
    return r;
  }
  // Builds the selection from the current process record's SHA-256, the build id, this host's boot
  // id and both acknowledgements, so it matches what recovery checks.
  std::string selection() const {
    return json::encode(managerwire::AbnormalRecovery{
        .journalOperationId = testing::kOperation,
        .processRecordSha256 =
            testing::sha256Hex(fs::testing::slurp(config.stateRoot + "/data/backend-process.json")),
        .buildId = "build-1",
        .hostBootId = testing::hostBootId(),
        .confirmPlantSafe = true,
        .acknowledgeUnconfirmedClosure = true});
  }
  // The recovery with the restarted Manager as the composition's product.
  Status recover(std::string& out) {
    // `compose` ignores its arguments and always yields the second Manager, and an effective uid
    // of 0 passes the root-operator check.
    const std::string input = selection();
    io::BytesReader reader(input);
    cli::OfflineRecoveryHost host{
        .effectiveUid = 0, .compose = [this](const Config&, const PrivateSettings&) -> Result<Manager> {
          return second.manager;
        }};
    return cli::recoverAbnormalOffline(
        Context::background(), t / "private.json", kRequestId, reader, enrollment,
        [&out](std::string_view text) {
          // Each chunk the verb prints is appended, so `out` holds the whole output.
          out += text;
          return ok();
        },
        host);
  }

  ProcessOptions options;
  Run first;
  Run second;
  Config enrollment;
};

TEST_F(OfflineStandIn, PrintsTheReportOfTheRecoveredRuntime) {
  std::string out;
  Status done = recover(out);
  ASSERT_TRUE(done) << done.error().text();
  // The backup directory name keeps the braced request id as given.
  const std::string want =
      R"({"backupDirectory":")" + config.stateRoot + "/backups/abnormal-" + kRequestId +
      R"(","buildId":"build-1","installedManagerReplaced":false,)"
      R"("oldManagerJournalCompatible":true,"operatorAcknowledgedUnconfirmedClosure":true,)"
      R"("phase":"active","plcAdmissionMayBeEnabled":true,"priorClosureVerified":false,)"
      R"("profileId":"line.a","projectId":"plant-7","recoveryToolVersion":"0.47.32"})"
      "\n";
  EXPECT_EQ(out, want);
  EXPECT_TRUE(std::filesystem::is_directory(config.stateRoot + "/backups/abnormal-" + kRequestId));
  // Stops the recovered Manager here, so teardown has no backend to kill.
  ASSERT_TRUE(second.manager.Stop(Context::background()));
}

// Lock files are dropped because the lock holder creates one, and taking a lock may create or
// touch others.
std::map<std::string, zorv::testing::EntryState> withoutLockFiles(
    std::map<std::string, zorv::testing::EntryState> m) {
  std::erase_if(m, [](const auto& e) { return e.first.ends_with(".lock"); });
  return m;
}

// Every path beneath root but the lock files.
std::set<std::string> entries(const std::string& root) {
  std::set<std::string> out;
  // Directories are included as well as files, so a new directory would also show.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path().extension() != ".lock") out.insert(e.path().string());
  }
  return out;
}

// With another process holding manager-owner.lock, recovery must fail with the control-unavailable
// operation code and print nothing. The journal, the process record, the set of entries and the
// whole tree state must stay exactly as they were.
TEST_F(OfflineStandIn, ARunningDaemonsLockRefusesAndChangesNothing) {
  const std::string journal = fs::testing::slurp(config.stateRoot + "/data/journal.json");
  const std::string processRecord = fs::testing::slurp(config.stateRoot + "/data/backend-process.json");
  const std::set<std::string> before = entries(config.stateRoot);
  zorv::testing::LockHolder daemon(config.stateRoot + "/data/manager-owner.lock");
  // Taken once the holder made its lock file.
  const auto whole = withoutLockFiles(zorv::testing::treeState(t.path()));
  std::string out;
  Status refused = recover(out);
  ASSERT_FALSE(refused);
  // The operation code is searched for along the error's chain, since the refusal may come
  // wrapped.
  std::optional<OperationError> op = findOperationError(refused.error());
  ASSERT_TRUE(op) << refused.error().text();
  EXPECT_EQ(op->code, "runtime_manager_control_unavailable");
  EXPECT_EQ(out, "");
  EXPECT_EQ(fs::testing::slurp(config.stateRoot + "/data/journal.json"), journal);
  EXPECT_EQ(fs::testing::slurp(config.stateRoot + "/data/backend-process.json"), processRecord);
  EXPECT_EQ(entries(config.stateRoot), before);
  EXPECT_EQ(withoutLockFiles(zorv::testing::treeState(t.path())), whole);
}

}  // namespace
}  // namespace zorv::manager
