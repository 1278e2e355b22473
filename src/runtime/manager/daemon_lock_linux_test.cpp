/*
 * Checks that a held single-instance lock shuts out a second taker of either kind, and that
 * closing it frees the lock again. It also checks the lock file's mode and that the file stays
 * empty.
 */
#include "runtime/manager/daemon_lock_linux.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

TEST(DirectControlLock, ExcludesTheDaemonAndEveryOtherDirectOperation) {
  fs::testing::TestTree tree;
  Config config = testing::validConfig();
  config.stateRoot = tree / "state";
  std::filesystem::create_directories(config.stateRoot + "/data");
  const std::string path = config.stateRoot + "/data/manager-owner.lock";

  Result<fs::File> first = DirectControlLock(config);
  ASSERT_TRUE(first) << first.error().text();
  // The lock file is created with mode 0600 and is never written, so its size is zero.
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(st.st_size, 0);

  // A daemon, or another direct operation, on the same state root.
  for (auto take : {&DirectControlLock, &lockManagerOwner}) {
    Result<fs::File> second = take(config);
    ASSERT_FALSE(second);
    if (take == &lockManagerOwner) {
      EXPECT_EQ(second.error().text(), "resource temporarily unavailable");
      continue;
    }
    const auto op = second.error().operationError();
    ASSERT_TRUE(op);
    EXPECT_EQ(op->code, "runtime_manager_control_unavailable");
    EXPECT_EQ(op->message, "Manager attivo ma canale non disponibile; nessun controllo diretto sostitutivo");
    ASSERT_TRUE(second.error().cause());
    EXPECT_EQ(second.error().cause()->text(), "resource temporarily unavailable");
  }

  // The lock lives only while the file is open, so closing it lets the next taker in.
  ASSERT_TRUE(first->close());
  Result<fs::File> again = DirectControlLock(config);
  EXPECT_TRUE(again) << again.error().text();
  EXPECT_EQ(fs::testing::slurp(path), "");
}

}  // namespace
}  // namespace zorv::manager
