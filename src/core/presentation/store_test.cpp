/*
 * Tests the presentation object store on a temporary tree. It covers creating a store and its
 * private layout, refusing links, publishing objects with Put, and checking and listing them with
 * Check and Missing. It also covers keeping the quota and refusing foreign entries, waiting on the
 * store lock, and assembling a private staging tree. Small helpers build an artifact for given
 * content, list a directory, write a file with a mode and Put from a string. Two readers either
 * fail when read or hand out content in uneven pieces.
 */
#include "core/presentation/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/fs/dir.hpp"
#include "base/io/reader.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::presentation {
namespace {

using fs::testing::TestTree;

// Fails the test when read: the store must not touch it.
class UntouchedReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    // ADD_FAILURE records the failure but lets the store go on; returning 0 then looks like an
    // empty source.
    ADD_FAILURE() << "reader was read";
    return 0;
  }
};

Artifact objectFor(const std::string& content, std::string path = "web/x.js") {
  Artifact a;
  a.path = std::move(path);
  a.role = std::string(role::media);
  a.bytes = static_cast<std::int64_t>(content.size());
  a.sha256 = testing::hexOf(content);
  return a;
}

std::vector<std::string> names(const std::string& dir) {
  fs::File d = fs::open(dir, O_RDONLY | O_DIRECTORY).value();
  return fs::readDirNames(d).value();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::File f = fs::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode).value();
  ASSERT_TRUE(f.write(content).has_value());
}

Result<bool> put(const Store& s, const std::string& content, const Artifact& a) {
  io::BytesReader r(content);
  return s.Put(Context::background(), &r, a);
}

TEST(PresentationStore, NewStoreBoundsAndLayout) {
  TestTree tree;
  const std::string refused = "absolute bounded presentation object store required";
  struct Case {
    std::string root;
    std::int64_t maxBytes;
    bool ok;
  };
  // The bound 17179869184 is 2^34 and is accepted, while one byte more and zero are refused; the
  // root written as / or //, and a relative path, get the same refusal text.
  const Case cases[] = {
      {"/", 1, false},
      {"//", 1, false},
      {"relative/store", 1, false},
      {tree / "s", 0, false},
      {tree / "s", 17179869185LL, false},
      {tree / "s", 17179869184LL, true},
  };
  for (const Case& c : cases) {
    Result<Store> s = NewStore(c.root, c.maxBytes);
    EXPECT_EQ(s.has_value(), c.ok) << c.root << " " << c.maxBytes;
    if (!c.ok) {
      EXPECT_EQ(s.error().text(), refused) << c.root;
    }
  }
  // Duplicate and trailing slashes are dropped from the stored root, and the three subdirectories
  // are created, each owner-private like the root.
  Store s = NewStore(tree.path() + "//cache/a/compiled-objects-v1/", 100).value();
  EXPECT_EQ(s.root, tree / "cache/a/compiled-objects-v1");
  EXPECT_EQ(names(s.root), (std::vector<std::string>{"incoming", "objects", "releases"}));
  for (const char* dir : {"", "/objects", "/incoming", "/releases"}) {
    EXPECT_EQ(fs::lstat(s.root + dir).value().perm(), 0700u) << dir;
  }
  // Opening an existing store again succeeds, so creation can be repeated.
  EXPECT_TRUE(NewStore(s.root, 100).has_value());
}

