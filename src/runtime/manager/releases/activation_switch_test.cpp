/*
 * Tests drive the release switch through test doubles that log each call and, where asked, the
 * journal phase it found. Their world records which release runs and whether it is admitted. A
 * write hook lets a test fail one journal save by phase or the pointer write, and failure maps on
 * the log make named calls fail once or always. The cases cover refusals that must leave journal
 * and pointer bytes untouched, failures at each step of the full and code-only switches with the
 * recovery each triggers, rollback across projects, and the journal size limit. CrashTest ends a
 * switch, and then each of its recoveries, after every durable step. It checks that a fresh
 * Manager's Recover settles where an uninterrupted one would.
 */
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using testing::CallRecord;
using testing::ManagedRelease;
using testing::World;

// Empty both for success and for a failure without an operation error, so a code alone cannot tell
// those apart.
std::string codeOf(const Status& st) {
  if (st) return "";
  auto op = findOperationError(st.error());
  return op ? op->code : "";
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SwitchTest : public testing::SwitchFixture {
 protected:
  // Lays two signed managed releases with build ids "a" and "b" before each test.
  void SetUp() override {
    SwitchFixture::SetUp();
    a = testing::layManagedRelease(config, signer, {.buildId = "a"});
    b = testing::layManagedRelease(config, signer, {.buildId = "b"});
  }
  // A is active, with B installed beside it.
  void activateA() {
    // The log is cleared afterwards, so each test's expectations count only calls made after A
    // became active.
    JournalResult got = m.Activate(Context::background(), a.name);
    ASSERT_TRUE(got.status) << got.status.error().text();
    log->calls.clear();
  }
  // Fails the write of the journal with that phase (or of the pointer, for
  // "current.json"), once.
  void failWrite(const std::string& what) {
    // The count lives in a shared_ptr so every copy of the hook shares the single refusal.
    auto left = std::make_shared<int>(1);
    writeHook = [this, what, left](std::string_view path, std::string_view encoded, mode_t mode,
                                   std::size_t limit, const Writer& inner) -> Status {
      const bool pointer = path.ends_with("current.json");
      // Journals are matched on the encoded text "phase": "<what>", so the match depends on the
      // encoder writing a space after the colon.
      const bool hit = what == "current.json" ? pointer
                                              : !pointer && encoded.find("\"phase\": \"" + what + "\"") !=
                                                                std::string_view::npos;
      if (hit && *left > 0) {
        --*left;
        return fail("write refused");
      }
      // Every other write, and this one after its refusal, goes to the real writer.
      return inner(path, encoded, mode, limit);
    };
  }

  ManagedRelease a;
  ManagedRelease b;
};

// Each case sets up one refusal and undoes the previous case's arrangement, so the cases only work
// in this order.
TEST_F(SwitchTest, RefusalsBeforeTheFirstSaveChangeNothing) {
  activateA();
  auto forwarding = [this](std::shared_ptr<StateController> inner) {
    return build(std::make_shared<testing::ForwardingState>(std::move(inner)));
  };
  const ManagedRelease other = testing::layManagedRelease(
      config, signer, {.buildId = "other", .identity = Identity{"proj2", "panel-2"}});
  ASSERT_TRUE(admitProject(m, "proj2", "panel-2"));
  // A presentation journal with a previous pointer; each case sets its phase before writing it.
  presentationJournal pj;
  pj.formatVersion = 1;
  pj.change.operationId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  pj.previous = PresentationPointer{};

  struct Case {
    std::string label;
    std::function<Manager()> arrange;
    std::string name;
    std::string code;
    std::string message;  // empty: any
  };
  // Taken once, after A became active. Every refusal below must leave these bytes unchanged.
  const std::string journalBefore = journalBytes();
  const std::string pointerBefore = pointerBytes();
  std::vector<Case> cases = {
      {"pending presentation change",
       [&] {
         pj.phase = "switching";
         writeFile(presentationJournalPath(config), json::encode(pj), 0600);
         return m;
       },
       b.name, "presentation_recovery_required",
       "Recuperare l'aggiornamento della presentazione prima di cambiare release"},
      {"candidate does not validate",
       [&] {
         // Removing the presentation journal lifts the first case's block. The name asked for then
         // fails validation.
         std::filesystem::remove(presentationJournalPath(config));
         return m;
       },
       "b-0000000000000000", "", ""},
      {"recovery gate",
       [&] {
         log->failures = {{"checkReleaseRecovery", Error::msg("gate closed")}};
         return m;
       },
       b.name, "", "gate closed"},
      {"current changed on disk",
       [&] {
         log->failures.clear();
         // A file added under A's directory makes the re-validation of the current release fail.
         writeFile(a.dir + "/web/extra", "x");
         return m;
       },
       b.name, "", "unexpected installed release file"},
      {"another project without the replacement wrapper",
       [&] {
         // Removing the extra file makes A valid again, so this case fails only on the project
         // check. The next case expects a ForwardingState outside the replacement wrapper to hide
         // it from replacesProject.
         std::filesystem::remove(a.dir + "/web/extra");
         return m;
       },
       other.name, "runtime_project_replacement_required",
       "La sostituzione del progetto richiede conferma, backup e preparazione dei dati da Studio."},
      {"a wrapper around the replacement wrapper",
       [&] { return forwarding(replacementState::keepData(state)); }, other.name,
       "runtime_project_replacement_required", ""},
      {"state refuses the change",
       [&] {
         log->failures = {{"ValidateChange", Error::msg("schema too new")}};
         return m;
       },
       b.name, "", "schema too new"},
      {"the current release, not ready",
       [&] {
         // Asking for A, which is already running, reaches only Ready, so its failure is the one
         // refusal that comes after ValidateChange.
         log->failures = {{"Ready", Error::msg("not ready")}};
         return m;
       },
       a.name, "", "not ready"},
  };
  // Every refusal must come before the first save: journal and pointer bytes unchanged, and no
  // stop attempted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Manager used = c.arrange();
    log->calls.clear();
    JournalResult got = used.Activate(Context::background(), c.name);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(codeOf(got.status), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(got.status.error().text(), c.message);
    }
    EXPECT_EQ(journalBytes(), journalBefore);
    EXPECT_EQ(pointerBytes(), pointerBefore);
    EXPECT_FALSE(contains(log->names(), "FenceAndStop"));
  }
  // The settled presentation phases block nothing; the current release
  // only gets Ready.
  log->failures.clear();
  // The phases "rejected" and "rolled_back" count as not pending, so re-activating A goes through
  // the gate and ValidateChange to Ready only.
  for (const std::string phase : {"rejected", "rolled_back"}) {
    pj.phase = phase;
    writeFile(presentationJournalPath(config), json::encode(pj), 0600);
    log->calls.clear();
    JournalResult same = m.Activate(Context::background(), a.name);
    EXPECT_TRUE(same.status) << phase;
    EXPECT_EQ(log->names(), (std::vector<std::string>{"checkReleaseRecovery", "ValidateChange", "Ready"}));
  }
  EXPECT_EQ(journalBytes(), journalBefore);

  // An unsettled journal, and a recorded current that is not the one on disk.
  Journal j = journal();
  // A recorded manifest digest that differs from the one A carries on disk.
  j.current->manifestSha256 = std::string(64, '0');
  ASSERT_TRUE(m.save(j, "active"));
  const std::string forged = journalBytes();
  EXPECT_EQ(m.Activate(Context::background(), b.name).status.error().text(),
            "active release journal signature identity mismatch");
  // The refusal leaves the forged journal as it was.
  EXPECT_EQ(journalBytes(), forged);
  // The same journal saved as "stopped" is unsettled, and is refused before any validation.
  ASSERT_TRUE(m.save(j, "stopped"));
  EXPECT_EQ(codeOf(m.Activate(Context::background(), b.name).status), "runtime_recovery_required");

  // A held lock fails before anything is read.
  writeFile(m.journalPath(), "{");
  auto held = m.locked();
  ASSERT_TRUE(held);
  log->calls.clear();
  EXPECT_EQ(codeOf(m.Activate(Context::background(), b.name).status), "runtime_operation_active");
  EXPECT_EQ(codeOf(m.Rollback(Context::background()).status), "runtime_operation_active");
  EXPECT_EQ(codeOf(m.Recover(Context::background()).status), "runtime_operation_active");
  EXPECT_TRUE(log->calls.empty());
  (*held)();
}

