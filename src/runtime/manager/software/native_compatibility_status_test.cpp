/*
 * Tests the updater's native compatibility status and the initial-owner digest check in
 * nativeCompatibilityInitialOwnerConfig. StatusBench extends NativeBench with three helpers:
 * enrolling the running config and the host's files at one protocol set, saving a journal of a
 * step in a chosen phase, and asking for the status of a target. The tests cover the encoded
 * review for a device at [31], each refusal with its error text and its viewerRestartRequired
 * flag, and how a pending journal looks from each target without being written or locked. They
 * also cover which recorded digests are accepted while a journal accounts for the running
 * enrollment.
 */
#include "runtime/manager/software/native_compatibility_status.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/managerwire/native_compatibility.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/state/initial_owner.hpp"

namespace zorv::manager {
namespace {

using managerwire::NativeCompatibilityStatus;
using testing::bytesOfText;
using testing::hexOf;
using testing::kNativeId;
using testing::NativeBench;
using testing::Protocols;

// The Viewer double fails with this text, and status must report it unchanged as its error.
constexpr std::string_view kViewerMissing =
    "Aprire Zorv Runtime dal desktop con il Manager aggiornato prima della migrazione nativa";

struct StatusBench : NativeBench {
  // Enrolls the device, files and running enrollment, at protocols.
  void enrollAt(const Protocols& protocols) {
    // Both the fixture config and the updater's running Config are set, so the running enrollment
    // and the files on the host agree; the host files encode the same config, so their digests
    // match a review.
    s.config.nativeProtocols = protocols;
    s.updater.Config = s.config;
    host->files = {.Enrollment = bytesOfText(json::encode(s.config)),
                   .Viewer = bytesOfText(json::encode(viewer(protocols)))};
  }

  // A journal of the step to target from the files now, in phase.
  nativeCompatibilityJournal journalOf(json::Int target, const std::string& phase) {
    // before is the host's files at the moment of the call and after is stepped(target), so the
    // journal describes a step from exactly what is enrolled now.
    nativeCompatibilityJournal j{.formatVersion = 1,
                                 .identity = s.config.identity,
                                 .requestId = std::string(kNativeId),
                                 .input = review(target),
                                 .before = host->files,
                                 .after = stepped(target),
                                 .health = health()};
    // The save must succeed, or every later assertion would test a journal that is not on disk.
    EXPECT_TRUE(saveNativeCompatibility(s.updater, j, phase));
    return j;
  }

  // Status is taken with a background context; it is const here because status only reads, which
  // the pending-step test checks.
  NativeCompatibilityStatus status(json::Int target) const {
    return s.updater.nativeCompatibilityStatus(Context::background(), target);
  }

  static std::string encoded(const NativeCompatibilityStatus& st) { return json::encode(st); }
};

class Status_ : public ::testing::Test, public StatusBench {
 protected:
  void SetUp() override { setUp(); }
};

// From the default enrollment at [31], target 0 offers a review holding the digests of the
// enrollment and Viewer files and the Manager digest for both Manager and recovery, with
// allowRuntimeRestart false until confirmed.
TEST_F(Status_, AReviewCarriesTheDigestsUnconfirmed) {
  NativeCompatibilityStatus st = status(0);
  ASSERT_EQ(st.error, "");
  EXPECT_TRUE(st.Validate()) << errorText(st.Validate());
  EXPECT_EQ(encoded(st),
            R"({"feature":"manager-native-compatibility-refresh-v1","available":true,)"
            R"("protocols":[31],"targetProtocols":[31,32],"review":{"expectedEnrollmentSha256":")" +
                hexOf(host->files.Enrollment) + R"(","expectedViewerSha256":")" + hexOf(host->files.Viewer) +
                R"(","expectedManagerSha256":")" + manager.record.sha256 + R"(","expectedRecoverySha256":")" +
                manager.record.sha256 + R"(","allowRuntimeRestart":false},"viewerRestartRequired":false})");
  // [31] is also a predecessor of 33, so the numeric step is reviewable too, under its own feature
  // name.
  NativeCompatibilityStatus numeric = status(33);
  ASSERT_EQ(numeric.error, "");
  ASSERT_TRUE(numeric.review);
  EXPECT_EQ(numeric.review->targetProtocol, 33);
  EXPECT_EQ(numeric.feature, "manager-native-numeric-compatibility-v1");
  EXPECT_TRUE(numeric.Validate()) << errorText(numeric.Validate());
}

