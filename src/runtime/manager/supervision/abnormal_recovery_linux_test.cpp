/*
 * Exercises the Linux side of abnormal Runtime recovery: the exclusive backup write, the proof
 * that a recorded backend process is gone, the production search of a process table for a
 * surviving Runtime, and the inspection and retirement of the backend record. The AbnormalOwner
 * fixture writes a record that names a vanished process. It keeps the confirmation's record digest
 * equal to the bytes last written through writeBytes, so a case can make the reviewed identity
 * disagree by writing around it. The retirement tests then look at the backup directory, the data
 * record and the start permit the services leave behind.
 */
#include "runtime/manager/supervision/abnormal_recovery_linux.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/supervision/abnormal_recovery.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using testing::fileMode;
namespace sfs = std::filesystem;

// Used as the confirmation's journal operation and as the prior operation of the first recovery's
// receipt; a receipt whose prior operation differs is not used.
constexpr const char* kJournalOperation = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a";
// Request id of the first recovery. Its backup directory is backups/abnormal- followed by this id,
// and a receipt carrying it leads back there.
constexpr const char* kFirstRequest = "3b2f4a10-7c6d-4e5f-8a9b-0c1d2e3f4a5b";

// A child of the test that sleeps until the test kills it.
struct Sleeper {
  // Starts the program with the single argument 60 in the root directory, optionally under another
  // account. A failed start is reported as a test failure and leaves child empty, so the
  // destructor then does nothing.
  explicit Sleeper(const std::string& program = "/bin/sleep",
                   std::optional<process::Credential> credential = std::nullopt) {
    auto started =
        process::start({.program = program, .args = {"60"}, .env = {}, .dir = "/", .credential = credential});
    EXPECT_TRUE(started) << started.error().text();
    if (started) child.emplace(std::move(*started));
  }
  // Kills with SIGKILL and waits, so no sleeper outlives its test, even when an assertion ended
  // the test early.
  ~Sleeper() {
    if (!child) return;
    ::kill(child->pid(), SIGKILL);
    (void)child->wait(Context::background());
  }
  // True only when the exit query succeeds and says the child has not ended. It dereferences
  // child, so it needs a successful start.
  bool running() {
    auto ended = child->exited();
    return ended && !*ended;
  }
  std::optional<process::Child> child;
};