TEST_F(SwitchTest, EachStepFindsItsPhaseSavedBeforeIt) {
  activateA();
  // Each pointer write is logged as "point", so it appears with its phase in the call order.
  writeHook = [this](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit,
                     const Writer& inner) {
    if (path.ends_with("current.json")) log->record(Context::background(), "point", "");
    return inner(path, encoded, mode, limit);
  };
  // Prepare reports changed data, so the later failed activation must restore them.
  state->prepareChanges = true;
  JournalResult got = m.Activate(Context::background(), b.name);
  ASSERT_TRUE(got.status) << got.status.error().text();
  // Each call is paired with the phase saved before it. Ready shares "starting" with StartFenced
  // because no save comes between them.
  EXPECT_EQ(log->namesWithPhases(),
            (std::vector<std::string>{"checkReleaseRecovery:active", "ValidateChange:active",
                                      "FenceAndStop:stopping", "Snapshot:stopped", "Prepare:preparing_state",
                                      "point:activating", "StartFenced:starting", "Ready:starting",
                                      "Enable:enabling"}));
  EXPECT_EQ(services->world().running, b.name);
  EXPECT_TRUE(services->world().admitted);
  Journal j = journal();
  EXPECT_EQ(j.phase, "active");
  EXPECT_EQ(j.current->name, b.name);
  EXPECT_EQ(j.previous->name, a.name);
  EXPECT_FALSE(j.candidate);
  EXPECT_TRUE(j.snapshot);
  EXPECT_EQ(j.operation, "install");

  // Every call of a recovery finds "recovering" saved.
  log->failOnce = {{"Ready", Error::msg("slow")}};
  log->calls.clear();
  JournalResult failed = m.Activate(Context::background(), a.name);
  EXPECT_EQ(codeOf(failed.status), "runtime_readiness_failed");
  std::vector<std::string> names = log->namesWithPhases();
  auto at = std::find(names.begin(), names.end(), "Ready:starting");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, names.end()),
            (std::vector<std::string>{"FenceAndStop:recovering", "requirePreservedHistoryReader:recovering",
                                      "Restore:recovering", "point:recovering", "StartFenced:recovering",
                                      "Ready:recovering", "Enable:recovering"}));
}

