/*
 * Table-driven tests for the handover vocabulary: the three validations of ManagerHandover,
 * HandoverStatus::Validate against a reviewed request, HandoverStatus::CheckAction, and the JSON
 * form of both types. The builders request(), fresh(), stoppedLegacy() and migration() each
 * produce a value that passes, so every case edits one or two fields and compares errorText with
 * an expected message, where an empty string means success. The expected messages are copied
 * verbatim from the implementation, so any change to a message there must be repeated here.
 */
#include "core/managerwire/handover.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using testing::hex64;
using testing::kUuid;
using testing::kUuid2;

const std::string kBounded = "exact signed initial handover and bounded Runtime authentication required";
const std::string kUnsupported = "unsupported initial handover action";
const std::string kClaim = "status cannot claim prior handover state";
const std::string kReviewed = "reviewed initial handover state required";
const std::string kAdmin = "explicit Runtime administrator required";
const std::string kUnexpectedAuth = "unexpected Runtime authentication for initial handover";
const std::string kIntent = "Runtime password must be entered only on the operator PC";
const std::string kExecution = "Runtime administrator password required on the operator PC";
const std::string kDiffers = "initial handover status differs from reviewed project/candidate";
const std::string kInactiveLegacy = "inactive legacy state contains authority";
const std::string kProof = "legacy handover proof inconsistent";
const std::string kUnknownLegacy = "unknown legacy handover phase";
const std::string kInactiveMigration = "inactive migration contains imported state";
const std::string kUnfinished = "unfinished migration contains installed state";
const std::string kVerified = "verified migration snapshot/copy required";
const std::string kUnknownMigration = "unknown initial migration phase";
const std::string kOrder = "migration requires a checked candidate and recorded original owner shutdown";
const std::string kChanged = "initial handover state changed; inspect before another action";
const std::string kNotPermitted = "initial handover action is not permitted in the reviewed state";

// Builds a request that passes Validate and ValidateIntent for its action. Non-status actions get
// a reviewed state, and actions that need Runtime auth get the user "admin" but no password. A
// plain "stop" therefore fails only ValidateExecution with kExecution. The action is assigned
// before NeedsRuntimeAuth is asked, because the answer depends on it.
ManagerHandover request(std::string action) {
  ManagerHandover h;
  h.action = std::move(action);
  h.legacyRequestId = kUuid;
  h.releaseName = "build-7-0123456789abcdef";
  h.buildId = "build-7";
  if (h.action != "status") h.expectedStateSha256 = hex64('5');
  if (h.NeedsRuntimeAuth()) h.runtimeUser = "admin";
  return h;
}

