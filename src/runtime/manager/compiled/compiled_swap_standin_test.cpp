// The presentation swap against the stand-in backend, launched from the
// compiled releases by the real supervisor: what the backend ends up
// serving must be what the pointer says, whatever its replies were.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_swap.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/standin_swap_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::CompiledRelease;
using testing::verdict;

constexpr std::uint64_t kInt64Max = 9223372036854775807ULL;

const std::string kBusy =
    "presentation_busy: Rilasciare i comandi e terminare le prove PLC prima di aggiornare la presentazione";
const std::string kRolledBack =
    "presentation_activation_failed: Presentazione precedente ripristinata; dati e connessioni PLC "
    "conservati";
const std::string kUnsettled =
    "presentation_recovery_required: Esito aggiornamento presentazione non confermato; verificare lo stato "
    "prima di riprovare";

// The text of an error and of every error in its chain.
std::string chainText(const Error& err) {
  std::string out = err.text();
  if (err.cause()) out += " <- " + chainText(*err.cause());
  for (const Error& e : err.joined()) out += " <- " + chainText(e);
  return out;
}

class CompiledSwapStandInTest : public testing::StandInSwapFixture {
 protected:
  enum class Shows { previous, candidate, candidateOwn };
  struct At {
    Shows shows;
    std::uint64_t generation;
  };
  struct Case {
    std::string label;
    // The scenario of A's stand-in, and anything else the case arranges.
    std::string scenario;
    std::function<void()> arrange;
    std::string want;
    // A text the error's chain carries: the cause of the outcome.
    std::string cause;
    std::string journal;
    At pointer;
    std::string transfer;
    // What the stand-in serves afterwards, when it differs from the
    // pointer (an unsettled swap), and whether it stays fenced; none when
    // it is gone.
    std::optional<At> served = std::nullopt;
    bool fenced = false;
    bool gone = false;
  };
  static constexpr At previous4{Shows::previous, 4};
  static constexpr At previous5{Shows::previous, 5};
  static constexpr At candidate5{Shows::candidate, 5};
  const std::string commitRefused =
      "refuse.presentation-commit=500 {\"error\":{\"code\":\"x\",\"message\":\"y\"}}\n";

  // A runs on its own presentation at generation 4; B's presentation is
  // swapped in, each case's stand-in bending the replies.
  void swapEach(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      SetUp();
      runningStandIn(a, 4, c.scenario);
      compiledTransfer tr = stage(b, "presentation", baseOf(a, 4));
      if (c.arrange) c.arrange();
      const Status got = activate(tr, b);
      failWrite = {};
      EXPECT_EQ(verdict(got).substr(0, c.want.size()), c.want);
      if (!got && !c.cause.empty()) {
        EXPECT_NE(chainText(got.error()).find(c.cause), std::string::npos) << chainText(got.error());
      }
      EXPECT_EQ(journalPhase(), c.journal);
      const CompiledRelease& shown = c.pointer.shows == Shows::previous ? a : b;
      const CompiledRelease& runs = c.pointer.shows == Shows::candidateOwn ? b : a;
      EXPECT_EQ(*pointerOnDisk(), pointer(shown, runs, c.pointer.generation));
      if (!c.gone) {
        const At at = c.served.value_or(c.pointer);
        const Served served = standInServes();
        EXPECT_EQ(served.base, baseOf(at.shows == Shows::previous ? a : b, at.generation));
        EXPECT_EQ(served.fenced, c.fenced);
      }
      EXPECT_EQ(stored().status.phase, c.transfer);
      EXPECT_EQ(stored().status.receipt.has_value(), c.transfer == "active");
    }
  }

  // Wherever the swap is not taken, the backend is restarted on the staged
  // release, and what it serves afterwards is the pointer's base; a boot
  // after it adopts that backend.
  struct Restart {
    std::string label;
    std::function<compiledTransfer()> arrange;
    const CompiledRelease* staged;
    std::string journal;
    std::uint64_t generation;
  };
  void restartEach(const std::vector<Restart>& cases) {
    for (const Restart& c : cases) {
      SCOPED_TRACE(c.label);
      SetUp();
      compiledTransfer tr = c.arrange();
      ASSERT_EQ(verdict(activate(tr, *c.staged)), "ok");
      EXPECT_EQ(journalPhase(), c.journal);
      const CompiledRelease& r = *c.staged;
      EXPECT_EQ(*pointerOnDisk(), pointer(r, r, c.generation));
      const Served served = standInServes();
      EXPECT_NE(served.pid, startedPid);
      EXPECT_EQ(served.base, baseOf(r, c.generation));
      EXPECT_FALSE(served.fenced);
      EXPECT_EQ(standInReport().environment.back(),
                "ZORV_PRESENTATION_GENERATION=" + std::to_string(c.generation));
      EXPECT_EQ(m.readJournal().journal.compiledPresentationBase, baseOf(r, c.generation));
      const compiledTransfer saved = stored();
      EXPECT_EQ(saved.status.phase, "active");
      EXPECT_TRUE(saved.status.receipt && saved.status.receipt->generation == c.generation);

      auto booted = m.Boot(Context::background());
      ASSERT_TRUE(booted) << booted.error().text();
      EXPECT_EQ(booted->state, "active");
      EXPECT_EQ(booted->releaseName, r.release.name);
      EXPECT_EQ(booted->processId, served.pid);
    }
  }
};

