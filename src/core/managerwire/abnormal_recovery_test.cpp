/*
 * Table tests for the abnormal recovery checks: each case edits a known-valid confirmation or plan
 * and expects either no error or one exact sentence. The confirmation cases also run the same
 * identities through the selection check, showing that a missing acknowledgement fails the
 * confirmation but not the selection. A JSON test pins how absent gates, empty strings and an
 * absent selection are written and read back.
 */
#include "core/managerwire/abnormal_recovery.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using namespace std::string_literals;
using testing::hex64;
using testing::kUuid;
using testing::kUuid2;

// Expected sentences, matched exactly; a passing check compares equal to the empty string through
// errorText.
const std::string kRecovery =
    "explicit scoped abnormal Runtime recovery and plant-safety acknowledgement required";
const std::string kSelection = "exact abnormal recovery observation identities required";
const std::string kReadOnly = "explicit read-only abnormal recovery plan required";
const std::string kAvailable =
    "available abnormal recovery plan requires exact selection without acknowledgement";
const std::string kUnavailable = "unavailable abnormal recovery plan must not carry a recoverable selection";
const std::string kClosed = "closed abnormal recovery plan state/reason required";

// A selection that passes: two UUID constants, a digest from hex64('a') and a plain build
// identifier.
AbnormalRecoverySelection selection() { return {kUuid, hex64('a'), "build-7", kUuid2}; }

TEST(AbnormalRecoveryValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(AbnormalRecovery&)> edit;
    bool valid;
    // Whether the four identities alone pass the selection check, whatever the two
    // acknowledgements say.
    bool identitiesValid;
  };
  const Case cases[] = {
      {"confirmed", [](auto&) {}, true, true},
      {"braced journal id", [](auto& r) { r.journalOperationId = "{" + kUuid + "}"; }, true, true},
      {"urn boot id", [](auto& r) { r.hostBootId = "URN:UUID:" + kUuid2; }, true, true},
      // One sentence for a missing acknowledgement and a malformed identity.
      {"plant not safe", [](auto& r) { r.confirmPlantSafe = false; }, false, true},
      {"closure not acknowledged", [](auto& r) { r.acknowledgeUnconfirmedClosure = false; }, false, true},
      {"journal id", [](auto& r) { r.journalOperationId = "j"s; }, false, false},
      {"upper-case record digest", [](auto& r) { r.processRecordSha256 = hex64('A'); }, false, false},
      {"build id", [](auto& r) { r.buildId = ".b"; }, false, false},
      {"boot id", [](auto& r) { r.hostBootId.clear(); }, false, false},
  };
  for (const Case& c : cases) {
    AbnormalRecoverySelection s = selection();
    // Each case starts from a fully acknowledged confirmation built from the valid selection, so
    // each edit changes one thing.
    AbnormalRecovery r{s.journalOperationId, s.processRecordSha256, s.buildId, s.hostBootId, true, true};
    c.edit(r);
    EXPECT_EQ(errorText(r.Validate()), c.valid ? "" : kRecovery) << c.name;
    // Copies back the possibly edited identities, so every case also tests the selection check on
    // its own.
    AbnormalRecoverySelection only{r.journalOperationId, r.processRecordSha256, r.buildId, r.hostBootId};
    EXPECT_EQ(errorText(only.Validate()), c.identitiesValid ? "" : kSelection) << c.name;
  }
}

// A plan that passes: available state, valid selection, no reason code, and both gates present and
// false.
AbnormalRecoveryPlan available() {
  AbnormalRecoveryPlan p;
  p.formatVersion = 1;
  p.feature = "operator-abnormal-runtime-recovery-plan-v1";
  p.state = "available";
  p.releaseName = "build-7-0123456789abcdef";
  p.manifestSha256 = hex64('b');
  p.selection = selection();
  p.servicesStarted = false;
  p.plcContacted = false;
  return p;
}

// Turns the valid plan into a blocked one by clearing every field an unavailable plan must not
// carry; cases may then reassign the state or a field to break one rule at a time.
void blocked(AbnormalRecoveryPlan& p, std::string reason) {
  p.state = "blocked";
  p.reasonCode = std::move(reason);
  p.releaseName.clear();
  p.manifestSha256.clear();
  p.selection.reset();
}

TEST(AbnormalRecoveryPlanValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(AbnormalRecoveryPlan&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"available", [](auto&) {}, ""},
      {"services gate missing", [](auto& p) { p.servicesStarted.reset(); }, kReadOnly},
      {"plc contacted", [](auto& p) { p.plcContacted = true; }, kReadOnly},
      {"format 2", [](auto& p) { p.formatVersion = 2; }, kReadOnly},
      {"feature", [](auto& p) { p.feature = "abnormal-recovery-plan-v1"; }, kReadOnly},
      {"available with reason", [](auto& p) { p.reasonCode = "runtime_abnormal_recovery_not_required"; },
       kAvailable},
      {"available without selection", [](auto& p) { p.selection.reset(); }, kAvailable},
      {"available with bad selection", [](auto& p) { p.selection->buildId = ""; }, kAvailable},
      {"available with bad manifest", [](auto& p) { p.manifestSha256 = "m"s; }, kAvailable},
      {"not required",
       [](auto& p) { blocked(p, "runtime_abnormal_recovery_not_required"), p.state = "not-required"; }, ""},
      {"not required with selection",
       [](auto& p) {
         // The comma operator runs blocked first, then the state change, then the selection
         // assignment, in that order.
         blocked(p, "runtime_abnormal_recovery_not_required"), p.state = "not-required",
                                                               p.selection = selection();
       },
       kUnavailable},
      {"blocked with release name",
       [](auto& p) { blocked(p, "runtime_abnormal_release_unverified"), p.releaseName = "r"; }, kUnavailable},
      {"blocked, observation", [](auto& p) { blocked(p, "runtime_abnormal_recovery_observation_failed"); },
       ""},
      {"blocked, scope", [](auto& p) { blocked(p, "runtime_abnormal_recovery_scope_invalid"); }, ""},
      {"blocked, release", [](auto& p) { blocked(p, "runtime_abnormal_release_unverified"); }, ""},
      {"blocked, checkpoint", [](auto& p) { blocked(p, "runtime_recovery_checkpoint_pending"); }, ""},
      {"blocked, unavailable", [](auto& p) { blocked(p, "runtime_abnormal_recovery_unavailable"); }, ""},
      {"blocked, owner", [](auto& p) { blocked(p, "runtime_abnormal_owner_unconfirmed"); }, ""},
      {"blocked, not required", [](auto& p) { blocked(p, "runtime_abnormal_recovery_not_required"); },
       kClosed},
      {"blocked without reason", [](auto& p) { blocked(p, ""); }, kClosed},
      {"failed", [](auto& p) { blocked(p, "runtime_abnormal_owner_unconfirmed"), p.state = "failed"; },
       kClosed},
  };
  for (const Case& c : cases) {
    AbnormalRecoveryPlan p = available();
    c.edit(p);
    EXPECT_EQ(errorText(p.Validate()), c.want) << c.name;
  }
}

// Round trips show omitEmpty dropping empty strings and an absent selection from a plan, while
// both gates are always written, as null when absent; the confirmation writes every field even
// when empty.
TEST(AbnormalRecoveryJson, GatesNullWhenAbsent) {
  const std::string h = hex64('a');
  testing::roundTrip<AbnormalRecovery>(
      R"({"journalOperationId":"","processRecordSha256":"","buildId":"","hostBootId":"","confirmPlantSafe":false,)"
      R"("acknowledgeUnconfirmedClosure":false})");
  testing::roundTrip<AbnormalRecoveryPlan>(
      R"({"formatVersion":1,"feature":"f","state":"blocked","reasonCode":"r","servicesStarted":false,"plcContacted":false})");
  // Round trips do not validate: these short identities and the true gate would fail Validate yet
  // still encode and decode unchanged.
  testing::roundTrip<AbnormalRecoveryPlan>(
      R"({"formatVersion":1,"feature":"f","state":"available","releaseName":"r","manifestSha256":")" + h +
      R"(","selection":{"journalOperationId":"j","processRecordSha256":"p","buildId":"b","hostBootId":"h"},)"
      R"("servicesStarted":null,"plcContacted":true})");

  // A missing gate or null reads back absent, not false.
  AbnormalRecoveryPlan p;
  // decodeStrict accepts the missing feature, state and plcContacted fields, leaving them at their
  // defaults.
  ASSERT_TRUE(json::decodeStrict(R"({"formatVersion":1,"servicesStarted":null})", p));
  EXPECT_FALSE(p.servicesStarted.has_value());
  EXPECT_FALSE(p.plcContacted.has_value());
  EXPECT_EQ(json::encode(p),
            R"({"formatVersion":1,"feature":"","state":"","servicesStarted":null,"plcContacted":null})");
  // Format 1 alone is not enough: the empty feature and absent gates fail the read-only check.
  EXPECT_EQ(errorText(p.Validate()), kReadOnly);
}

}  // namespace
}  // namespace zorv::managerwire
