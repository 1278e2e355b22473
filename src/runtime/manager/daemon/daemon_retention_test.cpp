// "backup-prune" through the daemon's dispatcher over the real state
// controller.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/retention_fixture.hpp"

namespace zorv::manager {
namespace {

using testing::retention::kMidnight;
using testing::retention::kNow;
using RetentionTest = testing::retention::RetentionFixture;

// The answer to "backup-prune" is checked as encoded JSON. When nothing is old enough to prune,
// the removedBackupIds key is left out entirely. Once an old backup exists, the answer lists
// exactly that backup's id and nothing else.
TEST_F(RetentionTest, TheControlAnswerCarriesOnlyAListThatHoldsIds) {
  auto made = New(std::make_shared<testing::RecordingServices>(log, tree / "world.json"), state,
                  std::make_shared<testing::RecordingNeighbours>(log), config);
  ASSERT_TRUE(made) << made.error().text();
  Daemon daemon(*made, DaemonOptions{});
  daemon.commands = productionCommandOwners();
  // Each call carries its own request id; the two ids below differ only in their last digit.
  auto ask = [&](std::string id) {
    return daemon.execute(Context::background(),
                          ControlRequest{.requestId = std::move(id), .command = "backup-prune"});
  };
  // A backup taken at kNow is recent, and the test expects the first prune to remove nothing.
  backupAt(time::Instant::fromUnix(kNow));
  const ControlResponse none = ask("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c41");
  ASSERT_FALSE(none.error) << none.error->message;
  EXPECT_EQ(json::encode(none).find("removedBackupIds"), std::string::npos) << json::encode(none);

  // 30 * 86400 seconds is thirty days, so this backup dates from thirty days before the fixture's
  // midnight. The second prune must report it, and only it, as removed.
  const Snapshot old = backupAt(time::Instant::fromUnix(kMidnight - 30 * 86400));
  const ControlResponse one = ask("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c42");
  ASSERT_FALSE(one.error) << one.error->message;
  EXPECT_NE(json::encode(one).find(R"("removedBackupIds":[")" + old.id + R"("])"), std::string::npos)
      << json::encode(one);
}

}  // namespace
}  // namespace zorv::manager
