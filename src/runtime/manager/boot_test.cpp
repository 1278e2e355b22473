// Boot, observation and stop of the selected release, against recording
// doubles.

#include "runtime/manager/boot.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/boot_fixture.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::manager {
namespace {

using testing::ManagedRelease;
using testing::RecordingBootServices;
using testing::World;

using testing::kOperation;

// Gives the code of the operation error inside r, and an empty string both on success and for a
// plain error without a code.
template <class T>
std::string errorCode(const Result<T>& r) {
  if (r) return "";
  auto op = findOperationError(r.error());
  return op ? op->code : "";
}

using BootTest = testing::BootFixture;

// ---- selected ---------------------------------------------------------------

TEST_F(BootTest, SelectedTable) {
  const std::string recovery = "runtime_recovery_required";
  const std::string pointerDiffers = "selected launch pointer differs from active journal";
  // An empty text means the selection must succeed, and selects then says whether it yields a
  // release; otherwise code is the operation code the error must carry.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool selects;
    std::string code;
    std::string text;
  };
  // Builds an arrange step that selects the release and then rewrites the pointer with one member
  // changed, so each such case differs from the matching pointer in exactly one field.
  auto pointerWith = [this](std::function<void(LaunchPointer&)> edit) {
    return [this, edit] {
      selectRel();
      LaunchPointer p = matchingPointer();
      edit(p);
      writePointer(p);
    };
  };
  const std::vector<Case> cases = {
      {"absent journal", [] {}, false, "", ""},
      {"inactive without current", [this] { select(nullptr, "inactive"); }, false, "", ""},
      {"inactive with current", [this] { select(&rel, "inactive"); }, false, recovery,
       "Operazione Runtime interrotta; recupero richiesto"},
      {"active without current", [this] { select(nullptr, "active"); }, false, recovery,
       "Operazione Runtime interrotta; recupero richiesto"},
      {"stopping", [this] { select(&rel, "stopping"); }, false, recovery,
       "Operazione Runtime interrotta; recupero richiesto"},
      {"paused", [this] { select(&rel, "paused"); }, false, recovery,
       "Operazione Runtime interrotta; recupero richiesto"},
      {"release validation fails",
       [this] {
         selectRel();
         // The failure injected into release validation must come back through selected with its
         // own code and text.
         log->failures.insert_or_assign("validateCompiledReleaseForPurpose",
                                        Error::operation("compiled_refused", "compiled part refused"));
       },
       false, "compiled_refused", "compiled part refused"},
      {"release digest differs from the journal's",
       [this] {
         selectRel();
         Journal j = journal();
         // A digest other than the validated release's makes the journal disagree with the
         // release: a plain error with no code.
         j.current->manifestSha256 = std::string(64, '0');
         ASSERT_TRUE(bm.save(j, "active"));
       },
       false, "", "selected journal release identity changed"},
      {"pointer missing",
       [this] {
         selectRel();
         // The lstat text for the missing pointer file is expected word for word, so the read
         // error must pass through unchanged.
         ASSERT_TRUE(bm.point(nullptr, ""));
       },
       false, "", "lstat " + config.releaseRoot + "/current.json: no such file or directory"},
      {"pointer of another operation", pointerWith([](LaunchPointer& p) { p.operationId = "other"; }), false,
       "", pointerDiffers},
      {"pointer of another release", pointerWith([](LaunchPointer& p) { p.releaseName = "build-1-x"; }),
       false, "", pointerDiffers},
      {"pointer of another build", pointerWith([](LaunchPointer& p) { p.buildId = "build-2"; }), false, "",
       pointerDiffers},
      {"pointer of another manifest",
       pointerWith([](LaunchPointer& p) { p.manifestSha256 = std::string(64, '0'); }), false, "",
       pointerDiffers},
      {"pointer format 2", pointerWith([](LaunchPointer& p) { p.formatVersion = 2; }), false, "",
       pointerDiffers},
      {"pointer with an unknown member",
       [this] {
         selectRel();
         // A member that LaunchPointer lacks fails in the strict parse, before any field is
         // compared.
         fs::testing::writeFile(bm.pointerPath(), R"({"formatVersion":1,"extra":1})");
       },
       false, "", "json: unknown field \"extra\""},
      {"selected", [this] { selectRel(); }, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no journal, no pointer and no injected failures, so nothing from the
    // previous case leaks in.
    std::filesystem::remove(bm.journalPath());
    std::filesystem::remove(bm.pointerPath());
    log->failures.clear();
    c.arrange();
    auto got = bm.selected(Context::background());
    if (c.text.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->release.has_value(), c.selects);
      if (c.selects) {
        EXPECT_EQ(got->release->name, rel.name);
        EXPECT_EQ(got->release->manifestSha256, rel.manifestSha256);
        EXPECT_EQ(got->journal.operationId, kOperation);
      } else {
        // Every success without a release, the absent journal included, must report an inactive
        // journal phase.
        EXPECT_EQ(got->journal.phase, "inactive");
      }
      continue;
    }
    EXPECT_EQ(errorText(got), c.text);
    EXPECT_EQ(errorCode(got), c.code);
  }
}

