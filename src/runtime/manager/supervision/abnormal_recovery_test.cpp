/*
 * Exercises the Manager's recovery after a backend ended abnormally, where a scoped operator
 * confirmation lets recovery back up state, retire the old process record, and start and admit the
 * release again. RecoveryTest drives recoverAbnormal and RecoverAbnormalOffline over the fakes
 * from AbnormalFixture. It uses watch() to record what each observed double saw on disk,
 * refuseWrite() and writeHook to fail chosen writes, and reset() to restore the fixture between
 * table cases. The tables check three things: refusals before the first journal save leave
 * everything outside the request's backup directory unchanged; later failures mark the journal
 * once; and a crash after any durable step leaves a state a new Manager can plan or recover from.
 * StandInRecovery repeats the flow end to end with supervisors from NewProcessServices and the
 * fake runtime binary.
 */
#include "runtime/manager/supervision/abnormal_recovery.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "base/time/time.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/json.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/abnormal_fixture.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
using testing::fileMode;
namespace sfs = std::filesystem;

constexpr const char* kRequest = "3b2f4a10-7c6d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kSecond = "8e0f1a2b-3c4d-4e5f-9a6b-7c8d9e0f1a2b";
constexpr const char* kOtherOperation = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Returns the operation error code of a failed status. It returns "" both for success and for an
// error with no operation error, so table cases with an empty code expect a plain error.
std::string codeOf(const Status& st) {
  if (st) return "";
  auto op = findOperationError(st.error());
  return op ? op->code : "";
}

// What a call saw on disk: the journal's phase and its receipt's, the
// receipt file's phase ("-" for none) and the pointer's operation.
struct Seen {
  // The name of the observed double. The pointer is not stored here; watch() checks it separately
  // by comparing bytes.
  std::string call;
  std::string journalPhase;
  std::string journalReceipt;
  std::string receiptFile;
  // The defaulted equality lets EXPECT_EQ compare whole vectors of Seen, and the stream operator
  // below prints each entry when they differ.
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.call << " journal=" << s.journalPhase << "/" << s.journalReceipt
            << " receipt=" << s.receiptFile;
}

// Holds the journal and pointer bytes taken at SetUp, plus the observations gathered by watch().
// Table tests call reset() before each case so every case starts from that same state.
class RecoveryTest : public testing::AbnormalFixture {
 protected:
  // Captures the files right after the fixture lays them out. Tests use these bytes to prove a
  // refusal left them identical, and reset() uses them to restore the files.
  void SetUp() override {
    AbnormalFixture::SetUp();
    journalBefore = journalBytes();
    pointerBefore = pointerBytes();
  }
  // Passes the fixture's confirmation member, so a test changes the confirmed scope by editing
  // that member before the call. keepReceipt defaults to true, which keeps the receipt inside the
  // journal.
  JournalResult recover(const std::string& requestId, bool keepReceipt = true) {
    return recoverAbnormal(m, Context::background(), requestId, keepReceipt, confirmation);
  }
  // Records, at each call of the doubles named, what the call saw.
  void watch(const std::string& requestId) {
    // The hook fires on every double call. Calls not in kWatched are ignored, so seen lists only
    // the steps whose order the tests check.
    log->onCall = [this, requestId](const std::string& name) {
      static const std::set<std::string> kWatched = {
          "inspectAbnormalOwner", "Snapshot", "retireAbnormalOwner", "StartFenced", "Ready", "Enable"};
      if (!kWatched.contains(name)) return;
      Journal j;
      // Decodes the journal as it stands at the moment of the call. A missing embedded receipt or
      // receipt file is recorded as "-".
      EXPECT_TRUE(json::decodeStrict(journalBytes(), j));
      std::optional<AbnormalRecoveryReceipt> file = receiptFile(requestId);
      seen.push_back(
          {name, j.phase, j.abnormalRecovery ? j.abnormalRecovery->phase : "-", file ? file->phase : "-"});
      // The pointer file must be byte-identical to its SetUp state during each watched call.
      EXPECT_EQ(pointerBytes(), pointerBefore) << name;
      // Keeps the context of the call just logged, so the offline test can later ask whether those
      // contexts carry the owner scope.
      contexts.push_back(log->calls.back().ctx);
    };
  }
  // Restores files first, then clears double failures, hooks and the snapshot override. It resets
  // the confirmation to the valid scope (build "a", the fixture's operation, plant safety
  // confirmed) and rebuilds the Manager last so it reads the restored state. Removing the lock
  // path stops a lock left by one case from refusing the next.
  void reset() {
    writeFile(m.journalPath(), journalBefore, 0600);
    writeFile(m.pointerPath(), pointerBefore, 0644);
    writeRecord(record);
    sfs::remove_all(config.stateRoot + "/backups");
    sfs::remove(a.dir + "/web/extra");
    sfs::remove(m.lockPath());
    log->failures.clear();
    log->calls.clear();
    log->onCall = nullptr;
    state->snapshotResult.reset();
    services->setWorld({});
    writeHook = nullptr;
    confirmation.buildId = "a";
    confirmation.journalOperationId = operationId;
    confirmation.confirmPlantSafe = true;
    rebuild();
  }
  // Refuses every write whose path ends with `suffix` and whose document
  // holds `text`.
  void refuseWrite(const std::string& suffix, const std::string& text) {
    // Wraps the inner writer. An empty `text` matches every document, because find("") returns 0,
    // so refuseWrite(suffix, "") refuses every write to that file.
    writeHook = [suffix, text](std::string_view path, std::string_view encoded, mode_t mode,
                               std::size_t limit, const Writer& inner) -> Status {
      if (path.ends_with(suffix) && encoded.find(text) != std::string_view::npos)
        return fail("write refused");
      return inner(path, encoded, mode, limit);
    };
  }
  // True only when the fake world reports this release as running.
  [[nodiscard]] bool started() const { return services->world().running == a.name; }