TEST_F(SwitchTest, OneActivationKeepsOneStoreOfRetainedCopyProofs) {
  // Maps each logged call to the retained-copy-proof store its context carried, null when there is
  // none.
  auto storesOf = [this] {
    std::map<std::string, std::vector<std::shared_ptr<RetainedCopyProofs>>> stores;
    for (const CallRecord& c : log->calls) {
      stores[c.name].push_back(c.ctx.value<retainedCopyProofsKey>().value_or(nullptr));
    }
    return stores;
  };
  ASSERT_TRUE(m.Activate(Context::background(), a.name).status);
  auto first = storesOf();
  // The checks of the retained copy come with the validation, the
  // preparation and the start.
  for (const char* step : {"ValidateChange", "Prepare", "StartFenced"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(first[step].size(), 1u);
    ASSERT_NE(first[step][0], nullptr);
    // The three calls of one activation share the store that withRetainedCopyProofs made.
    EXPECT_EQ(first[step][0], first["ValidateChange"][0]);
  }
  log->calls.clear();
  ASSERT_TRUE(m.Activate(Context::background(), b.name).status);
  auto second = storesOf();
  ASSERT_EQ(second["StartFenced"].size(), 1u);
  EXPECT_NE(second["StartFenced"][0], nullptr);
  EXPECT_NE(second["StartFenced"][0], first["StartFenced"][0]) << "every activation proves anew";
}

// Each step after the stop fails in turn, once with a Prepare that changed
// the data and once with one that did not.
TEST_F(SwitchTest, EachFailureAfterTheStop) {
  const std::string recovered = "Aggiornamento rifiutato; release precedente recuperata";
  const std::string failedRecovery = "Aggiornamento Runtime non riuscito";
  const std::string stateRecovery = "runtime_state_recovery_required";
  // no: never restored; yes: always restored; ifChanged: restored only when Prepare changed the
  // data.
  enum class Restores { no, yes, ifChanged };
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string code;  // empty: a plain error returned unchanged
    bool compensates;
    Restores restores;
    // After admission was attempted, changed data stop the recovery.
    bool refusedIfChanged = false;
  };
  // Makes the named call of a double fail once.
  auto call = [this](const std::string& name) {
    return [this, name] { log->failOnce = {{name, Error::msg(name + " refused")}}; };
  };
  // Refuses one journal save by phase, or the pointer write when given "current.json".
  auto save = [this](const std::string& phase) { return [this, phase] { failWrite(phase); }; };
  // Makes Snapshot return the given record, to exercise snapshotValid.
  auto snapshot = [this](manager::Snapshot s) { return [this, s] { state->snapshotResult = s; }; };
  const std::string sha(64, 'a');
  // Rows follow the switch order. Rows without a code are saves of rows that have no compensation,
  // and return the write's error unchanged.
  std::vector<Case> cases = {
      {"stop unconfirmed",
       [this] { services->evidence = StopEvidence{.release = "", .commandsReleased = true}; },
       "runtime_stop_unconfirmed", false, Restores::no},
      {"save stopped", save("stopped"), "", false, Restores::no},
      {"snapshot", call("Snapshot"), "runtime_backup_failed", true, Restores::no},
      {"snapshot schema 0", snapshot({"s", sha, 0}), "runtime_backup_failed", true, Restores::no},
      {"snapshot id .", snapshot({".", sha, 1}), "runtime_backup_failed", true, Restores::no},
      {"snapshot upper-case sha256", snapshot({"s", std::string(64, 'A'), 1}), "runtime_backup_failed", true,
       Restores::no},
      {"save backed_up", save("backed_up"), "", false, Restores::no},
      {"save preparing_state", save("preparing_state"), "", false, Restores::no},
      {"prepare", call("Prepare"), "runtime_state_preparation_failed", true, Restores::yes},
      {"save activating", save("activating"), "", false, Restores::no},
      {"point", save("current.json"), "runtime_pointer_failed", true, Restores::ifChanged},
      // The start is marked attempted before that save, so the data are
      // restored whatever Prepare said.
      {"save starting", save("starting"), "runtime_journal_failed", true, Restores::yes},
      {"start", call("StartFenced"), "runtime_start_failed", true, Restores::yes},
      {"ready", call("Ready"), "runtime_readiness_failed", true, Restores::yes},
      {"save committing", save("committing"), "runtime_journal_failed", true, Restores::yes},
      {"save enabling", save("enabling"), "runtime_journal_failed", true, Restores::no, true},
      {"enable", call("Enable"), "runtime_admission_failed", true, Restores::no, true},
      {"save active", save("active"), "runtime_commit_failed", true, Restores::no, true},
  };
  // Rows after this index ran Prepare, which decides the expected data.
  const std::size_t prepareRow = 8;
  ASSERT_EQ(cases[prepareRow].label, "prepare");
  // Every row runs twice: once with Prepare changing the data, once without.
  for (bool changes : {false, true}) {
    for (std::size_t row = 0; row < cases.size(); ++row) {
      const Case& c = cases[row];
      SCOPED_TRACE(c.label + (changes ? ", data changed" : ", data kept"));
      // Start over: A active, its data known.
      std::filesystem::remove_all(config.stateRoot + "/data");
      std::filesystem::create_directories(config.stateRoot + "/data");
      std::filesystem::remove(m.pointerPath());
      std::filesystem::remove_all(t / "world/snapshots");
      std::filesystem::create_directories(t / "world/snapshots");
      writeFile(state->dataFile(), "data-of-a");
      services->setWorld({});
      services->evidence.reset();
      state->snapshotResult.reset();
      state->prepareChanges = false;
      writeHook = nullptr;
      log->failOnce.clear();
      activateA();
      state->prepareChanges = changes;
      c.arrange();
      JournalResult got = m.Activate(Context::background(), b.name);
      ASSERT_FALSE(got.status);
      // Changed data behind an attempted admission make the recovery refuse, leaving
      // recovery_failed.
      const bool refused = changes && c.refusedIfChanged;
      const bool restores = c.restores == Restores::yes || (c.restores == Restores::ifChanged && changes);
      const Journal j = journal();
      // A save failure without compensation: the journal stays in its last saved phase for a later
      // Recover, and nothing was restored.
      if (c.code.empty()) {
        EXPECT_EQ(codeOf(got.status), "");
        EXPECT_EQ(got.status.error().text(), "write refused");
        EXPECT_FALSE(contains(log->names(), "Restore"));
        EXPECT_NE(j.phase, "active");
        continue;
      }
      ASSERT_TRUE(findOperationError(got.status.error()));
      EXPECT_EQ(findOperationError(got.status.error())->code, c.code);
      // Only the unconfirmed stop reaches this branch: no compensation, and the journal in
      // stop_failed.
      if (!c.compensates) {
        EXPECT_EQ(j.phase, "stop_failed");
        EXPECT_EQ(j.failureCode, c.code);
        EXPECT_EQ(got.status.error().text(),
                  "Rilascio comandi, manutenzione e arresto backend non confermati; release invariata");
        continue;
      }
      EXPECT_EQ(contains(log->names(), "Restore"), restores);
      if (refused) {
        EXPECT_EQ(j.phase, "recovery_failed");
        EXPECT_TRUE(got.status.error().text().starts_with(failedRecovery + "\n"))
            << got.status.error().text();
        // The second joined error is the restore refusal's, which carries
        // runtime_state_recovery_required.
        EXPECT_EQ(codeOf(Status(fail(got.status.error().joined()[1]))), stateRecovery);
        EXPECT_EQ(services->world().running, "");
        continue;
      }
      EXPECT_EQ(got.status.error().text(), recovered);
      EXPECT_EQ(j.phase, "active");
      EXPECT_EQ(j.failureCode, c.code);
      EXPECT_EQ(j.current->name, a.name);
      EXPECT_EQ(services->world().running, a.name);
      EXPECT_TRUE(services->world().admitted);
      // Data stay prepared for B only if Prepare ran with changes and nothing restored them. For
      // example, with changes the "point" row restores (ifChanged), so A's data come back.
      const bool prepared = changes && row > prepareRow;
      EXPECT_EQ(state->data(), restores || !prepared ? "data-of-a" : "prepared-for-" + b.name);
      EXPECT_EQ(pointerBytes().find(a.name) != std::string::npos, true);
    }
  }
}

