#include "core/remoteweb/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "core/platform/private_unix.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::remoteweb {
namespace {

using fs::testing::writeFile;
namespace sfs = std::filesystem;

constexpr std::size_t kLimit = 16;
constexpr const char* kPath = "relative normalized remote Web state path required";
constexpr const char* kHidden = "hidden/traversing remote Web state path refused";
constexpr const char* kLink = "remote Web state symlink or non-directory refused";
constexpr const char* kBounded = "bounded regular remote Web state file with private permissions required";
constexpr const char* kChanged = "remote Web state changed while opening";
constexpr const char* kExceeded = "remote Web state read limit exceeded";

Status privateFile(const fs::File& f) { return platform::checkPrivateHandle(f, false); }

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::create_directories(dir + "/sub");
    writeFile(dir + "/sub/key.pem", "secret", 0600);
  }
  Result<std::string> read(const std::string& rel, bool check = true, const StateReadHooks& hooks = {}) {
    return readStateFile(dir, rel, check, kLimit, privateFile, hooks);
  }
  fs::testing::TestTree t;
  std::string dir = t / "data";
};

TEST_F(StateFile, RefusesEachPathAndEntryInStepOrder) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string rel;
    std::string want;
  };
  const auto none = [] {};
  const std::vector<Case> cases = {
      {"empty path", none, "", kPath},
      {"absolute", none, "/a", kPath},
      {"backslash", none, "a\\b", kPath},
      {"colon", none, "a:b", kPath},
      {"doubled slash", none, "sub//key.pem", kPath},
      {"dot-dot inside", none, "sub/../sub/key.pem", kPath},
      {"trailing slash", none, "sub/", kPath},
      {"NUL", none, std::string("sub\0x", 5), kPath},
      {"parent", none, "../a", kHidden},
      {"hidden directory", none, ".x/y", kHidden},
      {"final link inside", [&] { sfs::create_symlink(dir + "/sub/key.pem", dir + "/sub/link.pem"); },
       "sub/link.pem", kLink},
      {"middle link inside", [&] { sfs::create_directory_symlink(dir + "/sub", dir + "/alias"); },
       "alias/key.pem", kLink},
      {"file as middle element", [&] { writeFile(dir + "/plain", "x", 0600); }, "plain/key.pem", kLink},
      {"empty file", [&] { writeFile(dir + "/empty", "", 0600); }, "empty", kBounded},
      {"one byte too many", [&] { writeFile(dir + "/big", std::string(kLimit + 1, 'x'), 0600); }, "big",
       kBounded},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0); }, "fifo", kBounded},
      {"directory", none, "sub", kBounded},
      {"missing", none, "sub/none.pem", "lstat " + dir + "/sub/none.pem: no such file or directory"},
      {"group-readable with the check", [&] { writeFile(dir + "/sub/shared.pem", "k", 0640); },
       "sub/shared.pem", "current-user-only private file/directory required"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = read(c.rel);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
  }
  EXPECT_TRUE(read("sub/none.pem").error().isNotFound());
}

TEST_F(StateFile, ReturnsTheExactBytesUpToTheLimit) {
  writeFile(dir + "/sub/full.pem", std::string(kLimit, 'z'), 0600);
  writeFile(dir + "/sub/public.pem", "certificate", 0644);
  EXPECT_EQ(read("sub/key.pem").value(), "secret");
  EXPECT_EQ(read("sub/full.pem").value(), std::string(kLimit, 'z'));
  EXPECT_EQ(read("sub/public.pem", false).value(), "certificate");
}

// What changes between the examination and the opening is caught without
// following it and without blocking on a pipe.
TEST_F(StateFile, AnEntryChangedAfterItsExamination) {
  const std::string key = dir + "/sub/key.pem";
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"link to a file inside",
       [&] {
         writeFile(dir + "/other.pem", "secret", 0600);
         sfs::remove(key);
         sfs::create_symlink(dir + "/other.pem", key);
       },
       kChanged},
      {"FIFO",
       [&] {
         sfs::remove(key);
         ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
       },
       kChanged},
      {"another file",
       [&] {
         writeFile(dir + "/other.pem", "secret", 0600);
         sfs::rename(dir + "/other.pem", key);
       },
       kChanged},
      {"middle directory made a link",
       [&] {
         sfs::rename(dir + "/sub", dir + "/moved");
         sfs::create_directory_symlink(dir + "/moved", dir + "/sub");
       },
       kChanged},
      {"grown past the limit", [&] { writeFile(key, std::string(kLimit + 1, 'x'), 0600); }, kExceeded},
  };
  for (const auto& c : cases) {
    sfs::remove_all(dir);
    SetUp();
    const auto started = std::chrono::steady_clock::now();
    auto got = read("sub/key.pem", true, {.afterExamination = c.swap});
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
}

}  // namespace
}  // namespace zorv::remoteweb