  std::string journalBefore;
  std::string pointerBefore;
  std::vector<Seen> seen;
  std::vector<Context> contexts;
};

// Online recovery with keepReceipt true: the watched calls must see the phases in order, and the
// journal must end active with the receipt embedded and also kept on disk.
TEST_F(RecoveryTest, OnlineRecoveryRecordsEachPhaseAndKeepsTheReceipt) {
  const Journal before = journal();
  watch(kRequest);
  JournalResult done = recover(kRequest);
  ASSERT_TRUE(done.status) << done.status.error().text();

  // The journal is untouched through Snapshot. The first save sets recovering_abnormal with a
  // prepared receipt before the owner is retired, starting/record_retired is saved before
  // StartFenced, and enabling is saved before Enable.
  const std::vector<Seen> want = {
      {"inspectAbnormalOwner", "active", "-", "-"},
      {"Snapshot", "active", "-", "-"},
      {"retireAbnormalOwner", "recovering_abnormal", "prepared", "prepared"},
      {"StartFenced", "starting", "record_retired", "record_retired"},
      {"Ready", "starting", "record_retired", "record_retired"},
      {"Enable", "enabling", "record_retired", "record_retired"},
  };
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(started());
  EXPECT_TRUE(services->world().admitted);

  const Journal after = journal();
  EXPECT_EQ(done.journal.phase, "active");
  EXPECT_EQ(after.phase, "active");
  // Recovery keeps the operation's identity and snapshot, and clears the candidate and every
  // attempt flag.
  EXPECT_EQ(after.operationId, before.operationId);
  EXPECT_EQ(after.operation, before.operation);
  EXPECT_EQ(after.previous.has_value(), before.previous.has_value());
  EXPECT_EQ(json::encode(after.snapshot), json::encode(before.snapshot));
  EXPECT_FALSE(after.candidate);
  EXPECT_FALSE(after.startAttempted || after.enableAttempted || after.servicesStopped);
  EXPECT_EQ(after.failureCode, "");
  EXPECT_EQ(pointerBytes(), pointerBefore);

  std::optional<AbnormalRecoveryReceipt> receipt = receiptFile(kRequest);
  ASSERT_TRUE(receipt);
  ASSERT_TRUE(after.abnormalRecovery);
  // The journal's embedded receipt and the receipt file must be equal field by field.
  EXPECT_EQ(*after.abnormalRecovery, *receipt);
  EXPECT_EQ(receipt->phase, "active");
  EXPECT_EQ(receipt->requestId, kRequest);
  EXPECT_EQ(receipt->priorOperationId, operationId);
  // No earlier recovery exists in this journal, so the link to a previous recovery is empty.
  EXPECT_EQ(receipt->previousRecoveryId, "");
  EXPECT_EQ(receipt->releaseName, a.name);
  EXPECT_EQ(receipt->buildId, "a");
  EXPECT_EQ(receipt->processId, record.processId);
  EXPECT_EQ(receipt->processRecordSha256, confirmation.processRecordSha256);
  EXPECT_EQ(receipt->hostBootId, confirmation.hostBootId);
  EXPECT_TRUE(receipt->operatorConfirmedPlantSafe && receipt->operatorAcknowledgedUnconfirmedClosure);
  // The old backend's closure was acknowledged by the operator, not verified, and the receipt
  // records that distinction.
  EXPECT_FALSE(receipt->priorClosureVerified);
  EXPECT_EQ(receipt->createdAt, time::formatRfc3339(m.now().toUtc()));
  // The receipt's backup id must name a snapshot that exists in the fake world.
  EXPECT_TRUE(sfs::exists(t / ("world/snapshots/" + receipt->backup.id)));

  // The safety backup directory.
  const std::string dir = backupDir(kRequest);
  // The directory is owner-only (0700), and the loop below checks that each of the four files is
  // 0600.
  EXPECT_EQ(fileMode(dir), 0700U);
  EXPECT_EQ(slurp(dir + "/journal-before.json"), journalBefore);
  // Both copies of the process record hold the exact bytes of the record that was retired.
  EXPECT_EQ(slurp(dir + "/backend-process.json"), recordBytes);
  EXPECT_EQ(slurp(dir + "/retired-backend-process.json"), recordBytes);
  for (const char* f :
       {"journal-before.json", "receipt.json", "backend-process.json", "retired-backend-process.json"}) {
    EXPECT_EQ(fileMode(dir + "/" + f), 0600U) << f;
  }
  // Retirement removed the live process record.
  EXPECT_FALSE(sfs::exists(recordPath(config)));

  // A later abnormal end: the next recovery names this one.
  record.processId = testing::vanishedPid();
  writeRecord(record);
  confirmation.processRecordSha256 = testing::sha256Hex(recordBytes);
  rebuild();
  JournalResult again = recover(kSecond);
  ASSERT_TRUE(again.status) << again.status.error().text();
  ASSERT_TRUE(receiptFile(kSecond));
  // The second receipt links to the first through the request id that the journal still embeds.
  EXPECT_EQ(receiptFile(kSecond)->previousRecoveryId, kRequest);
  EXPECT_EQ(journal().abnormalRecovery->requestId, kSecond);
}

