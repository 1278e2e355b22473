#include "runtime/manager/compiled/compiled_transfer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::roundTrip;

const std::string kHex = std::string(64, 'a');
const std::string kBase = R"({"releaseId":"","presentationId":"","generation":0})";

TEST(CompiledTransferRecords, StatusTemplateWritesOnlyWhatIsAlwaysThere) {
  roundTrip<PresentationStatus>(R"({"formatVersion":1,"feature":"compiled-presentation-v1","available":true,)"
                                R"("supportsDelta":true,"framePolicyVersion":1,"base":)" +
                                kBase + R"(,"phase":"inactive"})");
  // Even false flags are written: a reader must not take them for unknown.
  roundTrip<PresentationStatus>(R"({"formatVersion":0,"feature":"","available":false,"supportsDelta":false,)"
                                R"("base":)" +
                                kBase + R"(,"phase":""})");
}

TEST(CompiledTransferRecords, PreparedAndActiveTransfer) {
  PresentationStatus s = roundTrip<PresentationStatus>(
      R"({"formatVersion":1,"feature":"compiled-presentation-v1","available":true,"supportsDelta":true,)"
      R"("framePolicyVersion":1,"base":{"releaseId":")" +
      kHex + R"(","presentationId":"p1","generation":18446744073709551615},"transferId":")" + kUuid +
      R"(","phase":"active","plan":{"base":)" + kBase +
      R"(,"change":"presentation","engineId":"e","controlContractId":")" + kHex +
      R"(","presentationId":"p2","missing":[{"path":"a/b.bin","role":"asset","bytes":9,"sha256":")" + kHex +
      R"("}],"transferBytes":9},"deltaBases":[{"outputSha256":")" + kHex + R"(","baseSha256":")" + kHex +
      R"(","baseBytes":4294967296}],"releaseName":"b1-0123456789abcdef","manifestSha256":")" + kHex +
      R"(","receipt":{"transferId":")" + kUuid + R"(","manifestSha256":")" + kHex +
      R"(","presentationId":"p2","buildId":")" + kHex + R"(","generation":18446744073709551615}})");
  ASSERT_TRUE(s.receipt.has_value());
  EXPECT_EQ(s.receipt->generation, 18446744073709551615ULL);
  EXPECT_EQ(s.deltaBases.at(0).baseBytes, 4294967296LL);
}

TEST(CompiledTransferRecords, PlanWritesNothingMissingAsAnEmptyList) {
  TransferPlan p{.change = "unchanged"};
  EXPECT_EQ(json::encode(p), R"({"base":)" + kBase +
                                 R"(,"change":"unchanged","engineId":"","controlContractId":"",)"
                                 R"("presentationId":"","missing":[],"transferBytes":0})");
  roundTrip<TransferPlan>(json::encode(p));
}

}  // namespace
}  // namespace zorv::manager