// ---- Boot -------------------------------------------------------------------

const std::vector<std::string> kBootCalls = {"reconcilePresentation",
                                             "requirePreservedHistoryReader",
                                             "Inspect",
                                             "ValidateChange",
                                             "StartFenced",
                                             "Ready",
                                             "Inspect",
                                             "Enable",
                                             "Inspect"};

// Boot must make the whole kBootCalls sequence, start path and Enable included, and report the
// process id that the double gives.
TEST_F(BootTest, BootStartsReadiesAndAdmitsUnderTheScope) {
  selectRel();
  auto got = bm.Boot(Context::background());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (BootStatus{
                      .state = "active", .releaseName = rel.name, .buildId = "build-1", .processId = 4242}));
  EXPECT_EQ(calls(), kBootCalls);
  // The release validation and everything before it run without the
  // scope; everything from the history gate on carries it.
  bool scoped = false;
  // scoped latches at the history gate: each earlier call must lack the scope, and each call from
  // the gate on must carry exactly expectedScope().
  for (const auto& c : log->calls) {
    SCOPED_TRACE(c.name);
    scoped = scoped || c.name == "requirePreservedHistoryReader";
    auto scope = c.ctx.value<retainedBootContextKey>();
    ASSERT_EQ(scope.has_value(), scoped);
    if (scope) {
      EXPECT_EQ(*scope, expectedScope());
    }
  }
  expectLockFree();

  // Observe and Stop never carry it.
  log->calls.clear();
  ASSERT_TRUE(bm.Observe(Context::background()));
  ASSERT_TRUE(bm.Stop(Context::background()));
  // Observe records only one Inspect and Stop only one FenceAndStop; neither reconciles
  // presentation.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Inspect", "FenceAndStop"}));
  for (const auto& c : log->calls) EXPECT_FALSE(c.ctx.value<retainedBootContextKey>()) << c.name;
}

