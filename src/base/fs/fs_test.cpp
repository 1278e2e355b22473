/*
 * Tests the fs wrappers' error texts and behaviour in a scratch tree from TestTree. Most failures
 * read "<call> <path>: <system message>", and a few are bare system messages. Each test provokes
 * one case and compares either the whole text or a predicate.
 */
#include "base/fs/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::fs {
namespace {

using testing::TestTree;

// The stream is a temporary that closes at the end of the statement, so the bytes are written
// before the next line runs.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A success becomes the text "<success>". A call that should have failed then shows up as a
// readable mismatch, instead of reading error() from a value.
Error errorOf(const Status& s) { return s ? Error::msg("<success>") : s.error(); }
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error::msg("<success>") : r.error();
}

TEST(FsTest, SystemErrorForms) {
  TestTree t;
  std::string missing = t / "missing";
  std::string file = t / "file";
  std::string dir = t / "dir";
  writeFile(file, "x");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  writeFile(dir + "/inside", "x");
  // Opened write-only so that reading from it fails with a bad descriptor; readOnly below plays
  // the same role for write.
  auto writeOnly = open(file, O_WRONLY);
  ASSERT_TRUE(writeOnly);
  auto readOnly = open(file, O_RDONLY);
  ASSERT_TRUE(readOnly);
  std::string fifo = t / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets a read-side open of a fifo with no writer return at once; the handle then
  // makes sync fail with invalid argument.
  auto pipe = open(fifo, O_RDONLY | O_NONBLOCK);
  ASSERT_TRUE(pipe);

  struct Case {
    std::string want;
    std::function<Error()> call;
  };
  // Each case pairs the expected text with the call that should produce it. The lambdas capture by
  // reference, so they run against the tree and handles set up above.
  const std::vector<Case> cases = {
      {"lstat " + missing + ": no such file or directory", [&] { return errorOf(lstat(missing)); }},
      {"lstat " + missing + ": no such file or directory",
       [&] { return errorOf(lstatAt(open(t.path(), O_RDONLY | O_DIRECTORY).value(), "missing")); }},
      {"stat " + missing + ": no such file or directory", [&] { return errorOf(stat(missing)); }},
      {"open " + missing + ": no such file or directory", [&] { return errorOf(open(missing, O_RDONLY)); }},
      {"mkdir " + dir + ": file exists", [&] { return errorOf(mkdir(dir, 0700)); }},
      {"chmod " + missing + ": no such file or directory", [&] { return errorOf(chmod(missing, 0600)); }},
      {"chown " + missing + ": no such file or directory", [&] { return errorOf(chown(missing, 0, 0)); }},
      {"remove " + missing + ": no such file or directory", [&] { return errorOf(remove(missing)); }},
      {"remove " + dir + ": directory not empty", [&] { return errorOf(remove(dir)); }},
      {"readlink " + file + ": invalid argument", [&] { return errorOf(readlink(file)); }},
      {"read " + file + ": bad file descriptor",
       [&] {
         char b[4];
         return errorOf(writeOnly->read(b));
       }},
      {"write " + file + ": bad file descriptor", [&] { return errorOf(readOnly->write("x")); }},
      {"sync " + fifo + ": invalid argument", [&] { return errorOf(pipe->sync()); }},
      {"rename " + missing + " " + file + ": no such file or directory",
       [&] { return errorOf(rename(missing, file)); }},
      {"mkdir " + file + ": not a directory", [&] { return errorOf(mkdirAll(file, 0700)); }},
      {"open " + missing + ": no such file or directory", [&] { return errorOf(syncDirectory(missing)); }},
      // The bare forms: their callers add their own context.
      {"file exists", [&] { return errorOf(renameNoReplace(file, dir)); }},
      {"no such file or directory", [&] { return errorOf(availableBytes(missing)); }},
      {"no such file or directory", [&] { return errorOf(openAt(AT_FDCWD, missing, O_RDONLY)); }},
  };
  // Full texts are compared, so a change in the verb, the path or the message of any form fails
  // here.
  for (const auto& c : cases) EXPECT_EQ(c.call().text(), c.want);
  EXPECT_TRUE(errorOf(lstat(missing)).isNotFound());
}

