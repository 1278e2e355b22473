#include "runtime/manager/compiled/compiled_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs/fault.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/wire_test_support.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::kUuid2;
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

TEST(CompiledTransferRecords, TemplatesWriteTheirFixedMembersOnly) {
  const std::string fixed = R"({"formatVersion":1,"feature":"compiled-presentation-v1","available":true,)"
                            R"("supportsDelta":true,"framePolicyVersion":1,"base":)" +
                            kBase;
  EXPECT_EQ(json::encode(presentationStatusTemplate()), fixed + R"(,"phase":"inactive"})");
  EXPECT_EQ(json::encode(presentationPreparationTemplate()), fixed + R"(,"phase":"prepared"})");
}

TEST(CompiledTransferRecords, PlanWritesNothingMissingAsAnEmptyList) {
  TransferPlan p{.change = "unchanged"};
  EXPECT_EQ(json::encode(p), R"({"base":)" + kBase +
                                 R"(,"change":"unchanged","engineId":"","controlContractId":"",)"
                                 R"("presentationId":"","missing":[],"transferBytes":0})");
  roundTrip<TransferPlan>(json::encode(p));
}

std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A transfer with every member the record can hold.
compiledTransfer fullTransfer(const std::string& id) {
  compiledTransfer t;
  t.formatVersion = 1;
  t.identity = {"plant-7", "line.a"};
  t.status = presentationPreparationTemplate();
  t.status.base = {.releaseId = kHex, .presentationId = std::string(64, 'b'), .generation = 7};
  t.status.transferId = id;
  t.status.phase = "active";
  t.status.plan = TransferPlan{
      .base = t.status.base,
      .change = "presentation",
      .engineId = "engine-1",
      .controlContractId = kHex,
      .presentationId = std::string(64, 'd'),
      .missing = {{.path = "web/app.js", .role = "asset", .bytes = 3, .sha256 = kHex, .dependencies = {}}},
      .transferBytes = 3};
  t.status.deltaBases = {{.outputSha256 = kHex, .baseSha256 = std::string(64, 'e'), .baseBytes = 5}};
  t.status.releaseName = "b1-0123456789abcdef";
  t.status.manifestSha256 = kHex;
  t.status.receipt = PresentationReceipt{.transferId = id,
                                         .manifestSha256 = kHex,
                                         .presentationId = std::string(64, 'd'),
                                         .buildId = kHex,
                                         .generation = 8};
  t.framePolicy = managerwire::FramePolicy{.formatVersion = 1,
                                           .origins = std::vector<std::string>{"https://hmi.example"}};
  return t;
}

class TransferRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    for (const std::string& dir : {config.stateRoot + "/data", config.releaseRoot, config.inbox}) {
      std::filesystem::create_directories(dir);
    }
    manager.config = config;
    manager.write = writeDocumentDurable;
    manager.now = [] { return time::parseRfc3339("2026-12-14T12:00:00.5+02:00").value(); };
  }
  std::string dirOf(const std::string& id) const { return presentationTransfersRoot(config) + "/" + id; }
  std::string stateOf(const std::string& id) const { return dirOf(id) + "/state.json"; }
  // The transfer's directory, made as "prepare" makes it, and its record.
  void store(compiledTransfer& transfer) {
    std::filesystem::create_directories(dirOf(transfer.status.transferId));
    ASSERT_EQ(::chmod(dirOf(transfer.status.transferId).c_str(), 0700), 0);
    ASSERT_TRUE(writeTransfer(manager, transfer));
  }
  std::string load(const std::string& id, const std::string& project = "plant-7") {
    return outcome(loadTransfer(manager, id, project, "line.a"));
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  Manager manager;
};

TEST_F(TransferRecordTest, WritesIndentedOwnerOnlyAtTheClocksTimeInUtcAndLoadsItBack) {
  compiledTransfer written = fullTransfer(kUuid);
  store(written);
  EXPECT_EQ(written.updatedAt, "2026-12-14T10:00:00.5Z");
  const std::string bytes = fs::testing::slurp(stateOf(kUuid));
  EXPECT_EQ(bytes, json::encode(written, true) + "\n");
  EXPECT_EQ(bytes.rfind("{\n  \"formatVersion\": 1,\n  \"identity\": {", 0), 0U) << bytes;
  struct stat st {};
  ASSERT_EQ(::stat(stateOf(kUuid).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  auto loaded = loadTransfer(manager, kUuid, "plant-7", "line.a");
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, written);
  EXPECT_EQ(json::encode(*loaded, true) + "\n", bytes);
}

TEST_F(TransferRecordTest, AWriteThatCannotFinishLeavesThePreviousRecord) {
  compiledTransfer first = fullTransfer(kUuid);
  store(first);
  const std::string previous = fs::testing::slurp(stateOf(kUuid));
  auto untouched = [&](const std::string& label) {
    EXPECT_EQ(fs::testing::slurp(stateOf(kUuid)), previous) << label;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dirOf(kUuid)))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state.json"}) << label;
  };

  // Every step before the rename failing leaves the previous record; only
  // the directory's sync after it leaves the whole new one.
  compiledTransfer next = first;
  next.status.phase = "rolled_back";
  next.status.receipt.reset();
  std::vector<std::uint64_t> replacedAt;
  std::uint64_t n = 1;
  for (;; ++n) {
    fs::fault::arm({.at = n, .action = fs::fault::Action::fail, .prefix = dirOf(kUuid)});
    Status st = writeTransfer(manager, next);
    const bool reached = fs::fault::counted() >= n;
    fs::fault::disarm();
    if (!reached) {
      EXPECT_TRUE(st) << outcome(st);
      break;
    }
    EXPECT_FALSE(st) << n;
    if (fs::testing::slurp(stateOf(kUuid)) == previous) {
      untouched("step " + std::to_string(n));
    } else {
      EXPECT_EQ(fs::testing::slurp(stateOf(kUuid)), json::encode(next, true) + "\n") << n;
      replacedAt.push_back(n);
      fs::testing::writeFile(stateOf(kUuid), previous, 0600);
    }
  }
  EXPECT_GT(n, 3U);
  EXPECT_EQ(replacedAt, std::vector<std::uint64_t>{n - 1});

  // Refused before anything is written: its reader could never load it.
  store(first);
  compiledTransfer huge = first;
  huge.status.releaseName = std::string(kCompiledTransferReadLimit, 'a');
  EXPECT_EQ(outcome(writeTransfer(manager, huge)), "state.json exceeds its read limit");
  untouched("over the read limit");
}