// Offline recovery leaves no receipt in the journal, keeps the receipt file, and releases the
// owner lock on return.
TEST_F(RecoveryTest, OfflineRecoveryHoldsTheOwnerLockAndDropsTheReceipt) {
  watch(kRequest);
  JournalResult done = RecoverAbnormalOffline(m, Context::background(), kRequest, confirmation);
  ASSERT_TRUE(done.status) << done.status.error().text();
  EXPECT_EQ(journal().phase, "active");
  EXPECT_FALSE(journal().abnormalRecovery);
  EXPECT_FALSE(done.journal.abnormalRecovery);
  ASSERT_TRUE(receiptFile(kRequest));
  EXPECT_EQ(receiptFile(kRequest)->phase, "active");
  // Released when the recovery returned.
  EXPECT_TRUE(DirectControlLock(config));

  // Without at least one watched call there would be no context to check, and the loop would pass
  // vacuously.
  ASSERT_FALSE(contexts.empty());
  struct Case {
    std::string label;
    std::function<void(Config&)> edit;
    bool owner;
  };
  // Contexts from offline calls carry an owner scope that matches only the same state root,
  // project and profile. Changing any one of them must make the scope not match.
  const std::vector<Case> cases = {
      {"this installation", [](Config&) {}, true},
      {"another state root", [](Config& c) { c.stateRoot += "-2"; }, false},
      {"another project", [](Config& c) { c.identity.projectId = "plant-8"; }, false},
      {"another profile", [](Config& c) { c.identity.profileId = "line.b"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config enrollment = config;
    c.edit(enrollment);
    for (const Context& ctx : contexts) EXPECT_EQ(isAbnormalOfflineOwner(ctx, enrollment), c.owner);
  }
  // A fresh background context never carries the scope.
  EXPECT_FALSE(isAbnormalOfflineOwner(Context::background(), config));

  // Online, no context carries the scope.
  reset();
  contexts.clear();
  watch(kSecond);
  ASSERT_TRUE(recover(kSecond).status);
  ASSERT_FALSE(contexts.empty());
  for (const Context& ctx : contexts) EXPECT_FALSE(isAbnormalOfflineOwner(ctx, config));
}

// With the manager owner lock held, offline recovery is refused as control unavailable. The lock
// attempt's error is kept as the cause, nothing on disk changes, and no double is called.
TEST_F(RecoveryTest, OfflineRefusedWhileTheOwnerLockIsHeld) {
  auto daemon = lockManagerOwner(config);
  ASSERT_TRUE(daemon);
  const auto before = roots();
  JournalResult refused = RecoverAbnormalOffline(m, Context::background(), kRequest, confirmation);
  ASSERT_FALSE(refused.status);
  const auto op = refused.status.error().operationError();
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_manager_control_unavailable");
  EXPECT_EQ(op->message, "Manager attivo ma canale non disponibile; nessun controllo diretto sostitutivo");
  ASSERT_TRUE(refused.status.error().cause());
  EXPECT_EQ(refused.status.error().cause()->text(), "resource temporarily unavailable");
  EXPECT_EQ(roots(), before);
  EXPECT_TRUE(log->calls.empty());
}

// Steps 1 to 11, failing in turn: nothing is written but the activation
// lock before step 8, and nothing outside the new directory before step 12.
TEST_F(RecoveryTest, RefusalsBeforeTheJournalChanges) {
  // The expected message shared by the scope cases where the confirmed build or operation, or the
  // current release, does not match.
  constexpr const char* kScope =
      "Recupero anomalo non ammesso: operazione, dati o tentativi di avvio richiedono una verifica "
      "esplicita.";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string code;  // empty: a plain error
    std::string text;  // the error's text; empty: any
    // Step 8 or later: the request's directory may hold files.
    bool directory = false;
  };
  // Keeps the activation lock file open across the recover call in the "activation lock held"
  // case. It is released at the start of each later case.
  std::optional<fs::File> held;
  const std::string request = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  // Builds an arrange step that overrides the snapshot double's result. `s` is captured by value
  // because the returned lambda runs after this call returns.
  auto snapshot = [&](Snapshot s) { return [&, s] { state->snapshotResult = s; }; };
  // A well-formed digest: 64 lower-case hex characters.
  const std::string sha(64, 'c');
  // The cases are ordered by the step they stop at. Those marked true may leave files in the
  // request's backup directory but nowhere else.
  const std::vector<Case> cases = {
      {"request id no UUID", [] {}, "", "scoped abnormal recovery acknowledgement required"},
      {"plant safety not confirmed", [&] { confirmation.confirmPlantSafe = false; }, "",
       "scoped abnormal recovery acknowledgement required"},
      {"activation lock held",
       [&] {
         auto lock = lockfile::CreateLockFile(m.lockPath());
         ASSERT_TRUE(lock);
         held.emplace(std::move(*lock));
       },
       "runtime_operation_active", "Un'altra operazione Runtime e in corso"},
      {"journal unreadable", [&] { writeFile(m.journalPath(), "{", 0600); }, "", ""},
      {"another build confirmed", [&] { confirmation.buildId = "b"; },
       "runtime_abnormal_recovery_scope_invalid", kScope},
      {"another operation confirmed", [&] { confirmation.journalOperationId = kOtherOperation; },
       "runtime_abnormal_recovery_scope_invalid", kScope},
      {"no current release", [&] { sfs::remove(m.journalPath()); }, "runtime_abnormal_recovery_scope_invalid",
       kScope},
      {"services without the capability", [&] { m.services = services; },
       "runtime_abnormal_recovery_unavailable", "Recupero anomalo non disponibile su questo sistema."},
      {"a start was in progress",
       [&] {
         Journal j = journal();
         j.phase = "starting";
         j.startAttempted = true;
         ASSERT_TRUE(m.writeJSON(m.journalPath(), j, 0600, kMaxJournalBytes));
       },
       "runtime_abnormal_recovery_scope_invalid",
       "Recupero anomalo non ammesso: verificare la transazione interrotta."},
      {"retained release changed", [&] { writeFile(a.dir + "/web/extra", "x"); },
       "runtime_abnormal_release_unverified", "Identita della release conservata non verificata."},
      {"recovery checkpoint pending",
       [&] {
         log->failures = {{"checkReleaseRecovery", Error::msg("pending")}};
       },
       "runtime_recovery_checkpoint_pending", "Verifica del checkpoint di recupero richiesta."},
      {"owner inspection refused",
       [&] {
         log->failures = {{"inspectAbnormalOwner", Error::msg("handle held")}};
       },
       "runtime_abnormal_owner_unconfirmed",
       "Recupero anomalo fermato: assenza e identita del precedente backend non confermate."},
      {"record changed by one byte after the plan",
       [&] { writeFile(recordPath(config), recordBytes + " ", 0600); }, "runtime_abnormal_owner_unconfirmed",
       "Recupero anomalo fermato: assenza e identita del precedente backend non confermate."},
      {"request id used before", [&] { sfs::create_directories(backupDir(request)); }, "",
       "mkdir " + backupDir(request) + ": file exists", true},
      {"journal copy not written", [&] { refuseWrite("journal-before.json", ""); }, "", "write refused",
       true},
      {"backup fails",
       [&] {
         log->failures = {{"Snapshot", Error::msg("disk full")}};
       },
       "runtime_abnormal_backup_failed", "Backup di sicurezza non completato; Runtime non avviato.", true},
      {"backup id breaks the identifier rule", snapshot({.id = "-snap", .sha256 = sha, .schemaVersion = 1}),
       "", "verified abnormal recovery backup required", true},
      {"backup digest in upper case",
       snapshot({.id = "snap-1", .sha256 = std::string(64, 'C'), .schemaVersion = 1}), "",
       "verified abnormal recovery backup required", true},
      {"backup schema 0", snapshot({.id = "snap-1", .sha256 = sha, .schemaVersion = 0}), "",
       "verified abnormal recovery backup required", true},
      {"receipt not written", [&] { refuseWrite("receipt.json", ""); }, "", "write refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    // Closes any lock file held by the previous case. reset() has already removed its path.
    held.reset();
    c.arrange();
    // Taken after arrange, so the case's own setup writes count as the baseline rather than as
    // changes made by recovery.
    const auto before = roots();
    const std::string journalNow = journalBytes();
    // Only the first case passes an id that is not a UUID. Every other case uses the same valid
    // request id.
    const std::string id = c.label == "request id no UUID" ? "request-1" : request;
    JournalResult got = recover(id);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(codeOf(got.status), c.code) << got.status.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.status.error().text(), c.text);
    }
    if (c.label == "record changed by one byte after the plan") {
      EXPECT_EQ(got.status.error().cause()->text(), "backend record differs from reviewed identity");
    }
    if (c.code == "runtime_abnormal_backup_failed") {
      EXPECT_EQ(got.status.error().cause()->text(), "disk full");
    }
    EXPECT_FALSE(started());
    EXPECT_EQ(journalBytes(), journalNow);
    EXPECT_EQ(pointerBytes(), pointerBefore);
    auto after = roots();
    // For steps that may create the backup directory, entries under the abnormal-recovery backups
    // are dropped from both sides, and everything else must match exactly.
    if (c.directory) {
      std::erase_if(after, [&](const auto& e) { return e.first.starts_with("/backups/abnormal-"); });
      auto trimmed = before;
      std::erase_if(trimmed, [&](const auto& e) { return e.first.starts_with("/backups/abnormal-"); });
      EXPECT_EQ(after, trimmed);
      if (c.label == "request id used before") {
        EXPECT_TRUE(sfs::is_empty(backupDir(request)));
      }
    } else {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(sfs::exists(backupDir(request)));
    }
    // The acknowledgement refusals happen before the activation lock file is created.
    if (c.code.empty() && c.text == "scoped abnormal recovery acknowledgement required") {
      EXPECT_FALSE(sfs::exists(m.lockPath())) << "refused before the lock";
    }
  }
}

