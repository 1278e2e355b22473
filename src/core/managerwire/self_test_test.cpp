/*
 * Checks that the self-test report encodes with its keys in a fixed order, writes absent optional
 * answers as null, and decodes back to an equal value. It also checks that strict decoding keeps a
 * missing answer distinct from false and rejects unknown members.
 */
#include "core/managerwire/self_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::managerwire {
namespace {

TEST(ManagerSelfTestReport, KeysInByteOrderAndAbsentAnswersWrittenAsNull) {
  struct Case {
    std::string what;
    ManagerSelfTestReport report;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"complete",
       {.application = "Zorv Runtime Manager",
        .features = {"software-update-v1", "software-boot-recovery-v1"},
        .managerProtocol = 1,
        .plcContacted = false,
        .projectFeatures = {"a", "b"},
        .servicesStarted = false,
        .stateSchema = 1,
        .version = "0.47.32"},
       R"({"application":"Zorv Runtime Manager","features":["software-update-v1","software-boot-recovery-v1"],)"
       R"("managerProtocol":1,"plcContacted":false,"projectFeatures":["a","b"],"servicesStarted":false,)"
       R"("stateSchema":1,"version":"0.47.32"})"},
      {"empty",
       {},
       R"({"application":"","features":[],"managerProtocol":0,"plcContacted":null,"projectFeatures":[],)"
       R"("servicesStarted":null,"stateSchema":0,"version":""})"},
  };
  // Each case must produce the exact text and decode back equal, so both directions are covered.
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(c.report), c.json) << c.what;
    ManagerSelfTestReport back;
    ASSERT_TRUE(json::decodeStrict(c.json, back)) << c.what;
    EXPECT_EQ(back, c.report) << c.what;
  }
}

TEST(ManagerSelfTestReport, StrictReadingTellsAMissingAnswerFromFalse) {
  ManagerSelfTestReport r;
  ASSERT_TRUE(json::decodeStrict(R"({"plcContacted":true})", r));
  EXPECT_EQ(r.plcContacted, std::optional<bool>(true));
  // servicesStarted was absent from the input, so it stays unset instead of defaulting to false.
  EXPECT_EQ(r.servicesStarted, std::nullopt);
  ManagerSelfTestReport extra;
  // An unknown member makes strict decoding fail even when the known members are valid.
  EXPECT_FALSE(json::decodeStrict(R"({"plcContacted":false,"other":1})", extra));
}

}  // namespace
}  // namespace zorv::managerwire
