/*
 * Exercises Store::Collect and Store::SweepIncoming on a real store in a temporary tree, with
 * every age measured against one fixed clock. The Collection fixture stores objects through Put
 * and back-dates their mtime, so each test sets up pinned, old and young objects by content and
 * age. The tests cover each refusal leaving the tree unchanged, the byte bound at its edge, choice
 * by pin and age, and removal order with its single flush. They also cover a candidate replaced
 * between walk and removal, cancellation in both phases, and the sweep's handling of temporaries,
 * odd entries, a missing incoming/ and a writer in another process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io/reader.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/store.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::presentation {
namespace {

using namespace std::chrono_literals;
using fs::testing::TestTree;

// Every Collect here gets this instant, so the ages set by setAge are exact against its 24-hour
// cutoff.
constexpr std::int64_t kNowSeconds = 1'800'000'000;
const time::Instant kNow = time::Instant::fromUnix(kNowSeconds);
// The error for any store path that is not a plain directory, such as a root reached through a
// link or a missing incoming/.
const std::string kPlain = "presentation paths must be plain directories without symlinks";

// Sets only the mtime, to kNow minus age: 25h gives 1'800'000'000 - 90'000. UTIME_OMIT leaves the
// access time, and AT_SYMLINK_NOFOLLOW touches a link itself rather than its target.
void setAge(const std::string& path, std::chrono::seconds age) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {kNowSeconds - age.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The digest and size come from the content; path and role are fixed and play no part in
// collection.
Artifact artifactOf(const std::string& content) {
  Artifact a;
  a.path = "web/x.js";
  a.role = std::string(role::media);
  a.bytes = static_cast<std::int64_t>(content.size());
  a.sha256 = testing::hexOf(content);
  return a;
}

// Removed by their own destructor, so that a failed assertion leaves no hook
// behind for the next test.
struct RemovalHook {
  explicit RemovalHook(std::function<void(const std::string&)> hook) {
    setCollectRemovalHook(std::move(hook));
  }
  ~RemovalHook() { setCollectRemovalHook(nullptr); }
};

class Collection : public ::testing::Test {
 protected:
  // Stored and made age old.
  Artifact add(const std::string& content, std::chrono::seconds age) {
    Artifact a = artifactOf(content);
    io::BytesReader r(content);
    EXPECT_TRUE(store.Put(Context::background(), &r, a).value());
    setAge(path(a), age);
    return a;
  }
  // Objects are named by their digest under objects/.
  std::string path(const Artifact& a) const { return store.root + "/objects/" + a.sha256; }
  CollectResult collect(std::span<const Artifact> pins, bool apply, const RetentionLimits& limits = {},
                        const Context& ctx = Context::background()) const {
    return store.Collect(ctx, pins, kNow, apply, limits);
  }
  // treeShape lists objects/ itself too, so this holds one more entry than there are objects.
  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    for (const auto& [p, shape] : zorv::testing::treeShape(store.root + "/objects")) out.push_back(p);
    return out;
  }

  TestTree tree;
  // A store with a quota of 1 << 20 bytes (1 MiB) under the test tree.
  Store store = NewStore(tree / "store", 1 << 20).value();
};

// Every refusal, in the order of the checks, against a store that holds an
// object the run would otherwise remove: nothing changes.
TEST_F(Collection, EveryRefusalLeavesTheStoreAsItWas) {
  // Against kNow: pinned and 48 hours old; unpinned and 25 hours old, the one candidate; unpinned
  // and an hour old.
  const Artifact pinned = add("pinned object", 48h);
  const Artifact old = add("old unpinned object", 25h);
  add("young unpinned object", 1h);
  const std::vector<Artifact> pins{pinned};
  // Set by the cases that hold the store lock from elsewhere, and reset by their undo.
  std::optional<zorv::testing::LockHolder> holder;
  // A context that expires 100 ms from now, for the case where the lock is never given up.
  auto [expired, cancel] = Context::background().withTimeout(100ms);
  const std::string top = store.root + "/";

  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> undo;
    std::string want;
    std::function<CollectResult()> run = nullptr;
  };
  // A run with removal on and the given pins and limits.
  auto withPins = [&](std::vector<Artifact> p, RetentionLimits limits = {}) {
    return [this, p, limits] { return collect(p, true, limits); };
  };
  // A copy of the pinned artifact with its digest and size changed.
  auto pinWith = [&](std::string sha, std::int64_t bytes) {
    Artifact a = pinned;
    a.sha256 = std::move(sha);
    a.bytes = bytes;
    return a;
  };
  auto nothing = [] {};
  // Same digest as pinned, one byte more: together the two conflict.
  Artifact otherSize = pinned;
  otherSize.bytes += 1;
  // Each case makes one fault, runs Collect, expects the given error and undoes the fault; cases
  // without run use collect(pins, true). The lock-held pin case shows that pins are refused
  // without waiting for the lock, and a directory at store.lock fails when the lock is taken. The
  // three trees with three objects give more than 5 entries. The objects hold 13 + 19 + 21 = 53
  // bytes, over a byte bound of 40.
  const std::vector<Case> cases = {
      {"zero clock", nothing, nothing, "bounded authenticated collection pins and clock required",
       [&] { return store.Collect(Context::background(), pins, time::Instant{}, true); }},
      {"pins over their bound", nothing, nothing, "bounded authenticated collection pins and clock required",
       withPins({pinned, pinned}, {.collectionPins = 1})},
      {"upper-case pin", nothing, nothing, "invalid collection pin",
       withPins({pinWith(testing::digest('A'), 1)})},
      {"empty pin", nothing, nothing, "invalid collection pin", withPins({pinWith(pinned.sha256, 0)})},
      {"pin of 512 MiB + 1", nothing, nothing, "invalid collection pin",
       withPins({pinWith(pinned.sha256, 536870913)})},
      {"one digest, two sizes, lock held elsewhere", [&] { holder.emplace(top + "store.lock"); },
       [&] { holder.reset(); }, "conflicting collection pin size", withPins({pinned, otherSize})},
      {"link at the top", [&] { ::symlink("/etc", (top + "etc").c_str()); },
       [&] { ::unlink((top + "etc").c_str()); }, "linked collection root entry"},
      {"store.lock a directory",
       [&] {
         ::unlink((top + "store.lock").c_str());
         ::mkdir((top + "store.lock").c_str(), 0700);
       },
       [&] {
         ::rmdir((top + "store.lock").c_str());
         // The lock file is put back as an empty 0600 file.
         fs::testing::writeFile(top + "store.lock", "", 0600);
       },
       "regular presentation store lock required"},
      {"top-level tmp", [&] { ::mkdir((top + "tmp").c_str(), 0700); },
       [&] { ::rmdir((top + "tmp").c_str()); }, "unexpected collection root entry"},
      {"entries over their bound", nothing, nothing, "collection entry bound exceeded",
       withPins(pins, {.collectionEntries = 5})},
      {"bytes over their bound", nothing, nothing, "collection byte bound exceeded",
       withPins(pins, {.collectionBytes = 40})},
      {"upper-case object name",
       [&] { fs::testing::writeFile(top + "objects/" + testing::digest('A'), "x", 0444); },
       [&] { ::unlink((top + "objects/" + testing::digest('A')).c_str()); }, "unexpected CAS object name"},
      {"directory in objects", [&] { ::mkdir((top + "objects/" + testing::digest('e')).c_str(), 0700); },
       [&] { ::rmdir((top + "objects/" + testing::digest('e')).c_str()); }, "unexpected CAS object name"},
      {"incoming/tmp", [&] { fs::testing::writeFile(top + "incoming/tmp", "x", 0600); },
       [&] { ::unlink((top + "incoming/tmp").c_str()); }, "unknown pending upload; collection refused"},
      {"releases/old", [&] { ::mkdir((top + "releases/old").c_str(), 0700); },
       [&] { ::rmdir((top + "releases/old").c_str()); }, "unknown pending stage; collection refused"},
      {"FIFO in a stage",
       [&] {
         ::mkdir((top + "releases/.stage-x").c_str(), 0700);
         ::mkfifo((top + "releases/.stage-x/pipe").c_str(), 0600);
       },
       [&] { std::filesystem::remove_all(top + "releases/.stage-x"); }, "unexpected collection entry type"},
      {"truncated pinned object", [&] { ::truncate(path(pinned).c_str(), 3); },
       [&] {
         // Restores the content and the 48-hour age, since writing renews the mtime.
         fs::testing::writeFile(path(pinned), "pinned object", 0444);
         setAge(path(pinned), 48h);
       },
       "pinned object size differs"},
      {"damaged candidate",
       [&] {
         // Same 19-byte size, other content: only the hash check can catch it, and it fails the
         // run before anything is removed.
         fs::testing::writeFile(path(old), "OLD unpinned object", 0444);
         setAge(path(old), 25h);
       },
       [&] {
         fs::testing::writeFile(path(old), "old unpinned object", 0444);
         setAge(path(old), 25h);
       },
       "presentation object checksum mismatch"},
      {"lock held past the deadline", [&] { holder.emplace(top + "store.lock"); }, [&] { holder.reset(); },
       "context deadline exceeded", [&] { return collect(pins, true, {}, expired); }},
      {"root reached through a link", [&] { ::symlink(store.root.c_str(), (tree / "linked").c_str()); },
       [&] { ::unlink((tree / "linked").c_str()); }, kPlain,
       [&] {
         // A store that differs only in reaching the root through the link.
         Store linked{.root = tree / "linked", .maxBytes = store.maxBytes};
         return linked.Collect(Context::background(), pins, kNow, true);
       }},
      {"missing incoming", [&] { ::rename((top + "incoming").c_str(), (tree / "incoming").c_str()); },
       [&] { ::rename((tree / "incoming").c_str(), (top + "incoming").c_str()); }, kPlain},
  };
  // Each case must fail with its exact text, remove nothing, and leave the whole store tree as the
  // snapshot taken just before the run.
  for (const Case& c : cases) {
    c.make();
    const auto before = zorv::testing::treeShape(store.root);
    CollectResult r = c.run ? c.run() : collect(pins, true);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().text(), c.want) << c.name;
    EXPECT_EQ(r.stats.removed, 0) << c.name;
    EXPECT_EQ(zorv::testing::treeShape(store.root), before) << c.name;
    c.undo();
  }
  // With every fault undone, a dry run passes and finds the one old unpinned object again.
  CollectResult clean = collect(pins, false);
  ASSERT_TRUE(clean.status) << clean.status.error().text();
  EXPECT_EQ(clean.stats.candidates, 1);
}

// The byte bound at its real value: a sparse temporary of 16 GiB + 1 byte.
TEST_F(Collection, SixteenGibibytesAreTheByteBound) {
  // Six young bytes; with no pins and no old objects, nothing becomes a candidate.
  add("object", 1h);
  const std::string big = store.root + "/incoming/object-LEFTOVER";
  fs::testing::writeFile(big, "", 0600);
  // A sparse file brings the total to exactly 16 GiB (17179869184 bytes), which the bound still
  // admits.
  ASSERT_EQ(::truncate(big.c_str(), 17179869184LL - 6), 0);
  CollectResult r = collect({}, true);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.stats.totalBytes, 17179869184LL);
  // One byte more gives 16 GiB + 1, which fails.
  ASSERT_EQ(::truncate(big.c_str(), 17179869184LL - 5), 0);
  r = collect({}, true);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "collection byte bound exceeded");
  EXPECT_EQ(r.stats.totalBytes, 17179869185LL) << "the counters come back with the error";
}

TEST_F(Collection, CountsKeepsAndChoosesByPinAndAge) {
  // Against the 24-hour cutoff: pinned at 72 hours stays; unpinned at exactly 24 hours is the one
  // candidate; a minute short of a day stays.
  const Artifact pinned = add("pinned", 72h);
  const Artifact day = add("exactly a day old", 24h);
  add("a minute short of a day", 24h - 1min);
  const Artifact damagedYoung = add("young and damaged", 1h);
  // Same 17 bytes, other content. Being young, it is never hashed, so the run does not fail on it.
  fs::testing::writeFile(path(damagedYoung), "YOUNG and damaged", 0444);
  setAge(path(damagedYoung), 1h);
  // An incoming temporary and a file in a stage count toward the total but are never candidates.
  fs::testing::writeFile(store.root + "/incoming/object-LEFTOVER", "12345", 0600);
  std::filesystem::create_directories(store.root + "/releases/.stage-ABC/payload/bin");
  fs::testing::writeFile(store.root + "/releases/.stage-ABC/payload/bin/x", "1234567", 0644);
  // 6 + 17 + 23 + 17 bytes from the four objects, 5 from incoming/ and 7 from the stage: 75 bytes.
  const std::int64_t total = 6 + 17 + 23 + 17 + 5 + 7;

  // Equal pins of one digest, and a pin of an absent object, are fine.
  const std::vector<Artifact> pins{pinned, pinned, artifactOf("not stored")};
  // A dry run: counts and one candidate, nothing removed, every byte retained.
  CollectResult r = collect(pins, false);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.stats.totalBytes, total);
  EXPECT_EQ(r.stats.retainedBytes, total);
  EXPECT_EQ(r.stats.candidates, 1);
  EXPECT_EQ(r.stats.candidateBytes, day.bytes);
  EXPECT_EQ(r.stats.removed, 0);

  // With removal on, only the day-old object goes, and the retained total drops by its 17 bytes.
  r = collect(pins, true);
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.stats.removed, 1);
  EXPECT_EQ(r.stats.removedBytes, day.bytes);
  EXPECT_EQ(r.stats.retainedBytes, total - day.bytes);
  EXPECT_EQ(objects().size(), 4u) << "the objects directory and three objects";
  EXPECT_FALSE(std::filesystem::exists(path(day)));
  EXPECT_TRUE(std::filesystem::exists(store.root + "/incoming/object-LEFTOVER"));
  EXPECT_TRUE(std::filesystem::exists(store.root + "/releases/.stage-ABC/payload/bin/x"));
}

// Removal changes the directory only when something goes, in name order,
// with one flush of objects/ at the end.
TEST_F(Collection, RemovesInNameOrderAndFlushesOnce) {
  // Only pinned objects are present, so nothing is removed, and no unlink and no directory flush
  // may appear among the recorded steps.
  std::vector<Artifact> pinned{add("kept one", 48h), add("kept two", 48h)};
  Result<std::vector<fs::testing::SeenStep>> steps =
      fs::testing::stepsOf({.prefix = store.root}, [&] { EXPECT_TRUE(collect(pinned, true).status); });
  ASSERT_TRUE(steps) << steps.error().text();
  for (const auto& s : *steps) {
    EXPECT_NE(s.step, fs::fault::Step::dirFlush) << s.path;
    EXPECT_NE(s.step, fs::fault::Step::unlink) << s.path;
  }

  std::vector<std::string> old;
  // Four unpinned objects 30 hours old; their sorted digests are the expected removal order.
  for (const char* content : {"a", "b", "c", "d"}) old.push_back(add(content, 30h).sha256);
  std::sort(old.begin(), old.end());
  std::vector<std::string> order;
  // Records each name as the removal reaches it.
  RemovalHook hook([&](const std::string& name) { order.push_back(name); });
  CollectResult r;
  steps = fs::testing::stepsOf({.prefix = store.root}, [&] { r = collect(pinned, true); });
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(order, old);
  EXPECT_EQ(r.stats.removed, 4);
  std::vector<std::string> seen;
  for (const auto& s : *steps) seen.push_back(std::string(fs::fault::stepName(s.step)) + " " + s.path);
  std::vector<std::string> want;
  // The expected steps: one unlink per object in digest order, then one flush of objects/.
  for (const std::string& name : old) want.push_back("unlink " + store.root + "/objects/" + name);
  want.push_back("dir-flush " + store.root + "/objects");
  EXPECT_EQ(seen, want);
}

TEST_F(Collection, AReplacedCandidateStopsTheRemovalAndStays) {
  std::vector<std::string> old;
  for (const char* content : {"a", "b", "c"}) old.push_back(add(content, 30h).sha256);
  std::sort(old.begin(), old.end());
  const std::string second = store.root + "/objects/" + old[1];
  std::map<std::string, zorv::testing::EntryShape> replacement;
  // Just before the second candidate is checked, its name is swapped for a copy with the same
  // content and size, so only the inode differs.
  RemovalHook hook([&](const std::string& name) {
    if (name != old[1]) return;
    // Made beside it first: an inode freed just before could be reused.
    fs::testing::writeFile(second + ".new", fs::testing::slurp(second), 0444);
    ASSERT_EQ(::rename((second + ".new").c_str(), second.c_str()), 0);
    replacement = zorv::testing::treeShape(second);
  });
  // The first candidate is already gone. The second fails the identity check and stops the run,
  // which leaves the third in place.
  CollectResult r = collect({}, true);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "collection object changed before removal");
  EXPECT_EQ(r.stats.removed, 1);
  // Three 1-byte objects minus the one removed leave 2 retained bytes.
  EXPECT_EQ(r.stats.retainedBytes, 2);
  EXPECT_FALSE(std::filesystem::exists(store.root + "/objects/" + old[0]));
  EXPECT_EQ(zorv::testing::treeShape(second), replacement) << "the replacement stays";
  EXPECT_TRUE(std::filesystem::exists(store.root + "/objects/" + old[2]));
}

TEST_F(Collection, CancellationEndsTheWalkAndTheRemoval) {
  std::vector<std::string> old;
  for (const char* content : {"a", "b"}) old.push_back(add(content, 30h).sha256);
  std::sort(old.begin(), old.end());
  // Cancelled before the run, so the run fails and the tree stays exactly as it was.
  auto [cancelled, cancelNow] = Context::background().withCancel();
  cancelNow();
  const auto before = zorv::testing::treeShape(store.root);
  CollectResult r = collect({}, true, {}, cancelled);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "context canceled");
  EXPECT_EQ(zorv::testing::treeShape(store.root), before);

  auto [ctx, cancel] = Context::background().withCancel();
  // Cancels when the removal reaches the second name. The hook runs before the cancellation check,
  // so the first object stays removed and the second stays in place.
  RemovalHook hook([&, &cancelFn = cancel](const std::string& name) {
    if (name == old[1]) cancelFn();
  });
  r = collect({}, true, {}, ctx);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "context canceled");
  EXPECT_EQ(r.stats.removed, 1);
  EXPECT_FALSE(std::filesystem::exists(store.root + "/objects/" + old[0]));
  EXPECT_TRUE(std::filesystem::exists(store.root + "/objects/" + old[1]));
}

TEST_F(Collection, SweepIncomingRemovesDeadTemporariesOnly) {
  // The three temporaries below hold 50 + 30 + 20 = 100 bytes, the whole quota, so a 1-byte Put is
  // refused until the sweep clears them.
  store.maxBytes = 100;
  const std::string in = store.root + "/incoming/";
  fs::testing::writeFile(in + "object-A", std::string(50, 'a'), 0600);
  fs::testing::writeFile(in + "delta-B", std::string(30, 'b'), 0600);
  fs::testing::writeFile(in + "reconstructed-C", std::string(20, 'c'), 0600);
  io::BytesReader r("x");
  Result<bool> full = store.Put(Context::background(), &r, artifactOf("x"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "presentation store quota exceeded");
  ASSERT_TRUE(store.SweepIncoming(Context::background()));
  io::BytesReader again("x");
  EXPECT_TRUE(store.Put(Context::background(), &again, artifactOf("x")).value());

  // Anything else stays for the collection to refuse; a link is not followed.
  fs::testing::writeFile(tree / "target", "outside", 0600);
  fs::testing::writeFile(in + "tmp", "t", 0600);
  ASSERT_EQ(::symlink((tree / "target").c_str(), (in + "object-L").c_str()), 0);
  ASSERT_EQ(::mkdir((in + "delta-D").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((in + "object-P").c_str(), 0600), 0);
  const auto before = zorv::testing::treeShape(store.root + "/incoming");
  ASSERT_TRUE(store.SweepIncoming(Context::background()));
  EXPECT_EQ(zorv::testing::treeShape(store.root + "/incoming"), before);
  EXPECT_EQ(fs::testing::slurp(tree / "target"), "outside");
}

// A stop between making the store and its incoming/ leaves nothing to sweep;
// a link in its place is still refused.
TEST_F(Collection, SweepIncomingReadsAMissingIncomingAsEmpty) {
  // Without incoming/, the sweep succeeds with nothing to do.
  ASSERT_EQ(::rmdir((store.root + "/incoming").c_str()), 0);
  const Status swept = store.SweepIncoming(Context::background());
  EXPECT_TRUE(swept) << swept.error().text();
  std::filesystem::create_directories(tree / "elsewhere");
  // A link where incoming/ was is seen by lstat and then refused as not plain.
  ASSERT_EQ(::symlink((tree / "elsewhere").c_str(), (store.root + "/incoming").c_str()), 0);
  const Status linked = store.SweepIncoming(Context::background());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "presentation paths must be plain directories without symlinks");
}

// A writer of another process holds the store lock for its whole run: the
// sweep waits for it, bounded, and never takes its temporary.
TEST_F(Collection, SweepWaitsForAWriterInAnotherProcess) {
  // Large enough that the child's Put is still in progress after the first 1000 bytes.
  const std::string content(200000, 'w');
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child runs Put, reading from the pipe, and holds the store lock until the pipe is closed;
  // its exit code reports Put's result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[1]);
    io::FdReader r(fds[0], "pipe");
    _exit(store.Put(Context::background(), &r, artifactOf(content)) ? 0 : 1);
  }
  ::close(fds[0]);
  // Sends only the first 1000 bytes, which leaves the child blocked in the middle of Put.
  ASSERT_EQ(::write(fds[1], content.data(), 1000), 1000);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The writer's temporary, holding what it was sent so far.
  auto writing = zorv::testing::treeShape(store.root + "/incoming");
  // Polls for up to 10 s until incoming/ holds its own entry and the temporary, the last path in
  // order, with all 1000 bytes.
  while ((writing.size() < 2 || writing.rbegin()->second.size < 1000) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
    writing = zorv::testing::treeShape(store.root + "/incoming");
  }
  ASSERT_EQ(writing.size(), 2u);
  ASSERT_EQ(writing.rbegin()->second.size, 1000);

  // The sweep cannot get the lock within 100 ms. It fails with the deadline and leaves the
  // temporary untouched.
  auto [ctx, cancel] = Context::background().withTimeout(100ms);
  Status swept = store.SweepIncoming(ctx);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().text(), "context deadline exceeded");
  EXPECT_EQ(zorv::testing::treeShape(store.root + "/incoming"), writing);

  // The rest of the content, followed by the close, lets Put finish.
  ASSERT_EQ(::write(fds[1], content.data() + 1000, content.size() - 1000),
            static_cast<ssize_t>(content.size() - 1000));
  ::close(fds[1]);
  EXPECT_EQ(zorv::testing::exitCodeWithin(child, 10s), 0);
  EXPECT_TRUE(store.Check(Context::background(), artifactOf(content)));
  // Put's temporary is gone, leaving only incoming/ itself, and a sweep now gets the lock.
  EXPECT_EQ(zorv::testing::treeShape(store.root + "/incoming").size(), 1u);
  EXPECT_TRUE(store.SweepIncoming(Context::background()));
}

}  // namespace
}  // namespace zorv::presentation
