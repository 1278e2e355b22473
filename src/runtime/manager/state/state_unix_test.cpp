/*
 * Exercises the Unix state locks and the ownership walk against real files, so it must run as root
 * to chown. OwnerTree builds a root-owned tree whose Runtime data directory is the backend
 * account's, 0700; OwnershipTree adds a small restored tree holding files, a FIFO and an empty
 * directory, plus a root-owned file outside it. Many tests call SetUp again inside a loop to
 * rebuild what the previous case broke. Lock contention from another process is checked through
 * inChild, and swaps in the middle of a walk go through the walk hook, which TearDown clears.
 */
#include "runtime/manager/state/state_unix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::inChild;
using testing::RecordingStateNeighbours;
using testing::TestSQLiteState;

// The uid and gid every test gives the backend account; kBackend - 1 and 1000 serve as other
// accounts.
constexpr std::uint32_t kBackend = 65534;

// Uses lstat so that a link is reported as itself; a failure is only a non-fatal expectation, and
// the zeroed stat is returned.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A state tree under a root-owned 0755 directory, so that the backend
// account can reach its data directory; the data directory is the backend
// account's, 0700.
class OwnerTree : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before it is chowned, and the 0700 mode with owner
  // kBackend is exactly what openStateOwnerLock accepts (perm & 077 == 0). The stateRoot data
  // directory is where operationLock creates its file.
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(dataDir());
    ASSERT_EQ(::chmod(config.runtimeDataRoot.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dataDir().c_str(), kBackend, kBackend), 0);
    ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0);
  }

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }
  [[nodiscard]] std::string lockPath() const { return dataDir() + "/runtime-owner.lock"; }

  // Returns nullptr on failure, so every caller asserts on the result before it dereferences it.
  std::shared_ptr<TestSQLiteState> build(std::uint32_t uid = kBackend, std::uint32_t gid = kBackend) {
    auto state = NewSQLiteState<TestSQLiteState>(std::string(16, 'p'), {}, uid, gid, "", config,
                                                 std::make_shared<RecordingStateNeighbours>(log));
    EXPECT_TRUE(state) << errorText(state);
    return state ? *state : nullptr;
  }

  // 0 when a fresh attempt from another process is refused with the one
  // sentence, 1 when it gets the lock, 2 otherwise.
  int ownerLockInChild(TestSQLiteState& state) {
    // The check runs in another process so that a lock this process holds counts as held; an exact
    // comparison keeps any other error from passing as a refusal.
    return inChild([&] {
      auto lock = state.ownerLock();
      if (lock) return 1;
      return lock.error().text() == kRuntimeNotStopped ? 0 : 2;
    });
  }

  TestTree tree{"/run"};
  Config config;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
};

// Each case starts from a fresh SetUp. The ".real" directory left by the link case is removed
// first, and the data directory is removed at the end so that the next SetUp rebuilds it. The FIFO
// case cannot hang, because a write-only non-blocking open of a FIFO with no reader fails at once.
TEST_F(OwnerTree, EveryRefusalIsTheOneSentenceAndNeverBlocks) {
  auto state = build();
  ASSERT_TRUE(state);
  const std::string data = dataDir();
  const std::string lock = lockPath();
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"data directory missing", [&] { std::filesystem::remove_all(data); }},
      {"data directory is a link",
       [&] {
         std::filesystem::rename(data, data + ".real");
         std::filesystem::create_directory_symlink(data + ".real", data);
       }},
      {"data directory 0750", [&] { ::chmod(data.c_str(), 0750); }},
      {"data directory 0701", [&] { ::chmod(data.c_str(), 0701); }},
      {"data directory of root", [&] { ::chown(data.c_str(), 0, 0); }},
      {"data directory of another group", [&] { ::chown(data.c_str(), kBackend, kBackend - 1); }},
      {"lock file with two links",
       [&] {
         writeFile(lock, "", 0600);
         ::link(lock.c_str(), (data + "/second").c_str());
       }},
      {"lock file is a FIFO", [&] { ::mkfifo(lock.c_str(), 0600); }},
      {"lock file is a directory", [&] { std::filesystem::create_directory(lock); }},
      {"lock file is a link",
       [&] {
         writeFile(data + "/target", "", 0600);
         ::symlink("target", lock.c_str());
       }},
      {"lock file of the backend user in another group",
       [&] {
         writeFile(lock, "", 0600);
         ::chown(lock.c_str(), kBackend, kBackend - 1);
       }},
      {"lock file of a third account",
       [&] {
         writeFile(lock, "", 0600);
         ::chown(lock.c_str(), 1000, 1000);
       }},
  };
  // Both the child and this process must be refused, which shows that a failed attempt leaves no
  // lock held.
  for (const Case& c : cases) {
    SetUp();
    std::filesystem::remove_all(data + ".real");
    c.arrange();
    EXPECT_EQ(ownerLockInChild(*state), 0) << c.name;
    // Refused in this process too, with no lock left behind.
    auto got = state->ownerLock();
    EXPECT_EQ(errorText(got), kRuntimeNotStopped) << c.name;
    std::filesystem::remove_all(data);
  }
}

