#include <gtest/gtest.h>

#include "runtime/hostcontrol/network.hpp"
#include "runtime/hostcontrol/network_fixture_test.hpp"

namespace zorv::hostcontrol::testing {
namespace {

using namespace std::chrono_literals;

// An operation stopped after its Nth durable step (a save or a call that
// changes the host), then a fresh executor on the same file and stand-in.
class CrashInjection : public NetworkFixture {
 protected:
  // "null", "pending" or the error code of "status".
  std::string statusOf() {
    auto r = exec("status");
    if (!r) return findHostError(r.error()) ? findHostError(r.error())->code : r.error().text();
    return r->bytes().find("pending") != std::string_view::npos ? "pending" : "null";
  }
  // The phase after the request, or the error code when it failed.
  std::string settle(std::string_view op) {
    auto r = exec(op, idPayload());
    if (!r) return findHostError(r.error()) ? findHostError(r.error())->code : r.error().text();
    return phase();
  }
};

TEST_F(CrashInjection, EveryStepLeavesAPhaseThatIsSettledOnlyOnRequest) {
  const std::string kApply = applyPayload("eth0", R"({"method":"auto"})");
  struct Case {
    std::string op;
    int n;
    std::string phase;          // on file after the crash; "" when there is no file
    std::string status;         // "status" of the fresh executor
    std::string afterRollback;  // phase or error code after a "rollback" request
    std::string afterExpiry;    // phase or error code once the stand-in rolled back by itself
  } cases[] = {
      {"apply", 0, "", "null", "network_transaction_not_found", ""},
      {"apply", 1, "", "null", "network_transaction_not_found", ""},
      {"apply", 2, "preparing", "network_outcome_uncertain", "rolledBack", "rolledBack"},
      {"apply", 3, "preparing", "network_outcome_uncertain", "rolledBack", "rolledBack"},
      {"apply", 4, "preparing", "network_outcome_uncertain", "rolledBack", "rolledBack"},
      {"apply", 5, "pending", "pending", "rolledBack", "rolledBack"},
      {"confirm", 0, "pending", "pending", "rolledBack", "rolledBack"},
      {"confirm", 1, "confirming", "network_outcome_uncertain", "rolledBack", "rolledBack"},
      {"confirm", 2, "confirming", "network_outcome_uncertain", "rolledBack", "rolledBack"},
      // The checkpoint is gone: the confirmation stays unproved either way.
      {"confirm", 3, "confirming", "network_outcome_uncertain", "network_command_failed",
       "network_rollback_unconfirmed"},
      {"confirm", 4, "confirmed", "null", "network_transaction_not_found", "confirmed"},
      {"rollback", 0, "pending", "pending", "rolledBack", "rolledBack"},
      {"rollback", 1, "rolling-back", "network_outcome_uncertain", "rolledBack", "rolledBack"},
      {"rollback", 2, "rolling-back", "network_outcome_uncertain", "network_command_failed", "rolledBack"},
      {"rollback", 3, "rolledBack", "null", "rolledBack", "rolledBack"},
  };
  for (const auto& c : cases) {
    for (bool expiry : {false, true}) {
      SCOPED_TRACE(c.op + " after step " + std::to_string(c.n) + (expiry ? ", expiry" : ", rollback"));
      ::unlink(statePath.c_str());
      nm.profiles.clear();
      nm.checkpoints.clear();
      nm.device("eth0")->activeUuid.clear();
      nm.now = 0;
      clock = at("2026-12-14T10:00:00Z");
      crashAfter = -1;
      if (c.op != "apply") {
        ASSERT_TRUE(exec("apply", kApply));
      }

      crashAfter = steps + c.n;
      (void)(c.op == "apply" ? exec("apply", kApply) : exec(c.op, idPayload()));
      crashAfter = -1;

      EXPECT_EQ(fs::testing::slurp(statePath).empty() ? "" : phase(), c.phase);
      const std::size_t before = nm.calls.size();
      Network fresh;
      wire(fresh);
      EXPECT_EQ(nm.calls.size(), before) << "nothing runs until a request";
      EXPECT_EQ(statusOf(), c.status);
      if (!expiry) {
        EXPECT_EQ(settle("rollback"), c.afterRollback);
        continue;
      }
      if (c.afterExpiry.empty()) continue;
      clock = clock + 91s;
      nm.now += 91;
      (void)exec("status");
      auto r = exec("status");
      std::string got = r ? phase() : findHostError(r.error())->code;
      EXPECT_EQ(got, c.afterExpiry);
    }
  }
}

}  // namespace
}  // namespace zorv::hostcontrol::testing