TEST_F(SwitchTest, AFailedCompensationFindsTheStepsCodeFirst) {
  activateA();
  // The switch fails at the start and the recovery's Restore always fails, so the joined error
  // holds both texts.
  log->failOnce = {{"StartFenced", Error::msg("start refused")}};
  log->failures = {{"Restore", Error::msg("restore refused")}};
  JournalResult got = m.Activate(Context::background(), b.name);
  ASSERT_FALSE(got.status);
  // The step's code comes first in the joined error.
  EXPECT_EQ(findOperationError(got.status.error())->code, "runtime_start_failed");
  EXPECT_EQ(got.status.error().text(),
            "Aggiornamento Runtime non riuscito\nRipristino dei dati non riuscito; backend fermo");
  EXPECT_EQ(journal().phase, "recovery_failed");
  EXPECT_EQ(journal().failureCode, "runtime_recovery_failed");
}

// A context value that must survive the compensation's dropped cancel.
struct TraceKey {
  using Value = std::string;
};

TEST_F(SwitchTest, CompensationOutlivesTheCaller) {
  activateA();
  auto [caller, cancel] = Context::background().withValue<TraceKey>("request-7").withCancel();
  // The caller is cancelled the moment B is started, so every later call belongs to the
  // compensation.
  log->onCall = [&, cancelCaller = cancel](const std::string& name) {
    if (name == "StartFenced") cancelCaller();
  };
  log->failOnce = {{"StartFenced", Error::msg("start refused")}};
  // The recovery's own restart fails too, so the handler stops it again.
  log->failures = {{"Enable", Error::msg("admission refused")}};
  JournalResult got = m.Activate(caller, b.name);
  ASSERT_FALSE(got.status);
  std::vector<CallRecord> after;
  bool started = false;
  for (const auto& c : log->calls) {
    if (started) after.push_back(c);
    started = started || c.name == "StartFenced";
  }
  ASSERT_FALSE(after.empty());
  const auto now = std::chrono::steady_clock::now();
  // The last call is the handler's FenceAndStop under the 30-second limit. Every earlier call runs
  // under the 60-second compensation limit, and each keeps the caller's trace value.
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(after[i].name);
    EXPECT_TRUE(after[i].errAtCall);
    EXPECT_EQ(after[i].ctx.value<TraceKey>(), "request-7");
    ASSERT_TRUE(after[i].ctx.deadline());
    const auto limit = i + 1 == after.size() ? std::chrono::seconds(30) : std::chrono::seconds(60);
    EXPECT_LE(*after[i].ctx.deadline() - now, limit);
  }
  EXPECT_EQ(after.back().name, "FenceAndStop");
  EXPECT_EQ(services->world().running, "");
  EXPECT_EQ(journal().phase, "recovery_failed");
}

TEST_F(SwitchTest, RecoverRestoresTheRightBackupAndStopsWhatItRestarted) {
  activateA();
  // Two snapshot files with distinct contents show which backup Restore used.
  writeFile(t / "world/snapshots/abnormal", "data-before-abnormal-end");
  writeFile(t / "world/snapshots/switch", "data-before-switch");
  // An abnormal recovery of A that started A again: its own backup wins.
  Journal j = journal();
  // A candidate equal to the current, with start attempted and no admission, forces the restore. A
  // receipt still in "restarting" makes its own backup win.
  j.candidate = j.current;
  j.startAttempted = true;
  j.snapshot = manager::Snapshot{"switch", std::string(64, 'a'), 1};
  j.abnormalRecovery = AbnormalRecoveryReceipt{};
  j.abnormalRecovery->phase = "restarting";
  j.abnormalRecovery->backup = {"abnormal", std::string(64, 'b'), 1};
  ASSERT_TRUE(m.save(j, "recovering_abnormal"));
  JournalResult got = m.Recover(Context::background());
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(state->restored, std::vector<std::string>{"abnormal"});
  // The recovery marks the receipt settled.
  EXPECT_EQ(journal().abnormalRecovery->phase, "active");
  EXPECT_EQ(journal().phase, "active");
  std::vector<std::string> names = log->names();
  // The history reader is confirmed before anything is restored.
  EXPECT_LT(std::find(names.begin(), names.end(), "requirePreservedHistoryReader"),
            std::find(names.begin(), names.end(), "Restore"));

  // A settled receipt: the switch's snapshot.
  j.abnormalRecovery->phase = "active";
  // With the receipt settled, the switch's snapshot is used. Saving "starting" makes the journal
  // unsettled again.
  ASSERT_TRUE(m.save(j, "starting"));
  state->restored.clear();
  ASSERT_TRUE(m.Recover(Context::background()).status);
  EXPECT_EQ(state->restored, std::vector<std::string>{"switch"});

  // The history gate refuses: nothing is restored.
  ASSERT_TRUE(m.save(j, "starting"));
  state->restored.clear();
  // The history gate refuses before Restore, so the recovery fails with its code and no data
  // touched.
  log->failures = {
      {"requirePreservedHistoryReader", Error::operation("runtime_history_reader_unconfirmed", "x")}};
  EXPECT_EQ(codeOf(m.Recover(Context::background()).status), "runtime_history_reader_unconfirmed");
  EXPECT_TRUE(state->restored.empty());
  EXPECT_EQ(journal().phase, "recovery_failed");
  log->failures.clear();

  // The last save fails after A was restarted: A is stopped again.
  j.abnormalRecovery.reset();
  ASSERT_TRUE(m.save(j, "stopped"));
  failWrite("active");
  log->calls.clear();
  JournalResult lastSave = m.Recover(Context::background());
  ASSERT_FALSE(lastSave.status);
  EXPECT_EQ(lastSave.status.error().text(), "write refused");
  // The handler's stop is the last call, and its confirmation is saved in the failed journal.
  EXPECT_EQ(log->names().back(), "FenceAndStop");
  EXPECT_EQ(services->world().running, "");
  EXPECT_EQ(journal().phase, "recovery_failed");
  EXPECT_EQ(journal().failureCode, "runtime_recovery_failed");
  EXPECT_TRUE(journal().servicesStopped);
}

