#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;
using testing::CallRecord;
using testing::ManagedRelease;
using testing::World;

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
  void SetUp() override {
    SwitchFixture::SetUp();
    a = testing::layManagedRelease(config, signer, {.buildId = "a"});
    b = testing::layManagedRelease(config, signer, {.buildId = "b"});
  }
  // A is active, with B installed beside it.
  void activateA() {
    JournalResult got = m.Activate(Context::background(), a.name);
    ASSERT_TRUE(got.status) << got.status.error().text();
    log->calls.clear();
  }
  // Fails the write of the journal with that phase (or of the pointer, for
  // "current.json"), once.
  void failWrite(const std::string& what) {
    auto left = std::make_shared<int>(1);
    writeHook = [this, what, left](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit,
                                   const Writer& inner) -> Status {
      const bool pointer = path.ends_with("current.json");
      const bool hit = what == "current.json" ? pointer
                                              : !pointer && encoded.find("\"phase\": \"" + what + "\"") !=
                                                                std::string_view::npos;
      if (hit && *left > 0) {
        --*left;
        return fail("write refused");
      }
      return inner(path, encoded, mode, limit);
    };
  }

  ManagedRelease a;
  ManagedRelease b;
};

TEST_F(SwitchTest, RefusalsBeforeTheFirstSaveChangeNothing) {
  activateA();
  auto forwarding = [this](std::shared_ptr<StateController> inner) {
    return build(std::make_shared<testing::ForwardingState>(std::move(inner)));
  };
  const ManagedRelease other = testing::layManagedRelease(
      config, signer, {.buildId = "other", .identity = Identity{"proj2", "panel-2"}});
  ASSERT_TRUE(admitProject(m, "proj2", "panel-2"));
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
         writeFile(a.dir + "/web/extra", "x");
         return m;
       },
       b.name, "", "unexpected installed release file"},
      {"another project without the replacement wrapper",
       [&] {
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
         log->failures = {{"Ready", Error::msg("not ready")}};
         return m;
       },
       a.name, "", "not ready"},
  };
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
  j.current->manifestSha256 = std::string(64, '0');
  ASSERT_TRUE(m.save(j, "active"));
  const std::string forged = journalBytes();
  EXPECT_EQ(m.Activate(Context::background(), b.name).status.error().text(),
            "active release journal signature identity mismatch");
  EXPECT_EQ(journalBytes(), forged);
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
  writeHook = [this](std::string_view path, std::string_view encoded, mode_t mode, std::size_t limit,
                     const Writer& inner) {
    if (path.ends_with("current.json")) log->record(Context::background(), "point", "");
    return inner(path, encoded, mode, limit);
  };
  state->prepareChanges = true;
  JournalResult got = m.Activate(Context::background(), b.name);
  ASSERT_TRUE(got.status) << got.status.error().text();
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

}  // namespace
}  // namespace zorv::manager
