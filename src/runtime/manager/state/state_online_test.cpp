/*
 * Exercises the online inventory and the single-file open against a real directory tree under
 * data_, which the fixture fills and then opens as a Root the way the backup does. The tests cover
 * which files are listed and which are left out, links refused at any component, bounds on names,
 * depth, count and size, non-regular entries refused without blocking, entries swapped between the
 * look and the open, and cancellation. detail::setLiveOpenHook lets a test change the tree between
 * the lstat and the openat. Checks whose open could block, or whose swap has side effects, run
 * through testing::inChild and report through expectIn's return value.
 */
#include "runtime/manager/state/state_online.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::writeFile;

// The digest that every empty file written by put() with its default content is expected to have.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The digest expected for files whose content is "abc", three bytes, as the cases below write
// them.
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// These texts must match the messages state_online.cpp builds: excessive(), the link sentence
// liveStateFiles passes to next(), notRegular() and changedType().
constexpr std::string_view kExcessive = "invalid or excessive online state inventory";
constexpr std::string_view kSymlink = "symlink in online Runtime state";
constexpr std::string_view kNotRegular = "online state entry must be a regular file";
constexpr std::string_view kChanged = "online state entry changed type";

// 0 when got equals want; otherwise got is shown and 1 returned. For checks
// run in a child (inChild), where a failed expectation would go unseen.
int expectIn(const std::string& got, std::string_view want) {
  if (got == want) return 0;
  std::fprintf(stderr, "got \"%s\", want \"%s\"\n", got.c_str(), std::string(want).c_str());
  return 1;
}

class OnlineTest : public ::testing::Test {
 protected:
  // Every test needs data_ to exist, even one that writes no file, because root() opens it and
  // fails otherwise.
  void SetUp() override { std::filesystem::create_directories(data_); }
  // The hook is a process-wide static, so it is reset here; otherwise a later test would call a
  // lambda that captures a finished test's locals.
  void TearDown() override { detail::setLiveOpenHook(nullptr); }

  [[nodiscard]] std::string at(std::string_view rel) const { return data_ + "/" + std::string(rel); }
  // Parent directories are made first, so a path such as "a/b/c" needs no separate mkdir.
  std::string put(std::string_view rel, std::string_view content = "") {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    return writeFile(at(rel), content);
  }
  void link(std::string_view target, std::string_view rel) {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    ASSERT_EQ(::symlink(std::string(target).c_str(), at(rel).c_str()), 0) << rel;
  }
  void fifo(std::string_view rel) { ASSERT_EQ(::mkfifo(at(rel).c_str(), 0600), 0) << rel; }
  // A size without its blocks: the bounds are reached without the disk.
  void sparse(std::string_view rel, std::uint64_t bytes) {
    put(rel);
    ASSERT_EQ(::truncate(at(rel).c_str(), static_cast<off_t>(bytes)), 0) << rel;
  }

