/*
 * Exercises receipt loading against real files and candidateOutput in memory. The CandidateReceipt
 * fixture builds a temporary tree with stateRoot/data and a valid config; the production subclass
 * roots the tree under /run and switches the mode. Table-driven cases write an edited receipt with
 * a chosen file mode and call the loader. Each compares the error text with the expected text,
 * where an empty string means success, and then deletes the file so the next case starts clean.
 */
#include "runtime/manager/releases/candidate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"
#include "runtime/manager/releases/release.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::TestTree;
using fs::testing::writeFile;

// Used both in the file name and inside the receipt, so the two match unless a case edits one of
// them.
constexpr const char* kRequest = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
constexpr const char* kScope = "candidate preflight receipt scope invalid";
constexpr const char* kProtected = "protected candidate preflight receipt required";
constexpr const char* kExact = "exact signed candidate preflight receipt required for initial migration";

// As the preflight writes it, by hand.
std::string receiptText(std::string_view requestId) {
  // The projectId and profileId must equal the fixture config's identity; the "other project" and
  // "other profile" cases show that a change fails the scope check.
  return std::string(R"({
  "formatVersion": 1,
  "projectId": "plant-7",
  "profileId": "line.a",
  "requestId": ")") +
         std::string(requestId) + R"(",
  "releaseName": "build-42-0123456789abcdef",
  "buildId": "build-42",
  "manifestSha256": "1111111111111111111111111111111111111111111111111111111111111111",
  "reportSha256": "2222222222222222222222222222222222222222222222222222222222222222",
  "checkedAt": "2026-12-14T10:00:00.5Z",
  "originalReadback": true
}
)";
}

// Matches receiptText field for field: the same name, the same build id, and a manifest digest of
// 64 '1' characters.
Release candidateRelease() {
  Release r;
  r.name = "build-42-0123456789abcdef";
  r.manifest.buildId = "build-42";
  r.manifestSha256 = std::string(64, '1');
  return r;
}

class CandidateReceipt : public ::testing::Test {
 protected:
  // The tree root is made 0755 so that no group- or other-writable directory sits above the state
  // root when the path trust is checked.
  explicit CandidateReceipt(const std::string& parent = "/tmp") : tree_(parent) {
    EXPECT_EQ(::chmod(tree_.path().c_str(), 0755), 0);
    config_ = testing::validConfig();
    config_.stateRoot = tree_ / "state";
    sfs::create_directories(config_.stateRoot + "/data");
  }
  [[nodiscard]] std::string receiptPath(std::string_view id) const {
    return config_.stateRoot + "/data/initial-candidate-" + std::string(id) + ".json";
  }

  TestTree tree_;
  Config config_;
};

TEST_F(CandidateReceipt, AHandWrittenReceiptLoads) {
  writeFile(receiptPath(kRequest), receiptText(kRequest), 0600);
  auto r = loadCandidateReceipt(kRequest, config_);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->releaseName, "build-42-0123456789abcdef");
  EXPECT_EQ((*r)->checkedAt, "2026-12-14T10:00:00.5Z");
  EXPECT_TRUE((*r)->originalReadback);
}

