/*
 * Runs the trust checks against a real tree. TrustedPathTest builds, under /run, directories and
 * files with varied modes, one file owned by uid 1000 and a symlink, then checks each path in
 * production and in development. Development refuses only symlinks. The chown in SetUp needs a
 * process allowed to give files away, such as root.
 */
#include "runtime/manager/trust_unix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "runtime/manager/credential_file_unix.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

constexpr const char* kNotRoot = "production manager config/code/state path is not root protected";
constexpr const char* kSymlink = "symlink in manager trusted path";

// Production checks need every directory up to "/" root-owned and not
// writable by group or others, so the tree lives under /run (not /tmp, 1777).
class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // checkTrustedPath walks every ancestor, so the tree's own directory must be 0755 for the good
    // case to pass in production.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    dir("etc", 0755);
    file("etc/enrollment.json", 0600);
    dir("shared", 0775);
    file("shared/enrollment.json", 0600);
    // The sticky bit does not save a directory that others can write to, so files under it fail
    // production.
    dir("sticky", 01777);
    file("sticky/enrollment.json", 0600);
    file("etc/foreign.json", 0600);
    ASSERT_EQ(::chown((t / "etc/foreign.json").c_str(), 1000, 1000), 0);
    // Group write alone is enough for production to refuse.
    file("etc/writable.json", 0620);
    dir("real", 0755);
    file("real/enrollment.json", 0600);
    // The relative target "real" resolves beside the link, so "linked/enrollment.json" names a
    // real file reached through a symlink.
    ASSERT_EQ(::symlink("real", (t / "linked").c_str()), 0);
  }
  void dir(const std::string& rel, mode_t mode) {
    ASSERT_EQ(::mkdir((t / rel).c_str(), mode), 0);
    ASSERT_EQ(::chmod((t / rel).c_str(), mode), 0);
  }
  void file(const std::string& rel, mode_t mode) {
    std::ofstream(t / rel) << "{}";
    ASSERT_EQ(::chmod((t / rel).c_str(), mode), 0);
  }

  TestTree t{"/run"};
};

TEST_F(TrustedPathTest, ProductionAndDevelopment) {
  struct Case {
    std::string rel;
    std::string production;   // "" = passes
    std::string development;  // "" = passes
  };
  const std::vector<Case> cases = {
      {"etc/enrollment.json", "", ""},          {"shared/enrollment.json", kNotRoot, ""},
      {"sticky/enrollment.json", kNotRoot, ""}, {"etc/foreign.json", kNotRoot, ""},
      {"etc/writable.json", kNotRoot, ""},      {"linked/enrollment.json", kSymlink, kSymlink},
      {"linked", kSymlink, kSymlink},
  };
  for (const auto& c : cases) {
    for (bool production : {true, false}) {
      auto s = checkTrustedPath(t / c.rel, production);
      const std::string& want = production ? c.production : c.development;
      EXPECT_EQ(s ? "" : s.error().text(), want) << c.rel << (production ? " production" : " development");
    }
  }
  // A missing entry fails with the lstat text and stays a not-found error, so callers can tell
  // absence from distrust.
  auto missing = checkTrustedPath(t / "etc/missing.json", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + (t / "etc/missing.json") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotFound());
}

// The default TestTree sits under the shared temporary directory, which production refuses
// somewhere along the walk; development accepts it.
TEST(TrustedPathTmpTest, SharedTemporaryDirectoryIsNotProductionSafe) {
  TestTree t;
  std::ofstream(t / "f") << "{}";
  EXPECT_EQ(checkTrustedPath(t / "f", true).error().text(), kNotRoot);
  EXPECT_TRUE(checkTrustedPath(t / "f", false));
}

TEST(PrivateSettingsTest, HandleAndCredentialFile) {
  TestTree t;
  auto make = [&](const std::string& name, mode_t mode) {
    std::ofstream(t / name) << "{}";
    ::chmod((t / name).c_str(), mode);
  };
  make("private", 0600);
  make("readable", 0604);
  make("group", 0640);
  ASSERT_EQ(::symlink("private", (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string want;  // "" = passes
  };
  const std::vector<Case> cases = {
      {"private", ""},
      {"readable", "owner-only private settings required"},
      {"group", "owner-only private settings required"},
      // A FIFO is refused without waiting for a writer.
      {"fifo", "owner-only private settings required"},
      {"link", "open " + (t / "link") + ": too many levels of symbolic links"},
      {"missing", "open " + (t / "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto s = checkRuntimeCredentialFile(t / c.name);
    EXPECT_EQ(s ? "" : s.error().text(), c.want) << c.name;
  }

  // A directory handle fails even with owner-only bits, because the entry must be a regular file.
  auto dir = fs::open(t.path(), O_RDONLY);
  ASSERT_TRUE(dir);
  EXPECT_EQ(checkPrivateSettingsHandle(*dir).error().text(), "owner-only private settings required");
}

}  // namespace
}  // namespace zorv::manager