  // The data directory as the backup opens it: no final link followed.
  [[nodiscard]] fs::Root root() const {
    // O_NOFOLLOW refuses data_ itself when it is a link, as the backup's open does.
    auto dir = fs::open(data_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    EXPECT_TRUE(dir) << dir.error().text();
    return fs::Root::fromDirectory(std::move(*dir)).value();
  }

  Result<LiveInventory> inventory() { return liveStateFiles(Context::background(), root()); }

  // Folds the result into one string so that table cases can compare passing and failing outcomes
  // alike.
  std::string failure() {
    auto got = inventory();
    if (got) return "success";
    return got.error().text();
  }

  // tree_ is declared before data_, so it is constructed first; data_'s initializer reads it.
  fs::testing::TestTree tree_;
  std::string data_ = tree_ / "data";
};

TEST_F(OnlineTest, InventoryNamesEveryFileButTheTransientOnesAtTheTop) {
  // Each transient name is written at the top and under sub/. Only the top copies are skipped,
  // because liveStateFiles checks transientDataName only when the entry is atTop.
  for (const char* name :
       {"app.lock", "launcher.lock", "archive.sqlite", "archive.sqlite-shm", "archive.sqlite-wal",
        "archive.sqlite-journal", "runtime-owner.lock", "stop-request.json", "restart-request.json"}) {
    put(name, "transient");
    put(std::string("sub/") + name, "abc");
  }
  put("opcua-pki/client.der", "abc");
  put("a.json");
  put("a/b/c");
  // Directories add no member, even when empty. The name check runs only on files, so
  // ".invalid-but-empty" does not fail.
  std::filesystem::create_directories(at("empty/deeper"));
  std::filesystem::create_directories(at(".invalid-but-empty"));

  auto got = inventory();
  ASSERT_TRUE(got) << got.error().text();
  // The expectation is three ordinary files plus the nine sub/ copies added below, twelve members
  // in all.
  LiveInventory want{
      {"state/data/a.json", {0, kEmptySha}},
      {"state/data/a/b/c", {0, kEmptySha}},
      {"state/data/opcua-pki/client.der", {3, kAbcSha}},
  };
  for (const char* name :
       {"app.lock", "launcher.lock", "archive.sqlite", "archive.sqlite-shm", "archive.sqlite-wal",
        "archive.sqlite-journal", "runtime-owner.lock", "stop-request.json", "restart-request.json"}) {
    want.emplace(std::string("state/data/sub/") + name, stateFile{3, kAbcSha});
  }
  EXPECT_EQ(*got, want);
}

// A tree whose only files are transient top-level ones succeeds with an empty map rather than
// failing.
TEST_F(OnlineTest, OnlyTransientFilesAndDirectoriesGiveAnEmptyInventory) {
  put("archive.sqlite", "db");
  put("runtime-owner.lock");
  std::filesystem::create_directories(at("logs/old"));
  auto got = inventory();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// The last case shows that next() refuses a link before the transient-name filter runs. A link
// named "archive.sqlite" therefore still fails.
TEST_F(OnlineTest, AnyLinkFailsTheInventory) {
  struct Case {
    const char* what;
    const char* target;
    const char* rel;
  } cases[] = {
      {"to a file inside", "a.json", "b.json"}, {"deeper, to a file inside", "../a.json", "sub/b.json"},
      {"to a directory inside", "sub", "c"},    {"to a file outside", "/etc/passwd", "passwd"},
      {"dangling", "missing", "gone"},          {"with a transient name", "a.json", "archive.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from scratch; put() recreates data_ through create_directories.
    ASSERT_TRUE(fs::removeAll(data_));
    put("a.json");
    put("sub/x");
    link(c.target, c.rel);
    EXPECT_EQ(failure(), kSymlink);
  }
}

TEST_F(OnlineTest, NamesDepthAndCountAreBounded) {
  // depth(n) repeats "d/" n times before "f", so depth(32) has exactly 32 slashes. It passes
  // because the check is count > kLiveStateSlashes, which is 32, while depth(33) fails.
  auto depth = [](std::size_t slashes) {
    std::string rel;
    for (std::size_t i = 0; i < slashes; ++i) rel += "d/";
    return rel + "f";
  };
  struct Case {
    const char* what;
    std::string rel;
    bool passes;
  } cases[] = {
      {"32 slashes", depth(32), true},
      {"33 slashes", depth(33), false},
      {"hidden file", ".hidden", false},
      {"file in a hidden directory", ".cache/x", false},
      {"space in the name", "a b", false},
      {"leading hyphen", "-a", false},
      {"backslash", "a\\b", false},
      {"runtime inventory at depth", "x/runtime-inventory.json", false},
      {"segment of 201", std::string(201, 'a'), true},
      {"segment of 202", std::string(202, 'a'), false},
  };
  // Hidden names, spaces, hyphens, backslashes, the reserved inventory name and segment length are
  // all judged by validStateName on "state/data/" + rel. Every one of them yields the same
  // excessive() text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::removeAll(data_));
    put(c.rel);
    EXPECT_EQ(failure(), c.passes ? "success" : kExcessive);
  }
}

// 4094 equals kLiveStateFiles. The check inventory.size() >= kLiveStateFiles runs before each
// insertion, so the 4095th file ("z") fails.
TEST_F(OnlineTest, AtMost4094Files) {
  // Spread over directories: the count is of files, wherever they are.
  for (int i = 0; i < 4094; ++i) put(fmt::format("d{}/f{:04}", i % 7, i));
  // The transient top-level file is skipped before the count check, so it does not use up one of
  // the 4094 places.
  put("archive.sqlite", "left out: not counted");
  auto got = inventory();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 4094u);
  put("z");
  EXPECT_EQ(failure(), kExcessive);
}

// The lstat in openIn sees the FIFO or device and fails before any open is tried, so nothing can
// block.
TEST_F(OnlineTest, EntriesThatAreNoRegularFilesAreRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    std::function<void()> lay;
  } cases[] = {
      {"named pipe", [this] { fifo("p"); }},
      {"character device", [this] { ASSERT_EQ(::mknod(at("p").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::removeAll(data_));
    std::filesystem::create_directories(data_);
    c.lay();
    // In a child: an open that waited would be killed, not hang the test.
    EXPECT_EQ(testing::inChild([&] { return expectIn(failure(), kNotRegular); }), 0);
    EXPECT_EQ(testing::inChild([&] {
                auto opened = openLiveStateFile(root(), "p");
                return expectIn(opened ? "opened" : opened.error().text(), kNotRegular);
              }),
              0);
  }
}

TEST_F(OnlineTest, OpenRefusesALinkAtAnyComponent) {
  put("real/f", "abc");
  link("real", "alias");
  link("real/f", "f");
  link("/etc", "etc");
  // Every path yields notRegular(). A link or escape in the directory part makes parentOf's
  // openNoLinks fail, and parentOf maps that to notRegular(). A link, directory or missing name at
  // the end fails openIn's lstat check.
  for (const char* rel : {"alias/f", "f", "etc/passwd", "real", "missing", "../data/real/f", "/etc/passwd"}) {
    SCOPED_TRACE(rel);
    auto opened = openLiveStateFile(root(), rel);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), kNotRegular);
  }
  // liveFileHash resolves through the same parentOf, then hashes: 3 bytes and the "abc" digest.
  auto hashed = liveFileHash(Context::background(), root(), "real/f");
  ASSERT_TRUE(hashed) << hashed.error().text();
  EXPECT_EQ(*hashed, (stateFile{3, kAbcSha}));
}

// What the backend can do between the look at a file and its open.
TEST_F(OnlineTest, AnEntrySwappedAfterTheLookIsRefused) {
  struct Case {
    const char* what;
    const char* rel;
    std::function<void()> swap;
    // The error, or what the opened file reads.
    std::string want;
  } cases[] = {
      {"for a directory", "sub/f",
       [this] {
         // The lstat saw a regular file. A directory opened O_RDONLY still opens, so only the
         // fstat after the open catches it, as changedType().
         ASSERT_EQ(::unlink(at("sub/f").c_str()), 0);
         ASSERT_EQ(::mkdir(at("sub/f").c_str(), 0700), 0);
       },
       std::string(kChanged)},
      {"for a named pipe", "sub/f",
       [this] {
         // O_NONBLOCK lets the FIFO open return at once, and the fstat then reports the changed
         // type instead of the test hanging.
         ASSERT_EQ(::unlink(at("sub/f").c_str()), 0);
         fifo("sub/f");
       },
       std::string(kChanged)},
      {"for a link", "sub/f",
       [this] {
         // With O_NOFOLLOW the openat of the link fails with ELOOP, which openIn wraps as "openat
         // sub/f".
         ASSERT_EQ(::unlink(at("sub/f").c_str()), 0);
         link("/etc/passwd", "sub/f");
       },
       "openat sub/f: too many levels of symbolic links"},
      // The file is opened beneath the directory that was looked into,
      // wherever it went: no link is ever followed.
      {"its directory for a link", "sub/f",
       [this] {
         // parentOf's handle still refers to the moved directory, so the open finds the original
         // file there and reads "abc" despite the new link at "sub".
         std::filesystem::rename(at("sub"), at("moved"));
         link("moved", "sub");
       },
       "read abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fs::removeAll(data_));
    put(c.rel, "abc");
    int code = testing::inChild([&] {
      // The hook is installed inside the child's function, so the swap happens only in the child.
      detail::setLiveOpenHook([&](std::string_view) { c.swap(); });
      auto opened = openLiveStateFile(root(), c.rel);
      if (!opened) return expectIn(opened.error().text(), c.want);
      return expectIn("read " + opened->readAtMost(16).value_or(""), c.want);
    });
    EXPECT_EQ(code, 0);
  }
  // The inventory reads through the same open.
  ASSERT_TRUE(fs::removeAll(data_));
  put("sub/f", "abc");
  // Set here, outside a child. TearDown clears it, and hashIn's use of openIn gives the same
  // changedType() failure.
  detail::setLiveOpenHook([&](std::string_view) {
    ASSERT_EQ(::unlink(at("sub/f").c_str()), 0);
    fifo("sub/f");
  });
  EXPECT_EQ(testing::inChild([&] { return expectIn(failure(), kChanged); }), 0);
}

TEST_F(OnlineTest, CancellationStopsTheWalkAndTheHash) {
  put("a", "abc");
  put("b", "abc");
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled before the walk: next() checks ctx.err() before its first lstat, so the walk ends
  // with ErrCanceled.
  cancel();
  auto got = liveStateFiles(ctx, root());
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled())) << got.error().text();