TEST_F(CandidateReceipt, LoadRulesInStepOrder) {
  // Replaces only the first occurrence of from, so each edit touches one spot in the receipt text.
  auto edited = [](std::string from, std::string to) {
    return [from, to](std::string t) { return t.replace(t.find(from), from.size(), to); };
  };
  using Edit = std::function<std::string(std::string)>;
  const Edit same = [](std::string t) { return t; };
  const struct {
    const char* name;
    std::string requestId;
    Edit edit;
    mode_t mode;
    const char* want;
  } cases[] = {
      {"valid", kRequest, same, 0600, ""},
      {"read only", kRequest, same, 0400, ""},
      {"request id no UUID", "request-1", same, 0600, "exact candidate operation UUID required"},
      {"request id with a slash", "../0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d", same, 0600,
       "exact candidate operation UUID required"},
      {"braces", "{0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D}", same, 0600, ""},
      {"32 bare digits", "0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d", same, 0600, ""},
      {"readable by the group", kRequest, same, 0640, kProtected},
      {"writable by others", kRequest, same, 0602, kProtected},
      {"request id in other case", kRequest, edited("0a1b2c3d-4e5f", "0A1B2C3D-4E5F"), 0600, kScope},
      {"format version 2", kRequest, edited("\"formatVersion\": 1", "\"formatVersion\": 2"), 0600, kScope},
      {"other project", kRequest, edited("plant-7", "plant-8"), 0600, kScope},
      {"other profile", kRequest, edited("line.a", "line.b"), 0600, kScope},
      {"release name pattern", kRequest, edited("\"build-42-", "\"_build-42-"), 0600, kScope},
      {"build id pattern", kRequest, edited("\"build-42\"", "\"build 42\""), 0600, kScope},
      {"unknown key", kRequest, edited("\"originalReadback\"", "\"readback\""), 0600, kScope},
      {"key in other case", kRequest, edited("\"buildId\"", "\"buildID\""), 0600, kScope},
      {"trailing content", kRequest, [](std::string t) { return t + "{}"; }, 0600, kScope},
      {"manifest digest upper case", kRequest, edited("\"11111111", "\"AAAAAAAA"), 0600, kScope},
      {"report digest short", kRequest, edited("\"22", "\""), 0600, kScope},
      {"readback as text", kRequest, edited("true", "\"true\""), 0600, kScope},
      {"whole second", kRequest, edited("00.5Z", "00Z"), 0600, ""},
      {"offset", kRequest, edited("00.5Z", "00.5-05:30"), 0600, ""},
      {"no time zone", kRequest, edited("00.5Z", "00.5"), 0600, "candidate preflight timestamp invalid"},
      {"16,384 bytes", kRequest, [](std::string t) { return t + std::string(16384 - t.size(), ' '); }, 0600,
       ""},
      {"16,385 bytes", kRequest, [](std::string t) { return t + std::string(16385 - t.size(), ' '); }, 0600,
       "regular bounded file required: initial-candidate-0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d.json"},
      {"empty", kRequest, [](std::string) { return std::string(); }, 0600,
       "regular bounded file required: initial-candidate-0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d.json"},
  };
  for (const auto& c : cases) {
    std::string path = receiptPath(c.requestId);
    // An id with a slash would escape the data directory, so no file is written; the load must
    // fail on the UUID check alone.
    if (c.requestId.find('/') == std::string::npos) writeFile(path, c.edit(receiptText(c.requestId)), c.mode);
    EXPECT_EQ(errorText(loadCandidateReceipt(c.requestId, config_)), c.want) << c.name;
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing, since the slash case never
    // created one.
    sfs::remove(path, ec);
  }
}

// A link, a FIFO and a directory all fail inside the bounded read, with its message, before the
// lstat permission check could report kProtected.
TEST_F(CandidateReceipt, OnlyARegularFileIsRead) {
  const std::string path = receiptPath(kRequest);
  const std::string bounded =
      "regular bounded file required: initial-candidate-0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d.json";
  writeFile(tree_ / "valid.json", receiptText(kRequest), 0600);
  sfs::create_symlink(tree_ / "valid.json", path);
  EXPECT_EQ(errorText(loadCandidateReceipt(kRequest, config_)), bounded) << "link to a valid receipt";
  sfs::remove(path);
  // A pipe is refused before it is opened, so nothing waits for a writer.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(errorText(loadCandidateReceipt(kRequest, config_)), bounded) << "FIFO";
  sfs::remove(path);
  sfs::create_directory(path);
  EXPECT_EQ(errorText(loadCandidateReceipt(kRequest, config_)), bounded) << "directory";
}

