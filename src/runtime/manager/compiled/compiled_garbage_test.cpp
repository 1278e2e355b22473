/*
 * Exercises the compiled garbage area in a temporary release root, using the durable document
 * writer so that markers are written as in use. The tests cover creation and marking, whole
 * removal of sealed read-only trees, and refusals that leave the tree unchanged. They also test
 * the entry and byte bounds at their exact edges, cancellation between removals with a later pass
 * finishing the rest, removal of the marker writer's leftover temporary, and refusal of a
 * group-writable root in production mode. The RemovalHook guard installs the process-wide hook and
 * clears it on scope exit, so a hook never leaks into later tests.
 */
#include "runtime/manager/compiled/compiled_garbage.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;

// The exact bytes the pretty-printed encoder must produce for the identity that validConfig
// supplies.
const std::string kMarker =
    "{\n  \"formatVersion\": 1,\n  \"projectId\": \"plant-7\",\n  \"profileId\": \"line.a\"\n}\n";

struct RemovalHook {
  explicit RemovalHook(std::function<void(const std::string&)> hook) {
    setCompiledGarbageRemovalHook(std::move(hook));
  }
  ~RemovalHook() { setCompiledGarbageRemovalHook(nullptr); }
};

class CompiledGarbage : public ::testing::Test {
 protected:
  // Development mode is used here so that the temporary tree passes checkTrustedPath; the
  // production test builds its own tree under /run.
  void SetUp() override { use(t.path(), "development"); }
  void use(const std::string& base, const std::string& mode) {
    manager.config = testing::withRootsUnder(testing::validConfig(), base);
    manager.config.mode = mode;
    manager.write = writeDocumentDurable;
    fsys::create_directories(manager.config.releaseRoot);
  }
  [[nodiscard]] std::string area() const { return manager.config.releaseRoot + "/.compiled-garbage-v1"; }
  // A marked area with mode 0700, written directly rather than through the writer under test.
  void mark(const std::string& marker = kMarker) {
    fsys::create_directories(area());
    ::chmod(area().c_str(), 0700);
    fs::testing::writeFile(area() + "/owner.json", marker, 0600);
  }
  // A moved release as a sealed tree: read-only directories and files.
  void moved(const std::string& name) {
    const std::string dir = area() + "/" + name;
    fsys::create_directories(dir + "/payload/web");
    fs::testing::writeFile(dir + "/manifest.json", "{}", 0444);
    fs::testing::writeFile(dir + "/payload/web/app.js", "js", 0444);
    // The chmods run deepest first, because sealing a parent first would deny access to its
    // children.
    for (const std::string& d : {dir + "/payload/web", dir + "/payload", dir}) ::chmod(d.c_str(), 0555);
  }
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(area())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  GarbageResult finish(const presentation::RetentionLimits& limits = {},
                       const Context& ctx = Context::background()) const {
    return finishCompiledGarbage(ctx, manager, limits);
  }

  fs::testing::TestTree t;
  Manager manager;
};

TEST_F(CompiledGarbage, NoAreaIsNothingAndAnEmptyOneIsMarked) {
  GarbageResult r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, 0);
  EXPECT_FALSE(fsys::exists(area()));

  // A bare, empty directory with no marker is accepted, and finish marks it through the create
  // path even though nothing is removed.
  ASSERT_EQ(::mkdir(area().c_str(), 0700), 0);
  r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(fs::testing::slurp(area() + "/owner.json"), kMarker);
  EXPECT_EQ(fs::lstat(area() + "/owner.json").value().perm(), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"owner.json"});

  // Made by the open itself, with its marker.
  fsys::remove_all(area());
  // This time mkdir inside the open makes the area, so the marker is written at once rather than
  // after requireEmpty.
  Result<fs::Root> opened = openCompiledGarbage(manager, true);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(fs::lstat(area()).value().perm(), 0700u);
  EXPECT_EQ(fs::testing::slurp(area() + "/owner.json"), kMarker);
}

TEST_F(CompiledGarbage, SealedReleasesGoWhole) {
  mark();
  moved("app-1");
  moved("app-2");
  GarbageResult r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(entries(), std::vector<std::string>{"owner.json"});
  // A second pass over the already emptied area removes nothing and still succeeds.
  r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, 0);
}

