/*
 * Checks that openRegular and openRegularOrDir open only the allowed kinds and fail fast on fifos
 * and links. The handles they return are in blocking mode unless the caller asked for O_NONBLOCK.
 */
#include "base/fs/regular.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::TestTree;

TEST(OpenRegular, OnlyARegularFileIsOpenedAndNothingWaits) {
  TestTree t;
  testing::writeFile(t / "log", "x");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("log", (t / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);

  auto log = openRegular(t / "log", O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_EQ(::fcntl(log->fd(), F_GETFL) & O_NONBLOCK, 0) << "an ordinary blocking file afterwards";
  auto asked = openRegular(t / "log", O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(asked);
  EXPECT_NE(::fcntl(asked->fd(), F_GETFL) & O_NONBLOCK, 0) << "kept when the caller asks for it";

  struct Case {
    const char* name;
    int flags;
    std::string want;
  };
  // A write-only open of a fifo with no reader fails at once with ENXIO under O_NONBLOCK. A
  // read-only one opens without waiting and is then refused by kind. The link fails on O_NOFOLLOW
  // before any kind check.
  const std::vector<Case> cases = {
      {"fifo", O_WRONLY | O_APPEND | O_CREAT, "open " + (t / "fifo") + ": no such device or address"},
      {"fifo", O_RDONLY, "regular file required: " + (t / "fifo")},
      {"link", O_RDONLY, "open " + (t / "link") + ": too many levels of symbolic links"},
      {"dir", O_RDONLY, "regular file required: " + (t / "dir")},
  };
  for (const auto& c : cases) {
    auto r = openRegular(t / c.name, c.flags, 0600);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
  }

  // Beneath an opened directory the same kinds are refused, named as given.
  auto root = Root::open(t.path());
  ASSERT_TRUE(root);
  // Errors under a Root name the entry as passed rather than the joined path, and the verb is
  // openat.
  const std::vector<Case> beneath = {
      {"log", O_RDONLY, ""},
      {"fifo", O_RDONLY, "regular file required: fifo"},
      {"link", O_RDONLY, "openat link: too many levels of symbolic links"},
      {"dir", O_RDONLY, "regular file required: dir"},
  };
  for (const auto& c : beneath) {
    auto r = openRegular(*root, c.name, c.flags);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
    if (r) {
      // The Root overload also clears the internally added O_NONBLOCK.
      EXPECT_EQ(::fcntl(r->fd(), F_GETFL) & O_NONBLOCK, 0) << c.name;
    }
  }
}

TEST(OpenRegularOrDir, KeepsADirectoryAndRefusesTheRestWithoutWaiting) {
  TestTree t;
  testing::writeFile(t / "file", "x");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("dir", (t / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int flags;
    std::string want;
  };
  // A fifo that O_RDWR opens without a peer, and the character device /dev/null, are both refused
  // after opening. The link to a directory still fails on O_NOFOLLOW, so a directory is kept only
  // when named directly.
  const std::vector<Case> cases = {
      {t / "file", O_RDWR, ""},
      {t / "dir", O_RDONLY, ""},
      {t / "fifo", O_RDONLY, "regular file or directory required: " + (t / "fifo")},
      {t / "fifo", O_RDWR, "regular file or directory required: " + (t / "fifo")},
      {"/dev/null", O_RDWR, "regular file or directory required: /dev/null"},
      {t / "link", O_RDONLY, "open " + (t / "link") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto r = openRegularOrDir(c.path, c.flags);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.path << " " << c.flags;
    if (r) {
      // O_NONBLOCK is cleared on directories just as on files.
      EXPECT_EQ(::fcntl(r->fd(), F_GETFL) & O_NONBLOCK, 0) << c.path;
    }
  }
}

}  // namespace
}  // namespace zorv::fs