// Each case states one expected result per validation. A password passes Validate but fails
// ValidateIntent, and a missing password passes the intent check but fails execution. Bounds are
// checked ahead of the auth rules: a 257-byte password on "status" reports kBounded, not
// kUnexpectedAuth, while 256 bytes on "stop" passes Validate.
TEST(ManagerHandoverValidate, Table) {
  struct Case {
    std::string name;
    std::string action;
    std::function<void(ManagerHandover&)> edit;
    std::string validate, intent, execution;
  };
  const Case cases[] = {
      {"status", "status", [](auto&) {}, "", "", ""},
      {"check-candidate", "check-candidate", [](auto&) {}, "", "", ""},
      {"stop without password", "stop", [](auto&) {}, "", "", kExecution},
      {"resume with password", "resume", [](auto& h) { h.runtimePassword = "pw"; }, "", kIntent, ""},
      {"legacy id not a UUID", "status", [](auto& h) { h.legacyRequestId = "x"; }, kBounded, kBounded,
       kBounded},
      {"bad release", "status", [](auto& h) { h.releaseName = ".r"; }, kBounded, kBounded, kBounded},
      {"65-byte user", "stop", [](auto& h) { h.runtimeUser = std::string(65, 'u'); }, kBounded, kBounded,
       kBounded},
      {"257-byte password", "status", [](auto& h) { h.runtimePassword = std::string(257, 'p'); }, kBounded,
       kBounded, kBounded},
      {"256-byte password", "stop", [](auto& h) { h.runtimePassword = std::string(256, 'p'); }, "", kIntent,
       ""},
      {"user with CR", "stop", [](auto& h) { h.runtimeUser = "a\r"; }, kBounded, kBounded, kBounded},
      {"password with NUL", "stop", [](auto& h) { h.runtimePassword = std::string(1, '\0'); }, kBounded,
       kBounded, kBounded},
      {"unknown action", "restore", [](auto&) {}, kUnsupported, kUnsupported, kUnsupported},
      {"status claiming a state", "status", [](auto& h) { h.expectedStateSha256 = hex64('5'); }, kClaim,
       kClaim, kClaim},
      {"action without reviewed state", "prepare-data", [](auto& h) { h.expectedStateSha256.clear(); },
       kReviewed, kReviewed, kReviewed},
      {"upper-case reviewed state", "abort-data", [](auto& h) { h.expectedStateSha256 = hex64('F'); },
       kReviewed, kReviewed, kReviewed},
      {"stop without user", "stop", [](auto& h) { h.runtimeUser.clear(); }, kAdmin, kAdmin, kAdmin},
      {"status with user", "status", [](auto& h) { h.runtimeUser = "admin"; }, kUnexpectedAuth,
       kUnexpectedAuth, kUnexpectedAuth},
      {"install with password", "install-data", [](auto& h) { h.runtimePassword = "pw"; }, kUnexpectedAuth,
       kUnexpectedAuth, kUnexpectedAuth},
  };
  // A fresh baseline is built for every case, so one case's edit never leaks into the next.
  for (const Case& c : cases) {
    ManagerHandover h = request(c.action);
    c.edit(h);
    EXPECT_EQ(errorText(h.Validate()), c.validate) << c.name;
    EXPECT_EQ(errorText(h.ValidateIntent()), c.intent) << c.name;
    EXPECT_EQ(errorText(h.ValidateExecution()), c.execution) << c.name;
  }
}

// A status that matches request("status") in scope "plant"/"line", with both legacy and migration
// inactive and nothing checked. The "fresh" case accepts it unedited.
HandoverStatus fresh() {
  HandoverStatus s;
  s.formatVersion = 1;
  s.projectId = "plant";
  s.profileId = "line";
  s.legacyRequestId = kUuid;
  s.releaseName = "build-7-0123456789abcdef";
  s.buildId = "build-7";
  s.stateSha256 = hex64('5');
  s.legacy.phase = "inactive";
  s.migration.phase = "inactive";
  return s;
}

// Sets the full stopped proof: candidate checked, and commands released, sessions closed and
// stopped all true under request kUuid. Clearing stopped or sessionsClosed turns the result into
// kProof.
void stoppedLegacy(HandoverStatus& s) {
  s.candidateChecked = true;
  s.legacy = {"stopped", kUuid, true, true, true};
}

// Gives the migration id kUuid2, snapshot id kUuid and a snapshot digest. copy defaults to false,
// so "complete" without it fails kVerified, while "prepared" without it still passes Validate.
void migration(HandoverStatus& s, std::string phase, bool copy = false) {
  s.migration = {std::move(phase), kUuid2, kUuid, hex64('7'), copy};
}

