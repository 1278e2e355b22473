// "backup-prune" through the daemon's dispatcher over the real state
// controller.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using testing::TestSQLiteState;

// 2027-01-15T12:00:00Z.
constexpr std::int64_t kNow = 1'800'000'000 - (1'800'000'000 % 86400) + 43200;
constexpr std::int64_t kMidnight = kNow - 43200;

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    config.backupDays = 1;
    for (const char* d : {"data", "cache", "backups"}) sfs::create_directories(config.stateRoot + "/" + d);
    sfs::create_directories(config.runtimeDataRoot + "/data");
    auto db = database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    auto built = NewSQLiteState<TestSQLiteState>("correct horse battery staple", {}, 0, 0, "", config,
                                                 std::make_shared<testing::RecordingStateNeighbours>(log));
    ASSERT_TRUE(built) << built.error().text();
    state = *built;
    state->clock = [this] { return clock; };
  }
  // A published backup whose manifest says it was created at `at`.
  Snapshot backupAt(time::Instant at) {
    clock = at;
    auto made = state->Snapshot(Context::background(), nullptr);
    EXPECT_TRUE(made) << made.error().text();
    clock = time::Instant::fromUnix(kNow);
    return made ? *made : Snapshot{};
  }

  fs::testing::TestTree tree;
  Config config;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<TestSQLiteState> state;
  time::Instant clock = time::Instant::fromUnix(kNow);
};

TEST_F(RetentionTest, TheControlAnswerCarriesOnlyAListThatHoldsIds) {
  auto made = New(std::make_shared<testing::RecordingServices>(log, tree / "world.json"), state,
                  std::make_shared<testing::RecordingNeighbours>(log), config);
  ASSERT_TRUE(made) << made.error().text();
  Daemon daemon(*made, DaemonOptions{});
  daemon.commands = productionCommandOwners();
  auto ask = [&](std::string id) {
    return daemon.execute(Context::background(),
                          ControlRequest{.requestId = std::move(id), .command = "backup-prune"});
  };
  backupAt(time::Instant::fromUnix(kNow));
  const ControlResponse none = ask("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c41");
  ASSERT_FALSE(none.error) << none.error->message;
  EXPECT_EQ(json::encode(none).find("removedBackupIds"), std::string::npos) << json::encode(none);

  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  const ControlResponse one = ask("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c42");
  ASSERT_FALSE(one.error) << one.error->message;
  EXPECT_NE(json::encode(one).find(R"("removedBackupIds":[")" + old.id + R"("])"), std::string::npos)
      << json::encode(one);
}

}  // namespace
}  // namespace zorv::manager