// Steps 12 to 17 failing in turn: the failure marking runs once, keeps the
// start and admission flags, and never replaces the error.
TEST_F(RecoveryTest, FailuresFromTheFirstSaveOnAreMarked) {
  // Each case fails one step from the first journal save onward, and the table states the journal
  // and receipt left behind.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string text;
    // The journal on disk afterwards: phase, startAttempted, enableAttempted.
    std::string phase;
    bool startAttempted;
    bool enableAttempted;
    // The receipt file's phase afterwards.
    std::string receipt;
  };
  const std::vector<Case> cases = {
      {"first save refused", [&] { refuseWrite("journal.json", "recovering_abnormal"); }, "write refused",
       "recovery_failed", false, false, "failed"},
      {"first save refused and so is the marking's", [&] { refuseWrite("journal.json", "abnormalRecovery"); },
       "write refused", "active", false, false, "failed"},
      {"retirement refused",
       [&] {
         log->failures = {{"retireAbnormalOwner", Error::msg("owner changed")}};
       },
       "owner changed", "recovery_failed", false, false, "failed"},
      {"pointer not written", [&] { refuseWrite("current.json", ""); }, "write refused", "recovery_failed",
       false, false, "failed"},
      {"start fails",
       [&] {
         log->failures = {{"StartFenced", Error::operation("runtime_start_failed", "start refused")}};
       },
       "start refused", "recovery_failed", true, false, "failed"},
      {"readiness fails",
       [&] {
         log->failures = {{"Ready", Error::msg("not ready")}};
       },
       "not ready", "recovery_failed", true, false, "failed"},
      {"admission fails",
       [&] {
         log->failures = {{"Enable", Error::msg("admission refused")}};
       },
       "admission refused", "recovery_failed", true, true, "failed"},
      {"last receipt write refused", [&] { refuseWrite("receipt.json", "\"phase\": \"active\""); },
       "write refused", "recovery_failed", true, true, "failed"},
      {"last save refused", [&] { refuseWrite("journal.json", "\"phase\": \"active\""); }, "write refused",
       "recovery_failed", true, true, "failed"},
      {"start fails and so do the marking's writes",
       [&] {
         log->failures = {{"StartFenced", Error::msg("start refused")}};
         writeHook = [](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit,
                        const Writer& inner) -> Status {
           if (encoded.find("\"failed\"") != std::string_view::npos ||
               encoded.find("recovery_failed") != std::string_view::npos) {
             return fail("write refused");
           }
           return inner(path, encoded, mode, limit);
         };
       },
       "start refused", "starting", true, false, "record_retired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset();
    c.arrange();
    // Wraps the case's hook and counts every attempted write of a recovery_failed journal,
    // including refused ones. The count must be exactly 1 in every case.
    auto inner = writeHook;
    int markings = 0;
    writeHook = [&markings, inner](std::string_view path, std::string_view encoded, mode_t mode,
                                   std::size_t limit, const Writer& w) -> Status {
      if (encoded.find("\"phase\": \"recovery_failed\"") != std::string_view::npos) ++markings;
      return inner ? inner(path, encoded, mode, limit, w) : w(path, encoded, mode, limit);
    };
    JournalResult got = recover(kRequest);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().text(), c.text);
    EXPECT_EQ(markings, 1);
    const Journal after = journal();
    EXPECT_EQ(after.phase, c.phase);
    EXPECT_EQ(after.startAttempted, c.startAttempted);
    EXPECT_EQ(after.enableAttempted, c.enableAttempted);
    // The failure code is set only when the marking's journal save landed.
    EXPECT_EQ(after.failureCode, c.phase == "recovery_failed" ? "runtime_abnormal_recovery_failed" : "");
    ASSERT_TRUE(receiptFile(kRequest));
    EXPECT_EQ(receiptFile(kRequest)->phase, c.receipt);
    if (c.phase == "recovery_failed") {
      ASSERT_TRUE(after.abnormalRecovery);
      EXPECT_EQ(after.abnormalRecovery->phase, "failed");
      EXPECT_EQ(got.journal.phase, "recovery_failed");
    }
    if (c.phase == "active") {
      EXPECT_EQ(journalBytes(), journalBefore);
    }
    // Once a start was tried, no plan offers this journal again.
    writeHook = nullptr;
    log->failures.clear();
    if (after.startAttempted) {
      managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(m, Context::background());
      EXPECT_EQ(plan.state, "blocked");
      EXPECT_EQ(plan.reasonCode, "runtime_abnormal_recovery_scope_invalid");
    }
  }
}

