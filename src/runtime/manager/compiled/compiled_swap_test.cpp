/*
 * Tests how activating a staged compiled transfer drives the presentation backend double, the
 * presentation journal, the presentation pointer file and release starts. Each test stages release
 * A or B through the fixture, scripts the double's answer per action ("prepare", "commit",
 * "status", "rollback") and calls activate. It then checks the journal phase, the backend's
 * recorded actions, the StartFenced calls in the log, the pointer on disk and the stored
 * transfer's phase and receipt. Table-driven tests call SetUp() again before each case, so every
 * case starts from a fresh fixture.
 */
#include "runtime/manager/compiled/compiled_swap.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_recovery.hpp"
#include "tests/support/swap_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using testing::CompiledRelease;
using testing::PresentationBackendDouble;
using testing::verdict;

// Edge generations: kMax is the largest unsigned value, kInt64Max the largest signed one;
// kInt64Max + 1 is 2^63.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Fixture adding a ready-made swap setup and a view of release starts on top of SwapFixture.
class CompiledSwapTest : public testing::SwapFixture {
 protected:
  // A running on its own presentation at generation 4, B staged as a
  // presentation-only change against it.
  compiledTransfer swapReady() {
    running(a, 4);
    return stage(b, "presentation", baseOf(a, 4));
  }
  // Release names of every StartFenced call in log order; an empty result means activation started
  // no release.
  [[nodiscard]] std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& c : log->calls) {
      if (c.name == "StartFenced") out.push_back(c.release);
    }
    return out;
  }
};

using Script = PresentationBackendDouble::Script;

// Script that answers with the double's current status after `edit` changes it, paired with a
// success status. act defaults to true, unlike refused(), and is passed through unchanged.
Script reply(std::function<void(PresentationBackendStatus&)> edit, bool act = true) {
  return {.act = act, .answer = [edit](testing::BackendModel& model, const PresentationChange&) {
            PresentationBackendStatus s = PresentationBackendDouble::statusOf(model);
            edit(s);
            return PresentationControlResult{s, ok()};
          }};
}

// Script that reports the model's status untouched together with a presentation_backend_refused
// operation error. refused(true) is used for the case labelled as an unconfirmed prepare.
Script refused(bool act = false) {
  return {.act = act, .answer = [](testing::BackendModel& model, const PresentationChange&) {
            return PresentationControlResult{
                PresentationBackendDouble::statusOf(model),
                fail(Error::operation("presentation_backend_refused",
                                      "Aggiornamento presentazione rifiutato (HTTP 409)"))};
          }};
}

// Successful rollback reply claiming the backend now serves base generation `generation`.
// SwapOutcomes uses it to probe which generations count as a settled rollback.
Script rollbackAt(std::uint64_t generation) {
  return reply([generation](PresentationBackendStatus& s) { s.base.generation = generation; });
}