TEST_F(Status_, EachStepStopsWithItsOwnText) {
  using Arrange = std::function<void(StatusBench&)>;
  struct Case {
    std::string name;
    json::Int target;
    Arrange arrange;
    std::string error;
    bool viewerRestartRequired = true;
  };
  // Each case runs in a fresh bench and must end unavailable with no review; viewerRestartRequired
  // stays true unless the failure lies in the policy files themselves. The native34 case shows
  // that the ordering refusal wins even over a corrupt journal, and a host without the capability
  // gives no error text.
  const std::vector<Case> cases = {
      {"an unknown target", 32, [](auto&) {}, "Unknown native compatibility target"},
      {"native34 before native33", 34,
       [](StatusBench& t) { fs::testing::writeFile(t.journalPath(), "{", 0600); },
       "Complete the explicitly reviewed native33 compatibility migration before native34; no native34 "
       "change is "
       "available"},
      {"a host without the capability", 0,
       [](StatusBench& t) { t.s.updater.Host = std::make_shared<testing::SoftwareHostDouble>(); }, ""},
      {"an unreadable journal", 0,
       [](StatusBench& t) { fs::testing::writeFile(t.journalPath(), "{}", 0600); },
       "native compatibility journal scope differs"},
      {"an unreadable software state", 0,
       [](StatusBench& t) { fs::testing::writeFile(softwareJournalPath(t.s.paths.stateRoot), "{}", 0600); },
       "invalid Manager software state"},
      {"busy services", 0,
       [](StatusBench& t) { t.host->failures.emplace("RecoveryIdle", Error::msg("busy")); },
       "Manager/recovery services are busy or unverified"},
      {"no Viewer", 0, [](StatusBench& t) { t.host->viewer = fail(std::string(kViewerMissing)); },
       std::string(kViewerMissing)},
      {"unreadable policy files", 0,
       [](StatusBench& t) {
         // The host double fails its Files call with this error, and status passes it through.
         t.host->failures.emplace("Files",
                                  Error::msg("compatibility policy account or enrollment scope changed"));
       },
       "compatibility policy account or enrollment scope changed", false},
      {"an enrollment that does not decode", 0,
       [](StatusBench& t) { t.host->files.Enrollment = bytesOfText("{"); }, "Invalid protected enrollment",
       false},
      {"a set past the step", 0,
       [](StatusBench& t) {
         // An enrollment already past [31, 32] is not a predecessor of target 0.
         t.enrollAt({31, 32, 33});
       },
       "only the fixed additive native compatibility predecessor policy is permitted", false},
      {"a Viewer behind the enrollment", 0,
       [](StatusBench& t) {
         // The enrollment is at [31, 32] while the Viewer file stays at [31], so the two policies
         // disagree.
         t.enrollAt({31, 32});
         t.host->files.Viewer = bytesOfText(json::encode(t.viewer({31})));
       },
       "Viewer compatibility policy differs from Manager", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusBench t;
    t.setUp();
    c.arrange(t);
    NativeCompatibilityStatus st = t.status(c.target);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.viewerRestartRequired, c.viewerRestartRequired);
    EXPECT_FALSE(st.available);
    EXPECT_FALSE(st.review);
  }
}

// Enrolled at [31, 32], target 0 has no step left: it is available, carries no review, and its
// protocols equal its targetProtocols.
TEST_F(Status_, AnEnrolledTargetIsAvailableWithoutReview) {
  enrollAt({31, 32});
  NativeCompatibilityStatus st = status(0);
  EXPECT_EQ(encoded(st), R"({"feature":"manager-native-compatibility-refresh-v1","available":true,)"
                         R"("protocols":[31,32],"targetProtocols":[31,32],"viewerRestartRequired":false})");
  // The running enrollment is reported until the file has been read.
  s.updater.Config.nativeProtocols.reset();
  // With the running protocols cleared and the Viewer failing, protocols encodes as null because
  // the file was never read, while targetProtocols stays [31, 32].
  host->viewer = fail(std::string(kViewerMissing));
  EXPECT_EQ(encoded(status(0)),
            R"({"feature":"manager-native-compatibility-refresh-v1","available":false,"protocols":null,)"
            R"("targetProtocols":[31,32],"viewerRestartRequired":true,"error":")" +
                std::string(kViewerMissing) + R"("})");
}

TEST_F(Status_, APendingNumericStepSeenFromEachTarget) {
  enrollAt({31, 32});
  const nativeCompatibilityJournal j = journalOf(33, "prepared");
  // The content and the modification time are captured so the end of the test can prove that
  // status neither rewrote nor touched the journal.
  const std::string before = fs::testing::slurp(journalPath());
  struct stat was {};
  ASSERT_EQ(::stat(journalPath().c_str(), &was), 0);

  // Asked for its own target, a prepared step reports its pending request id and input and demands
  // explicit recovery.
  NativeCompatibilityStatus numeric = status(33);
  EXPECT_EQ(numeric.pendingRequestId, kNativeId);
  EXPECT_EQ(numeric.pendingInput, j.input);
  EXPECT_EQ(numeric.requestId, kNativeId);
  EXPECT_EQ(numeric.phase, "prepared");
  EXPECT_EQ(numeric.error, "Explicit native compatibility recovery required");
  EXPECT_TRUE(numeric.Validate()) << errorText(numeric.Validate());

  constexpr std::string_view kOther =
      "Compatibility recovery requires the status for its explicitly reviewed target protocol";
  // Asked from another target, the attempt's id and phase are shown, but the pending fields stay
  // empty.
  NativeCompatibilityStatus first = status(0);
  EXPECT_EQ(first.requestId, kNativeId);
  EXPECT_EQ(first.phase, "prepared");
  EXPECT_EQ(first.pendingRequestId, "");
  EXPECT_EQ(first.error, kOther);
  // Before the files are published the device is not yet at [31, 32, 33].
  EXPECT_EQ(status(34).error,
            "Complete the explicitly reviewed native33 compatibility migration before native34; no native34 "
            "change is available");
  // With the running enrollment at [31, 32, 33], target 34 is no longer refused for order, yet the
  // pending 33 journal still blocks it, and here even its id and phase are left out.
  s.updater.Config.nativeProtocols = Protocols{31, 32, 33};
  NativeCompatibilityStatus last = status(34);
  EXPECT_EQ(last.requestId, "");
  EXPECT_EQ(last.phase, "");
  EXPECT_EQ(last.error, kOther);

  // Nothing was written or locked.
  struct stat now {};
  ASSERT_EQ(::stat(journalPath().c_str(), &now), 0);
  EXPECT_EQ(fs::testing::slurp(journalPath()), before);
  // A rewrite would change the nanosecond mtime, and no lock file may appear.
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_FALSE(std::filesystem::exists(softwareLockPath(s.paths.stateRoot)));
}