// A crash right after each durable step of the recovery, then a new Manager
// and supervisor over the same roots.
TEST_F(RecoveryTest, CrashAfterEachDurableStep) {
  // The plan must be available before any crash, so its selection can be compared with the one
  // offered after each crash.
  const managerwire::AbnormalRecoveryPlan planBefore = AbnormalRecoveryPlan(m, Context::background());
  ASSERT_EQ(planBefore.state, "available");
  sfs::remove(m.lockPath());
  std::set<std::string> rows;
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::exit;
  table.prefix = t / "roots";
  table.prepare = [&] { reset(); };
  table.operation = [&] { return recover(kRequest).status; };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE("crash after step " + std::to_string(run.n));
    rebuild();
    log->calls.clear();
    const Journal j = journal();
    // The operation finished before the crash point, so recovery must have completed.
    if (!run.reached) {
      rows.insert("completed");
      EXPECT_EQ(j.phase, "active");
      EXPECT_EQ(receiptFile(kRequest)->phase, "active");
      return;
    }
    const managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(m, Context::background());
    // Once a start phase is saved, everything must refuse: the plan is blocked, a new recovery
    // fails, and Boot demands recovery without ever calling StartFenced.
    if (j.phase == "starting" || j.phase == "enabling") {
      rows.insert("start saved");
      EXPECT_EQ(plan.state, "blocked");
      EXPECT_EQ(plan.reasonCode, "runtime_abnormal_recovery_scope_invalid");
      EXPECT_FALSE(recover(kSecond).status);
      Result<BootStatus> booted = m.Boot(Context::background());
      ASSERT_FALSE(booted);
      EXPECT_EQ(findOperationError(booted.error())->code, "runtime_recovery_required");
      for (const std::string& name : log->names()) EXPECT_NE(name, "StartFenced");
      return;
    }
    // Final save done, journal active with its receipt; the exit after it was cut short.
    if (j.phase == "active" && j.abnormalRecovery) {
      // The final save landed; only the exit after it was cut short.
      rows.insert("completed");
      EXPECT_EQ(j.abnormalRecovery->phase, "active");
      return;
    }
    // Any crash before a start phase leaves the same plan available, with an unchanged selection.
    EXPECT_EQ(plan.state, "available") << plan.reasonCode;
    EXPECT_EQ(plan.selection, planBefore.selection);
    if (j.phase == "active") {
      rows.insert("before the first save");
      EXPECT_EQ(journalBytes(), journalBefore);
      EXPECT_EQ(slurp(recordPath(config)), recordBytes);
    } else {
      rows.insert("recovering");
      EXPECT_EQ(j.phase, "recovering_abnormal");
    }
    // A second recovery must then succeed. It links to the first only if the first save landed,
    // and it retires the original record bytes.
    JournalResult again = recover(kSecond);
    ASSERT_TRUE(again.status) << again.status.error().text();
    EXPECT_EQ(receiptFile(kSecond)->previousRecoveryId, j.phase == "active" ? "" : kRequest);
    EXPECT_EQ(slurp(backupFile(kSecond, "retired-backend-process.json")), recordBytes);
    EXPECT_FALSE(sfs::exists(recordPath(config)));
    EXPECT_EQ(journal().phase, "active");
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_EQ(rows, (std::set<std::string>{"before the first save", "recovering", "start saved", "completed"}));
}