TEST_F(CompiledSwapStandInTest, ThePreparationsReplies) {
  swapEach({
      {"swapped", "", nullptr, "ok", "", "active", candidate5, "active"},
      {"replies of another operation: nothing confirmed", "presentationOperationId=other", nullptr,
       kUnsettled, "preparation unconfirmed", "recovery_required", previous4, "staged", previous5},
      {"prepare acted on, its reply 70,000 bytes: rolled back", "pad.presentation-prepare=inside", nullptr,
       kRolledBack, "preparation unconfirmed", "rolled_back", previous5, "staged"},
      {"prepare padded after its value: swapped", "pad.presentation-prepare=after", nullptr, "ok", "",
       "active", candidate5, "active"},
      {"no presentation channel: staged again", "", [&] { m.services = recording; },
       "presentation_backend_upgrade_required: Il backend non supporta l'aggiornamento della presentazione",
       "", "none", previous4, "staged"},
  });
}

TEST_F(CompiledSwapStandInTest, APreparationRefused) {
  swapEach({
      {"busy: refused and unchanged", "busy=true", nullptr, kBusy, "HTTP 409", "rejected", previous4,
       "staged"},
      {"refused with a status and body of its own",
       "refuse.presentation-prepare=409 {\"error\":{\"code\":\"x\",\"message\":\"y\"}}", nullptr, kBusy,
       "HTTP 409", "rejected", previous4, "staged"},
      {"full activation asked: restarted on the candidate",
       "fullActivationRequired=true",
       nullptr,
       "ok",
       "",
       "rejected",
       {Shows::candidateOwn, 5},
       "active"},
      {"not supported: rolled back", "supported=false", nullptr, kRolledBack, "preparation unconfirmed",
       "rolled_back", previous5, "staged"},
  });
}

TEST_F(CompiledSwapStandInTest, TheCommitsReplies) {
  swapEach({
      {"commit and rollback stay fenced", "staysFenced=true", nullptr, kUnsettled, "commit unconfirmed",
       "recovery_required", candidate5, "staged", At{Shows::previous, 6}, true},
      {"commit refused: rolled back one generation on", commitRefused, nullptr, kRolledBack, "HTTP 500",
       "rolled_back", previous5, "staged"},
      {"commit redirected: rolled back", "redirect.presentation-commit=true", nullptr, kRolledBack,
       "commit unconfirmed", "rolled_back", previous5, "staged"},
      {"the backend exits on commit before acting", "exit.presentation-commit=before", nullptr, kUnsettled,
       "commit unconfirmed", "recovery_required", candidate5, "staged", std::nullopt, false, true},
      {"the last journal write fails: returned, no rollback", "",
       [&] {
         int writes = 0;
         failWrite = [writes](std::string_view p) mutable {
           return p.ends_with("presentation-journal.json") && ++writes == 3;
         };
       },
       "injected write failure", "", "switching", candidate5, "staged"},
  });
}