// An absent file yields success holding an empty optional.
TEST_F(CandidateReceipt, NoReceiptIsNone) {
  auto r = loadCandidateReceipt(kRequest, config_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
}

TEST_F(CandidateReceipt, DevelopmentRequiresNothingAndReadsNothing) {
  // Removing the data directory and passing a non-UUID show that development mode reads nothing at
  // all.
  sfs::remove_all(config_.stateRoot + "/data");
  EXPECT_TRUE(requireCandidateReceipt("not a UUID", config_, candidateRelease()));
}

class ProductionCandidateReceipt : public CandidateReceipt {
 protected:
  ProductionCandidateReceipt() : CandidateReceipt("/run") { config_.mode = "production"; }
};

TEST_F(ProductionCandidateReceipt, TheReceiptMustNameTheRelease) {
  writeFile(receiptPath(kRequest), receiptText(kRequest), 0600);
  using Edit = std::function<void(Release&)>;
  const struct {
    const char* name;
    Edit edit;
    const char* want;
  } cases[] = {
      {"same release", [](Release&) {}, ""},
      {"other name", [](Release& r) { r.name = "build-42-fedcba9876543210"; }, kExact},
      {"other build id", [](Release& r) { r.manifest.buildId = "build-43"; }, kExact},
      {"other manifest", [](Release& r) { r.manifestSha256 = std::string(64, '3'); }, kExact},
  };
  for (const auto& c : cases) {
    Release r = candidateRelease();
    c.edit(r);
    // Wrapping the Status in Result<void> lets errorText give an empty string on success.
    EXPECT_EQ(errorText(Result<void>(requireCandidateReceipt(kRequest, config_, r))), c.want) << c.name;
  }
  // A valid UUID with no file behind it ends in kExact, not in success.
  EXPECT_EQ(errorText(Result<void>(requireCandidateReceipt("11111111-2222-4333-8444-555555555555", config_,
                                                           candidateRelease()))),
            kExact)
      << "no receipt for the request";
  // The loader's UUID error passes through unchanged.
  EXPECT_EQ(errorText(Result<void>(requireCandidateReceipt("request", config_, candidateRelease()))),
            "exact candidate operation UUID required");
}

TEST_F(ProductionCandidateReceipt, TrustedPathRule) {
  const std::string path = receiptPath(kRequest);
  writeFile(path, receiptText(kRequest), 0600);
  const char* kUntrusted = "production manager config/code/state path is not root protected";
  // Changing owners needs privilege, so this test assumes it can chown; a receipt owned by another
  // uid fails the production trust check.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(errorText(loadCandidateReceipt(kRequest, config_)), kUntrusted) << "receipt of another owner";
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  // A world-writable data directory fails the directory check before the receipt is read.
  ASSERT_EQ(::chmod((config_.stateRoot + "/data").c_str(), 0777), 0);
  EXPECT_EQ(errorText(loadCandidateReceipt(kRequest, config_)), kUntrusted) << "open data directory";
  ASSERT_EQ(::chmod((config_.stateRoot + "/data").c_str(), 0700), 0);
  // Development refuses only links: another owner is no concern there.
  config_.mode = "development";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // With the owner still changed, development mode loads the receipt.
  EXPECT_EQ(errorText(loadCandidateReceipt(kRequest, config_)), "");
}

std::span<const std::uint8_t> bytesOf(const std::string& s) { return encoding::bytesOf(s); }

TEST(CandidateOutput, HoldsAtMostOneMebibyteUnread) {
  candidateOutput out;
  const std::string block(65536, 'a');
  // Sixteen blocks of 65536 bytes fill the bound exactly: 16 × 65536 = 1048576.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(out.Write(bytesOf(block))) << i;
  EXPECT_EQ(out.Len(), 1048576u);

  auto refused = out.Write(bytesOf("bc"));
  EXPECT_EQ(errorText(refused), "candidate check output exceeds limit");
  EXPECT_EQ(out.Len(), 1048576u) << "nothing of a refused write is kept";
  EXPECT_EQ(errorText(Result<void>(out.write(bytesOf("b")))), "candidate check output exceeds limit");

  // Reading frees exactly the room it took.
  std::vector<std::uint8_t> head(3);
  // Reading 3 bytes frees exactly 3 bytes of room, so the next 3-byte write fits and a 1-byte
  // write after it does not.
  auto n = out.read(head);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  auto again = out.Write(bytesOf("xyz"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, 3u);
  EXPECT_FALSE(out.Write(bytesOf("!")));
  std::string held = out.Bytes();
  EXPECT_EQ(held.size(), 1048576u);
  // The last four held bytes are the final 'a' of the last block followed by the "xyz" that took
  // the freed room.
  EXPECT_EQ(held.substr(held.size() - 4), "axyz");
  // Len counts unread bytes and Available counts spare capacity, so together they cannot pass Cap.
  EXPECT_LE(out.Len() + out.Available(), out.Cap());
}

TEST(CandidateOutput, ReadsBackInWriteOrderAndGrows) {
  candidateOutput out;
  // On an empty buffer the reservation is the full 100 bytes.
  out.Grow(100);
  EXPECT_GE(out.Cap(), 100u);
  EXPECT_EQ(out.Len(), 0u);
  ASSERT_TRUE(out.write(bytesOf("hello ")));
  ASSERT_TRUE(out.write(bytesOf("world")));
  std::vector<std::uint8_t> buf(4);
  std::string got;
  // With a 4-byte buffer the reads return "hell", "o wo", "rld" and then 0, which ends the loop.
  for (;;) {
    auto n = out.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "hello world");
  // Draining everything leaves no held bytes.
  EXPECT_EQ(out.Bytes(), "");
}

}  // namespace
}  // namespace zorv::manager