// Legacy proof flags must match the phase exactly. A "drained" phase with stopped set is kProof,
// as is a journal phase under another request id. A "drained" phase with commands released but
// sessions not closed is kOrder. An aborted migration needs no legacy stop, but it does need an
// id.
TEST(HandoverStatusValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(HandoverStatus&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"fresh", [](auto&) {}, ""},
      {"format 2", [](auto& s) { s.formatVersion = 2; }, kDiffers},
      {"other profile", [](auto& s) { s.profileId = "other"; }, kDiffers},
      {"other build", [](auto& s) { s.buildId = "build-8"; }, kDiffers},
      {"upper-case state", [](auto& s) { s.stateSha256 = hex64('A'); }, kDiffers},
      {"inactive with request id", [](auto& s) { s.legacy.requestId = kUuid; }, kInactiveLegacy},
      {"inactive released", [](auto& s) { s.legacy.commandsReleased = true; }, kInactiveLegacy},
      {"stopped", [](auto& s) { stoppedLegacy(s); }, ""},
      {"stopped phase, not stopped", [](auto& s) { stoppedLegacy(s), s.legacy.stopped = false; }, kProof},
      {"drained, stopped",
       [](auto& s) {
         // The flags of "stopped" placed under "drained": being stopped is accepted only in the
         // stopped phase.
         s.legacy = {"drained", kUuid, true, true, true};
       },
       kProof},
      {"stopped without closed sessions", [](auto& s) { stoppedLegacy(s), s.legacy.sessionsClosed = false; },
       kProof},
      {"journal phase of another request",
       [](auto& s) {
         // A journal phase whose request id is kUuid2 rather than the reviewed kUuid.
         s.legacy = {"drained", kUuid2, false, false, false};
       },
       kProof},
      {"legacy phase unknown", [](auto& s) { s.legacy.phase = "paused"; }, kUnknownLegacy},
      {"inactive migration with id", [](auto& s) { s.migration.id = kUuid; }, kInactiveMigration},
      {"capturing",
       [](auto& s) {
         // A capturing migration may carry only its id; adding a snapshot, as the next case does,
         // gives kUnfinished.
         stoppedLegacy(s), s.migration = {"capturing", kUuid2, "", "", false};
       },
       ""},
      {"capturing with snapshot", [](auto& s) { stoppedLegacy(s), migration(s, "capturing"); }, kUnfinished},
      {"aborted without id",
       [](auto& s) {
         // Aborted with no id counts as unfinished rather than as inactive.
         s.migration = {"aborted", "", "", "", false};
       },
       kUnfinished},
      {"prepared", [](auto& s) { stoppedLegacy(s), migration(s, "prepared"); }, ""},
      {"complete without copy", [](auto& s) { stoppedLegacy(s), migration(s, "complete"); }, kVerified},
      {"complete", [](auto& s) { stoppedLegacy(s), migration(s, "complete", true); }, ""},
      {"installing with bad digest",
       [](auto& s) { stoppedLegacy(s), migration(s, "installing"), s.migration.snapshotSha256 = "x"; },
       kVerified},
      {"migration phase unknown", [](auto& s) { s.migration.phase = "done"; }, kUnknownMigration},
      {"released, not closed",
       [](auto& s) {
         // Released without closed sessions breaks the ordering rule, so the result is kOrder
         // rather than kProof.
         s.legacy = {"drained", kUuid, true, false, false};
       },
       kOrder},
      {"prepared without checked candidate",
       [](auto& s) { stoppedLegacy(s), s.candidateChecked = false, migration(s, "prepared"); }, kOrder},
      {"aborted needs no stop",
       [](auto& s) {
         // An aborted migration with its id passes even though the legacy side is still inactive.
         s.migration = {"aborted", kUuid2, "", "", false};
       },
       ""},
  };
  // Every case runs against request("status") in the same scope as fresh().
  for (const Case& c : cases) {
    HandoverStatus s = fresh();
    c.edit(s);
    EXPECT_EQ(errorText(s.Validate("plant", "line", request("status"))), c.want) << c.name;
  }
  // With a valid request, the action does not change the outcome for the fresh status.
  EXPECT_EQ(errorText(fresh().Validate("plant", "line", request("stop"))), "");
  // This request fails its own Validate with kUnexpectedAuth, yet the status check reports it as
  // kDiffers.
  ManagerHandover invalid = request("status");
  invalid.runtimeUser = "admin";
  EXPECT_EQ(errorText(fresh().Validate("plant", "line", invalid)), kDiffers);
  // The scope argument is compared with the status's projectId: "-plant" does not equal "plant".
  EXPECT_EQ(errorText(fresh().Validate("-plant", "line", request("status"))), kDiffers);
}