TEST(FsTest, LockIsPerOpenFile) {
  TestTree t;
  auto a = open(t / "lock", O_WRONLY | O_CREAT, 0600);
  auto b = open(t / "lock", O_WRONLY);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(lockExclusiveNow(*a));
  // The lock belongs to the open file, not the process. A second open of the same file in this
  // same process is refused at once while the first holds the lock.
  EXPECT_EQ(errorOf(lockExclusiveNow(*b)).text(), "resource temporarily unavailable");
  ASSERT_TRUE(a->close());
  EXPECT_TRUE(lockExclusiveNow(*b));
}

TEST(FsTest, ReadAtMostStopsAtTheBound) {
  TestTree t;
  writeFile(t / "f", std::string(100000, 'a'));
  auto f = open(t / "f", O_RDONLY);
  ASSERT_TRUE(f);
  // Reading stops at the bound even when more is available: 70001 of the 100000 bytes.
  EXPECT_EQ(f->readAtMost(70001).value().size(), 70001u);
  auto g = open(t / "f", O_RDONLY);
  // A fresh handle reads all 100000 bytes under a larger bound, and a further read at end of file
  // yields an empty string rather than an error.
  EXPECT_EQ(g->readAtMost(200000).value().size(), 100000u);
  EXPECT_EQ(g->readAtMost(10).value(), "");
}

TEST(FsTest, MkdirAllCreatesTheChainAndAcceptsExisting) {
  TestTree t;
  std::string deep = t / "a/b/c";
  ASSERT_TRUE(mkdirAll(deep, 0750));
  EXPECT_TRUE(stat(deep)->isDir());
  EXPECT_TRUE(mkdirAll(deep, 0700));
  // The second call's 0700 is not applied to an existing directory. The mode stays 0750, which
  // masking with 0022 leaves unchanged.
  EXPECT_EQ(stat(deep)->perm(), 0750u & ~0022u);
}

TEST(FsTest, FileInfoAndFileOperations) {
  TestTree t;
  std::string p = t / "f";
  auto f = open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write("hello"));
  ASSERT_TRUE(f->chmod(0640));
  ASSERT_TRUE(f->sync());
  auto info = f->stat();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isRegular());
  EXPECT_EQ(info->perm(), 0640u);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->uid, ::geteuid());
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // closing twice is harmless

  ASSERT_EQ(::symlink("f", (t / "l").c_str()), 0);
  EXPECT_TRUE(lstat(t / "l")->isSymlink());
  EXPECT_TRUE(lstatAt(open(t.path(), O_PATH | O_DIRECTORY).value(), "l")->isSymlink());
  EXPECT_TRUE(stat(t / "l")->isRegular());
  EXPECT_EQ(readlink(t / "l").value(), "f");
  // With O_NOFOLLOW a final link is refused with ELOOP, reported as too many levels of symbolic
  // links.
  EXPECT_EQ(errorOf(open(t / "l", O_RDONLY | O_NOFOLLOW)).text(),
            "open " + (t / "l") + ": too many levels of symbolic links");
  EXPECT_GT(availableBytes(t.path()).value(), 0u);
}

TEST(FsTest, RenameNoReplaceMovesOnlyToAFreeName) {
  TestTree t;
  writeFile(t / "a", "a");
  writeFile(t / "b", "b");
  ASSERT_FALSE(renameNoReplace(t / "a", t / "b"));
  ASSERT_TRUE(renameNoReplace(t / "a", t / "c"));
  EXPECT_TRUE(lstat(t / "c"));
  EXPECT_TRUE(lstat(t / "a").error().isNotFound());
}

}  // namespace
}  // namespace zorv::fs

namespace zorv::fs {
namespace {

// The target text is stored exactly as given. A second symlink at the same name fails with text
// naming both the target and the link, and keeps EEXIST as its error number.
TEST(Symlink, MakesALinkWithTheTextAsGivenAndNamesBothPathsOnFailure) {
  testing::TestTree t;
  ASSERT_TRUE(symlink("../relative/target", t / "link"));
  EXPECT_EQ(readlink(t / "link").value(), "../relative/target");
  auto again = symlink("other", t / "link");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "symlink other " + (t / "link") + ": file exists");
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
}

}  // namespace
}  // namespace zorv::fs