// The supervisor's neighbours for a real start: the release as validated by
// the Manager, every other check passing.
class PassingNeighbours final : public processNeighbours {
 public:
  explicit PassingNeighbours(Release release) : release_(std::move(release)) {}
  Status checkReleaseRecovery(const Context&, const Config&, const Release&) override { return ok(); }
  Status stateRestoreComplete(const Config&) override { return ok(); }
  Status migrationNotPending(const Config&) override { return ok(); }
  Result<InitialExitEvidence> initialProductionExitEvidence(const Context&, std::uint32_t, std::uint32_t,
                                                            const Config&) override {
    return fail("development only");
  }
  Result<Release> ValidateRelease(const Context&, std::string_view, const Config&) override {
    return release_;
  }
  Status requireReadyHistoryReader(const Context&, const BackendEnvironment&, const Config&,
                                   const Release&) override {
    return ok();
  }
  Result<std::vector<std::string>> prepareCompiledStartup(const Context&, const Config&,
                                                          const Release&) override {
    return std::vector<std::string>{};
  }
  Status claimInitialOwner(std::string_view, const Config&, const Release&) override { return ok(); }
  Status refuseInitialOwnerStart(std::string_view, const Config&, const Release&) override { return ok(); }

 private:
  Release release_;
};

// Lays a managed release whose runtime binary is the fake runtime, and writes the scenario file
// that binary reads.
class StandInRecovery : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    a = testing::layManagedRelease(
        config, signer,
        {.buildId = "a", .payload = {{"bin/zorv-runtime", slurp(fakes::fakeRuntimeBinary())}}});
    sfs::create_directories(config.runtimeDataRoot + "/data");
    fakes::writeScenario(config.runtimeDataRoot, "projectId=plant-7\nbuildId=a\nprotocolVersion=1\n");
  }
  // Kills each recorded backend that is still running under the release root.
  void TearDown() override {
    // A backend this test started is ended by the test, never by the Manager.
    for (pid_t pid : backends) zorv::testing::killIfRunningUnder(pid, config.releaseRoot);
  }
  // A Manager with a supervisor of its own, as after a restart.
  std::pair<Manager, std::shared_ptr<ProcessServices>> manager() {
    auto made = NewProcessServices(config, {}, std::make_shared<PassingNeighbours>(a.release()));
    EXPECT_TRUE(made) << made.error().text();
    Manager built = build(state);
    built.services = *made;
    return {built, *made};
  }
  // Reads the pid from the process record on disk and remembers it for TearDown.
  pid_t recordedPid() {
    ProcessRecord r;
    EXPECT_TRUE(json::decodeStrict(slurp(recordPath(config)), r));
    backends.push_back(static_cast<pid_t>(r.processId));
    return static_cast<pid_t>(r.processId);
  }

  testing::ManagedRelease a;
  std::vector<pid_t> backends;
};