// Each refusal comes before anything changes: the area stays as it was,
// the valid release beside the fault included.
TEST_F(CompiledGarbage, RefusalsRemoveNothing) {
  const std::string ownership = "compiled garbage ownership differs";
  const std::string unknown = "unknown compiled garbage entry";
  const std::string content = "unexpected compiled garbage content";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
    presentation::RetentionLimits limits = {};
  };
  // Each wrapped case starts from a valid marked area with one sealed release, so any refusal must
  // also spare that release.
  auto marked = [&](std::function<void()> more) {
    return [this, more] {
      mark();
      moved("app-1");
      more();
    };
  };
  const std::vector<Case> cases = {
      {"unmarked with a release",
       [&] {
         fsys::create_directories(area());
         moved("app-1");
       },
       "unmarked nonempty compiled garbage area"},
      {"unmarked with a foreign temporary",
       [&] {
         fsys::create_directories(area());
         // ".state-x" is not a writer temporary because its suffix is not decimal digits, so it
         // survives cleanup and keeps the area nonempty.
         fs::testing::writeFile(area() + "/.state-x", "", 0600);
       },
       "unmarked nonempty compiled garbage area"},
      {"another profile",
       [&] {
         mark("{\"formatVersion\":1,\"projectId\":\"plant-7\",\"profileId\":\"line.b\"}");
         moved("app-1");
       },
       ownership},
      {"an unknown member",
       [&] {
         mark("{\"formatVersion\":1,\"projectId\":\"plant-7\",\"profileId\":\"line.a\",\"x\":1}");
         moved("app-1");
       },
       ownership},
      {"format 2",
       [&] {
         mark("{\"formatVersion\":2,\"projectId\":\"plant-7\",\"profileId\":\"line.a\"}");
         moved("app-1");
       },
       ownership},
      {"a regular file", marked([&] { fs::testing::writeFile(area() + "/notes", "", 0600); }), unknown},
      {"a directory named .stage", marked([&] { ::mkdir((area() + "/.stage").c_str(), 0700); }), unknown},
      {"a temporary that is not the writer's",
       marked([&] { fs::testing::writeFile(area() + "/.state-x", "", 0600); }), unknown},
      {"a link named as the writer's temporary",
       marked([&] { ::symlink("owner.json", (area() + "/.state-1").c_str()); }), unknown},
      {"a link in a release", marked([&] {
         moved("app-2");
         ::chmod((area() + "/app-2").c_str(), 0755);
         ::symlink("/etc", (area() + "/app-2/etc").c_str());
       }),
       content},
      {"a FIFO in a release", marked([&] {
         moved("app-2");
         ::chmod((area() + "/app-2").c_str(), 0755);
         ::mkfifo((area() + "/app-2/pipe").c_str(), 0600);
       }),
       content},
      {"a socket in a release", marked([&] {
         moved("app-2");
         ::chmod((area() + "/app-2").c_str(), 0755);
         ::mknod((area() + "/app-2/socket").c_str(), S_IFSOCK | 0600, 0);
       }),
       content},
      {"entries over their bound", marked([] {}), content, {.garbageEntries = 4}},
      {"bytes over their bound", marked([] {}), "compiled garbage byte bound exceeded", {.garbageBytes = 3}},
  };
  for (const Case& c : cases) {
    fsys::remove_all(area());
    c.make();
    // The tree shape is taken after setup, so the comparison proves that the failed pass changed
    // nothing.
    const auto before = zorv::testing::treeShape(manager.config.releaseRoot);
    GarbageResult r = finish(c.limits);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().text(), c.want) << c.name;
    EXPECT_EQ(r.removed, 0) << c.name;
    EXPECT_EQ(zorv::testing::treeShape(manager.config.releaseRoot), before) << c.name;
  }
}

