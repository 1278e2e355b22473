#pragma once

// Test-only: a state tree with a migrated SQLite archive under a real state
// controller whose clock the test sets, and backups published at a chosen
// instant; the retention tests and the daemon's prune command share it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/time/time.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing::retention {

inline const std::string kPassphrase = "correct horse battery staple";
// 2027-01-15T12:00:00Z.
inline constexpr std::int64_t kNow = 1'800'000'000 - (1'800'000'000 % 86400) + 43200;
inline constexpr std::int64_t kMidnight = kNow - 43200;

class RetentionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace sfs = std::filesystem;
    config = withRootsUnder(validConfig(), tree.path());
    config.backupDays = 1;
    for (const char* d : {"data", "cache", "backups"}) sfs::create_directories(config.stateRoot + "/" + d);
    sfs::create_directories(config.runtimeDataRoot + "/data");
    auto db = database::OpenSQLite(config.runtimeDataRoot + "/data/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    build();
  }
  // The controller over the current config.
  void build() {
    auto built = NewSQLiteState<TestSQLiteState>(kPassphrase, {}, 0, 0, "", config,
                                                 std::make_shared<RecordingStateNeighbours>(log));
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
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<TestSQLiteState> state;
  time::Instant clock = time::Instant::fromUnix(kNow);
};

}  // namespace zorv::manager::testing::retention
