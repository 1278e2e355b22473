/*
 * Tests the validation rules and JSON form of the native compatibility input and status records
 * through table-driven cases. Each case starts from one valid value built by input() or
 * stateStatus(), applies a single edit and compares the resulting error text with an expected
 * message. The JSON tests check which members are omitted, that encoding and strict decoding
 * round-trip, and which layer refuses protocol numbers past 32 and 64 bits. The shared message
 * constants are the exact texts the validators are expected to return.
 */
#include "core/managerwire/native_compatibility.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/record.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/integer_edges.hpp"

namespace zorv::managerwire {
namespace {

// Every refused edit to an input record yields this one text, whichever member is at fault, as the
// first table shows.
const std::string kInput =
    "reviewed enrollment, Viewer, signed Manager/recovery hashes and explicit Runtime restart consent "
    "required";
// Catch-all status text, expected for malformed lists, a mismatched target set, an oversized error
// or a pending id that is not a UUID.
const std::string kStatus = "invalid native compatibility status";
// Expected whenever the reported protocols form a predecessor shape that breaks the refusal rules,
// or are neither a predecessor nor a known step.
const std::string kPredecessor = "native34 compatibility requires the exact enrolled33 predecessor policy";
const std::string kReceipt = "invalid native compatibility receipt UUID";
const std::string kPhase = "invalid native compatibility phase";
const std::string kRecovery = "invalid native compatibility recovery input";
const std::string kReview = "invalid native compatibility review";

using P = std::vector<json::Int>;

// A well-formed 36-character hyphenated UUID, used wherever a case needs a valid request or
// pending id.
const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a valid input: four distinct 64-character lowercase hex digests, restart consent given
// and target 34 by default, so each table case can break it with a single edit.
ManagerNativeCompatibility input(int target = 34) {
  ManagerNativeCompatibility in;
  in.expectedEnrollmentSha256 = std::string(64, '1');
  in.expectedViewerSha256 = std::string(64, '2');
  in.expectedManagerSha256 = std::string(64, '3');
  in.expectedRecoverySha256 = std::string(64, '4');
  in.allowRuntimeRestart = true;
  in.targetProtocol = target;
  return in;
}

// Targets 0, 33 and 34 (refresh, numeric and state steps) are accepted; 32 and 35 on either side
// are not, and digests must be exactly 64 lowercase hex characters.
TEST(NativeCompatibilityInput, Table) {
  struct Case {
    std::string name;
    std::function<void(ManagerNativeCompatibility&)> edit;
    bool valid;
  };
  const Case cases[] = {
      {"state step", [](auto&) {}, true},
      {"refresh step", [](auto& in) { in.targetProtocol = 0; }, true},
      {"numeric step", [](auto& in) { in.targetProtocol = 33; }, true},
      {"target 32", [](auto& in) { in.targetProtocol = 32; }, false},
      {"target 35", [](auto& in) { in.targetProtocol = 35; }, false},
      {"no restart consent", [](auto& in) { in.allowRuntimeRestart = false; }, false},
      {"enrollment upper case", [](auto& in) { in.expectedEnrollmentSha256 = std::string(64, 'A'); }, false},
      {"viewer short", [](auto& in) { in.expectedViewerSha256.pop_back(); }, false},
      {"manager empty", [](auto& in) { in.expectedManagerSha256.clear(); }, false},
      {"recovery not hex", [](auto& in) { in.expectedRecoverySha256[0] = 'g'; }, false},
  };
  // A fresh input for every case keeps one case's edit from leaking into the next.
  for (const Case& c : cases) {
    ManagerNativeCompatibility in = input();
    c.edit(in);
    EXPECT_EQ(errorText(in.Validate()), c.valid ? "" : kInput) << c.name;
  }
}

// A valid state-step status: protocols 31 to 33 are in force, the target set adds 34, and the
// review is the target-34 input without restart consent, since a review carrying consent is
// refused.
NativeCompatibilityStatus stateStatus() {
  NativeCompatibilityStatus s;
  s.feature = "manager-native-state-compatibility-v1";
  s.available = true;
  s.protocols = P{31, 32, 33};
  s.targetProtocols = P{31, 32, 33, 34};
  ManagerNativeCompatibility review = input(34);
  review.allowRuntimeRestart = false;
  s.review = review;
  return s;
}

TEST(NativeCompatibilityStatusValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(NativeCompatibilityStatus&)> edit;
    std::string want;
  };
  // A predecessor that lacks protocol 33: not available, no review, and an error giving the
  // reason. The cases below show each of these is required.
  auto refused = [](NativeCompatibilityStatus& s) {
    s.protocols = P{31, 32};
    s.available = false;
    s.review.reset();
    s.error = "enrollment lacks protocol 33";
  };
  const Case cases[] = {
      {"state step with review", [](auto&) {}, ""},
      {"unknown feature", [](auto& s) { s.feature = "manager-native-compatibility-v1"; },
       "invalid native compatibility feature"},
      {"refresh step",
       [](auto& s) {
         // The refresh feature pairs protocols {31}, targets {31, 32} and a review with target 0.
         s.feature = "manager-native-compatibility-refresh-v1";
         s.protocols = P{31};
         s.targetProtocols = P{31, 32};
         s.review->targetProtocol = 0;
       },
       ""},
      {"numeric step from 31, 32",
       [](auto& s) {
         // The numeric feature pairs targets {31, 32, 33} with a review for target 33.
         s.feature = "manager-native-numeric-compatibility-v1";
         s.protocols = P{31, 32};
         s.targetProtocols = P{31, 32, 33};
         s.review->targetProtocol = 33;
       },
       ""},
      {"numeric step with the state target set",
       [](auto& s) {
         // The target set must be the one belonging to the feature, so the state set under the
         // numeric feature fails.
         s.feature = "manager-native-numeric-compatibility-v1";
         s.targetProtocols = P{31, 32, 33, 34};
       },
       kStatus},
      {"target set reordered",
       [](auto& s) {
         // Order counts: the same numbers in another order fail.
         s.targetProtocols = P{31, 32, 34, 33};
       },
       kStatus},
      {"17 protocols", [](auto& s) { s.protocols = P(17, 31); }, kStatus},
      {"error of 4001 bytes", [](auto& s) { s.error.assign(4001, 'x'); }, kStatus},
      {"error of 4000 bytes", [](auto& s) { s.error.assign(4000, 'x'); }, ""},
      {"pending request id not a UUID", [](auto& s) { s.pendingRequestId = "abc"; }, kStatus},
      {"predecessor 31, 32 refused with a reason", refused, ""},
      {"predecessor 31 refused with a reason",
       [&](auto& s) {
         // A predecessor with only protocol 31 is accepted under the same rules as {31, 32}.
         refused(s);
         s.protocols = P{31};
       },
       ""},
      {"predecessor available",
       [&](auto& s) {
         // A predecessor may not claim to be available.
         refused(s);
         s.available = true;
       },
       kPredecessor},
      {"predecessor without a reason",
       [&](auto& s) {
         refused(s);
         // A refusal without a reason fails.
         s.error.clear();
       },
       kPredecessor},
      {"predecessor with a phase",
       [&](auto& s) {
         refused(s);
         // A predecessor may carry no phase.
         s.phase = "complete";
       },
       kPredecessor},
      {"predecessor with a review",
       [&](auto& s) {
         refused(s);
         // Nor a review, even a well-formed one without consent.
         s.review = input(34);
         s.review->allowRuntimeRestart = false;
       },
       kPredecessor},
      {"protocols 32, 33 are no predecessor",
       [](auto& s) {
         // A list with no predecessor shape and no match for the state step's {31, 32, 33} is
         // reported with the predecessor text.
         s.protocols = P{32, 33};
       },
       kPredecessor},
      {"protocols 31, 32, 33, 34 without review",
       [](auto& s) {
         // Once 34 is among the protocols the step is done, and the status is valid only without a
         // review (compare the last case).
         s.protocols = P{31, 32, 33, 34};
         s.review.reset();
       },
       ""},
      {"request id in braces", [](auto& s) { s.requestId = std::string("{") + kUuid + "}"; }, ""},
      {"request id bad", [](auto& s) { s.requestId = "0f8fad5b-d9cb-469f-a165"; }, kReceipt},
      {"phase recovery_required", [](auto& s) { s.phase = "recovery_required"; }, ""},
      {"activation phase", [](auto& s) { s.phase = "committing"; }, kPhase},
      {"pending with recorded input",
       [](auto& s) {
         // A pending request must carry the recorded input of this same step (target 34) with
         // restart consent. The id and the input need each other.
         s.pendingRequestId = kUuid;
         s.pendingInput = input(34);
       },
       ""},
      {"pending without input", [](auto& s) { s.pendingRequestId = kUuid; }, kRecovery},
      {"pending input of another step",
       [](auto& s) {
         s.pendingRequestId = kUuid;
         // Input recorded for the numeric step does not match the state feature.
         s.pendingInput = input(33);
       },
       kRecovery},
      {"pending input without consent",
       [](auto& s) {
         s.pendingRequestId = kUuid;
         s.pendingInput = input(34);
         s.pendingInput->allowRuntimeRestart = false;
       },
       kRecovery},
      {"input without pending id", [](auto& s) { s.pendingInput = input(34); }, kRecovery},
      {"review with restart consent", [](auto& s) { s.review->allowRuntimeRestart = true; }, kReview},
      {"review of another step", [](auto& s) { s.review->targetProtocol = 33; }, kReview},
      {"review with a bad hash", [](auto& s) { s.review->expectedViewerSha256 = "x"; }, kReview},
      {"review once the target is in force",
       [](auto& s) {
         s.protocols = P{31, 32, 33, 34};
       },
       kReview},
  };
  // Each case edits its own copy of the state status.
  for (const Case& c : cases) {
    NativeCompatibilityStatus s = stateStatus();
    c.edit(s);
    EXPECT_EQ(errorText(s.Validate()), c.want) << c.name;
  }
}

// The zero status writes both lists as null and leaves out every optional member.
TEST(NativeCompatibilityJson, OmittedMembersAndLists) {
  EXPECT_EQ(
      json::encode(NativeCompatibilityStatus{}),
      R"({"feature":"","available":false,"protocols":null,"targetProtocols":null,"viewerRestartRequired":false})");
  // A refresh input (target 0) leaves out targetProtocol, while target 34 is written last, right
  // after the consent flag.
  ManagerNativeCompatibility refresh = input(0);
  EXPECT_EQ(json::encode(refresh).find("targetProtocol"), std::string::npos);
  EXPECT_NE(json::encode(input(34)).find(R"("allowRuntimeRestart":true,"targetProtocol":34})"),
            std::string::npos);

  // Sets every optional member so that the round trip covers all of them.
  NativeCompatibilityStatus full = stateStatus();
  full.protocols = P{};
  full.pendingRequestId = kUuid;
  full.pendingInput = input(34);
  full.requestId = kUuid;
  full.phase = "prepared";
  full.viewerRestartRequired = true;
  full.error = "x";
  // Each value must decode strictly to an equal value and encode back to the identical text.
  for (const NativeCompatibilityStatus& original : {full, stateStatus(), NativeCompatibilityStatus{}}) {
    const std::string text = json::encode(original, true);
    NativeCompatibilityStatus read;
    ASSERT_TRUE(json::decodeStrict(text, read)) << text;
    EXPECT_EQ(read, original);
    EXPECT_EQ(json::encode(read, true), text);
  }

  // An empty review object is a present review, and refused as one.
  NativeCompatibilityStatus read;
  // The decoder accepts the empty review, and only Validate refuses it.
  ASSERT_TRUE(json::decodeStrict(
      R"({"feature":"manager-native-state-compatibility-v1","available":true,"protocols":[31,32,33],)"
      R"("targetProtocols":[31,32,33,34],"review":{},"viewerRestartRequired":false})",
      read));
  EXPECT_EQ(errorText(read.Validate()), kReview);
}

// The protocol numbers are 64 bits wide: values past 32 bits reach the
// documents' rules (2^32 + 34 must not pass for 34), and only a value past
// 64 bits is the decoder's.
TEST(NativeCompatibilityJson, IntegerEdges) {
  // Encoded valid documents whose named number edges::withNumber replaces in each case.
  const std::string review = json::encode(input(34));
  const std::string status = json::encode(stateStatus());
  struct Case {
    const std::string* doc;
    std::string_view key;
    std::string_view number;
    std::string want;
  };
  // The literal 4294967330 is 2^32 + 34, so a decoder that kept only 32 bits would read 34 and
  // pass. Up to the largest 64-bit value the validator refuses, and past it the decoder reports
  // the field.
  const std::vector<Case> cases = {
      {&review, "targetProtocol", edges::kPast32Bits, kInput},
      {&review, "targetProtocol", "4294967330", kInput},
      {&review, "targetProtocol", edges::kLargestInt, kInput},
      {&review, "targetProtocol", edges::kPast64Bits,
       edges::pastIntError("ManagerNativeCompatibility.targetProtocol")},
      {&status, "targetProtocols", edges::kPast32Bits, kStatus},
      {&status, "targetProtocols", edges::kLargestInt, kStatus},
      {&status, "targetProtocols", edges::kPast64Bits,
       edges::pastIntError("NativeCompatibilityStatus.targetProtocols")},
      {&status, "protocols", edges::kPast64Bits, edges::pastIntError("NativeCompatibilityStatus.protocols")},
  };
  for (const Case& c : cases) {
    const std::string text = edges::withNumber(*c.doc, c.key, c.number);
    Status st;
    // Pointer identity with review picks the record type to decode into.
    if (c.doc == &review) {
      ManagerNativeCompatibility in;
      st = json::decodeStrict(text, in);
      // Validate runs only after a successful decode, so the expected text shows which layer
      // refused the number.
      if (st) st = in.Validate();
    } else {
      NativeCompatibilityStatus s;
      st = json::decodeStrict(text, s);
      if (st) st = s.Validate();
    }
    EXPECT_EQ(errorText(st), c.want) << c.key << " " << c.number;
  }
}

}  // namespace
}  // namespace zorv::managerwire