TEST_F(BootTest, BootReturnsEachFailureUnchangedAndFreesTheLock) {
  // nth picks which occurrence of a name fails, so the second and third Inspect can be targeted;
  // made is the length of the kBootCalls prefix expected in the log.
  struct Case {
    const char* call;
    int nth;
    // Calls made, the failing one included.
    std::size_t made;
  };
  const std::vector<Case> cases = {
      {"reconcilePresentation", 1, 1},
      {"validateCompiledReleaseForPurpose", 1, 1},
      {"requirePreservedHistoryReader", 1, 2},
      {"Inspect", 1, 3},
      {"ValidateChange", 1, 4},
      {"StartFenced", 1, 5},
      {"Ready", 1, 6},
      {"Inspect", 2, 7},
      {"Enable", 1, 8},
      {"Inspect", 3, 9},
  };
  selectRel();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    // Resetting the world leaves no running backend, as the stopped row of Observe shows, so each
    // run takes the start path and can reach every step.
    boot->plain().setWorld({});
    log->calls.clear();
    const Error injected = Error::operation("injected_failure", std::string("failed at ") + c.call);
    int seen = 0;
    // The hook counts calls by name and arms a one-shot failure at the nth matching call, so only
    // that call fails.
    log->onCall = [&](const std::string& name) {
      if (name == c.call && ++seen == c.nth) log->failOnce.insert_or_assign(name, injected);
    };
    auto got = bm.Boot(Context::background());
    log->onCall = nullptr;
    ASSERT_FALSE(got);
    // Boot must return the injected error as it is, with the same text and the same code.
    EXPECT_EQ(got.error().text(), injected.text());
    EXPECT_EQ(errorCode(got), "injected_failure");
    std::vector<std::string> want(kBootCalls.begin(),
                                  kBootCalls.begin() + static_cast<std::ptrdiff_t>(c.made));
    EXPECT_EQ(calls(), want);
    // The lock must be free after a failure at any step.
    expectLockFree();
  }

  // The activation lock held elsewhere: nothing is called.
  log->calls.clear();
  {
    // While this lock is held, Boot is refused with runtime_operation_active before reaching any
    // service; calling the held release function frees the lock again.
    auto held = bm.locked();
    ASSERT_TRUE(held);
    auto got = bm.Boot(Context::background());
    EXPECT_EQ(errorCode(got), "runtime_operation_active");
    EXPECT_EQ(errorText(got), "Un'altra operazione Runtime e in corso");
    (*held)();
  }
  // Nothing may be recorded while the lock was held.
  EXPECT_TRUE(log->calls.empty());

  // Services without the boot extension: refused after the history gate.
  Manager plain = withServices(services);
  auto refused = plain.Boot(Context::background());
  EXPECT_EQ(errorText(refused), "trusted boot service controller required");
  // The refusal comes after the history gate because Boot looks up the services only after it.
  EXPECT_EQ(calls(), (std::vector<std::string>{"reconcilePresentation", "requirePreservedHistoryReader"}));
  expectLockFree();
  log->calls.clear();
  // Observe has no reconcile and no gate, so its refusal comes before any recorded call.
  EXPECT_EQ(errorText(plain.Observe(Context::background())), "trusted boot service controller required");
  EXPECT_TRUE(calls().empty());
}

TEST_F(BootTest, EnableRunsOnlyForAnUnadmittedBackendOutsideOpenMaintenance) {
  struct Case {
    bool admitted;
    bool maintenance;
    bool apiFenced;
    bool enables;
  };
  // Only the first three rows enable: admission off with maintenance off, or with the API fenced;
  // admission off with maintenance on and the API open is left alone.
  const std::vector<Case> cases = {
      {false, false, false, true}, {false, false, true, true},  {false, true, true, true},
      {false, true, false, false}, {true, false, false, false}, {true, false, true, false},
      {true, true, false, false},  {true, true, true, false},
  };
  selectRel();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "admitted " << c.admitted << " maintenance " << c.maintenance
                                      << " fenced " << c.apiFenced);
    // A running backend is set up, so Boot skips ValidateChange, StartFenced and Ready.
    run(c.admitted);
    boot->maintenanceSuspended = c.maintenance;
    boot->apiAdmissionFenced = c.apiFenced;
    log->calls.clear();
    auto got = bm.Boot(Context::background());
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> want = {"reconcilePresentation", "requirePreservedHistoryReader", "Inspect"};
    if (c.enables) want.insert(want.end(), {"Enable", "Inspect"});
    // A running backend is adopted: never validated, never started.
    EXPECT_EQ(calls(), want);
    // The state follows the maintenance flag alone, whether or not Enable ran.
    EXPECT_EQ(*got, (BootStatus{.state = c.maintenance ? "maintenance" : "active",
                                .releaseName = rel.name,
                                .buildId = "build-1",
                                .processId = 4242}));
  }
}

