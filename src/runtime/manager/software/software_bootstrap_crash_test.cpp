// A bootstrap whose signed Manager fails to start, stopped right after each
// write that changes what the next run finds (the staged candidate, then
// each receipt phase of the switch and of the restoration that follows),
// then run again with and without --recover.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/software/software_bootstrap_linux_fixture.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/error_text.hpp"

namespace zorv::manager::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFailed = "inactive Manager bootstrap failed: new Manager requires project recovery";
const std::string kOnlyInterrupted = "only an interrupted bootstrap may be recovered";

class BootstrapCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    t.signRunning(kInitialVersion, fs::testing::slurp(t.paths.runningExecutable),
                  "states=recovery_required\n");
  }

  [[nodiscard]] std::string phase() const {
    if (!std::filesystem::exists(t.receiptPath())) return "";
    return t.bootstrapReceipt().phase;
  }

  // The next runs as the state table says, each ending with the initial
  // Manager restored and running.
  void settle(const fs::testing::CrashRun& run) {
    const std::string crashed = phase();
    phases.push_back(crashed);
    SCOPED_TRACE("row " + std::to_string(run.n) + " in phase \"" + crashed + "\"");
    if (crashed == "complete") {
      auto confirmed = t.boot();
      ASSERT_TRUE(confirmed) << confirmed.error().text();
      EXPECT_EQ(json::encode(*confirmed), json::encode(SoftwareBootstrapResult{.installed = true}));
      EXPECT_EQ(errorText(t.boot(true)), kOnlyInterrupted);
      EXPECT_EQ(t.mainImage(), t.paths.codeRoot + "/" + t.candidate.name + "/zorv-runtime-manager");
      return;
    }
    if (crashed.empty()) {
      EXPECT_EQ(errorText(t.boot(true)), kOnlyInterrupted);
      // Staging takes the candidate the stopped run left.
      EXPECT_EQ(errorText(t.boot()).substr(0, kFailed.size()), kFailed);
    } else if (crashed == "recovered") {
      auto again = t.boot(true);
      EXPECT_TRUE(again) << again.error().text();
    } else {
      EXPECT_EQ(errorText(t.boot()), "interrupted bootstrap; repeat with --recover before retrying");
      auto recovered = t.boot(true);
      EXPECT_TRUE(recovered) << recovered.error().text();
    }
    EXPECT_EQ(phase(), "recovered");
    EXPECT_EQ(t.mainImage(), t.paths.codeRoot + "/" + t.initial.name + "/zorv-runtime-manager");
    const softwareBootstrapReceipt receipt = t.bootstrapReceipt();
    for (const softwareBootstrapFile& e : receipt.files) {
      EXPECT_TRUE(bootstrapFileMatches(std::string(e.before.begin(), e.before.end()), e.exists, true, e))
          << e.path;
    }
  }

  void runRows(std::uint64_t first, std::uint64_t last) {
    const std::string receipt = t.receiptPath();
    const std::string staged = t.paths.codeRoot + "/" + t.candidate.name;
    fs::testing::CrashTable table{
        .prefix = t.r,
        // Every child stages afresh, so that each takes the same steps.
        .prepare = [&] { std::filesystem::remove_all(staged); },
        .operation = [&]() -> Status {
          auto result = t.boot();
          if (!result) return fail(result.error());
          return ok();
        },
        .recover = [&](const fs::testing::CrashRun& run) -> Status {
          settle(run);
          return ok();
        },
        .check = [](const fs::testing::CrashRun&) {},
        .childLimit = 60s,
        .firstStep = first,
        .lastStep = last,
        .rowAt =
            [&](const fs::testing::SeenStep& s) {
              return s.step == fs::fault::Step::rename && (s.other == receipt || s.other == staged);
            },
    };
    auto steps = fs::testing::runCrashTable(table);
    EXPECT_TRUE(steps) << steps.error().text();
  }

  BootstrapHostTree t;
  std::vector<std::string> phases;
};

// One row a test: each costs a provisioning, a stopped run and the runs
// after it.
TEST_F(BootstrapCrash, AfterStaging) {
  runRows(1, 1);
  EXPECT_EQ(phases, std::vector<std::string>{""});
}

TEST_F(BootstrapCrash, WhilePrepared) {
  runRows(2, 2);
  EXPECT_EQ(phases, std::vector<std::string>{"prepared"});
}

TEST_F(BootstrapCrash, WhileApplying) {
  runRows(3, 3);
  EXPECT_EQ(phases, std::vector<std::string>{"applying"});
}

TEST_F(BootstrapCrash, WhileRecovering) {
  runRows(4, 4);
  EXPECT_EQ(phases, std::vector<std::string>{"recovering"});
}

TEST_F(BootstrapCrash, OnceRecovered) {
  runRows(5, 5);
  EXPECT_EQ(phases, std::vector<std::string>{"recovered"});
}

// A candidate that starts: the stop right after the last write.
class BootstrapCrashOfASwitch : public BootstrapCrash {
 protected:
  void SetUp() override {}
};

TEST_F(BootstrapCrashOfASwitch, OnceComplete) {
  runRows(4, 4);
  EXPECT_EQ(phases, std::vector<std::string>{"complete"});
}

}  // namespace
}  // namespace zorv::manager::testing