// The running backend holds the lock for its whole life.
TEST_F(OwnerTree, TheRunningStandInHoldsTheLock) {
  auto state = build();
  ASSERT_TRUE(state);
  // The fake Runtime is started on the same runtimeDataRoot, and the test waits until it is
  // listening, by which point it holds runtime-owner.lock.
  int port = fakes::freeLoopbackPort();
  auto child = process::start({.program = fakes::installFakeRuntime(tree / "release"),
                               .args = fakes::fakeRuntimeArgs(config.runtimeDataRoot, port),
                               .env = {"ZORV_GO_MANAGER_SECRET=" + std::string(64, 's')},
                               .dir = tree / "release"});
  ASSERT_TRUE(child) << errorText(child);
  fakes::waitListening(config.runtimeDataRoot);
  EXPECT_EQ(errorText(state->ownerLock()), kRuntimeNotStopped);
  EXPECT_EQ(ownerLockInChild(*state), 0);
  ::kill(child->pid(), SIGKILL);
  // After SIGKILL the lock is dropped only once the process is gone; waiting for it, up to 10
  // seconds, keeps the later ownerLock from racing the exit.
  auto [bounded, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
  ASSERT_TRUE(child->wait(bounded));
  cancel();
  auto lock = state->ownerLock();
  ASSERT_TRUE(lock) << errorText(lock);
  (*lock)();
}

// A lock file that is missing, or that uid 0 owns with any group or mode, is taken over. A file
// already the backend's gets its mode reset, so each case ends as kBackend:kBackend 0600.
TEST_F(OwnerTree, TakenLockIsTheBackendAccountsUntilReleased) {
  auto state = build();
  ASSERT_TRUE(state);
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"made by root", [&] { writeFile(lockPath(), "", 0644); }},
      {"root's in another group",
       [&] {
         writeFile(lockPath(), "", 0640);
         ::chown(lockPath().c_str(), 0, 1000);
       }},
      {"the backend's, 0644",
       [&] {
         writeFile(lockPath(), "", 0644);
         ::chown(lockPath().c_str(), kBackend, kBackend);
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(lockPath());
    c.arrange();
    auto lock = state->ownerLock();
    ASSERT_TRUE(lock) << c.name << ": " << errorText(lock);
    struct stat st = lstatOf(lockPath());
    EXPECT_EQ(st.st_uid, kBackend) << c.name;
    EXPECT_EQ(st.st_gid, kBackend) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(ownerLockInChild(*state), 0) << c.name;
    // The test expects even a second attempt from this same process to be refused while the first
    // lock is held.
    EXPECT_EQ(errorText(state->ownerLock()), kRuntimeNotStopped) << c.name;
    (*lock)();
    // After the release, another process gets the lock, so it was not left held.
    EXPECT_EQ(ownerLockInChild(*state), 1) << c.name;
  }
}

// Development without an account of its own: nothing is checked or changed.
TEST_F(OwnerTree, NoAccountChecksAndChangesNothing) {
  // uid and gid 0 skip every check: the 0777 directory owned by 1000 is accepted, and the lock
  // keeps its 1000:1001 0644.
  auto state = build(0, 0);
  ASSERT_TRUE(state);
  ASSERT_EQ(::chown(dataDir().c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(dataDir().c_str(), 0777), 0);
  writeFile(lockPath(), "", 0644);
  ASSERT_EQ(::chown(lockPath().c_str(), 1000, 1001), 0);
  auto lock = state->ownerLock();
  ASSERT_TRUE(lock) << errorText(lock);
  struct stat st = lstatOf(lockPath());
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  (*lock)();
}

TEST_F(OwnerTree, RestoreLockOnlyWhereTheDataDirectoryExists) {
  SQLiteStateOptions options;
  options.UID = kBackend;
  options.GID = kBackend;
  std::filesystem::remove_all(dataDir());
  // With dataDirectoryExists false, the result is success with an empty optional, and nothing is
  // created on disk.
  auto none = openRestoreStateOwnerLock(options, false, config);
  ASSERT_TRUE(none) << errorText(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(dataDir()));
  // Claiming the directory exists when it was removed fails with the one sentence, not with a bare
  // open error.
  EXPECT_EQ(errorText(openRestoreStateOwnerLock(options, true, config)), kRuntimeNotStopped);

  // SetUp restores the data directory; the restore lock then excludes the controller's ownerLock
  // until it is released.
  SetUp();
  auto held = openRestoreStateOwnerLock(options, true, config);
  ASSERT_TRUE(held) << errorText(held);
  ASSERT_TRUE(*held);
  auto state = build();
  ASSERT_TRUE(state);
  EXPECT_EQ(errorText(state->ownerLock()), kRuntimeNotStopped);
  (**held)();
  EXPECT_TRUE(state->ownerLock());
}

TEST_F(OwnerTree, OperationLockRefusesASecondHolderAtOnce) {
  auto state = build();
  ASSERT_TRUE(state);
  auto first = state->operationLock();
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(lstatOf(config.stateRoot + "/data/state-operation.lock").st_mode & 07777, 0600u);
  // The operation lock's failures are not wrapped, so the second holder sees the plain EAGAIN text
  // rather than kRuntimeNotStopped.
  EXPECT_EQ(errorText(state->operationLock()), "resource temporarily unavailable");
  EXPECT_EQ(inChild([&] { return state->operationLock() ? 1 : 0; }), 0);
  (*first)();
  auto again = state->operationLock();
  ASSERT_TRUE(again);
  (*again)();
}

// RecoverBackupWorkspace must take the operation lock itself. While that lock is held, it fails
// and leaves the workspace record in place; once the lock is released, it removes the record and
// empties the cache.
TEST_F(OwnerTree, WorkspaceRecoveryTakesTheOperationLock) {
  auto state = build();
  ASSERT_TRUE(state);
  std::filesystem::create_directories(config.stateRoot + "/cache");
  std::filesystem::create_directories(config.stateRoot + "/backups");
  auto begun = beginSnapshotWorkspace(config, false);
  ASSERT_TRUE(begun) << errorText(begun);
  const std::string record = config.stateRoot + "/data/snapshot-workspace.json";

  auto held = state->operationLock();
  ASSERT_TRUE(held);
  EXPECT_EQ(errorText(state->RecoverBackupWorkspace()), "resource temporarily unavailable");
  EXPECT_TRUE(std::filesystem::exists(record));
  (*held)();

  auto recovered = state->RecoverBackupWorkspace();
  ASSERT_TRUE(recovered) << errorText(recovered);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(std::filesystem::is_empty(config.stateRoot + "/cache"));
  // The lock is free again afterwards.
  auto again = state->operationLock();
  ASSERT_TRUE(again);
  (*again)();
}

// A program started while both locks are held inherits neither.
TEST_F(OwnerTree, ChildrenNeverInheritTheLocks) {
  auto state = build();
  ASSERT_TRUE(state);
  auto operation = state->operationLock();
  ASSERT_TRUE(operation);
  auto owner = state->ownerLock();
  ASSERT_TRUE(owner);
  int out[2];
  // O_CLOEXEC on the pipe means that only the dup2 copy on stdout reaches ls, so any other
  // descriptor in the listing was inherited without it.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/ls", "ls", "-l", "/proc/self/fd/", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  char buf[4096];
  // A 100 ms poll under a 5 second deadline turns a child that never ends into a test failure
  // instead of a hung test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      listing.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "listing not ended";
      break;
    }
  }
  ::close(out[0]);
  EXPECT_EQ(zorv::testing::exitCodeWithin(pid, std::chrono::seconds(5)), 0) << listing;
  // A "/proc/" entry shows that the listing really ran, so the absence of both lock names below
  // means something.
  EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("state-operation.lock"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("runtime-owner.lock"), std::string::npos) << listing;
  (*owner)();
  (*operation)();
}