  // Cancelled while the first file is being opened: its read stops.
  auto [ctx2, cancel2] = Context::background().withCancel();
  std::vector<std::string> opened;
  // Byte order opens "a" first, and cancelling during that open makes the context reader fail the
  // hash. Only "a" is then recorded, proving "b" was never opened.
  detail::setLiveOpenHook([&](std::string_view rel) {
    opened.emplace_back(rel);
    cancel2();
  });
  auto stopped = liveStateFiles(ctx2, root());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrCanceled())) << stopped.error().text();
  EXPECT_EQ(opened, std::vector<std::string>{"a"});
}

// Sparse files: each case reads 2 GiB of holes, never the disk.
TEST_F(OnlineTest, SizesAreBoundedPerFileAndInAll) {
  // The same value as kLiveStateBytes.
  constexpr std::uint64_t kBound = 2'139'095'040;
  // A file of exactly the bound passes because hashIn fails only when d.size > kLiveStateBytes.
  // The LimitReader stops one byte past it.
  sparse("f", kBound);
  auto whole = inventory();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(static_cast<std::uint64_t>(whole->at("state/data/f").bytes), kBound);

  // "a" is hashed before "f", so the total reaches 1 + bound at "f", and the running-total check
  // fails rather than the per-file one.
  put("a", "x");
  EXPECT_EQ(failure(), "online state inventory exceeds its bounded size");

  ASSERT_EQ(::unlink(at("a").c_str()), 0);
  // At bound + 1 the LimitReader lets the extra byte through, d.size exceeds the bound, and the
  // per-file message is returned.
  sparse("f", kBound + 1);
  EXPECT_EQ(failure(), "online state file exceeds its bounded size");
}

}  // namespace
}  // namespace zorv::manager