// A rollback confirms only a generation that neither goes back nor lies
// beyond what a counter can reach.
TEST_F(CompiledSwapStandInTest, TheRollbacksGeneration) {
  swapEach({
      {"same generation", commitRefused + "rollbackGeneration=same", nullptr, kRolledBack, "HTTP 500",
       "rolled_back", previous4, "staged"},
      {"N generations on",
       commitRefused + "rollbackGeneration=+3",
       nullptr,
       kRolledBack,
       "HTTP 500",
       "rolled_back",
       {Shows::previous, 7},
       "staged"},
      {"2^63-1",
       commitRefused + "rollbackGeneration=9223372036854775807",
       nullptr,
       kRolledBack,
       "HTTP 500",
       "rolled_back",
       {Shows::previous, kInt64Max},
       "staged"},
      {"0", commitRefused + "rollbackGeneration=0", nullptr, kUnsettled, "HTTP 500", "recovery_required",
       candidate5, "staged", At{Shows::previous, 0}},
      {"2^63", commitRefused + "rollbackGeneration=9223372036854775808", nullptr, kUnsettled, "HTTP 500",
       "recovery_required", candidate5, "staged", At{Shows::previous, kInt64Max + 1}},
      {"2^64-1", commitRefused + "rollbackGeneration=18446744073709551615", nullptr, kUnsettled, "HTTP 500",
       "recovery_required", candidate5, "staged", At{Shows::previous, 18446744073709551615ULL}},
  });
}

// The presentation journal's own writes failing: before the backend is
// asked nothing happens; once it holds the change prepared, it is rolled
// back.
TEST_F(CompiledSwapStandInTest, AJournalWriteFailing) {
  const auto failingWrite = [this](int which) {
    return [this, which] {
      int writes = 0;
      failWrite = [writes, which](std::string_view p) mutable {
        return p.ends_with("presentation-journal.json") && ++writes == which;
      };
    };
  };
  swapEach({
      {"the first write: nothing asked", "", failingWrite(1), "injected write failure", "", "none", previous4,
       "staged"},
      {"the switching write: rolled back", "", failingWrite(2), kRolledBack, "injected write failure",
       "rolled_back", previous5, "staged"},
  });
}