// ---- Observe ----------------------------------------------------------------

TEST_F(BootTest, ObserveOnlyLooks) {
  struct Case {
    std::optional<bool> admitted;  // none: stopped
    bool maintenance;
    std::string state;
  };
  // A stopped backend reports process 0, and maintenance outranks both admitted and fenced.
  const std::vector<Case> cases = {
      {std::nullopt, false, "stopped"}, {true, false, "active"},     {false, false, "fenced"},
      {false, true, "maintenance"},     {true, true, "maintenance"},
  };
  selectRel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    if (c.admitted) {
      run(*c.admitted);
    } else {
      boot->plain().setWorld({});
    }
    boot->maintenanceSuspended = c.maintenance;
    log->calls.clear();
    auto got = bm.Observe(Context::background());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (BootStatus{.state = c.state,
                                .releaseName = rel.name,
                                .buildId = "build-1",
                                .processId = c.admitted ? 4242 : 0}));
    // Observe makes exactly one Inspect call, whatever the backend state.
    EXPECT_EQ(calls(), std::vector<std::string>{"Inspect"});
  }
  // An Inspect failure reaches the caller with its own code.
  log->failures.insert_or_assign("Inspect", Error::operation("runtime_exit_unconfirmed", "gone"));
  EXPECT_EQ(errorCode(bm.Observe(Context::background())), "runtime_exit_unconfirmed");
  expectLockFree();
}

// ---- Stop -------------------------------------------------------------------

TEST_F(BootTest, StopIsConfirmedOnlyByCompleteEvidenceForTheRelease) {
  // All four evidence flags are set; each case fills in the release with the selected release's
  // name.
  const StopEvidence full{.release = "",
                          .commandsReleased = true,
                          .sessionsClosed = true,
                          .externalOwnersExited = true,
                          .backendStopped = true};
  struct Case {
    const char* name;
    std::function<void(StopEvidence&)> edit;
    std::optional<Error> failure;
    bool confirmed;
  };
  // Each row clears one piece of evidence, or names another release or none; only the complete row
  // is confirmed.
  const std::vector<Case> cases = {
      {"complete", [](StopEvidence&) {}, std::nullopt, true},
      {"commands not released", [](StopEvidence& e) { e.commandsReleased = false; }, std::nullopt, false},
      {"sessions open", [](StopEvidence& e) { e.sessionsClosed = false; }, std::nullopt, false},
      {"external owners left", [](StopEvidence& e) { e.externalOwnersExited = false; }, std::nullopt, false},
      {"backend not stopped", [](StopEvidence& e) { e.backendStopped = false; }, std::nullopt, false},
      {"another release", [](StopEvidence& e) { e.release = "build-2-0000000000000000"; }, std::nullopt,
       false},
      {"no release", [](StopEvidence& e) { e.release.clear(); }, std::nullopt, false},
      {"stop failed", [](StopEvidence&) {}, Error::operation("runtime_drain_failed", "drain refused"), false},
  };
  selectRel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(true);
    StopEvidence e = full;
    e.release = rel.name;
    c.edit(e);
    boot->plain().evidence = e;
    log->failures.clear();
    // The stop failed row keeps complete evidence, so its refusal comes from the FenceAndStop
    // error alone.
    if (c.failure) log->failures.insert_or_assign("FenceAndStop", *c.failure);
    log->calls.clear();
    auto got = bm.Stop(Context::background());
    // FenceAndStop is called exactly once and the lock is freed, whether or not the stop is
    // confirmed.
    EXPECT_EQ(calls(), std::vector<std::string>{"FenceAndStop"});
    expectLockFree();
    if (c.confirmed) {
      ASSERT_TRUE(got) << got.error().text();
      // A confirmed stop has no process id, so the default applies.
      EXPECT_EQ(*got, (BootStatus{.state = "stopped", .releaseName = rel.name, .buildId = "build-1"}));
      continue;
    }
    ASSERT_FALSE(got);
    auto op = findOperationError(got.error());
    ASSERT_TRUE(op);
    EXPECT_EQ(op->code, "runtime_stop_unconfirmed");
    EXPECT_EQ(op->message, "Arresto Runtime non confermato; il blocco resta attivo");
    // The cause is present exactly when FenceAndStop itself failed; incomplete evidence yields
    // none.
    ASSERT_EQ(got.error().cause().has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(got.error().cause()->text(), c.failure->text());
    }
  }
  // Stop needs no extension.
  Manager plain = withServices(services);
  services->evidence.reset();
  log->failures.clear();
  auto stopped = plain.Stop(Context::background());
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->state, "stopped");
}