// One case per activation path: unchanged, presentation swap, full release, forced restart of the
// running release, fallback to full activation, contract change and empty install.
TEST_F(CompiledSwapTest, EachWayOfActivating) {
  struct Case {
    std::string label;
    std::function<compiledTransfer()> setUp;
    const CompiledRelease* staged;
    std::string journalAfter;
    std::vector<std::string> actions;
    // Whether the staged release was started: for the running release, the
    // force flag shows.
    bool restarts;
    // A lambda rather than a value because setUp may replace b (see the contract case), so the
    // base must be computed after setUp runs.
    std::function<presentation::Base()> pointerBase;
    // Expected receipt generation: previous generation + 1 when something changed (4 → 5, 6 → 7),
    // 1 when nothing was installed, and 4 when the release is unchanged.
    std::uint64_t receiptGeneration;
  };
  const std::vector<Case> cases = {
      {"unchanged: only marked active",
       [&] {
         // The staged release is the running one, so there are no backend actions and no start,
         // and the pointer stays byte-for-byte the same.
         running(a, 4);
         return stage(a, "unchanged", baseOf(a, 4));
       },
       &a,
       "none",
       {},
       false,
       [&] { return baseOf(a, 4); },
       4},
      {"presentation: swapped without a restart",
       [&] { return swapReady(); },
       &b,
       "active",
       {"prepare", "commit"},
       false,
       [&] { return baseOf(b, 5); },
       5},
      {"full release: switched, served at the candidate generation",
       [&] {
         running(a, 4);
         return stage(b, "full-release", baseOf(a, 4));
       },
       &b,
       "none",
       {},
       true,
       [&] { return baseOf(b, 5); },
       5},
      {"full release of the running release: forced",
       [&] {
         // A runs on B's presentation, as baseOf(b, 4) shows, so staging A again as a full release
         // must force a restart of the running release.
         running(a, 4, &b);
         return stage(a, "full-release", baseOf(b, 4));
       },
       &a,
       "none",
       {},
       true,
       [&] { return baseOf(a, 5); },
       5},
      {"packaged presentation re-published over a swapped one, full activation asked",
       [&] {
         // Prepare is refused while status asks for full activation, so the swap is abandoned
         // (journal "rejected") and A is restarted at 6 + 1 = 7.
         running(a, 6, &b);
         backend->scripts["prepare"] = refused();
         backend->scripts["status"] = reply([](auto& s) { s.fullActivationRequired = true; });
         return stage(a, "presentation", baseOf(b, 6));
       },
       &a,
       "rejected",
       {"prepare", "status"},
       true,
       [&] { return baseOf(a, 7); },
       7},
      {"presentation with another runtime contract",
       [&] {
         running(a, 4);
         // C flips the manifest's runtime remoteWeb flag, so even a "presentation" change cannot
         // be swapped and activation restarts the release.
         CompiledRelease c = testing::layCompiledRelease(
             config, signer,
             {.kind = testing::GraphKind::web,
              .files = {{"web/app.js", "third page"}},
              .editGraph = {},
              .editManifest = [](Manifest& mf) { mf.runtime->remoteWeb = !mf.runtime->remoteWeb; }});
         // Overwrites the fixture's b, so &b and the pointerBase lambda in this case both see C.
         b = c;
         return stage(b, "presentation", baseOf(a, 4));
       },
       &b,
       "none",
       {},
       true,
       [&] { return baseOf(b, 5); },
       5},
      {"presentation with nothing installed",
       [&] { return stage(b, "presentation", presentation::Base{}); },
       &b,
       "none",
       {},
       true,
       [&] { return baseOf(b, 1); },
       1},
  };
  // SetUp() resets the fixture, backend scripts and files so cases do not leak into each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    compiledTransfer tr = c.setUp();
    // The pointer file may be absent (the empty-install case), so an absent file is recorded as an
    // empty string.
    const std::string pointerBefore = std::filesystem::exists(presentationPointerPath(config))
                                          ? fs::testing::slurp(presentationPointerPath(config))
                                          : "";
    ASSERT_EQ(verdict(activate(tr, *c.staged)), "ok");
    EXPECT_EQ(journalPhase(), c.journalAfter);
    EXPECT_EQ(backend->actions(), c.actions);
    EXPECT_EQ(starts(),
              c.restarts ? std::vector<std::string>{c.staged->release.name} : std::vector<std::string>{});
    EXPECT_EQ(pointerOnDisk()->base, c.pointerBase());
    // Only when neither the backend nor a start touched anything must the pointer file be
    // identical, not just equal after decoding.
    if (c.actions.empty() && !c.restarts) {
      EXPECT_EQ(fs::testing::slurp(presentationPointerPath(config)), pointerBefore);
    }
    const compiledTransfer saved = stored();
    EXPECT_EQ(saved.status.phase, "active");
    ASSERT_TRUE(saved.status.receipt);
    EXPECT_EQ(*saved.status.receipt, (PresentationReceipt{.transferId = testing::kTransferId,
                                                          .manifestSha256 = c.staged->release.manifestSha256,
                                                          .presentationId = c.staged->graph.presentationId,
                                                          .buildId = c.staged->release.manifest.buildId,
                                                          .generation = c.receiptGeneration}));
    if (c.restarts) {
      // The backend, the pointer, the switch's journal and the receipt
      // agree on the generation.
      EXPECT_EQ(backend->model.served, c.pointerBase());
      // The last environment entry handed to the start carries the generation as
      // ZORV_PRESENTATION_GENERATION.
      EXPECT_EQ(backend->startedEnvironment.back(),
                "ZORV_PRESENTATION_GENERATION=" + std::to_string(c.receiptGeneration));
      EXPECT_EQ(m.readJournal().journal.compiledPresentationBase, c.pointerBase());
      EXPECT_EQ(m.readJournal().journal.compiledTransferId, testing::kTransferId);
    }
  }
}