TEST_F(SwitchTest, RecoverReconcilesFirst) {
  // With a settled journal and nothing pending, Recover only reconciles the presentation and
  // reports nothing to do.
  EXPECT_EQ(m.Recover(Context::background()).status.error().text(),
            "no interrupted Runtime operation to recover");
  EXPECT_EQ(log->names(), std::vector<std::string>{"reconcilePresentation"});
  presentationJournal pj;
  pj.formatVersion = 1;
  // A presentation journal in recovery_required counts as pending, so the settled activation
  // journal still yields success.
  pj.phase = "recovery_required";
  pj.change.operationId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  pj.previous = PresentationPointer{};
  writeFile(presentationJournalPath(config), json::encode(pj), 0600);
  EXPECT_TRUE(m.Recover(Context::background()).status);

  // The production neighbours cannot settle it yet: Recover stops before
  // the activation journal is read.
  Manager production = m;
  production.neighbours = productionNeighbours();
  // An unreadable journal would fail its read; the presentation error shows that Recover stopped
  // before that read.
  writeFile(m.journalPath(), "{");
  JournalResult refused = production.Recover(Context::background());
  EXPECT_EQ(codeOf(refused.status), "presentation_recovery_required");
  EXPECT_EQ(refused.status.error().text(), "Canale di recupero presentazione non disponibile");
}

TEST_F(SwitchTest, RollbackAcrossProjectsRestoresTheRecordedSnapshot) {
  activateA();
  // Only A was ever active, so there is no previous release.
  EXPECT_EQ(codeOf(m.Rollback(Context::background()).status), "runtime_rollback_unavailable");
  writeFile(state->dataFile(), "data-of-project-1");
  const ManagedRelease other = testing::layManagedRelease(
      config, signer, {.buildId = "other", .identity = Identity{"proj2", "panel-2"}});
  ASSERT_TRUE(admitProject(m, "proj2", "panel-2"));
  // Switching to the other project needs the replacement wrapper, and carries a project name into
  // the journal.
  Manager replacing = m;
  replacing.state = replacementState::keepData(state);
  replacing.candidateProjectName = "Progetto 2";
  ASSERT_TRUE(replacing.Activate(Context::background(), other.name).status);
  // The snapshot this switch recorded is what a rollback to project 1 must restore.
  const manager::Snapshot recorded = *journal().snapshot;
  writeFile(state->dataFile(), "data-of-project-2");

  log->calls.clear();
  // Rolled back through the plain Manager, because rollbackLocked builds the replacement
  // controller itself.
  JournalResult back = m.Rollback(Context::background());
  ASSERT_TRUE(back.status) << back.status.error().text();
  EXPECT_EQ(back.journal.current->name, a.name);
  EXPECT_EQ(back.journal.previous->name, other.name);
  EXPECT_EQ(back.journal.operation, "rollback");
  EXPECT_EQ(back.journal.previousProjectName, "Progetto 2");
  EXPECT_EQ(state->data(), "data-of-project-1");
  // No Prepare runs; the recorded snapshot is restored instead, bringing back project 1's data.
  EXPECT_FALSE(contains(log->names(), "Prepare"));
  EXPECT_EQ(state->restored.back(), recorded.id);

  // Without a recorded snapshot the other project cannot come back.
  Journal j = journal();
  // Without the snapshot, the rollback across projects is refused before anything changes.
  j.snapshot.reset();
  ASSERT_TRUE(m.save(j, "active"));
  EXPECT_EQ(m.Rollback(Context::background()).status.error().text(),
            "previous project backup unavailable; no project or data changed");
}

TEST_F(SwitchTest, AJournalThatCouldNotBeReadBackIsNeverStarted) {
  // Gives a manifest 1000 credential references of 201 characters each (four digits and 197 'r'),
  // each also a key of the types map.
  auto heavy = [](Manifest& mm) {
    std::vector<std::string> refs;
    std::map<std::string, std::string> types;
    for (int i = 0; i < 1000; ++i) {
      std::string ref = fmt::format("{:04}", i) + std::string(197, 'r');
      refs.push_back(ref);
      types[ref] = "opcua";
    }
    mm.credentialRefs = refs;
    mm.credentialTypes = types;
  };
  std::vector<ManagedRelease> big;
  for (const std::string id : {"h1", "h2", "h3"}) {
    big.push_back(testing::layManagedRelease(config, signer, {.buildId = id, .editManifest = heavy}));
  }
  // After two activations the journal holds two heavy releases, current and previous, and still
  // fits.
  ASSERT_TRUE(m.Activate(Context::background(), big[0].name).status);
  ASSERT_TRUE(m.Activate(Context::background(), big[1].name).status);
  const std::string journalBefore = journalBytes();
  const std::string pointerBefore = pointerBytes();
  log->calls.clear();
  // The third switch would add the candidate as a third heavy release. checkJournalRoom refuses it
  // before the stop, so h2 keeps running.
  JournalResult got = m.Activate(Context::background(), big[2].name);
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.status.error().text(), "journal.json exceeds its read limit");
  EXPECT_FALSE(contains(log->names(), "FenceAndStop"));
  EXPECT_EQ(journalBytes(), journalBefore);
  EXPECT_EQ(pointerBytes(), pointerBefore);
  EXPECT_EQ(services->world().running, big[1].name);
}

