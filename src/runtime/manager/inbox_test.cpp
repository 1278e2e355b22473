/*
 * Tests openInboxPackage on an inbox holding a regular package, a symlink to it and a FIFO, beside
 * a symlink aliasing the whole tree. The regular entry must open and read back, and the FIFO must
 * open without waiting for a writer. A table of non-canonical paths, links and missing entries
 * must each fail with its exact error text.
 */
#include "runtime/manager/inbox_unix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox = t / "inbox";
    std::filesystem::create_directories(inbox);
    std::ofstream(inbox + "/release.zrp") << "package";
    ASSERT_EQ(::symlink("release.zrp", (inbox + "/linked.zrp").c_str()), 0);
    ASSERT_EQ(::symlink(t.path().c_str(), (t / "alias").c_str()), 0);
    // No writer ever opens this FIFO, so a blocking open would hang the test.
    ASSERT_EQ(::mkfifo((inbox + "/pipe.zrp").c_str(), 0600), 0);
  }

  TestTree t;
  std::string inbox;
};

TEST_F(InboxTest, OpensARegularEntry) {
  auto f = openInboxPackage(inbox, "release.zrp");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name(), "release.zrp");
  EXPECT_EQ(f->readAtMost(100).value(), "package");

  // The open itself never waits for a writer; the caller refuses the kind.
  auto pipe = openInboxPackage(inbox, "pipe.zrp");
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(pipe->stat()->isRegular());
}

TEST_F(InboxTest, Refusals) {
  constexpr const char* kCanonical = "canonical enrolled inbox path required";
  struct Case {
    std::string inbox;
    std::string name;
    std::string want;
  };
  // The first eight cases fail the textual check before anything is opened. A link as the final
  // name fails with ELOOP. A link as a directory component fails with ENOTDIR.
  const std::vector<Case> cases = {
      {inbox + "/", "release.zrp", kCanonical},
      {t.path() + "//inbox", "release.zrp", kCanonical},
      {t.path() + "/./inbox", "release.zrp", kCanonical},
      {t.path() + "/x/../inbox", "release.zrp", kCanonical},
      {"", "release.zrp", kCanonical},
      {"relative/inbox", "release.zrp", kCanonical},
      {inbox, "sub/release.zrp", kCanonical},
      {inbox, "", kCanonical},
      {inbox, "linked.zrp", "too many levels of symbolic links"},
      {t / "alias/inbox", "release.zrp", "not a directory"},
      {inbox, "missing.zrp", "no such file or directory"},
      {t / "missing", "release.zrp", "no such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = openInboxPackage(c.inbox, c.name);
    ASSERT_FALSE(f) << c.inbox << " " << c.name;
    EXPECT_EQ(f.error().text(), c.want) << c.inbox << " " << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