TEST_F(CompiledGarbage, TheBoundsAtTheirRealValues) {
  // 4,097 entries pass the inventory, to be refused by the last one's name.
  mark();
  // 4095 directories, zz and owner.json make 4097 names, exactly kMaxAreaEntries, so the count
  // check passes and zz fails as a non-directory.
  for (int i = 0; i < 4095; ++i) ASSERT_EQ(::mkdir((area() + "/r" + std::to_string(i)).c_str(), 0700), 0);
  fs::testing::writeFile(area() + "/zz", "", 0600);
  GarbageResult r = finish();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "unknown compiled garbage entry");
  // One more directory gives 4098 names, over the limit, which fails before any entry is
  // inspected.
  ASSERT_EQ(::mkdir((area() + "/r4095").c_str(), 0700), 0);
  r = finish();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "bounded compiled garbage inventory required");
  EXPECT_EQ(entries().size(), 4098u);
  fsys::remove_all(area());

  mark();
  moved("app-1");
  ::chmod((area() + "/app-1").c_str(), 0755);
  const std::string big = area() + "/app-1/big";
  fs::testing::writeFile(big, "", 0600);
  // Adding the 2-byte manifest.json and the 2-byte app.js brings the total to exactly 17179869184
  // bytes, which the default limits accept.
  ASSERT_EQ(::truncate(big.c_str(), 17179869184LL - 4), 0) << "with manifest.json and app.js";
  r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  moved("app-1");
  ::chmod((area() + "/app-1").c_str(), 0755);
  fs::testing::writeFile(big, "", 0600);
  // One byte more than the accepted total is refused, and the file stays because refusals change
  // nothing.
  ASSERT_EQ(::truncate(big.c_str(), 17179869184LL - 3), 0);
  r = finish();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "compiled garbage byte bound exceeded");
  EXPECT_TRUE(fsys::exists(big));
}

TEST_F(CompiledGarbage, CancellationBetweenRemovalsLeavesTheRestForTheNextCall) {
  mark();
  for (const char* name : {"a", "b", "c", "d", "e"}) moved(name);
  auto [ctx, cancel] = Context::background().withCancel();
  int seen = 0;
  {
    RemovalHook hook([&, &stop = cancel](const std::string&) {
      // The third hook call cancels, so the check that follows it fails before the third removal,
      // leaving two removed.
      if (++seen == 3) stop();
    });
    GarbageResult r = finish({}, ctx);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "context canceled");
    EXPECT_EQ(r.removed, 2);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"c", "d", "e", "owner.json"}));
  // A fresh pass with a live context removes the three that remain.
  GarbageResult r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, 3);
}

// A crash inside the marker's write leaves the writer's temporary behind;
// the next open takes it away, marked area or not.
TEST_F(CompiledGarbage, TheMarkerWritersLeftoverGoes) {
  fsys::create_directories(area());
  // The leftover holds a truncated marker. Cleanup removes it, the area is then empty, and the
  // marker is written and read back.
  fs::testing::writeFile(area() + "/.state-12345", "{\n  \"formatV", 0600);
  GarbageResult r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(entries(), std::vector<std::string>{"owner.json"});
  EXPECT_EQ(fs::testing::slurp(area() + "/owner.json"), kMarker);

  moved("app-1");
  // With the area already marked, a new leftover is still dropped before inventory, so only app-1
  // counts as removed.
  fs::testing::writeFile(area() + "/.state-9", "", 0600);
  r = finish();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"owner.json"});
}

TEST(CompiledGarbageProduction, AnAreaUnderAGroupWritableReleaseRootIsRefused) {
  fs::testing::TestTree t{"/run"};
  Manager manager;
  manager.config = testing::withRootsUnder(testing::validConfig(), t.path());
  manager.config.mode = "production";
  manager.write = writeDocumentDurable;
  fsys::create_directories(manager.config.releaseRoot);
  const std::string area = manager.config.releaseRoot + "/.compiled-garbage-v1";
  // The root-owned /run tree passes the production trust check at first.
  ASSERT_TRUE(openCompiledGarbage(manager, true)) << "a root-owned tree passes";
  // Group write on the release root makes the next open fail its trust check before any inventory.
  ASSERT_EQ(::chmod(manager.config.releaseRoot.c_str(), 0775), 0);
  GarbageResult r = finishCompiledGarbage(Context::background(), manager);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "production manager config/code/state path is not root protected");
}

}  // namespace
}  // namespace zorv::manager