// Checks which actions each state permits. The request always carries hex64('5'), so editing
// stateSha256 to hex64('6') simulates a state changed since the review.
TEST(HandoverStatusCheckAction, Table) {
  struct Case {
    std::string name;
    std::function<void(HandoverStatus&)> edit;
    std::string action;
    std::string want;
  };
  // draining means drained with commands released and sessions closed but not yet stopped. In that
  // state complete-stop and resume are permitted and prepare-data is not.
  auto checked = [](HandoverStatus& s) { s.candidateChecked = true; };
  auto draining = [](HandoverStatus& s) {
    s.candidateChecked = true, s.legacy = {"drained", kUuid, true, true, false};
  };
  // "status" passes even with a changed state, since its request carries no expected digest.
  // "invalid status first" shows that the status's own validation error wins over the action
  // check.
  const Case cases[] = {
      {"status always", [](auto& s) { s.stateSha256 = hex64('6'); }, "status", ""},
      {"check-candidate in fresh", [](auto&) {}, "check-candidate", ""},
      {"stop before check", [](auto&) {}, "stop", kNotPermitted},
      {"stop after check", checked, "stop", ""},
      {"complete-stop while draining", draining, "complete-stop", ""},
      {"complete-stop when inactive", checked, "complete-stop", kNotPermitted},
      {"resume while draining", draining, "resume", ""},
      {"resume after restore",
       [](auto& s) {
         // A restored phase with its request id but no proof flags; resume is refused there.
         s.legacy = {"restored", kUuid, false, false, false};
       },
       "resume", kNotPermitted},
      {"prepare-data once stopped", [](auto& s) { stoppedLegacy(s); }, "prepare-data", ""},
      {"prepare-data while draining", draining, "prepare-data", kNotPermitted},
      {"abort-data while capturing",
       [](auto& s) {
         // The capturing migration from the Validate table, which abort-data may still cancel.
         stoppedLegacy(s), s.migration = {"capturing", kUuid2, "", "", false};
       },
       "abort-data", ""},
      {"abort-data when complete", [](auto& s) { stoppedLegacy(s), migration(s, "complete", true); },
       "abort-data", kNotPermitted},
      {"install-data confirmed", [](auto& s) { stoppedLegacy(s), migration(s, "prepared", true); },
       "install-data", ""},
      {"install-data unconfirmed", [](auto& s) { stoppedLegacy(s), migration(s, "prepared"); },
       "install-data", kNotPermitted},
      // A changed state is reported before the phases are looked at.
      {"state changed", [](auto& s) { s.stateSha256 = hex64('6'); }, "check-candidate", kChanged},
      {"invalid status first", [](auto& s) { s.legacy.phase = "paused"; }, "check-candidate", kUnknownLegacy},
  };
  // Each action is checked against a fresh status edited by its case.
  for (const Case& c : cases) {
    HandoverStatus s = fresh();
    c.edit(s);
    EXPECT_EQ(errorText(s.CheckAction(request(c.action))), c.want) << c.name;
  }
}

// The goldens leave out expectedStateSha256, runtimeUser, runtimePassword, legacy requestId and
// the migration ids, because omitEmpty drops empty strings. Booleans and formatVersion are written
// even when false or zero.
TEST(HandoverJson, Goldens) {
  testing::roundTrip<ManagerHandover>(
      R"({"action":"status","legacyRequestId":"l","releaseName":"r","buildId":"b"})");
  testing::roundTrip<HandoverStatus>(
      R"({"formatVersion":1,"projectId":"p","profileId":"q","legacyRequestId":"l","releaseName":"r","buildId":"b",)"
      R"("stateSha256":"s","candidateChecked":false,"legacy":{"phase":"inactive","commandsReleased":false,)"
      R"("sessionsClosed":false,"stopped":false},"migration":{"phase":"inactive","copyConfirmed":false}})");
}

}  // namespace
}  // namespace zorv::managerwire