// ---- the three together -----------------------------------------------------

TEST_F(BootTest, WithoutASettledSelectionNothingIsTouched) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  // These are three ways to lack a settled selection: no journal (success, inactive), an
  // intermediate phase, and a pointer naming another operation.
  const std::vector<Case> cases = {
      {"absent journal", [] {}, ""},
      {"stopping", [this] { select(&rel, "stopping"); }, "Operazione Runtime interrotta; recupero richiesto"},
      {"pointer of another operation",
       [this] {
         selectRel();
         LaunchPointer p = matchingPointer();
         p.operationId = "0a1b2c3d-0000-4000-8000-000000000000";
         writePointer(p);
       },
       "selected launch pointer differs from active journal"},
  };
  using Op = Result<BootStatus> (Manager::*)(const Context&) const;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"Boot", &Manager::Boot}, {"Observe", &Manager::Observe}, {"Stop", &Manager::Stop}};
  for (const Case& c : cases) {
    std::filesystem::remove(bm.journalPath());
    std::filesystem::remove(bm.pointerPath());
    c.arrange();
    // A running backend of the release is set up before the ops, and each op must leave it
    // running.
    run(true);
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(c.name) + ", " + name);
      log->calls.clear();
      auto got = (bm.*op)(Context::background());
      if (c.text.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, BootStatus{.state = "inactive"});
      } else {
        EXPECT_EQ(errorText(got), c.text);
      }
      // Only reconcilePresentation may be recorded, and only by Boot, since it runs before the
      // selection; no backend call is made.
      for (const std::string& call : calls()) EXPECT_EQ(call, "reconcilePresentation");
      EXPECT_EQ(boot->plain().world().running, rel.name);
      expectLockFree();
    }
  }
}

// A preserved archive holding history the selected release cannot read
// stops the boot before the backend is even looked at.
TEST_F(BootTest, ProductionNeighboursRefuseAnUnreadableHistoryBeforeAnyInspection) {
  // The production neighbours work on a real managed release, laid out with the fixture's signer.
  ManagedRelease managed = testing::layManagedRelease(config, signer);
  select(&managed);
  std::filesystem::create_directories(config.runtimeDataRoot + "/data");
  auto db = database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true);
  ASSERT_TRUE(db) << db.error().text();
  // Migration creates the archive schema, including history_mappings_v1, which the insert below
  // fills with one mapping.
  ASSERT_TRUE(database::Migrate(Context::background(), *db));
  ASSERT_TRUE(
      db->exec(Context::background(),
               "INSERT INTO history_mappings_v1(mapping_id,project_id,machine_id,source_kind,source_id,"
               "descriptor_json) VALUES ('m','p','x','signal','s','{}')"));
  db->close();
  // The production neighbours replace the recording ones, so nothing at all is recorded and the
  // refusal comes before any Inspect.
  Manager production = withServices(boot, productionNeighbours());
  auto got = production.Boot(Context::background());
  EXPECT_EQ(errorCode(got), "runtime_history_reader_upgrade_required");
  EXPECT_TRUE(log->calls.empty());
  expectLockFree();
}

}  // namespace
}  // namespace zorv::manager
