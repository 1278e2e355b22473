/*
 * Checks the JSON records of the legacy PKI receipt, the original bundle reference and the
 * original capture status. Each JSON text is passed to roundTrip, which returns the parsed record
 * for further checks.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/managerwire/wire_test_support.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/legacy/legacy_policy.hpp"
#include "runtime/manager/legacy/original_cutover.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::roundTrip;

// 64 characters, the length of a SHA-256 digest in hex.
const std::string kHex = std::string(64, 'a');

// A zero issuerCount beside a nonzero trustedCount must be accepted.
TEST(LegacyRecords, PkiReceipt) {
  roundTrip<LegacyPKIReceipt>(R"({"sourceSha256":")" + kHex + R"(","certificateSha256":")" + kHex +
                              R"(","applicationUri":"urn:plant:client","trustedCount":2,"issuerCount":0})");
}

// 35,433,480,192 is more than eight times 2^32 = 4,294,967,296, so bytes must survive as a 64-bit
// json::Int without truncation.
TEST(LegacyRecords, BundleReferenceKeepsSizesBeyondThirtyTwoBits) {
  OriginalBundleReference r = roundTrip<OriginalBundleReference>(
      R"({"formatVersion":1,"projectId":"plant1","profileId":"line1","id":")" + kUuid +
      R"(","buildId":"b1","protocolVersion":"3","bytes":35433480192,"sha256":")" + kHex + R"("})");
  EXPECT_EQ(r.bytes, 35433480192LL);
}

TEST(LegacyRecords, CaptureStatusWithAndWithoutItsOptionalMembers) {
  // Omits reference, recoveryKeyVerificationExpiresAt and preparedCutover, which must therefore be
  // optional.
  roundTrip<OriginalCaptureStatus>(
      R"({"projectId":"plant1","profileId":"line1","requestId":")" + kUuid +
      R"(","phase":"capturing","needsRecovery":true,"encryptedCopyVerifiedOnRequest":false,)"
      R"("savedCopyConfirmed":false,"recoverySecretEscrowed":false,"readyForCutover":false})");
  OriginalCaptureStatus s = roundTrip<OriginalCaptureStatus>(
      R"({"projectId":"plant1","profileId":"line1","requestId":")" + kUuid +
      R"(","phase":"sealed","reference":{"formatVersion":1,"projectId":"plant1","profileId":"line1","id":")" +
      kUuid + R"(","buildId":"b1","protocolVersion":"3","bytes":10,"sha256":")" + kHex +
      R"("},"needsRecovery":true,"encryptedCopyVerifiedOnRequest":true,"savedCopyConfirmed":true,)"
      R"("recoverySecretEscrowed":true,"recoveryKeyVerificationExpiresAt":"2026-12-14T10:00:00Z",)"
      R"("readyForCutover":false,"preparedCutover":{"legacyRequestId":")" +
      kUuid + R"(","releaseName":"b1-0123456789abcdef"}})");
  // The nested cutover record must be parsed, not dropped.
  EXPECT_TRUE(s.preparedCutover.has_value());
}

}  // namespace
}  // namespace zorv::manager
