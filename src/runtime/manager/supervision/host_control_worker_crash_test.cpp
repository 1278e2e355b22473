// The host-control worker's system receipts under a crash at every durable
// step. Forked children with threads running: kept out of the
// thread-sanitized suite.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/supervision/host_control_worker_test_support.hpp"
#include "tests/support/crash_table.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using testing::hostworker::kNow;
using testing::hostworker::kSystemFile;
using testing::hostworker::Worker;

// A crash at any durable step of a system request: a fresh worker never
// acts twice on an id, a receipt precedes every action, and in the end no
// request file remains.
TEST_F(Worker, CrashTableOverTheReceiptWrites) {
  const std::string actions = t / "world/actions";
  fs::testing::CrashTable table;
  table.action = fs::fault::Action::exit;
  table.prefix = root;
  const auto worker = [&] {
    hostController w = controller();
    w.system = [&](const Context&, std::string_view action, std::string_view) -> Status {
      // Not through the durable wrappers: the hook counts the Manager's own steps.
      std::ofstream(actions, std::ios::app) << action << " after " << receiptPhase() << "\n";
      return ok();
    };
    return w;
  };
  table.prepare = [&] {
    std::filesystem::remove(actions);
    std::filesystem::remove(receipt());
    request("system", kSystemFile, systemDoc("close-application", kNow));
  };
  table.operation = [&]() -> Status { return worker().poll(Context::background()); };
  table.recover = [&](const fs::testing::CrashRun&) -> Status {
    // The next start polls what the crash left, then the backend resubmits.
    (void)worker().poll(Context::background());
    request("system", kSystemFile, systemDoc("close-application", kNow));
    (void)worker().poll(Context::background());
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun&) {
    const std::string acted = std::filesystem::exists(actions) ? slurp(actions) : "";
    EXPECT_TRUE(acted.empty() || acted == "close-application after attempted\n") << acted;
    if (!acted.empty()) {
      EXPECT_NE(receiptPhase(), "none");
    }
    EXPECT_TRUE(queued("system").empty());
  };
  auto steps = fs::testing::runCrashTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
  EXPECT_FALSE(steps->empty());
}

}  // namespace
}  // namespace zorv::manager