class AbnormalOwner : public testing::SupervisorTree {
 protected:
  // Each field holds a value the inspection accepts: a vanished process id, a port inside
  // 1..65535, a 64-character secret, and the fixture's release and build. Every refusal in the
  // tests therefore comes from the one field a case changes.
  void SetUp() override {
    SupervisorTree::SetUp();
    services = make(config);
    record.releaseName = release.name;
    record.buildId = "build-1";
    record.projectId = "plant-7";
    record.processId = testing::vanishedPid();
    record.port = 8631;
    record.secret = std::string(64, 'k');
    record.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
    writeRecord(record);
  }
  // Goes through writeBytes, so the confirmation's digest follows the new bytes.
  void writeRecord(const ProcessRecord& r) { writeBytes(recordFile(), json::encode(r, true)); }
  // Truncates the file, makes it private and records the SHA-256 hex of exactly these bytes as the
  // reviewed digest. A case that wants the digest stale must write with a plain stream, or restore
  // the digest afterwards.
  void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::trunc) << bytes;
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    confirmation.processRecordSha256 = testing::sha256Hex(bytes);
  }
  // Creates the backup directory for a request under the state root with mode 0700 and returns its
  // path; retirement puts the record copies there.
  std::string backupDir(const std::string& requestId) {
    std::string d = config.stateRoot + "/backups/abnormal-" + requestId;
    sfs::create_directories(d);
    EXPECT_EQ(::chmod(d.c_str(), 0700), 0);
    return d;
  }
  // Without a receipt, only the record in the data directory is consulted; a receipt lets the
  // inspection find a copy retired by an earlier recovery.
  Result<abnormalOwner> inspect(const AbnormalRecoveryReceipt* receipt = nullptr) {
    return services->inspectAbnormalOwner(Context::background(), release, confirmation, receipt);
  }
  Status retire(const abnormalOwner& owner, const std::string& dir) {
    return services->retireAbnormalOwner(Context::background(), release, confirmation, owner, dir);
  }
  // A receipt that agrees with the confirmation and the retired record in every field the
  // inspection compares; the second-recovery test spoils one field at a time.
  AbnormalRecoveryReceipt receiptOfFirstRecovery() {
    AbnormalRecoveryReceipt c;
    c.requestId = kFirstRequest;
    c.priorOperationId = kJournalOperation;
    c.releaseName = release.name;
    c.buildId = "build-1";
    c.processId = record.processId;
    c.processRecordSha256 = confirmation.processRecordSha256;
    c.hostBootId = confirmation.hostBootId;
    c.operatorConfirmedPlantSafe = true;
    c.operatorAcknowledgedUnconfirmedClosure = true;
    c.phase = "record_retired";
    return c;
  }
  // The permit the services keep after a successful retirement; it stays empty before that and
  // after any refused retirement.
  std::optional<abnormalStartPermit>& permit() { return ProcessServicesTestAccess::permit(*services); }

  std::shared_ptr<ProcessServices> services;
  ProcessRecord record;
  // The record digest starts empty and is filled by writeRecord in SetUp. The boot id is the
  // host's real one, so the absence proof compares it as equal.
  managerwire::AbnormalRecovery confirmation{.journalOperationId = kJournalOperation,
                                             .processRecordSha256 = {},
                                             .buildId = "build-1",
                                             .hostBootId = testing::hostBootId(),
                                             .confirmPlantSafe = true,
                                             .acknowledgeUnconfirmedClosure = true};
};

