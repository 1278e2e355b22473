/*
 * Checks that the software status, health, result and task records read back through roundTrip,
 * and pins which members are written and when. One large golden status exercises every nested
 * record at once. Smaller documents give only the members written even when false or empty, and
 * show the reserved recovery flags surviving when set. The health record is checked by hand: its
 * failure code is never encoded, and a document that carries it is refused by strict decoding. The
 * task cases cover a running task with no result and a failed one with both a result and an error.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/managerwire/wire_test_support.hpp"
#include "runtime/manager/software/software_status.hpp"
#include "runtime/manager/software/software_task.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::roundTrip;

// Sixty-four hex characters, the length of a hex SHA-256 digest; two different values let the
// current and previous releases differ in the golden document.
const std::string kHex = std::string(64, 'a');
const std::string kHex2 = std::string(64, 'b');

TEST(SoftwareRecords, FullStatusReadsStrictlyAndWritesBackTheSameBytes) {
  const std::string golden =
      R"({"platform":"linux-amd64","current":{"version":"0.47.32","sha256":")" + kHex +
      R"("},"previous":{"version":"0.47.31","sha256":")" + kHex2 +
      R"("},"pending":"stopping","keyFingerprint":"SHA256:abc","capabilities":["software-update-v1"],)"
      R"("health":{"projectId":"plant1","profileId":"line1","version":"0.47.32","sha256":")" +
      kHex +
      R"(","state":"active","buildId":"b1"},"healthError":"x",)"
      R"("recovery":{"version":"0.47.31","sha256":")" +
      kHex2 +
      R"(","missing":true,"matchesCurrent":false,"compatible":true,"pending":{"requestId":"r1","input":)"
      R"({"expectedBinarySha256":")" +
      kHex +
      R"(","expectedRecoverySha256":""}},"error":"e"},)"
      R"("service":{"currentSha256":")" +
      kHex + R"(","templateSha256":")" + kHex2 +
      R"(","matchesTemplate":false,"canRefresh":true,"pending":{"requestId":"r2","input":)"
      R"({"expectedBinarySha256":")" +
      kHex +
      R"(","expectedUnitSha256":"u","expectedTemplateSha256":"t"}},"error":"s",)"
      R"("hostControl":{"enabled":false,"canEnable":true,"configSha256":"c","privateSha256":"p",)"
      R"("templateSha256":"t","error":"h"}}})";
  // The golden string is the only input; after the trip, one nested optional is spot-checked to
  // show the recovery object was decoded and not skipped.
  SoftwareStatus s = roundTrip<SoftwareStatus>(golden);
  ASSERT_TRUE(s.recovery.has_value());
  EXPECT_TRUE(s.recovery->missing);
}

TEST(SoftwareRecords, EmptyMembersAreLeftOutWhereTheDocumentSaysSo) {
  // capabilities, matchesCurrent, compatible, matchesTemplate, canRefresh and
  // the host-control flags are always written; the rest only when set.
  roundTrip<SoftwareStatus>(
      R"({"platform":"","current":{"version":"","sha256":""},"keyFingerprint":"","capabilities":[]})");
  // Only the always-written booleans appear, all false; an omitEmpty member left at its default
  // must not reappear when written back.
  roundTrip<SoftwareRecoveryStatus>(R"({"matchesCurrent":false,"compatible":false})");
  roundTrip<SoftwareServiceStatus>(R"({"matchesTemplate":false,"canRefresh":false})");
  roundTrip<SoftwareHostControlStatus>(R"({"enabled":false,"canEnable":false})");
}

TEST(SoftwareRecords, ReservedRecoveryFlagsAreReadAndWrittenOnlyWhenSet) {
  // The reserved flags carry omitEmpty, so they appear only when true; a document that sets them
  // must still read and write back.
  roundTrip<SoftwareRecoveryStatus>(
      R"({"matchesCurrent":true,"compatible":true,"fixedBaseline":true,"restartRequired":true,"canResume":true})");
}

TEST(SoftwareRecords, HealthKeepsItsFailureCodeOutOfTheDocument) {
  SoftwareHealth h{.projectId = "p",
                   .profileId = "q",
                   .version = "1.0.0",
                   .sha256 = kHex,
                   .state = "inactive",
                   .buildId = "",
                   .failureCode = "runtime_manager_unhealthy"};
  // buildId is empty and so omitted, and failureCode is set yet absent from the encoding: the
  // record keeps it only in memory.
  EXPECT_EQ(json::encode(h), R"({"projectId":"p","profileId":"q","version":"1.0.0","sha256":")" + kHex +
                                 R"(","state":"inactive"})");
  SoftwareHealth read;
  // On input the same key is an unknown member to the strict decoder, so decoding fails instead of
  // ignoring it.
  EXPECT_FALSE(json::decodeStrict(R"({"projectId":"p","profileId":"q","version":"","sha256":"","state":"",)"
                                  R"("failureCode":"x"})",
                                  read));
}

TEST(SoftwareRecords, ResultAndTaskStatus) {
  roundTrip<SoftwareResult>(
      R"({"updated":false,"rolledBack":false,"health":{"projectId":"","profileId":"","version":"","sha256":"","state":""}})");
  // A running task has neither result nor error, and both optionals stay out of the written
  // document.
  roundTrip<SoftwareTaskStatus>(R"({"requestId":"r","command":"software-update","phase":"running"})");
  SoftwareTaskStatus t = roundTrip<SoftwareTaskStatus>(
      R"({"requestId":"r","command":"software-update","phase":"failed","result":{"updated":false,)"
      R"("rolledBack":true,"health":{"projectId":"p","profileId":"q","version":"1.0.0","sha256":"s",)"
      R"("state":"active","buildId":"b"}},"error":{"code":"c","message":"m"}})");
  // The failed task carries both a result and an error; reading back the error code shows the
  // nested object was decoded.
  ASSERT_TRUE(t.error.has_value());
  EXPECT_EQ(t.error->code, "c");
}

}  // namespace
}  // namespace zorv::manager