// Each case breaks one precondition of the swap. The refusal must come before any backend call,
// journal entry, pointer write or start, so the transfer stays "staged".
TEST_F(CompiledSwapTest, RefusalsBeforeTheSwapLeaveTheTransferStaged) {
  using Request = managerwire::PresentationRequest;
  struct Case {
    std::string label;
    std::function<void(compiledTransfer&, Request&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"frame policy differs",
       [](compiledTransfer&, Request& r) {
         // A frame policy in the request that differs from the prepared one is refused outright.
         r.framePolicy = managerwire::FramePolicy{.formatVersion = 1,
                                                  .origins = std::vector<std::string>{"https://a.example"}};
       },
       "frame policy differs from prepared publication"},
      {"project change without confirmation",
       [](compiledTransfer& tr, Request&) { tr.identity.projectId = "plant-8"; },
       "runtime_project_replacement_required: Confermare la sostituzione del progetto attualmente "
       "installato"},
      {"stale confirmation",
       [](compiledTransfer&, Request& r) { r.replacement = managerwire::ProjectReplacement{}; },
       "project replacement confirmation is stale"},
      {"credentials without the archive controller",
       [&](compiledTransfer&, Request& r) {
         // Asking for credentials while m.state is wrapped in a ForwardingState makes activation
         // refuse for lack of a transactional credential controller.
         r.credentials = {{.ref = "plc", .type = "opcua", .username = "u", .password = "p", .ca = ""}};
         m.state = std::make_shared<testing::ForwardingState>(state);
       },
       "transactional Runtime credential controller required"},
      {"generation exhausted",
       [&](compiledTransfer& tr, Request&) {
         // A at kMax leaves no next generation, so activation stops before incrementing.
         running(a, kMax);
         tr.status.base = baseOf(a, kMax);
       },
       "presentation generation exhausted; no activation performed"},
      {"no presentation channel", [&](compiledTransfer&, Request&) { m.services = recording; },
       "presentation_backend_upgrade_required: Il backend non supporta l'aggiornamento della presentazione"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    compiledTransfer tr = swapReady();
    Request request = testing::activateRequest();
    c.edit(tr, request);
    // swapReady ran A, so the pointer file exists here and is read unconditionally.
    const std::string pointerBefore = fs::testing::slurp(presentationPointerPath(config));
    EXPECT_EQ(verdict(activate(tr, b, request)), c.want);
    EXPECT_EQ(stored().status.phase, "staged");
    EXPECT_EQ(journalPhase(), "none");
    EXPECT_EQ(fs::testing::slurp(presentationPointerPath(config)), pointerBefore);
    EXPECT_TRUE(backend->calls.empty());
    EXPECT_EQ(starts(), std::vector<std::string>{});
  }
}

// Outcomes once the swap has started: busy refusal, fallback, rollback, unsettled recovery and
// journal write failures. Each case checks the verdict, journal phase, pointer and transfer phase.
TEST_F(CompiledSwapTest, SwapOutcomes) {
  const std::string busy =
      "presentation_busy: Rilasciare i comandi e terminare le prove PLC prima di aggiornare la presentazione";
  const std::string rolledBack =
      "presentation_activation_failed: Presentazione precedente ripristinata; dati e connessioni PLC "
      "conservati";
  const std::string unsettled =
      "presentation_recovery_required: Esito aggiornamento presentazione non confermato; verificare lo stato "
      "prima di riprovare";
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string want;
    std::string journal;
    // Generation of the pointer's base, 0 for unchanged; the pointer's
    // release is B when candidate is true, else A.
    bool candidate;
    std::uint64_t pointerGeneration;
    std::string transfer;
  };
  const std::vector<Case> cases = {
      {"prepare refused, backend busy and unchanged", [&] { backend->scripts["prepare"] = refused(); }, busy,
       "rejected", false, 4, "staged"},
      {"prepare refused, full activation asked",
       [&] {
         backend->scripts["prepare"] = refused();
         backend->scripts["status"] = reply([](auto& s) { s.fullActivationRequired = true; });
       },
       "ok", "rejected", false, 5, "active"},
      {"prepare names another operation, backend stays fenced",
       [&] { backend->scripts["prepare"] = reply([](auto& s) { s.operationId = "other"; }); }, rolledBack,
       "rolled_back", false, 4, "staged"},
      {"commit answered on the candidate base but still fenced",
       [&] {
         // Commit does not act but claims the candidate base at served + 1. The case expects a
         // rollback, not acceptance.
         backend->scripts["commit"] = {
             .act = false, .answer = [](testing::BackendModel& model, const PresentationChange& ch) {
               PresentationBackendStatus s = PresentationBackendDouble::statusOf(model);
               s.base = {ch.candidate.releaseId, model.presentationOf[ch.candidate.releaseId],
                         model.served.generation + 1};
               return PresentationControlResult{s, ok()};
             }};
       },
       rolledBack, "rolled_back", false, 4, "staged"},
      {"commit refused, rollback at a higher generation",
       [&] {
         // Rollback lands at 9, above the previous 4; it is accepted, and the pointer follows at
         // generation 9.
         backend->scripts["commit"] = refused();
         backend->scripts["rollback"] = rollbackAt(9);
       },
       rolledBack, "rolled_back", false, 9, "staged"},
      {"rollback at the largest signed generation",
       [&] {
         backend->scripts["commit"] = refused();
         // kInt64Max is still accepted as a rollback generation, while 2^63 below is not.
         backend->scripts["rollback"] = rollbackAt(kInt64Max);
       },
       rolledBack, "rolled_back", false, kInt64Max, "staged"},
      {"rollback at generation 0",
       [&] {
         // Generation 0, below-previous 3, 2^63 and 2^64-1 are all rejected as rollback results.
         // In each of these cases the pointer stays on candidate B at 5 and the journal asks for
         // recovery.
         backend->scripts["commit"] = refused();
         backend->scripts["rollback"] = rollbackAt(0);
       },
       unsettled, "recovery_required", true, 5, "staged"},
      {"rollback below the previous generation",
       [&] {
         backend->scripts["commit"] = refused();
         backend->scripts["rollback"] = rollbackAt(3);
       },
       unsettled, "recovery_required", true, 5, "staged"},
      {"rollback at 2^63",
       [&] {
         backend->scripts["commit"] = refused();
         backend->scripts["rollback"] = rollbackAt(kInt64Max + 1);
       },
       unsettled, "recovery_required", true, 5, "staged"},
      {"rollback at 2^64-1",
       [&] {
         backend->scripts["commit"] = refused();
         backend->scripts["rollback"] = rollbackAt(kMax);
       },
       unsettled, "recovery_required", true, 5, "staged"},
      {"prepare unconfirmed, rollback unanswered",
       [&] {
         // Prepare is refused with act = true and the rollback is also refused, so nothing
         // confirms the backend's state and the pointer stays at A, 4.
         backend->scripts["prepare"] = refused(true);
         backend->scripts["rollback"] = refused();
       },
       unsettled, "recovery_required", false, 4, "staged"},
      {"journal write fails before the backend is asked",
       [&] { failWrite = [](std::string_view p) { return p.ends_with("presentation-journal.json"); }; },
       "injected write failure: <journal>", "none", false, 4, "staged"},
      {"switching write fails: rolled back",
       [&] {
         // The counter is captured by value into a mutable lambda, so it counts journal writes for
         // this case only. The second write is the "switching" one.
         int writes = 0;
         failWrite = [writes](std::string_view p) mutable {
           return p.ends_with("presentation-journal.json") && ++writes == 2;
         };
       },
       rolledBack, "rolled_back", false, 4, "staged"},
      {"active write fails: returned without rollback",
       [&] {
         // The third write ("active") fails after the commit, so the journal stays "switching"
         // with the pointer at B, 5, and no rollback is sent.
         int writes = 0;
         failWrite = [writes](std::string_view p) mutable {
           return p.ends_with("presentation-journal.json") && ++writes == 3;
         };
       },
       "injected write failure: <journal>", "switching", true, 5, "staged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    compiledTransfer tr = swapReady();
    c.arrange();
    const Status got = activate(tr, b);
    // Cleared before the next SetUp so the injected failure cannot hit the next case's setup
    // writes.
    failWrite = {};
    std::string want = c.want;
    // Replaces the 9-character "<journal>" placeholder with the real journal path.
    if (auto at = want.find("<journal>"); at != std::string::npos) {
      want.replace(at, 9, presentationJournalPath(config));
    }
    EXPECT_EQ(verdict(got), want);
    EXPECT_EQ(journalPhase(), c.journal);
    const auto now = pointerOnDisk();
    ASSERT_TRUE(now);
    // The fallback restarts B, so B is both presentation and running release at 5, which the case
    // fields cannot express.
    if (c.label == "prepare refused, full activation asked") {
      EXPECT_EQ(*now, pointer(b, b, 5));
    } else {
      EXPECT_EQ(*now, pointer(c.candidate ? b : a, a, c.pointerGeneration));
    }
    EXPECT_EQ(stored().status.phase, c.transfer);
    EXPECT_EQ(stored().status.receipt.has_value(), c.transfer == "active");
    // A failed activation must not start any release.
    if (!got) {
      EXPECT_EQ(starts(), std::vector<std::string>{});
    }
  }
}

// Without a pointer file, the rollback and the journal's `previous` still name A, A, 4, matching
// the running state before the swap.
TEST_F(CompiledSwapTest, NoPointerBeforeTheSwapIsSynthesizedForTheRollback) {
  compiledTransfer tr = swapReady();
  std::filesystem::remove(presentationPointerPath(config));
  backend->scripts["commit"] = refused();
  // 30 is the length of "presentation_activation_failed", so only the error code is compared.
  EXPECT_EQ(verdict(activate(tr, b)).substr(0, 30), "presentation_activation_failed");
  EXPECT_EQ(*pointerOnDisk(), pointer(a, a, 4));
  EXPECT_EQ(journalOnDisk()->previous, pointer(a, a, 4));
}

// The double records the journal phase and pointer bytes seen at each call, which shows both were
// written before the backend acted.
TEST_F(CompiledSwapTest, EachStepIsSavedBeforeTheBackendActs) {
  compiledTransfer tr = swapReady();
  ASSERT_EQ(verdict(activate(tr, b)), "ok");
  ASSERT_EQ(backend->calls.size(), 2U);
  EXPECT_EQ(backend->calls[0].journalPhase, "preparing");
  // The exact file bytes: pretty-printed JSON with a trailing newline.
  EXPECT_EQ(backend->calls[0].pointer, json::encode(pointer(a, a, 4), true) + "\n");
  EXPECT_EQ(backend->calls[1].journalPhase, "switching");
  EXPECT_EQ(backend->calls[1].pointer, json::encode(pointer(b, a, 5), true) + "\n");
  const presentationJournal j = *journalOnDisk();
  EXPECT_EQ(j.phase, "active");
  EXPECT_TRUE(encoding::isCanonicalUuid(j.change.operationId));
  EXPECT_EQ(j.change.base, baseOf(a, 4));
  EXPECT_EQ(j.change.candidate.directory, config.releaseRoot + "/" + b.release.name);
  EXPECT_EQ(j.change.candidate.graphSha256, b.release.manifest.hashes.at("compiled-presentation.json"));
  EXPECT_EQ(j.change.candidate.releaseId, b.release.manifestSha256);
  EXPECT_EQ(j.backend.name, a.release.name);
  EXPECT_EQ(j.transferId, testing::kTransferId);
}

TEST_F(CompiledSwapTest, ACancelledCallerStillGetsTheRollbackSent) {
  compiledTransfer tr = swapReady();
  // The caller's context is cancelled during the commit call, yet the rollback must still go out.
  auto [ctx, cancel] = Context::background().withCancel();
  backend->onCall = [&](const std::string& action) {
    if (action == "commit") cancel();
  };
  backend->scripts["commit"] = refused();
  EXPECT_EQ(verdict(activate(tr, b, testing::activateRequest(), ctx)).substr(0, 30),
            "presentation_activation_failed");
  ASSERT_EQ(backend->actions(), (std::vector<std::string>{"prepare", "commit", "rollback"}));
  const auto& rollback = backend->calls.back();
  // errAtCall shows the context was already cancelled when the rollback was sent.
  EXPECT_TRUE(rollback.errAtCall);
  ASSERT_TRUE(rollback.deadline);
  // Thirty seconds from when it was set, just before the call: measured from
  // the call, not from the start of the whole activation, whose length is
  // the host's.
  EXPECT_LE(*rollback.deadline - rollback.at, 30s);
  EXPECT_GT(*rollback.deadline - rollback.at, 29s);
}

TEST_F(CompiledSwapTest, AStoppedBackendTakesTheReleaseSwitchWithoutAJournal) {
  compiledTransfer tr = swapReady();
  // An empty world stands for a stopped backend: no swap is attempted, B is started directly at 5
  // and no journal is written.
  recording->setWorld({});
  ASSERT_EQ(verdict(activate(tr, b)), "ok");
  EXPECT_EQ(journalPhase(), "none");
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(starts(), std::vector<std::string>{b.release.name});
  EXPECT_EQ(*pointerOnDisk(), pointer(b, b, 5));
  EXPECT_EQ(stored().status.phase, "active");
  // Nothing is left for a later boot to settle.
  EXPECT_EQ(verdict(reconcilePresentation(Context::background(), m)), "ok");
}

TEST_F(CompiledSwapTest, AFailedForcedSwitchOfTheRunningReleaseBringsBackItsSwappedPresentation) {
  running(a, 6, &b);
  compiledTransfer tr = stage(a, "presentation", baseOf(b, 6));
  backend->scripts["prepare"] = refused();
  backend->scripts["status"] = reply([](auto& s) { s.fullActivationRequired = true; });
  // The state-preparation failure hits the forced restart of A, so the transfer stays
  // "activating".
  log->failures.emplace("Prepare", Error::msg("state preparation refused"));
  state->prepareChanges = true;
  const Status got = activate(tr, a);
  EXPECT_EQ(verdict(got).substr(0, 33), "runtime_state_preparation_failed:");
  EXPECT_EQ(stored().status.phase, "activating");
  // The compensating start serves the swapped presentation again, one
  // generation on, not the candidate.
  EXPECT_EQ(starts(), std::vector<std::string>{a.release.name});
  // Generation 7 = 6 + 1: the compensating start serves B's presentation on A, not the candidate.
  EXPECT_EQ(*pointerOnDisk(), pointer(b, a, 7));
  EXPECT_EQ(backend->model.served, baseOf(b, 7));
}

TEST_F(CompiledSwapTest, AFailingReleaseSwitchOrPointerWriteLeavesTheTransferActivating) {
  // Two ways to fail after the switch begins: the release snapshot is refused, or the Manager's
  // pointer write fails.
  for (const bool pointerWrite : {false, true}) {
    SCOPED_TRACE(pointerWrite ? "pointer write" : "release switch");
    SetUp();
    running(a, 4);
    compiledTransfer tr = stage(b, "full-release", baseOf(a, 4));
    if (pointerWrite) {
      int writes = 0;
      // The start writes its pointer itself; the Manager's writer writes
      // only the activation's pointer after the switch.
      failWrite = [writes](std::string_view p) mutable {
        // Fails only the first write to presentation-current.json, which is the activation's own
        // write after the switch.
        return p.ends_with("presentation-current.json") && ++writes == 1;
      };
    } else {
      log->failures.emplace("Snapshot", Error::msg("snapshot refused"));
    }
    EXPECT_NE(verdict(activate(tr, b)), "ok");
    failWrite = {};
    EXPECT_EQ(stored().status.phase, "activating");
  }
}

}  // namespace
}  // namespace zorv::manager