// An unchanged presentation is only marked active, and an exhausted
// generation is refused before the swap: neither asks the backend anything
// nor writes the pointer.
TEST_F(CompiledSwapStandInTest, NothingIsAskedOfTheBackendWithoutAChange) {
  constexpr std::uint64_t kLast = 18446744073709551615ULL;
  struct Row {
    std::string label;
    std::uint64_t generation;
    const CompiledRelease* staged;
    std::string change;
    std::string want;
    std::string transfer;
  };
  const std::vector<Row> rows = {
      {"unchanged", 4, &a, "unchanged", "ok", "active"},
      {"generation exhausted", kLast, &b, "presentation",
       "presentation generation exhausted; no activation performed", "staged"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    SetUp();
    runningStandIn(a, r.generation);
    compiledTransfer tr = stage(*r.staged, r.change, baseOf(a, r.generation));
    const std::string pointerBefore = fs::testing::slurp(presentationPointerPath(config));
    EXPECT_EQ(verdict(activate(tr, *r.staged)), r.want);
    EXPECT_EQ(journalPhase(), "none");
    EXPECT_EQ(fs::testing::slurp(presentationPointerPath(config)), pointerBefore);
    EXPECT_EQ(stored().status.phase, r.transfer);
    const fakes::FakeReport report = standInReport();
    EXPECT_EQ(report.pid, startedPid);
    for (const fakes::FakeRequest& q : report.requests) {
      EXPECT_EQ(q.path.find("/presentation/"), std::string::npos) << q.path;
    }
  }
}

// Each step is on disk before the backend acts on it: when the stand-in
// takes the prepare, the journal says "preparing" and the pointer is the
// previous one; when it takes the commit, "switching", the pointer on the
// candidate.
TEST_F(CompiledSwapStandInTest, EachStepIsOnDiskBeforeTheBackendActs) {
  // The stand-in reports each of the two as it takes it, then holds it
  // until the watcher has looked at the disk and lets it go on.
  runningStandIn(a, 4,
                 "hold.presentation-prepare=go-prepare\n"
                 "hold.presentation-commit=go-commit");
  compiledTransfer tr = stage(b, "presentation", baseOf(a, 4));
  struct Disk {
    std::string journal;
    std::string pointer;
  };
  std::map<std::string, Disk> atRequest;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      fakes::FakeReport report;
      const std::string text = fs::testing::slurp(config.runtimeDataRoot + "/fake-report.json");
      if (json::decodePlain(text, report) && !report.requests.empty()) {
        const std::string& path = report.requests.back().path;
        const std::string action = path.substr(path.rfind('/') + 1);
        if ((action == "prepare" || action == "commit") && !atRequest.contains(action)) {
          auto journal = readPresentationJournal(m);
          atRequest[action] = {journal && *journal ? (*journal)->phase : "none",
                               fs::testing::slurp(presentationPointerPath(config))};
          fs::testing::writeFile(config.runtimeDataRoot + "/go-" + action, "", 0644);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Status got = activate(tr, b);
  done = true;
  watcher.join();
  ASSERT_EQ(verdict(got), "ok");
  ASSERT_TRUE(atRequest.contains("prepare") && atRequest.contains("commit"));
  EXPECT_EQ(atRequest["prepare"].journal, "preparing");
  EXPECT_EQ(atRequest["prepare"].pointer, json::encode(pointer(a, a, 4), true) + "\n");
  EXPECT_EQ(atRequest["commit"].journal, "switching");
  EXPECT_EQ(atRequest["commit"].pointer, json::encode(pointer(b, a, 5), true) + "\n");
}

// The caller cancels while the backend sits on the commit: the commit is
// unconfirmed at once, and the rollback is still sent, on a limit of its
// own, and confirmed. The stand-in holds the commit until the rollback has
// come, so the Manager gave the commit up before any answer to it.
TEST_F(CompiledSwapStandInTest, ACallerCancelledDuringTheCommitStillGetsTheRollbackSent) {
  runningStandIn(a, 4,
                 "hold.presentation-commit=go-commit\n"
                 "came.presentation-rollback=rollback-came");
  compiledTransfer tr = stage(b, "presentation", baseOf(a, 4));
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([&, cancelNow = cancel] {
    const auto commitReported = [&] {
      fakes::FakeReport report;
      const std::string text = fs::testing::slurp(config.runtimeDataRoot + "/fake-report.json");
      return json::decodePlain(text, report) && !report.requests.empty() &&
             report.requests.back().path.ends_with("/presentation/commit");
    };
    EXPECT_TRUE(zorv::testing::eventually(commitReported, std::chrono::seconds(60)));
    cancelNow();
    EXPECT_TRUE(zorv::testing::eventually(
        [&] { return std::filesystem::exists(config.runtimeDataRoot + "/rollback-came"); },
        std::chrono::seconds(60)));
    fs::testing::writeFile(config.runtimeDataRoot + "/go-commit", "", 0644);
  });
  const auto before = std::chrono::steady_clock::now();
  const Status got = activate(tr, b, testing::activateRequest(), ctx);
  const auto took = std::chrono::steady_clock::now() - before;
  canceller.join();
  EXPECT_EQ(verdict(got).substr(0, kRolledBack.size()), kRolledBack);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(journalPhase(), "rolled_back");
  // The stand-in answers one request at a time: a commit sent before the
  // cancellation is carried out before the rollback, one generation more.
  const Served served = standInServes();
  EXPECT_TRUE(served.base == baseOf(a, 5) || served.base == baseOf(a, 6)) << served.base.generation;
  EXPECT_FALSE(served.fenced);
  EXPECT_EQ(*pointerOnDisk(), pointer(a, a, served.base.generation));
  EXPECT_EQ(stored().status.phase, "staged");
}

// A full activation whose release switch, or whose pointer write after
// it, fails: the transfer stays "activating", and the backend that runs
// serves what the pointer says.
TEST_F(CompiledSwapStandInTest, AFailingReleaseSwitchOrPointerWriteLeavesTheTransferActivating) {
  for (const bool pointerWrite : {false, true}) {
    SCOPED_TRACE(pointerWrite ? "pointer write" : "release switch");
    SetUp();
    runningStandIn(a, 4);
    compiledTransfer tr = stage(b, "full-release", baseOf(a, 4));
    if (pointerWrite) {
      int writes = 0;
      // The start writes its selection itself; the Manager's writer writes
      // only the activation's pointer after the switch.
      failWrite = [writes](std::string_view p) mutable {
        return p.ends_with("presentation-current.json") && ++writes == 1;
      };
    } else {
      log->failures.emplace("Snapshot", Error::msg("snapshot refused"));
    }
    EXPECT_NE(verdict(activate(tr, b)), "ok");
    failWrite = {};
    EXPECT_EQ(stored().status.phase, "activating");
    EXPECT_EQ(standInServes().base, pointerOnDisk()->base);
  }
}

TEST_F(CompiledSwapStandInTest, AFullActivationRestartsOnThePointersBase) {
  restartEach({
      {"the packaged presentation re-published over a swapped one, full activation asked",
       [&] {
         runningStandIn(a, 6, "fullActivationRequired=true", &b);
         return stage(a, "presentation", baseOf(b, 6));
       },
       &a, "rejected", 7},
      {"a full release",
       [&] {
         runningStandIn(a, 4);
         return stage(b, "full-release", baseOf(a, 4));
       },
       &b, "none", 5},
      {"a full release of the running one over a swapped presentation",
       [&] {
         runningStandIn(a, 4, "", &b);
         return stage(a, "full-release", baseOf(b, 4));
       },
       &a, "none", 5},
  });
}

// A contract the running backend cannot swap to, or no backend of ours
// running at all after a stop: no presentation journal, the candidate
// started.
TEST_F(CompiledSwapStandInTest, AChangeTheRunningBackendCannotTakeRestartsOnThePointersBase) {
  restartEach({
      {"a presentation change the running contract cannot take",
       [&] {
         runningStandIn(a, 4);
         std::map<std::string, std::string> files = backendFiles;
         files["web/app.js"] = "third page";
         b = testing::layCompiledRelease(
             config, signer,
             {.kind = testing::GraphKind::web,
              .files = files,
              .editGraph = {},
              .editManifest = [](Manifest& mf) { mf.runtime->remoteWeb = !mf.runtime->remoteWeb; }});
         EXPECT_EQ(::chmod((b.release.dir + "/payload/bin/zorv-runtime").c_str(), 0755), 0);
         return stage(b, "presentation", baseOf(a, 4));
       },
       &b, "none", 5},
      {"a presentation change after the backend was stopped",
       [&] {
         runningStandIn(a, 4);
         launchPointerOn(a);
         auto stopped = m.Stop(Context::background());
         EXPECT_TRUE(stopped) << stopped.error().text();
         return stage(b, "presentation", baseOf(a, 4));
       },
       &b, "none", 5},
  });
}

// A forced switch of the running release whose state preparation fails
// after the stop: the compensating start brings back the presentation the
// pointer had, one generation on, not the candidate.
TEST_F(CompiledSwapStandInTest, ACompensatingStartServesThePreviousPointersPresentation) {
  runningStandIn(a, 6, "fullActivationRequired=true", &b);
  compiledTransfer tr = stage(a, "presentation", baseOf(b, 6));
  log->failures.emplace("Prepare", Error::msg("state preparation refused"));
  state->prepareChanges = true;
  EXPECT_EQ(verdict(activate(tr, a)).substr(0, 33), "runtime_state_preparation_failed:");
  EXPECT_EQ(stored().status.phase, "activating");
  const Served served = standInServes();
  EXPECT_NE(served.pid, startedPid);
  EXPECT_EQ(served.base, baseOf(b, 7));
  EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 7));
}

}  // namespace
}  // namespace zorv::manager