TEST_F(SwitchTest, CodeOnlyRules) {
  const ManagedRelease c1 = testing::layCompiledRelease(config, signer, "c1");
  const Release cur = c1.release();
  struct Case {
    std::string label;
    std::function<void(Release&)> edit;
  };
  std::vector<Case> cases = {
      {"format 4", [](Release& r) { r.manifest.formatVersion = 4; }},
      {"another project", [](Release& r) { r.manifest.projectId = "proj2"; }},
      {"another profile", [](Release& r) { r.manifest.profileId = "panel-2"; }},
      {"another compiler", [](Release& r) { r.manifest.compiler.digest = std::string(64, '9'); }},
      {"two artifacts", [](Release& r) { r.manifest.artifacts.push_back(r.manifest.artifacts[0]); }},
      {"another application version",
       [](Release& r) { r.manifest.artifacts[0].applicationVersion = "1.0.1"; }},
      {"another protocol", [](Release& r) { r.manifest.protocolVersion = "2"; }},
      {"no contract", [](Release& r) { r.manifest.runtime.reset(); }},
      {"schema 2", [](Release& r) { r.manifest.runtime->schemaVersion = 2; }},
      {"another storage", [](Release& r) { r.manifest.runtime->storageProvider = "mysql"; }},
      {"schemas reordered",
       [](Release& r) {
         r.manifest.runtime->readableSchemas = {2, 1};
       }},
      {"credential refs absent against empty", [](Release& r) { r.manifest.credentialRefs.reset(); }},
      {"credential types absent against {}", [](Release& r) { r.manifest.credentialTypes.reset(); }},
  };
  // A base that can reuse itself: readable schemas in order, and credential lists that are empty
  // rather than absent.
  Release base = cur;
  base.manifest.runtime->readableSchemas = {1, 2};
  base.manifest.credentialRefs = std::vector<std::string>{};
  base.manifest.credentialTypes = std::map<std::string, std::string>{};
  EXPECT_TRUE(m.canReuseCompiledState(&base, base));
  // A first activation has no current to reuse from.
  EXPECT_FALSE(m.canReuseCompiledState(nullptr, base));
  // Each edit alone must break the reuse. "schemas reordered" shows that order counts, and the
  // last two cases show that absent differs from empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Release candidate = base;
    c.edit(candidate);
    EXPECT_FALSE(m.canReuseCompiledState(&base, candidate));
  }
  // An empty application version refuses reuse even against the same release.
  Release noVersion = base;
  noVersion.manifest.artifacts[0].applicationVersion.clear();
  EXPECT_FALSE(m.canReuseCompiledState(&noVersion, noVersion));
  // A ForwardingState around the controller also refuses reuse.
  Manager wrapped = build(std::make_shared<testing::ForwardingState>(state));
  EXPECT_FALSE(wrapped.canReuseCompiledState(&base, base));
}

TEST_F(SwitchTest, CodeOnlySwitchKeepsTheData) {
  const ManagedRelease c1 = testing::layCompiledRelease(config, signer, "c1");
  const ManagedRelease c2 = testing::layCompiledRelease(config, signer, "c2");
  const ManagedRelease c3 = testing::layCompiledRelease(config, signer, "c3", [](Manifest& mm) {
    mm.protocolVersion = "1";
    mm.compiler.digest = std::string(64, '7');
  });
  ASSERT_TRUE(m.Activate(Context::background(), c1.name).status);
  // Pointer writes are logged as "point", so they show with their phase.
  writeHook = [this](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit,
                     const Writer& inner) {
    if (path.ends_with("current.json")) log->record(Context::background(), "point", "");
    return inner(path, encoded, mode, limit);
  };
  log->calls.clear();
  JournalResult got = m.Activate(Context::background(), c2.name);
  ASSERT_TRUE(got.status) << got.status.error().text();
  // The code-only road: both releases validated, a second ValidateChange and the pointer write
  // under "stopped" after the stop, then start, readiness and admission, with no Snapshot or
  // Prepare.
  EXPECT_EQ(
      log->namesWithPhases(),
      (std::vector<std::string>{"validateCompiledReleaseForPurpose:active", "checkReleaseRecovery:active",
                                "validateCompiledReleaseForPurpose:active", "ValidateChange:active",
                                "FenceAndStop:stopping", "ValidateChange:stopped", "point:stopped",
                                "StartFenced:starting", "Ready:starting", "Enable:enabling"}));
  Journal j = journal();
  EXPECT_EQ(j.operation, "compiled-code");
  EXPECT_FALSE(j.snapshot);
  // The reuse flag is cleared once the switch commits.
  EXPECT_FALSE(j.codeStateReuse);
  EXPECT_EQ(j.current->name, c2.name);
  EXPECT_EQ(j.previous->name, c1.name);

  // Rolling back within the project needs no snapshot.
  ASSERT_TRUE(m.Rollback(Context::background()).status);
  EXPECT_EQ(journal().current->name, c1.name);

  // A forced activation of the current release takes the code-only switch.
  log->calls.clear();
  // The lower-case activate runs under a lock the caller holds, so the test takes the lock around
  // the forced call.
  auto unlock = m.locked();
  ASSERT_TRUE(unlock);
  JournalResult forced = m.activate(Context::background(), c1.name, "install", true);
  (*unlock)();
  ASSERT_TRUE(forced.status) << forced.status.error().text();
  EXPECT_EQ(forced.journal.previous->name, c1.name);
  EXPECT_EQ(forced.journal.operation, "compiled-code");

  // A broken rule takes the full switch.
  log->calls.clear();
  // c3's different protocol and compiler digest break the reuse rules, so the full switch runs
  // with its snapshot.
  ASSERT_TRUE(m.Activate(Context::background(), c3.name).status);
  EXPECT_TRUE(contains(log->names(), "Snapshot"));
  EXPECT_EQ(journal().operation, "install");
}

