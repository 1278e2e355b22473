// What the daemon's start finds after a stop inside the compiled
// presentation's durable steps, and what its sweep leaves the next "prepare"
// and "stage": a start comes at once, not an hour later.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_retention_inventory.hpp"
#include "runtime/manager/compiled/compiled_startup.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/daemon/leftovers.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

class CompiledLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.releaseRoot);
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.stateRoot + "/cache");
    a = testing::layCompiledRelease(config, signer);
  }
  // The start's sweep, right after the stop.
  std::vector<std::string> restart() {
    std::vector<std::string> reported;
    sweepLeftovers(config, time::systemClock().now(), [&](const Error& e) { reported.push_back(e.text()); });
    if (Status swept = sweepCompiledIncoming(Context::background(), config); !swept) {
      reported.push_back(swept.error().text());
    }
    return reported;
  }
  // The release half of the retention pass that "prepare" and "stage" run
  // first.
  void expectReleaseRootAdmitted() {
    auto keys = effectiveSigningKeys(checkTrustedPath, config);
    ASSERT_TRUE(keys) << keys.error().text();
    auto admitted = inventoryRetainedReleases(Context::background(), config, *keys);
    EXPECT_TRUE(admitted) << admitted.error().text();
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  testing::CompiledRelease a;
};

// A compiled start writes the presentation pointer; a stop at any of its
// steps leaves either pointer, and the start after it sweeps the writer's
// temporary, however young.
TEST_F(CompiledLeftoversTest, AStartStoppedInsideThePointerWriteIsSweptAtTheNextStart) {
  fs::testing::CrashTable table;
  table.trees = {config.releaseRoot};
  table.operation = [&]() -> Status {
    auto started = prepareCompiledStartup(Context::background(), config, a.release.release());
    if (!started) return fail(started.error());
    return ok();
  };
  std::vector<std::string> reported;
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    reported = restart();
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("stopped at step {}", run.n));
    EXPECT_TRUE(reported.empty()) << reported.front();
    expectReleaseRootAdmitted();
    auto pointer = readPresentationPointerWithTrust(checkTrustedPath, config);
    ASSERT_TRUE(pointer) << pointer.error().text();
    // A start the stop cut short starts again and writes it whole.
    auto again = prepareCompiledStartup(Context::background(), config, a.release.release());
    ASSERT_TRUE(again) << again.error().text();
    expectReleaseRootAdmitted();
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_TRUE(std::any_of(steps->begin(), steps->end(), [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::write && s.path.starts_with(config.releaseRoot + "/.state-");
  }));
}

// The store's first opening makes its root, then objects/, incoming/ and
// releases/: a stop between them is no link, and the start after it sweeps
// without a complaint; the next opening completes the store.
TEST_F(CompiledLeftoversTest, AStoreStoppedWhileBeingMadeIsSweptAndCompleted) {
  fs::testing::CrashTable table;
  table.trees = {config.stateRoot + "/cache"};
  table.operation = [&]() -> Status {
    auto store = compiledStore(config);
    if (!store) return fail(store.error());
    return ok();
  };
  std::vector<std::string> reported;
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    reported = restart();
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    SCOPED_TRACE(fmt::format("stopped at step {}", run.n));
    EXPECT_TRUE(reported.empty()) << reported.front();
    auto store = compiledStore(config);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_TRUE(std::filesystem::is_directory(store->root + "/incoming"));
    EXPECT_TRUE(store->SweepIncoming(Context::background()));
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_TRUE(std::any_of(steps->begin(), steps->end(), [&](const fs::testing::SeenStep& s) {
    return s.step == fs::fault::Step::mkdir && s.path == compiledStoreRoot(config) + "/incoming";
  }));
}

}  // namespace
}  // namespace zorv::manager