class OwnershipTree : public OwnerTree {
 protected:
  // The restored tree holds a, sub/b, sub/deeper/c, the FIFO sub/pipe and the empty directory;
  // outside/secret stays root's and is the target every swap reaches for.
  void SetUp() override {
    OwnerTree::SetUp();
    root = tree / "restored";
    for (const char* d : {"restored/sub/deeper", "restored/empty", "outside"}) {
      std::filesystem::create_directories(tree / d);
    }
    writeFile(root + "/a", "a");
    writeFile(root + "/sub/b", "b");
    writeFile(root + "/sub/deeper/c", "c");
    ::mkfifo((root + "/sub/pipe").c_str(), 0600);
    writeFile(tree / "outside/secret", "root's");
  }

  // Clearing the hook keeps a lambda holding references into one test from firing in a later one.
  void TearDown() override { detail::setOwnershipWalkHook(nullptr); }

  [[nodiscard]] static SQLiteStateOptions options(std::uint32_t id = kBackend) {
    SQLiteStateOptions o;
    o.UID = id;
    o.GID = id;
    return o;
  }

  std::string root;
};

TEST_F(OwnershipTree, EveryEntryBecomesTheBackendAccounts) {
  // The eight paths are the root, a, sub, sub/b, sub/pipe, sub/deeper, sub/deeper/c and empty. The
  // FIFO is changed through its O_PATH handle without being opened for reading.
  ASSERT_TRUE(setStateOwnership(root, options(), config));
  std::vector<std::string> seen = {root};
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) seen.push_back(e.path());
  EXPECT_EQ(seen.size(), 8u);
  for (const std::string& p : seen) {
    struct stat st = lstatOf(p);
    EXPECT_EQ(st.st_uid, kBackend) << p;
    EXPECT_EQ(st.st_gid, kBackend) << p;
  }
  EXPECT_EQ(lstatOf(tree / "outside").st_uid, 0u);
}