TEST(PresentationStore, NewStoreRefusesLinks) {
  TestTree tree;
  const std::string plain = "presentation paths must be plain directories without symlinks";
  ASSERT_EQ(::mkdir((tree / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tree / "real").c_str(), (tree / "link").c_str()), 0);
  // A link among the ancestors and a link in place of a store subdirectory both give
  // plainDirectory's message.
  EXPECT_EQ(NewStore(tree / "link/store", 100).error().text(), plain);
  ASSERT_EQ(::mkdir((tree / "s").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((tree / "real").c_str(), (tree / "s/objects").c_str()), 0);
  EXPECT_EQ(NewStore(tree / "s", 100).error().text(), plain);
}

TEST(PresentationStore, PutPublishesOnceAndChecks) {
  TestTree tree;
  Store s = NewStore(tree / "store", 1 << 20).value();
  std::string content = "console.log('plant')";
  Artifact a = objectFor(content);
  // Check on an object never put reports ErrNotExist, which callers can tell apart from damage.
  Status absent = s.Check(Context::background(), a);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(is(absent.error(), ErrNotExist()));

  EXPECT_EQ(put(s, content, a).value(), true);
  std::string path = s.object(a.sha256).value();
  fs::FileInfo info = fs::lstat(path).value();
  EXPECT_EQ(info.perm(), 0444u);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // A link count of one shows that no other name, such as an incoming file, still refers to the
  // published object.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_TRUE(s.Check(Context::background(), a).has_value());
  EXPECT_TRUE(names(s.root + "/incoming").empty());

  UntouchedReader untouched;
  // A second Put of a present object returns false without reading a byte; the null reader below
  // is still refused, so that check comes before the presence check.
  EXPECT_EQ(s.Put(Context::background(), &untouched, a).value(), false);
  EXPECT_EQ(s.Put(Context::background(), nullptr, a).error().text(), "bounded presentation object required");
  Artifact bad = a;
  bad.sha256 = testing::digest('A');
  // The digest check also comes before any read, as the untouched reader shows.
  EXPECT_EQ(s.Put(Context::background(), &untouched, bad).error().text(), "exact object SHA256 required");
  bad = a;
  // 536870913 is one byte over 512 MiB, the per-object bound.
  bad.bytes = 536870913;
  EXPECT_EQ(s.Check(Context::background(), bad).error().text(), "bounded presentation object required");
}

// Hands out its content in uneven pieces, and fails after failAfter bytes
// when that is set.
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string content, std::size_t failAfter = 0)
      : content_(std::move(content)), failAfter_(failAfter) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // A failAfter of zero means never fail; otherwise the first read at or past that offset fails,
    // after the bytes before it were handed out.
    if (failAfter_ != 0 && off_ >= failAfter_) return fail("read sender: connection reset by peer");
    // Pieces are at most 100003 bytes, a size that matches no power-of-two buffer, so chunk edges
    // fall at uneven places.
    std::size_t n = std::min({buf.size(), content_.size() - off_, std::size_t{100003}});
    std::memcpy(buf.data(), content_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  std::string content_;
  std::size_t failAfter_;
  std::size_t off_ = 0;
};

TEST(PresentationStore, PutOfManyChunksKeepsTheirBytesInOrder) {
  TestTree tree;
  Store s = NewStore(tree / "store", 8 << 20).value();
  // 1048576 + 12345 = 1060921 bytes, filled with a pattern that changes from byte to byte, so a
  // reordered or dropped chunk changes the content.
  std::string content((std::size_t{1} << 20) + 12345, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  Artifact a = objectFor(content);
  // The failure comes partway through the object; afterwards neither incoming nor objects may hold
  // anything from the cut transfer.
  PieceReader failing(content, 600000);
  Result<bool> cut = s.Put(Context::background(), &failing, a);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "read sender: connection reset by peer");
  EXPECT_TRUE(names(s.root + "/incoming").empty());
  EXPECT_TRUE(names(s.root + "/objects").empty());

  PieceReader whole(content);
  ASSERT_EQ(s.Put(Context::background(), &whole, a).value(), true);
  // The object is read back in 64 KiB pieces and compared as a whole, so order as well as content
  // is checked.
  fs::File f = fs::open(s.object(a.sha256).value(), O_RDONLY).value();
  io::FdReader r(f.fd(), "object");
  io::StringWriter copy;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = r.read(buf).value();
    if (n == 0) break;
    ASSERT_TRUE(copy.write(std::span(buf).first(n)).has_value());
  }
  EXPECT_TRUE(copy.out == content);
}

TEST(PresentationStore, PutRefusesOtherBytesAndLeavesIncomingAsItWas) {
  TestTree tree;
  Store s = NewStore(tree / "store", 1 << 20).value();
  // A leftover from an earlier crash must survive each refused Put: the store removes only its own
  // temporary file.
  writeFile(s.root + "/incoming/object-LEFTOVERFROMACRASH", "partial", 0600);
  std::string content = "0123456789";
  Artifact a = objectFor(content);
  for (const std::string& sent :
       {std::string("012345678"), std::string("0123456789x"), std::string("0123456788")}) {
    Result<bool> r = put(s, sent, a);
    ASSERT_FALSE(r.has_value()) << sent;
    EXPECT_EQ(r.error().text(), "received presentation object size/checksum mismatch");
    EXPECT_EQ(names(s.root + "/incoming"), std::vector<std::string>{"object-LEFTOVERFROMACRASH"});
    EXPECT_TRUE(names(s.root + "/objects").empty());
  }
}