TEST_F(StandInRecovery, AbnormalEndThenPlanRecoveryAndAdmission) {
  {
    // Activates and then stops with a throwaway Manager, so the daemon's boot below starts from a
    // stopped release.
    auto [installer, installed] = manager();
    JournalResult activated = installer.Activate(Context::background(), a.name);
    ASSERT_TRUE(activated.status) << activated.status.error().text();
    recordedPid();
    Result<BootStatus> stopped = installer.Stop(Context::background());
    ASSERT_TRUE(stopped) << stopped.error().text();
  }
  // The daemon's start.
  auto [first, firstSupervisor] = manager();
  Result<BootStatus> booted = first.Boot(Context::background());
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_EQ(booted->state, "active");
  const pid_t old = recordedPid();

  // The abnormal end. The first supervisor's exit waiter reaps the stand-in;
  // until then a pidfd still opens on the zombie and the plan is rightly
  // blocked.
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(::kill(old, 0) != 0 && errno == ESRCH) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(::kill(old, 0) != 0 && errno == ESRCH) << "stand-in not reaped";

  // A new Manager and supervisor, as after a daemon restart, plans the recovery.
  auto [second, supervisor] = manager();
  managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(second, Context::background());
  ASSERT_EQ(plan.state, "available") << plan.reasonCode;
  ASSERT_TRUE(plan.selection);
  // The confirmation copies the plan's selection unchanged and adds both operator
  // acknowledgements.
  const managerwire::AbnormalRecovery confirmed{.journalOperationId = plan.selection->journalOperationId,
                                                .processRecordSha256 = plan.selection->processRecordSha256,
                                                .buildId = plan.selection->buildId,
                                                .hostBootId = plan.selection->hostBootId,
                                                .confirmPlantSafe = true,
                                                .acknowledgeUnconfirmedClosure = true};
  JournalResult recovered = recoverAbnormal(second, Context::background(), kRequest, true, confirmed);
  ASSERT_TRUE(recovered.status) << recovered.status.error().text();
  const pid_t fresh = recordedPid();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(journal().phase, "active");

  // The new supervisor must report the recovered process with admission enabled.
  Result<BackendState> admitted = supervisor->Inspect(Context::background(), a.release());
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_TRUE(admitted->AdmissionEnabled);
  EXPECT_EQ(admitted->ProcessID, fresh);
  plan = AbnormalRecoveryPlan(second, Context::background());
  // After a successful recovery, no further abnormal recovery is required.
  EXPECT_EQ(plan.state, "not-required") << plan.reasonCode;
  // The next start of the daemon adopts the recovered backend.
  booted = second.Boot(Context::background());
  ASSERT_TRUE(booted) << booted.error().text();
  EXPECT_EQ(booted->processId, fresh);

  Result<BootStatus> stopped = second.Stop(Context::background());
  EXPECT_TRUE(stopped) << stopped.error().text();
}

}  // namespace
}  // namespace zorv::manager