TEST_F(TransferRecordTest, WriteNeedsTheTransfersOwnDirectory) {
  compiledTransfer missing = fullTransfer(kUuid2);
  EXPECT_FALSE(writeTransfer(manager, missing));
  EXPECT_FALSE(std::filesystem::exists(dirOf(kUuid2)));
  // No other spelling of an id names a directory, and no text escapes the
  // transfers.
  for (const std::string& id : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::string(""),
                                std::string("../../releases")}) {
    compiledTransfer other = fullTransfer(id);
    EXPECT_EQ(outcome(writeTransfer(manager, other)), "compiled transfer scope differs") << id;
  }
  EXPECT_FALSE(std::filesystem::exists(presentationTransfersRoot(config) + "/state.json"));
}

TEST_F(TransferRecordTest, LoadRefusesARecordOfAnotherScope) {
  const std::string scope = "compiled transfer scope differs";
  compiledTransfer good = fullTransfer(kUuid);
  store(good);
  const std::string valid = fs::testing::slurp(stateOf(kUuid));
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string s = valid;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"undeclared key", edited("\"formatVersion\": 1,", "\"formatVersion\": 1, \"extra\": 1,")},
      {"undeclared key inside", edited("\"phase\": \"active\",", "\"phase\": \"active\", \"extra\": 1,")},
      {"duplicate key", edited("\"formatVersion\": 1,", "\"formatVersion\": 1, \"formatVersion\": 1,")},
      {"trailing content", valid + "{}"},
      {"format 2", edited("\"formatVersion\": 1,", "\"formatVersion\": 2,")},
      {"another project", edited("\"projectId\": \"plant-7\"", "\"projectId\": \"plant-8\"")},
      {"another profile", edited("\"profileId\": \"line.a\"", "\"profileId\": \"line.b\"")},
      {"another transfer", edited("\"transferId\": \"" + kUuid, "\"transferId\": \"" + kUuid2)},
      {"invalid frame policy", edited("\"https://hmi.example\"", "\"https://hmi.example/path\"")},
      {"not JSON", "state"},
  };
  for (const Case& c : cases) {
    fs::testing::writeFile(stateOf(kUuid), c.content, 0600);
    EXPECT_EQ(load(kUuid), scope) << c.name;
  }
  fs::testing::writeFile(stateOf(kUuid), valid, 0600);
  ASSERT_EQ(load(kUuid), "ok");
  EXPECT_EQ(load(kUuid, "plant-8"), scope);

  // The record under another spelling of its id, or in a directory it does
  // not name, is not found.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::filesystem::copy(dirOf(kUuid), dirOf(upper));
  std::filesystem::copy(dirOf(kUuid), dirOf(kUuid2));
  for (const std::string& id : {upper, "{" + kUuid + "}", std::string("../presentation-transfers/") + kUuid,
                                std::string(""), kUuid2}) {
    EXPECT_EQ(load(id), scope) << id;
  }
}

TEST_F(TransferRecordTest, LoadReturnsTheReadAndTrustErrors) {
  compiledTransfer good = fullTransfer(kUuid);
  store(good);
  const std::string path = stateOf(kUuid);
  const std::string valid = fs::testing::slurp(path);
  fs::testing::writeFile(dirOf(kUuid) + "/elsewhere.json", valid, 0600);

  std::filesystem::remove(path);
  EXPECT_TRUE(loadTransfer(manager, kUuid, "plant-7", "line.a").error().isNotFound());
  std::filesystem::create_symlink("elsewhere.json", path);
  const std::string linkError = outcome(readBoundedFile(path, kCompiledTransferReadLimit));
  ASSERT_NE(linkError, "ok");
  EXPECT_EQ(load(kUuid), linkError);
  std::filesystem::remove(path);
  fs::testing::writeFile(path, "", 0600);
  EXPECT_EQ(load(kUuid), "regular bounded file required: state.json");

  // In production the path is checked before it is read.
  fs::testing::writeFile(path, valid, 0620);
  manager.config.mode = "production";
  EXPECT_EQ(load(kUuid), "production manager config/code/state path is not root protected");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(load(kUuid), "ok");
}

}  // namespace
}  // namespace zorv::manager