TEST(PresentationStore, CheckTellsDamagedFromMissing) {
  TestTree tree;
  Store s = NewStore(tree / "store", 1 << 20).value();
  std::string content = "abcdef";
  Artifact a = objectFor(content);
  std::string path = s.object(a.sha256).value();
  // With the same length and other content, the size check passes and only the hash finds the
  // damage.
  writeFile(path, "abcdeX");
  EXPECT_EQ(s.Check(Context::background(), a).error().text(), "presentation object checksum mismatch");
  // A file one byte longer is refused by the size from lstat, before any hashing.
  writeFile(path, "abcdefg");
  EXPECT_EQ(s.Check(Context::background(), a).error().text(),
            "presentation object is not an exact regular file");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A FIFO is refused from its type, never opened.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(s.Check(Context::background(), a).error().text(),
            "presentation object is not an exact regular file");
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // Missing lists each absent digest once; a damaged object is an error.
  Manifest m = testing::webManifest();
  // Giving artifact 4 the digest of artifact 3 and resealing makes two artifacts share one object;
  // Missing lists it once, under artifact 3's path.
  m.artifacts[4].sha256 = m.artifacts[3].sha256;
  testing::seal(m);
  std::vector<Artifact> missing = s.Missing(Context::background(), m).value();
  ASSERT_EQ(missing.size(), 4u);
  EXPECT_EQ(missing[3].path, m.artifacts[3].path);
  // Once an object is present but damaged, Missing fails rather than listing it as absent.
  writeFile(s.object(m.artifacts[1].sha256).value(), std::string(10, 'x'));
  EXPECT_EQ(s.Missing(Context::background(), m).error().text(), "presentation object checksum mismatch");
  // Missing validates the manifest, so an empty project identity gives the header's identity
  // error.
  m.identity.projectId = "";
  EXPECT_EQ(s.Missing(Context::background(), m).error().text(),
            "compiled presentation identity/version mismatch");
}

TEST(PresentationStore, ReserveRefusesForeignContentAndKeepsTheQuota) {
  TestTree tree;
  Store s = NewStore(tree / "store", 100).value();
  // With a 100-byte quota, 60 bytes are stored first.
  ASSERT_TRUE(put(s, std::string(60, 'a'), objectFor(std::string(60, 'a'))).value());
  // A crash leftover counts against the quota.
  writeFile(s.root + "/incoming/delta-LEFTOVER", std::string(40, 'l'), 0600);
  // 60 stored plus 40 left in incoming plus 1 new byte is 101, over the quota of 100.
  Result<bool> full = put(s, "b", objectFor("b"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "presentation store quota exceeded");
  ASSERT_EQ(::truncate((s.root + "/incoming/delta-LEFTOVER").c_str(), 39), 0);
  // With the leftover cut to 39 bytes the total is exactly 100, which is allowed.
  EXPECT_TRUE(put(s, "b", objectFor("b")).value());
  ASSERT_EQ(::unlink((s.root + "/incoming/delta-LEFTOVER").c_str()), 0);

  const std::string name = "unexpected presentation object name";
  const std::string content = "unexpected presentation store content";
  struct Case {
    std::function<void()> make;
    std::function<void()> undo;
    std::string want;
  };
  // A regular file not named as a digest and a directory that is named as one are both refused by
  // name; a link in incoming and a FIFO in releases are refused as foreign content. Each case is
  // undone before the next.
  const Case cases[] = {
      {[&] { writeFile(s.root + "/objects/readme", "x"); },
       [&] { ::unlink((s.root + "/objects/readme").c_str()); }, name},
      {[&] { ::mkdir((s.root + "/objects/" + testing::digest('e')).c_str(), 0700); },
       [&] { ::rmdir((s.root + "/objects/" + testing::digest('e')).c_str()); }, name},
      {[&] { ::symlink("/etc", (s.root + "/incoming/object-X").c_str()); },
       [&] { ::unlink((s.root + "/incoming/object-X").c_str()); }, content},
      {[&] { ::mkfifo((s.root + "/releases/.stage-x").c_str(), 0600); },
       [&] { ::unlink((s.root + "/releases/.stage-x").c_str()); }, content},
  };
  for (const Case& c : cases) {
    c.make();
    Result<bool> r = put(s, "c", objectFor("c"));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    c.undo();
  }
  // A negative request and one larger than the whole quota are both refused with the quota error.
  EXPECT_EQ(s.reserve(-1).error().text(), "presentation store quota exceeded");
  EXPECT_EQ(s.reserve(101).error().text(), "presentation store quota exceeded");
}

TEST(PresentationStore, LockWaitsForTheHolderAndEndsWithTheContext) {
  TestTree tree;
  Store s = NewStore(tree / "store", 100).value();
  std::optional<StoreLock> first(s.lock(Context::background()).value());
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::milliseconds(80));
  // With the first lock still held, an 80 ms context ends the wait with ErrDeadlineExceeded rather
  // than a lock.
  Result<StoreLock> timedOut = s.lock(ctx);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(is(timedOut.error(), ErrDeadlineExceeded()));

  // A waiter takes the lock only once the holder let go, and within its
  // retry interval after that. One wake-up over 60 ms can be the scheduler
  // of a loaded machine rather than the lock; a lock that retries too seldom
  // misses every attempt.
  auto best = std::chrono::steady_clock::duration::max();
  // Up to three attempts run, stopping as soon as one acquisition came less than 60 ms after
  // release; the first attempt reuses the lock still held from above.
  for (int attempt = 0; attempt < 3 && best >= std::chrono::milliseconds(60); ++attempt) {
    if (!first) first.emplace(s.lock(Context::background()).value());
    auto released = std::chrono::steady_clock::now();
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // released is stamped before the lock is dropped, so an acquisition earlier than it would
      // mean the lock was taken while still held.
      released = std::chrono::steady_clock::now();
      first.reset();
    });
    Result<StoreLock> second = s.lock(Context::background());
    auto acquired = std::chrono::steady_clock::now();
    holder.join();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(acquired, released) << "taken while held";
    best = std::min(best, acquired - released);
    second->unlock();
  }
  EXPECT_LT(best, std::chrono::milliseconds(60));

  // Replacing the lock file with a directory makes lock refuse it.
  ASSERT_EQ(::unlink((s.root + "/store.lock").c_str()), 0);
  ASSERT_EQ(::mkdir((s.root + "/store.lock").c_str(), 0700), 0);
  EXPECT_EQ(s.lock(Context::background()).error().text(), "regular presentation store lock required");
}