TEST_F(SwitchTest, CodeOnlyFailuresRestartTheCurrentWithoutTouchingData) {
  const ManagedRelease c1 = testing::layCompiledRelease(config, signer, "c1");
  const ManagedRelease c2 = testing::layCompiledRelease(config, signer, "c2");
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string code;
  };
  auto call = [this](const std::string& name) {
    return [this, name] { log->failOnce = {{name, Error::msg(name + " refused")}}; };
  };
  // The first ValidateChange is activate's own, before anything changes.
  auto secondValidate = [this] {
    // Counts ValidateChange calls and arms a failure for the second one, which the code-only
    // switch makes after the stop.
    log->onCall = [this, seen = 0](const std::string& name) mutable {
      if (name == "ValidateChange" && ++seen == 2)
        log->failOnce = {{"ValidateChange", Error::msg("refused")}};
    };
  };
  std::vector<Case> cases = {
      {"validate change after the stop", secondValidate, "runtime_state_incompatible"},
      {"point", [this] { failWrite("current.json"); }, "runtime_pointer_failed"},
      {"save starting", [this] { failWrite("starting"); }, "runtime_journal_failed"},
      {"start", call("StartFenced"), "runtime_start_failed"},
      {"ready", call("Ready"), "runtime_readiness_failed"},
      {"save enabling", [this] { failWrite("enabling"); }, "runtime_journal_failed"},
      {"enable", call("Enable"), "runtime_admission_failed"},
      {"save active", [this] { failWrite("active"); }, "runtime_commit_failed"},
  };
  // Each case starts with c1 active. Every failure must leave c1 running with no Snapshot, Prepare
  // or Restore called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(config.stateRoot + "/data");
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::remove(m.pointerPath());
    services->setWorld({});
    writeHook = nullptr;
    log->onCall = nullptr;
    log->failOnce.clear();
    ASSERT_TRUE(m.Activate(Context::background(), c1.name).status);
    log->calls.clear();
    c.arrange();
    JournalResult got = m.Activate(Context::background(), c2.name);
    ASSERT_FALSE(got.status);
    EXPECT_EQ(codeOf(got.status), c.code);
    EXPECT_EQ(got.status.error().text(), "Aggiornamento rifiutato; release precedente recuperata");
    EXPECT_FALSE(contains(log->names(), "Snapshot"));
    EXPECT_FALSE(contains(log->names(), "Prepare"));
    EXPECT_FALSE(contains(log->names(), "Restore"));
    EXPECT_EQ(journal().phase, "active");
    EXPECT_EQ(journal().current->name, c1.name);
    EXPECT_EQ(services->world().running, c1.name);
  }
  // An unconfirmed stop leaves the journal in stop_failed, with its own text.
  log->onCall = nullptr;
  writeHook = nullptr;
  // Default stop evidence is unconfirmed, so the code-only switch leaves stop_failed with its
  // reuse flag still set.
  services->evidence = StopEvidence{};
  JournalResult stopped = m.Activate(Context::background(), c2.name);
  EXPECT_EQ(codeOf(stopped.status), "runtime_stop_unconfirmed");
  EXPECT_EQ(stopped.status.error().text(), "Arresto e rilascio comandi non confermati; release invariata");
  EXPECT_EQ(journal().phase, "stop_failed");
  EXPECT_TRUE(journal().codeStateReuse);
}

// A switch ended after its Nth durable step under the Manager's roots; a
// fresh Manager's Recover then settles what the crash left. That Recover is
// itself ended after each of its own durable steps in turn, and a second
// Recover in another fresh Manager must end where an uninterrupted one does.
class CrashTest : public SwitchTest {
 protected:
  // A switch to another release, or a first activation when from is empty, with Prepare changing
  // the data or not.
  struct Scenario {
    std::string from;  // empty: first activation
    std::string to;
    bool prepareChanges;
  };
  // Where a recovery left the release switch, as far as an operator sees it.
  struct Outcome {
    std::string phase;
    std::string current;
    std::string failureCode;
    std::string pointer;
    std::string running;
    bool admitted = false;
    std::string data;
    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Outcome& o) {
      return os << fmt::format(
                 "{{phase {}, current {}, failureCode {}, pointer {}, running {}, admitted {}, "
                 "data {}}}",
                 o.phase, o.current, o.failureCode, o.pointer, o.running, o.admitted, o.data);
    }
  };
  void run(const Scenario& sc);
  // A Recover in a fresh Manager; its verdict checked against the journal it
  // found.
  void recoverOnce(bool mayRefuse);
  void expectSettled(const Scenario& sc, const std::string& dataBefore);
  void expectOnlyKnownFiles();
  Outcome outcome();
  // The Manager's roots and the doubles' world as a crash left them, kept
  // aside and laid down again for each interrupted recovery.
  void keep();
  void putBack();
};

void CrashTest::recoverOnce(bool mayRefuse) {
  // A fresh Manager built on the same state double, as after a restart.
  Manager fresh = build(state);
  JournalResult before = fresh.readJournal();
  ASSERT_TRUE(before.status) << before.status.error().text();
  JournalResult got = fresh.Recover(Context::background());
  // A settled journal must yield the nothing-to-recover error. An unsettled one may fail only with
  // runtime_state_recovery_required, and only in scenarios that change data.
  if (before.journal.phase == "active" || before.journal.phase == "inactive") {
    EXPECT_EQ(got.status.error().text(), "no interrupted Runtime operation to recover");
  } else if (!got.status) {
    // Only changed data behind an attempted admission may stop it.
    EXPECT_TRUE(mayRefuse) << got.status.error().text();
    EXPECT_EQ(codeOf(got.status), "runtime_state_recovery_required") << got.status.error().text();
  }
}

CrashTest::Outcome CrashTest::outcome() {
  const Journal j = journal();
  LaunchPointer p;
  if (pointerExists()) {
    // The pointer is decoded strictly when present; an absent one leaves an empty release name.
    EXPECT_TRUE(json::decodeStrict(pointerBytes(), p)) << pointerBytes();
  }
  const World w = services->world();
  return {j.phase,      j.current ? j.current->name : "", j.failureCode, p.releaseName, w.running, w.admitted,
          state->data()};
}

void CrashTest::expectSettled(const Scenario& sc, const std::string& dataBefore) {
  JournalResult read = m.readJournal();
  ASSERT_TRUE(read.status) << read.status.error().text();
  const Journal& j = read.journal;
  const World w = services->world();
  // recovery_failed is allowed only when Prepare changed data, and then nothing may be running.
  if (j.phase == "recovery_failed") {
    EXPECT_EQ(w.running, "");
    EXPECT_TRUE(sc.prepareChanges);
  } else {
    ASSERT_TRUE(j.phase == "active" || j.phase == "inactive") << j.phase;
    if (j.current) {
      LaunchPointer p;
      ASSERT_TRUE(json::decodeStrict(pointerBytes(), p)) << pointerBytes();
      EXPECT_EQ(p.releaseName, j.current->name);
      EXPECT_EQ(p.operationId, j.operationId);
      EXPECT_EQ(w.running, j.current->name);
      EXPECT_TRUE(w.admitted);
      // Data are prepared only when the switch reached its target and Prepare changed them.
      // Otherwise they must be as they were before the switch.
      const bool moved = j.current->name == sc.to;
      EXPECT_EQ(state->data(), moved && sc.prepareChanges ? "prepared-for-" + sc.to : dataBefore);
    } else {
      EXPECT_FALSE(pointerExists());
      EXPECT_EQ(w.running, "");
    }
  }
  expectOnlyKnownFiles();
}

