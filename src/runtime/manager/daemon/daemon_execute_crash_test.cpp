// The dispatcher's receipts under a crash at every durable step. Forked
// children with threads running: kept out of the thread-sanitized suite.

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon_execute_test_support.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using testing::execute::ExecuteTest;
using testing::execute::kId;
using testing::execute::request;
using testing::execute::withMember;

// A crash at every durable step of one command: the retry runs it once when
// nothing was recorded, never again once the incomplete receipt exists, and
// replays the same bytes once it is complete.
TEST_F(ExecuteTest, CrashTable) {
  const std::string runs = tree / "runs";
  const std::string receipt = controlReceiptPath(daemon->Manager.config, kId);
  const ControlRequest activate = withMember(request("activate"));
  owners->runsFile = runs;
  auto lines = [&] {
    std::string text = fs::testing::slurp(runs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  fs::testing::CrashTable table;
  table.prefix = daemon->Manager.config.stateRoot;
  table.prepare = [&] {
    std::filesystem::remove_all(daemon->Manager.config.stateRoot + "/data/control-receipts");
    std::filesystem::remove(runs);
  };
  table.operation = [&]() -> zorv::Status {
    ControlResponse r = execute(activate);
    if (r.error) return zorv::fail(r.error->message);
    return ok();
  };
  table.recover = [](const fs::testing::CrashRun&) { return ok(); };
  table.check = [&](const fs::testing::CrashRun&) {
    const int ranInChild = lines();
    std::string stored = fs::testing::slurp(receipt);
    controlReceipt onDisk;
    const bool present = !stored.empty() && json::decodeStrict(stored, onDisk);
    ControlResponse first = execute(activate);
    ControlResponse second = execute(activate);
    if (!present) {
      EXPECT_EQ(ranInChild, 0);
      EXPECT_FALSE(first.error);
      EXPECT_EQ(encodeControlResponse(first), encodeControlResponse(second));
      EXPECT_EQ(lines(), 1);
    } else if (!onDisk.Complete) {
      for (const auto& r : {first, second}) {
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, "runtime_control_outcome_uncertain");
      }
      EXPECT_EQ(lines(), ranInChild);
    } else {
      EXPECT_EQ(ranInChild, 1);
      EXPECT_EQ(json::encode(first), json::encode(onDisk.Response));
      EXPECT_EQ(encodeControlResponse(first), encodeControlResponse(second));
      EXPECT_EQ(lines(), 1);
    }
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_FALSE(steps->empty());
}

}  // namespace
}  // namespace zorv::manager