TEST(PresentationStore, AssembleBuildsAPrivateTree) {
  TestTree tree;
  Store s = NewStore(tree / "store", 1 << 20).value();
  Manifest m = testing::windowsWebManifest();
  std::map<std::string, std::string> contents;
  for (Artifact& a : m.artifacts) {
    contents[a.path] = "content of " + a.path;
    a.bytes = static_cast<std::int64_t>(contents[a.path].size());
    a.sha256 = testing::hexOf(contents[a.path]);
  }
  testing::seal(m);
  std::string parent = tree / ".compiled-payload-x";
  // The mode given to mkdir is masked by the umask, so chmod sets exactly 0750; group access makes
  // the parent unfit.
  ASSERT_EQ(::mkdir(parent.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0750), 0);
  EXPECT_EQ(s.assemble(Context::background(), parent, true, m).error().text(),
            "owner-private presentation staging parent required");
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
  // A trailing slash is refused as well, even on a private parent.
  EXPECT_EQ(s.assemble(Context::background(), parent + "/", true, m).error().text(),
            "absolute plain presentation staging parent required");

  // One object short: the error passes through and no stage remains.
  for (std::size_t i = 1; i < m.artifacts.size(); ++i) {
    ASSERT_TRUE(put(s, contents[m.artifacts[i].path], m.artifacts[i]).value());
  }
  // With artifact 0 absent, the store's ErrNotExist passes through and the partly built stage is
  // removed from the parent.
  Result<std::string> incomplete = s.assemble(Context::background(), parent, true, m);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_TRUE(is(incomplete.error(), ErrNotExist()));
  EXPECT_TRUE(names(parent).empty());

  ASSERT_TRUE(put(s, contents[m.artifacts[0].path], m.artifacts[0]).value());
  ::umask(022);
  std::string stage = s.assemble(Context::background(), parent, true, m).value();
  EXPECT_TRUE(stage.starts_with(parent + "/.stage-"));
  EXPECT_EQ(fs::lstat(stage).value().perm(), 0700u);
  EXPECT_EQ(fs::lstat(stage + "/bin").value().perm(), 0700u);
  for (const Artifact& a : m.artifacts) {
    // Backend and webview host artifacts must be executable, 0755; every other artifact is 0644.
    bool exec = a.role == role::backend || a.role == role::webviewHost;
    EXPECT_EQ(fs::lstat(stage + "/" + a.path).value().perm(), exec ? 0755u : 0644u) << a.path;
    fs::File f = fs::open(stage + "/" + a.path, O_RDONLY).value();
    EXPECT_EQ(f.readAtMost(1000).value(), contents[a.path]);
  }

  // The stage is durable, files and directories, before it is handed over:
  // one flush of its file system once the last file is written.
  std::string durable;
  // stepsOf records the file-system steps under parent while a second assembly runs, so the
  // flushes it made can be listed afterwards.
  auto steps = fs::testing::stepsOf({.at = 0, .prefix = parent}, [&] {
    durable = s.assemble(Context::background(), parent, true, m).value();
  });
  ASSERT_TRUE(steps);
  std::vector<std::string> flushes;
  for (const fs::testing::SeenStep& step : *steps) {
    const std::string name(fs::fault::stepName(step.step));
    if (name.ends_with("flush")) flushes.push_back(name + " " + step.path);
  }
  // Exactly two flushes are expected, one of the stage's file system and then one of the parent
  // directory, and nothing follows the latter.
  EXPECT_EQ(flushes, (std::vector<std::string>{"fs-flush " + durable, "dir-flush " + parent}));
  EXPECT_EQ(fs::fault::stepName(steps->back().step), "dir-flush");
}

}  // namespace
}  // namespace zorv::presentation