TEST_F(OwnershipTree, LinksAnywhereFailTheWalk) {
  const std::string refused = "link in state ownership tree";
  struct Case {
    std::string name;
    std::string link;
    std::string target;
  };
  // Even a link whose target lies inside the tree fails, because the walk refuses any link it
  // meets.
  const std::vector<Case> cases = {
      {"top", "/l", tree / "outside/secret"},
      {"deep", "/sub/deeper/l", tree / "outside"},
      {"pointing inside", "/sub/l", "../a"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    SetUp();
    ASSERT_EQ(::symlink(c.target.c_str(), (root + c.link).c_str()), 0);
    EXPECT_EQ(errorText(setStateOwnership(root, options(), config)), refused) << c.name;
    EXPECT_EQ(lstatOf(tree / "outside").st_uid, 0u) << c.name;
    EXPECT_EQ(lstatOf(tree / "outside/secret").st_uid, 0u) << c.name;
  }
  // The root itself.
  ASSERT_EQ(::symlink(root.c_str(), (tree / "root-link").c_str()), 0);
  // The root given as a link fails at its open, and openFailed rewords ELOOP or ENOTDIR as the
  // link refusal after an lstat.
  EXPECT_EQ(errorText(setStateOwnership(tree / "root-link", options(), config)), refused);
}

// The backend account swaps a subdirectory, once looked at, for a link to a
// root-owned directory: the walk fails there and the link's target keeps its
// owner.
TEST_F(OwnershipTree, SubdirectorySwappedAfterTheListingIsNeverFollowed) {
  const std::string sub = root + "/sub";
  // The hook runs after the listing and before the O_PATH, O_NOFOLLOW open, so the handle opened
  // is the link itself and its stat refuses it.
  detail::setOwnershipWalkHook([&](const std::string& entry) {
    if (entry != sub) return;
    std::filesystem::rename(sub, tree / "moved");
    std::filesystem::create_directory_symlink(tree / "outside", sub);
  });
  EXPECT_EQ(errorText(setStateOwnership(root, options(), config)), "link in state ownership tree");
  EXPECT_EQ(lstatOf(tree / "outside").st_uid, 0u);
  EXPECT_EQ(lstatOf(tree / "outside/secret").st_uid, 0u);
}

// A hard link to a root-owned file elsewhere, in the tree before the walk
// or swapped in for a file the walk has listed, is refused by its path in
// the tree, and the file keeps its owner.
TEST_F(OwnershipTree, AHardLinkIsRefusedAndItsFileKeepsItsOwner) {
  struct Case {
    std::string name;
    std::string entry;  // relative to the root
    bool swapped;
  };
  const std::vector<Case> cases = {
      {"in the tree", "sub/hard", false},
      {"swapped in after the listing", "sub/b", true},
  };
  const std::string secret = tree / "outside/secret";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    SetUp();
    // The message uses the path relative to the root, built as rel + "/" + name; for example,
    // "sub/hard".
    const std::string at = root + "/" + c.entry;
    if (c.swapped) {
      detail::setOwnershipWalkHook([&](const std::string& entry) {
        if (entry != at) return;
        std::filesystem::remove(at);
        // Replacing sub/b with a hard link to secret gives it nlink 2, which the walk checks on
        // the handle before any chown.
        std::filesystem::create_hard_link(secret, at);
      });
    } else {
      std::filesystem::create_hard_link(secret, at);
    }
    EXPECT_EQ(errorText(setStateOwnership(root, options(), config)),
              "Runtime state entry has more than one link: " + c.entry);
    // Cleared inside the loop because the hook captures `at`, which does not outlive this
    // iteration.
    detail::setOwnershipWalkHook(nullptr);
    EXPECT_EQ(lstatOf(secret).st_uid, 0u);
    EXPECT_EQ(lstatOf(secret).st_gid, 0u);
  }
}

TEST_F(OwnershipTree, NoAccountChangesNothingAndABadAccountIsRefused) {
  ASSERT_EQ(::chown((root + "/a").c_str(), 1000, 1000), 0);
  ASSERT_TRUE(setStateOwnership(root, options(0), config));
  EXPECT_EQ(lstatOf(root + "/a").st_uid, 1000u);
  EXPECT_EQ(lstatOf(root).st_uid, 0u);
  // A uid of 0 with a nonzero gid is neither no account nor a full one; validateBackendAccount
  // refuses it before anything is opened.
  SQLiteStateOptions half = options();
  half.UID = 0;
  EXPECT_EQ(errorText(setStateOwnership(root, half, config)),
            "complete explicit non-root backend UID/GID required");
  EXPECT_EQ(lstatOf(root).st_uid, 0u);
  // A missing root is not a link, so openFailed passes the open error through unchanged.
  EXPECT_EQ(errorText(setStateOwnership(tree / "absent", options(), config)),
            "open " + tree / "absent" + ": no such file or directory");
}

}  // namespace
}  // namespace zorv::manager
