#include "core/lockfile/lockfile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::lockfile {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tree.path();
    lock = tree / "manager-owner.lock";
  }

  // Runs CreateLockFile in a forked child; its exit status is 0 when it got
  // the lock and 1 when refused with the expected text.
  int tryInChild() {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto f = CreateLockFile(lock);
      ::_exit(f ? 0 : (f.error().text() == "resource temporarily unavailable" ? 1 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::testing::TestTree tree;
  std::string dir;
  std::string lock;
};

TEST_F(LockFileTest, SecondHolderRefusedAtOnce) {
  auto first = CreateLockFile(lock);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::status(lock).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto second = CreateLockFile(lock);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "resource temporarily unavailable");
  EXPECT_EQ(tryInChild(), 1);

  ASSERT_TRUE(first->close());
  EXPECT_TRUE(CreateLockFile(lock));
  EXPECT_EQ(tryInChild(), 0);
  EXPECT_TRUE(std::filesystem::exists(lock));  // never removed
}

TEST_F(LockFileTest, ContentNeverTouched) {
  std::ofstream(lock) << "12345\n";
  ASSERT_TRUE(CreateLockFile(lock));
  EXPECT_EQ(std::filesystem::file_size(lock), 6u);
}

TEST_F(LockFileTest, ExecutedChildNeverHoldsTheLock) {
  auto held = CreateLockFile(lock);
  ASSERT_TRUE(held);
  // The close-on-exec pipe reads end of file once the child has executed.
  int execed[2];
  ASSERT_EQ(::pipe2(execed, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(execed[1]);
  char b;
  EXPECT_EQ(::read(execed[0], &b, 1), 0);
  ::close(execed[0]);
  // An inherited descriptor would keep the lock alive after the parent
  // closes its own.
  ASSERT_TRUE(held->close());
  auto again = CreateLockFile(lock);
  EXPECT_TRUE(again) << again.error().text();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(LockFileTest, PlantedLinkOrFifoRefused) {
  std::string target = dir + "/created-elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
  auto viaLink = CreateLockFile(lock);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().text(), "open " + lock + ": too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(target));

  std::string fifo = dir + "/fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto viaFifo = CreateLockFile(fifo);  // must not block without a reader
  ASSERT_FALSE(viaFifo);
  EXPECT_EQ(viaFifo.error().text(), "open " + fifo + ": no such device or address");
}

// Taking a lock file is one durable step: failed, it creates nothing; the
// process ended right after it, the file stays and the lock is free again.
TEST_F(LockFileTest, OneStepForTheFaultHook) {
  for (fs::fault::Action action : {fs::fault::Action::fail, fs::fault::Action::exit}) {
    fs::testing::CrashTable table;
    table.action = action;
    table.prefix = dir;
    table.prepare = [&] { std::filesystem::remove(lock); };
    table.operation = [&]() -> Status {
      ZORV_TRY(CreateLockFile(lock));
      return ok();
    };
    table.check = [&](const fs::testing::CrashRun& run) {
      if (!run.reached) return;
      if (action == fs::fault::Action::fail) {
        EXPECT_EQ(run.error, "open " + lock + ": input/output error");
        EXPECT_FALSE(std::filesystem::exists(lock));
      } else {
        EXPECT_EQ(tryInChild(), 0);
      }
    };
    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps.has_value()) << steps.error().text();
    ASSERT_EQ(steps->size(), 1u);
    EXPECT_EQ((*steps)[0].step, fs::fault::Step::lock);
    EXPECT_EQ((*steps)[0].path, lock);
  }
}

}  // namespace
}  // namespace zorv::lockfile