void CrashTest::expectOnlyKnownFiles() {
  for (const std::string& dir : {config.stateRoot + "/data", config.releaseRoot}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename();
      // Anything else in the data or release root fails the test; only the journal, lock, pointer,
      // ".state-" entries and directories are allowed.
      const bool known = name == "journal.json" || name == "activation.lock" || name == "current.json" ||
                         name.starts_with(".state-") || e.is_directory();
      EXPECT_TRUE(known) << name;
    }
  }
}

void CrashTest::keep() {
  namespace sfs = std::filesystem;
  sfs::remove_all(t / "kept");
  sfs::create_directories(t / "kept");
  sfs::copy(config.stateRoot, t / "kept/state", sfs::copy_options::recursive);
  sfs::copy(t / "world", t / "kept/world", sfs::copy_options::recursive);
  // The pointer is kept on its own, and only when it exists.
  if (pointerExists()) sfs::copy_file(m.pointerPath(), t / "kept/current.json");
}

void CrashTest::putBack() {
  namespace sfs = std::filesystem;
  for (const auto& [from, to] :
       {std::pair{t / "kept/state", config.stateRoot}, std::pair{t / "kept/world", t / "world"}}) {
    sfs::remove_all(to);
    sfs::copy(from, to, sfs::copy_options::recursive);
  }
  // The pointer is removed first, so a crash point that had none puts none back.
  sfs::remove(m.pointerPath());
  if (sfs::exists(t / "kept/current.json")) sfs::copy_file(t / "kept/current.json", m.pointerPath());
}

void CrashTest::run(const Scenario& sc) {
  fs::testing::CrashTable table;
  // Each crash point ends the operation by exit, and the copied trees hold what a stopped daemon
  // left.
  table.action = fs::fault::Action::exit;
  table.prefix = t / "roots";
  // The Manager's roots and the doubles' world are the whole state a stop
  // leaves: each step's copy stands for a daemon stopped there.
  table.trees = {t / "roots", t / "world"};
  std::string dataBefore;
  // Resets data, pointer and world, then activates from, unless this is a first activation. The
  // data as they were before the switch are kept for the checks.
  table.prepare = [&] {
    std::filesystem::remove_all(config.stateRoot + "/data");
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::remove(m.pointerPath());
    services->setWorld({});
    state->prepareChanges = false;
    writeFile(state->dataFile(), "data-0");
    if (!sc.from.empty()) {
      ASSERT_TRUE(m.Activate(Context::background(), sc.from).status);
    }
    dataBefore = state->data();
    // Set after from is active, so only the switch under test sees Prepare change data.
    state->prepareChanges = sc.prepareChanges;
  };
  table.operation = [&]() -> Status { return m.Activate(Context::background(), sc.to).status; };
  // The journal's flags choose the recovery's road: the first crash point
  // that leaves each unsettled combination has its recovery interrupted.
  std::set<std::string> interrupted;
  table.recover = [&](const fs::testing::CrashRun& switched) -> Status {
    const Journal left = journal();
    const bool unsettled = left.phase != "active" && left.phase != "inactive";
    // The road is the five flags that choose the recovery's branches. For example, "true true true
    // false false" is a switch that started the candidate after Prepare changed data.
    const std::string road = fmt::format("{} {} {} {} {}", left.current.has_value(), left.startAttempted,
                                         left.stateMayHaveChanged, left.enableAttempted, left.codeStateReuse);
    // Settled results, and roads already interrupted once, get one plain recovery. The first crash
    // on each new road also has its recovery interrupted at every step.
    if (!unsettled || !interrupted.insert(road).second) {
      recoverOnce(sc.prepareChanges);
      return ok();
    }
    // The crash state is kept so each interrupted recovery starts from it. The uninterrupted
    // recovery's outcome becomes the reference.
    keep();
    recoverOnce(sc.prepareChanges);
    const Outcome settled = outcome();
    fs::testing::CrashTable inner;
    inner.action = fs::fault::Action::exit;
    inner.prefix = t / "roots";
    inner.trees = {t / "roots", t / "world"};
    inner.prepare = [&] { putBack(); };
    // Each inner run is a Recover in a fresh Manager, ended after its Nth durable step and then
    // finished by another fresh Recover.
    inner.operation = [&]() -> Status { return build(state).Recover(Context::background()).status; };
    inner.recover = [&](const fs::testing::CrashRun&) -> Status {
      recoverOnce(sc.prepareChanges);
      return ok();
    };
    inner.check = [&](const fs::testing::CrashRun& inside) {
      SCOPED_TRACE(fmt::format("switch ended at step {}, its recovery at step {}", switched.n, inside.n));
      // Wherever the first recovery stopped, the second must end exactly where the uninterrupted
      // one did.
      EXPECT_EQ(outcome(), settled);
      expectOnlyKnownFiles();
    };
    auto steps = fs::testing::runCopyTable(inner);
    if (!steps) return fail(steps.error());
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(run.n);
    expectSettled(sc, dataBefore);
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  // More than ten crash points show that the table went through the switch's durable steps.
  EXPECT_GT(steps->size(), 10u);
}

// A to B with Prepare changing data, so some roads end in the refused data recovery.
TEST_F(CrashTest, PrepareChangesData) { run({a.name, b.name, true}); }
TEST_F(CrashTest, PrepareKeepsData) { run({a.name, b.name, false}); }
// A first activation with no current, so a recovered failure settles as inactive.
TEST_F(CrashTest, FirstActivation) { run({"", b.name, true}); }
// A code-only switch between compiled releases, whose roads carry codeStateReuse.
TEST_F(CrashTest, CodeOnly) {
  const ManagedRelease c1 = testing::layCompiledRelease(config, signer, "c1");
  const ManagedRelease c2 = testing::layCompiledRelease(config, signer, "c2");
  run({c1.name, c2.name, false});
}

}  // namespace
}  // namespace zorv::manager