// A recovered attempt is terminal, so a fresh review is offered while the last attempt's id and
// phase are still shown.
TEST_F(Status_, AfterATerminalAttemptAFreshReviewShowsTheLastAttempt) {
  journalOf(0, "recovered");
  NativeCompatibilityStatus st = status(0);
  EXPECT_EQ(st.error, "");
  EXPECT_TRUE(st.review);
  EXPECT_EQ(st.requestId, kNativeId);
  EXPECT_EQ(st.phase, "recovered");
  EXPECT_EQ(st.pendingRequestId, "");
}

TEST_F(Status_, AnInitialOwnerDigestOfAnEarlierEnrollmentIsAcceptedWhileTheJournalAccountsForIt) {
  // digestAt hashes the fixture config at a protocol set; accepted checks that digest against a
  // running config at another set.
  auto digestAt = [&](const Protocols& p) {
    Config c = s.config;
    c.nativeProtocols = p;
    return initialOwnerConfigSHA(c);
  };
  auto accepted = [&](const Protocols& recorded, const Protocols& running) {
    Config c = s.config;
    c.nativeProtocols = running;
    return nativeCompatibilityInitialOwnerConfig(digestAt(recorded), c);
  };
  EXPECT_FALSE(accepted({31}, {31, 32})) << "no journal";
  struct Case {
    std::string name;
    Protocols from;
    json::Int target;
    std::string phase;
    Protocols running;
    Protocols recorded;
    bool want;
  };
  // For example, after the first step from [31] completes, running at [31, 32], a digest taken at
  // [31] is accepted but one taken at [31, 32] is not. Step 33 accepts a [31] digest even from
  // [31, 32], and step 34 accepts digests at [31] and at [31, 32]. A step from [31] never vouches
  // for [31, 32], and a prepared first step vouches for nothing.
  const std::vector<Case> cases = {
      {"a completed first step", {31}, 0, "complete", {31, 32}, {31}, true},
      {"a completed first step, recorded later", {31}, 0, "complete", {31, 32}, {31, 32}, false},
      {"a numeric step from [31, 32], recorded at [31]", {31, 32}, 33, "complete", {31, 32, 33}, {31}, true},
      {"a numeric step from [31]", {31}, 33, "starting", {31, 32, 33}, {31}, true},
      {"a numeric step from [31] never recorded at [31, 32]",
       {31},
       33,
       "complete",
       {31, 32, 33},
       {31, 32},
       false},
      {"the state step, recorded at [31]", {31, 32, 33}, 34, "complete", {31, 32, 33, 34}, {31}, true},
      {"the state step, recorded at [31, 32]",
       {31, 32, 33},
       34,
       "complete",
       {31, 32, 33, 34},
       {31, 32},
       true},
      {"a pending numeric step before its stop", {31, 32}, 33, "prepared", {31, 32}, {31}, true},
      {"a recovered numeric step", {31, 32}, 33, "recovered", {31, 32}, {31}, true},
      {"a pending first step accounts for nothing", {31}, 0, "prepared", {31}, {31}, false},
      {"a completed step the enrollment is not at", {31}, 0, "prepared", {31, 32}, {31}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case enrolls at from, journals the step, and then moves the running config; the journal
    // is removed so the next case starts without one.
    enrollAt(c.from);
    journalOf(c.target, c.phase);
    s.config.nativeProtocols = c.running;
    EXPECT_EQ(accepted(c.recorded, c.running), c.want);
    std::filesystem::remove(journalPath());
  }
  enrollAt({31});
  journalOf(0, "complete");
  // A journal that cannot be read makes the check refuse rather than fail.
  fs::testing::writeFile(journalPath(), "{", 0600);
  EXPECT_FALSE(accepted({31}, {31, 32})) << "an unreadable journal";
}

}  // namespace
}  // namespace zorv::manager