// The second write fails with the open error for an existing file and leaves the first contents in
// place, so a backup is never overwritten.
TEST(WriteAbnormalBackup, CreatesAPrivateFileOnlyOnce) {
  fs::testing::TestTree tree;
  std::string path = tree / "backend-process.json";
  ASSERT_TRUE(writeAbnormalBackup(path, "first"));
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(fileMode(path), 0600U);
  Status again = writeAbnormalBackup(path, "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "open " + path + ": file exists");
  EXPECT_EQ(slurp(path), "first");
}

TEST_F(AbnormalOwner, AbsenceProofNeverSignals) {
  Sleeper alive;
  const std::string boot = confirmation.hostBootId;
  std::string otherBoot = boot;
  // Changing only the last character gives a boot id of the same length that differs in one byte:
  // a final '0' becomes '1', and anything else becomes '0'.
  otherBoot.back() = otherBoot.back() == '0' ? '1' : '0';
  // A context cancelled before use. The first case shows that cancellation is reported before the
  // live process or the wrong boot id is looked at.
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  struct Case {
    const char* name;
    const Context& ctx;
    std::int64_t pid;
    std::string boot;
    std::string want;
  };
  const Case cases[] = {
      {"cancelled first", cancelled, alive.child->pid(), otherBoot, "context canceled"},
      {"boot differs in one byte", Context::background(), record.processId, otherBoot,
       "host boot identity changed"},
      // The file's own white space is removed; the reviewed text is compared byte for byte.
      {"boot with white space differs", Context::background(), record.processId, " " + boot + "\n",
       "host boot identity changed"},
      {"alive", Context::background(), alive.child->pid(), boot,
       "recorded process still exists; no termination permitted"},
      {"gone", Context::background(), record.processId, boot, ""},
  };
  // A success is compared as the empty string, so one comparison covers both outcomes.
  for (const auto& c : cases) {
    Status st = services->requireAbsentAbnormalProcess(c.ctx, c.pid, c.boot);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }
  // The live sleeper is still running after being named, so the absence check sent it no signal.
  EXPECT_TRUE(alive.running());
}

TEST_F(AbnormalOwner, ProductionSearchesForASurvivingRuntime) {
  // A program named zorv-runtime inside the release root, running under the
  // backend account with another process id.
  std::string bin = config.releaseRoot + "/" + release.name + "/bin";
  sfs::create_directories(bin);
  // The release directory, bin and the copy are made readable and executable for everyone, so the
  // backend account can run the program.
  ASSERT_EQ(::chmod((config.releaseRoot + "/" + release.name).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  sfs::copy_file("/bin/sleep", bin + "/zorv-runtime");
  ASSERT_EQ(::chmod((bin + "/zorv-runtime").c_str(), 0755), 0);
  // Starts the copy under uid and gid 65534, the account the production services below are told is
  // the backend's.
  Sleeper survivor(bin + "/zorv-runtime", process::Credential{.uid = 65534, .gid = 65534});
  ASSERT_TRUE(survivor.child);
  // The start returns once the program runs.
  ASSERT_EQ(sfs::read_symlink(fmt::format("/proc/{}/exe", survivor.child->pid())), bin + "/zorv-runtime");

  // Production mode turns on the process-table search, and the backend options name the account
  // whose processes are searched.
  Config production = config;
  production.mode = "production";
  ProcessOptions backend;
  backend.Port = 8631;
  backend.UID = backend.GID = 65534;
  auto guarded = make(production, backend);
  ASSERT_TRUE(guarded);
  // The recorded process id is the vanished one, so this refusal comes only from the surviving
  // copy under the release root.
  Status st =
      guarded->requireAbsentAbnormalProcess(Context::background(), record.processId, confirmation.hostBootId);
  EXPECT_EQ(st ? "" : st.error().text(), "another retained Runtime process exists");

  // Another account's processes are not searched.
  backend.UID = backend.GID = 65533;
  // With the account changed to 65533, the survivor's owner no longer matches and the same call
  // succeeds.
  EXPECT_TRUE(
      make(production, backend)
          ->requireAbsentAbnormalProcess(Context::background(), record.processId, confirmation.hostBootId));
  // Development skips the search.
  EXPECT_TRUE(services->requireAbsentAbnormalProcess(Context::background(), record.processId,
                                                     confirmation.hostBootId));
  // The search only reads the table; the survivor is left running.
  EXPECT_TRUE(survivor.running());
}

TEST_F(AbnormalOwner, TheSupervisorOffersTheRecoveryCapability) {
  // A recovery holds only the Manager's Services and finds the capability
  // by a run-time type check; through it the record is inspected and retired.
  std::shared_ptr<Services> general = services;
  auto* recovery = dynamic_cast<abnormalRecoveryServices*>(general.get());
  ASSERT_NE(recovery, nullptr);
  auto owner = recovery->inspectAbnormalOwner(Context::background(), release, confirmation, nullptr);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->ProcessID, record.processId);
  // Retirement needs an existing private backup directory for the request, which backupDir
  // creates.
  ASSERT_TRUE(recovery->retireAbnormalOwner(Context::background(), release, confirmation, *owner,
                                            backupDir(kFirstRequest)));
  EXPECT_FALSE(sfs::exists(recordFile()));
  ASSERT_TRUE(permit());
  // The permit it left lets exactly this release start.
  EXPECT_EQ(permit()->releaseName, release.name);
}

// Builds a fake process table in a temporary tree and runs the search against it, with a fresh
// table for each case, so the search is checked without the host's real processes.
TEST(RetainedRuntimeSearch, OverAProcessTable) {
  fs::testing::TestTree tree;
  const std::string releases = tree / "releases";
  const std::string table = tree / "proc";
  const std::string runtime = releases + "/build-1-0123456789abcdef/bin/zorv-runtime";
  constexpr std::uint32_t kBackend = 65534;
  // One process directory in the fake table, owned by owner and holding exe as the fields below
  // describe.
  struct Entry {
    std::uint32_t owner = kBackend;
    // Where exe points; empty: no exe at all.
    std::string exe;
    // exe is a regular file, which no link reading accepts.
    bool exeFile = false;
  };
  const std::optional<std::uint32_t> kNoOwner;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
    // How the search learns an entry's owner: the real stat lookup by default, replaced through
    // ownerIs to inject a fixed answer or an error.
    processEntryOwner owner = statEntryOwner;
  };
  // Wraps a fixed result in an owner lookup that ignores the path, for answers that chown cannot
  // produce.
  auto ownerIs = [](Result<std::optional<std::uint32_t>> r) {
    return processEntryOwner([r](const std::string&) { return r; });
  };
  // A match needs the backend owner and an exe under the release root followed by a slash; a "
  // (deleted)" suffix still counts. An entry without exe, or one whose owner lookup reports
  // ENOENT, is skipped. An exe that is not a link, or an owner that cannot be observed, refuses
  // the whole search.
  const std::vector<Case> cases = {
      {"empty table", {}, ""},
      {"another program", {{.exe = "/usr/bin/sleep"}}, ""},
      {"another account", {{.owner = 1000, .exe = runtime}}, ""},
      {"runtime outside the release root", {{.exe = "/opt/zorv/bin/zorv-runtime"}}, ""},
      {"release root without the slash", {{.exe = releases + "-old/x/bin/zorv-runtime"}}, ""},
      {"exe gone", {{.exe = ""}}, ""},
      {"retained runtime",
       {{.exe = "/usr/bin/sleep"}, {.exe = runtime}},
       "another retained Runtime process exists"},
      {"replaced on disk", {{.exe = runtime + " (deleted)"}}, "another retained Runtime process exists"},
      {"exe unreadable",
       {{.owner = kBackend, .exe = "", .exeFile = true}},
       "process inventory is not fully observable"},
      {"no owner information", {{.exe = runtime}}, "process owner is not observable", ownerIs(kNoOwner)},
      {"owner error",
       {{.exe = runtime}},
       "stat entry: permission denied",
       ownerIs(fail(Error::msg("stat entry: permission denied")))},
      {"entry gone", {{.exe = runtime}}, "", ownerIs(fail(Error::sys(ENOENT, "stat", "entry")))},
  };
  for (const auto& c : cases) {
    // The table is rebuilt for every case, so no entry of one case leaks into the next.
    sfs::remove_all(table);
    // Every table also holds a self directory and an uptime file; the empty-table case shows that
    // these alone are no match.
    sfs::create_directories(table + "/self");
    std::ofstream(table + "/uptime") << "1.0\n";
    for (std::size_t n = 0; n < c.entries.size(); ++n) {
      const Entry& e = c.entries[n];
      // Entries are numbered from 100 in case order, like process ids.
      std::string dir = table + "/" + std::to_string(100 + n);
      sfs::create_directory(dir);
      // Changing ownership to another account needs the privilege to chown, which the test asserts
      // it has.
      ASSERT_EQ(::chown(dir.c_str(), e.owner, e.owner), 0);
      // A regular file named exe, rather than a link, stands for an exe the search cannot read.
      if (e.exeFile) std::ofstream(dir + "/exe") << "";
      if (!e.exe.empty()) sfs::create_symlink(e.exe, dir + "/exe");
    }
    Status st = requireNoRetainedRuntime(Context::background(), table, kBackend, releases, c.owner);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
  }

  // A cancelled context ends the search with its own error, even though the table is readable.
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  Status st = requireNoRetainedRuntime(cancelled, table, kBackend, releases, statEntryOwner);
  EXPECT_EQ(st ? "" : st.error().text(), "context canceled");
  // A missing table is not taken as an empty one: the open error is returned.
  st = requireNoRetainedRuntime(Context::background(), tree / "none", kBackend, releases, statEntryOwner);
  EXPECT_EQ(st ? "" : st.error().text(), "open " + (tree / "none") + ": no such file or directory");
}

// The cases run in order against one record file, each refusal testing one rule. The digest is
// checked before the fields, which works here because withRecord keeps the digest current.
TEST_F(AbnormalOwner, InspectionRefusesInOrder) {
  const char* kInvalid = "retained backend identity is invalid";
  Sleeper alive;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // Edits a copy of the fixture's record, so changes never pile up across cases, and writes it
  // with a matching digest.
  auto withRecord = [&](std::function<void(ProcessRecord&)> f) {
    return [&, f] {
      ProcessRecord r = record;
      f(r);
      writeRecord(r);
    };
  };
  // The "not a record" case keeps the digest in step, so only strict parsing of the unknown field
  // can refuse it; "*" accepts any error there. The "narrows" case adds 2^32 to the live pid, so a
  // 32-bit truncation would name the live process; it must be refused as invalid, not reported as
  // alive. An empty project id is accepted.
  const std::vector<Case> cases = {
      {"no record", [&] { sfs::remove(recordFile()); },
       "lstat " + recordFile() + ": no such file or directory"},
      {"one byte differs",
       [&] {
         // Rewrites the good record first, so only the byte changed below differs from the
         // reviewed digest.
         writeRecord(record);
         std::string bytes = slurp(recordFile());
         // Replaces one byte near the end without going through writeBytes, which leaves the
         // confirmation digest stale.
         bytes[bytes.size() - 2] = ' ';
         std::ofstream(recordFile(), std::ios::trunc) << bytes;
       },
       "backend record differs from reviewed identity"},
      {"not a record", [&] { writeBytes(recordFile(), "{\"processId\":1,\"extra\":2}"); }, "*"},
      {"another release", withRecord([](ProcessRecord& r) { r.releaseName = "build-1-fedcba9876543210"; }),
       kInvalid},
      {"another build", withRecord([](ProcessRecord& r) { r.buildId = "build-2"; }), kInvalid},
      {"process 1", withRecord([](ProcessRecord& r) { r.processId = 1; }), kInvalid},
      {"a process id that narrows to the live one",
       withRecord([&](ProcessRecord& r) { r.processId = alive.child->pid() + (std::int64_t{1} << 32); }),
       kInvalid},
      {"exit verified", withRecord([](ProcessRecord& r) { r.exitVerified = true; }), kInvalid},
      {"another project", withRecord([](ProcessRecord& r) { r.projectId = "plant-8"; }), kInvalid},
      {"startup operation", withRecord([](ProcessRecord& r) { r.startupOperationId = "launch"; }), kInvalid},
      {"secret of 31", withRecord([](ProcessRecord& r) { r.secret = std::string(31, 'k'); }), kInvalid},
      {"port 0", withRecord([](ProcessRecord& r) { r.port = 0; }), kInvalid},
      {"port 65536", withRecord([](ProcessRecord& r) { r.port = 65536; }), kInvalid},
      {"alive", withRecord([&](ProcessRecord& r) { r.processId = alive.child->pid(); }),
       "recorded process still exists; no termination permitted"},
      {"no project id", withRecord([](ProcessRecord& r) { r.projectId.clear(); }), ""},
  };
  // change runs before inspect; each case rewrites or removes the record itself, so the order of
  // the cases only matters for the first two.
  for (const auto& c : cases) {
    c.change();
    auto got = inspect();
    if (c.want == "*") {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    EXPECT_EQ(errorText(got), c.want) << c.name;
  }
  // The live sleeper named by the "alive" case is still running, so the inspection signalled
  // nothing.
  EXPECT_TRUE(alive.running());

  // After the cases, the good record is restored. The inspection then returns the owner from the
  // data directory, not retired, and grants no permit, which only retirement leaves.
  writeRecord(record);
  auto owner = inspect();
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(owner->ProcessID, record.processId);
  EXPECT_EQ(owner->source, recordFile());
  EXPECT_FALSE(owner->retired);
  EXPECT_FALSE(permit());
}

// Retirement leaves the exact reviewed bytes under both names in the backup directory, each
// private, removes the data record and leaves a permit for this release and manifest.
TEST_F(AbnormalOwner, RetirementMovesTheRecordAndLeavesAPermit) {
  std::string bytes = slurp(recordFile());
  auto owner = inspect();
  ASSERT_TRUE(owner) << owner.error().text();
  std::string dir = backupDir(kFirstRequest);
  ASSERT_TRUE(retire(*owner, dir));

  EXPECT_FALSE(sfs::exists(recordFile()));
  for (const char* name : {"retired-backend-process.json", "backend-process.json"}) {
    EXPECT_EQ(slurp(dir + "/" + name), bytes) << name;
    EXPECT_EQ(fileMode(dir + "/" + name), 0600U) << name;
  }
  ASSERT_TRUE(permit());
  EXPECT_EQ(permit()->releaseName, release.name);
  EXPECT_EQ(permit()->manifestSHA256, release.manifestSha256);
  // The permit carries a revalidation callable; it succeeds on a live context and reports
  // cancellation on a cancelled one.
  ASSERT_TRUE(permit()->revalidate);
  EXPECT_TRUE(permit()->revalidate(Context::background()));
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  Status late = permit()->revalidate(cancelled);
  EXPECT_EQ(late ? "" : late.error().text(), "context canceled");

  // Nothing is left to inspect without the receipt of this recovery.
  EXPECT_EQ(errorText(inspect()), "lstat " + recordFile() + ": no such file or directory");
}

// A retirement has already happened. The permit is cleared, so the second retirement must grant
// its own.
TEST_F(AbnormalOwner, ASecondRecoveryFindsTheRecordThroughTheEarlierReceipt) {
  std::string bytes = slurp(recordFile());
  ASSERT_TRUE(retire(*inspect(), backupDir(kFirstRequest)));
  permit().reset();

  AbnormalRecoveryReceipt receipt = receiptOfFirstRecovery();
  struct Case {
    const char* name;
    std::function<void(AbnormalRecoveryReceipt&)> change;
  };
  // Each receipt differs from the good one in one field, and each makes the inspection ignore the
  // receipt. It then looks only at the data record, which is gone, so the lstat error is returned
  // rather than a receipt error.
  const Case unusable[] = {
      {"request id", [](AbnormalRecoveryReceipt& c) { c.requestId = "first"; }},
      {"prior operation", [](AbnormalRecoveryReceipt& c) { c.priorOperationId = kFirstRequest; }},
      {"digest", [](AbnormalRecoveryReceipt& c) { c.processRecordSha256 = std::string(64, '0'); }},
      {"release", [](AbnormalRecoveryReceipt& c) { c.releaseName = "build-1-fedcba9876543210"; }},
      {"build", [](AbnormalRecoveryReceipt& c) { c.buildId = "build-2"; }},
      {"plant safe", [](AbnormalRecoveryReceipt& c) { c.operatorConfirmedPlantSafe = false; }},
      {"closure", [](AbnormalRecoveryReceipt& c) { c.operatorAcknowledgedUnconfirmedClosure = false; }},
      {"closure verified", [](AbnormalRecoveryReceipt& c) { c.priorClosureVerified = true; }},
  };
  for (const auto& c : unusable) {
    AbnormalRecoveryReceipt r = receipt;
    c.change(r);
    EXPECT_EQ(errorText(inspect(&r)), "lstat " + recordFile() + ": no such file or directory") << c.name;
  }

  // The good receipt leads to the retired copy in the first recovery's backup directory, and the
  // owner is marked retired.
  auto owner = inspect(&receipt);
  ASSERT_TRUE(owner) << owner.error().text();
  std::string firstDir = config.stateRoot + "/backups/abnormal-" + kFirstRequest;
  EXPECT_EQ(owner->source, firstDir + "/retired-backend-process.json");
  EXPECT_TRUE(owner->retired);
  EXPECT_EQ(owner->ProcessID, record.processId);

  // A record that reappeared in data/ stops the copy.
  std::string blocked = backupDir("5c4d3e2f-1a0b-4c9d-8e7f-6a5b4c3d2e1f");
  // Any file at the record path counts, even an empty JSON object, and the refusal grants no
  // permit.
  std::ofstream(recordFile()) << "{}";
  EXPECT_EQ(errorText(Result<void>(retire(*owner, blocked))), "another backend record appeared");
  EXPECT_FALSE(permit());
  sfs::remove(recordFile());

  // A fresh request directory: the retired bytes are copied again under both names, while the
  // first recovery's copy stays where it was.
  std::string dir = backupDir("7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928");
  ASSERT_TRUE(retire(*owner, dir));
  for (const char* name : {"retired-backend-process.json", "backend-process.json"}) {
    EXPECT_EQ(slurp(dir + "/" + name), bytes) << name;
    EXPECT_EQ(fileMode(dir + "/" + name), 0600U) << name;
  }
  EXPECT_EQ(slurp(firstDir + "/retired-backend-process.json"), bytes);
  EXPECT_FALSE(sfs::exists(recordFile()));
  EXPECT_TRUE(permit());
}

// Retirement repeats the inspection and compares it with the owner it was given, so any change
// between inspect and retire is refused and no permit is left.
TEST_F(AbnormalOwner, RetirementRefusesWhatChangedSinceTheInspection) {
  auto owner = inspect();
  ASSERT_TRUE(owner);

  // The record in data/ changed: the re-inspection no longer agrees.
  ProcessRecord other = record;
  other.processId = testing::vanishedPid();
  std::string reviewed = confirmation.processRecordSha256;
  writeRecord(other);
  // Restores the digest reviewed earlier, so the re-inspection sees bytes that differ from it.
  confirmation.processRecordSha256 = reviewed;
  EXPECT_EQ(errorText(Result<void>(retire(*owner, backupDir("a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")))),
            "backend owner changed before retirement");
  // Now the digest follows the new record, but its process id differs from the inspected owner's;
  // this is refused with the same message.
  writeRecord(other);
  EXPECT_EQ(errorText(Result<void>(retire(*owner, backupDir("b1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")))),
            "backend owner changed before retirement");

  // A retired record: the bytes are checked again, then the process id.
  writeRecord(record);
  std::string firstDir = backupDir(kFirstRequest);
  ASSERT_TRUE(sfs::copy_file(recordFile(), firstDir + "/retired-backend-process.json"));
  sfs::remove(recordFile());
  // A hand-built owner that points at a retired copy, the way a receipt-led inspection returns it.
  abnormalOwner retired{
      .ProcessID = record.processId, .source = firstDir + "/retired-backend-process.json", .retired = true};
  // Keeps the retired copy as source but names another process id.
  abnormalOwner otherProcess = retired;
  otherProcess.ProcessID = other.processId;
  EXPECT_EQ(errorText(Result<void>(retire(otherProcess, backupDir("c1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")))),
            "backend handles changed before retirement");
  // Appending one space changes the retired copy's bytes, so they no longer match the reviewed
  // digest.
  std::ofstream(retired.source, std::ios::app) << " ";
  EXPECT_EQ(errorText(Result<void>(retire(retired, backupDir("d1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d")))),
            "backend record changed before retirement");
  // None of the refused retirements left a permit.
  EXPECT_FALSE(permit());
}

}  // namespace
}  // namespace zorv::manager
