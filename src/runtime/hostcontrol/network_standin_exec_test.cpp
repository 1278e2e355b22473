#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/hostcontrol/network.hpp"
#include "runtime/hostcontrol/network_fixture_test.hpp"

namespace zorv::hostcontrol::testing {
namespace {

using zorv::testing::NetworkStandIn;

// The stand-in as nmcli and busctl executables behind a tool table: one
// apply, confirm and rollback run through RunCommand.
TEST(NetworkThroughTools, ApplyConfirmAndRollbackRunTheStandInExecutables) {
  fs::testing::TestTree tmp;
  process::Tools tools;
  for (auto [tool, path] : {std::pair{"nmcli", &tools.nmcli}, std::pair{"busctl", &tools.busctl}}) {
    *path = tmp / tool;
    ASSERT_EQ(::symlink(zorv::testing::standInBinary(tool).c_str(), path->c_str()), 0);
  }
  // systemctl points at a path that does not exist.
  tools.systemctl = tmp / "absent";
  const std::string statePath = tmp / "network.json";
  const std::string standIn = tmp / std::string(zorv::testing::kStandInStateFile);
  NetworkStandIn nm;
  nm.phaseFile = statePath;
  nm.devices = {{.name = "eth0", .index = 3}};
  fs::testing::writeFile(standIn, nm.serialize(), 0600);

  Network n;
  n.Run = commandRunner(tools);
  n.Interfaces = []() -> Result<std::vector<Ethernet>> { return std::vector<Ethernet>{{"eth0", true}}; };
  n.Load = [&]() -> Result<NetworkState> {
    NetworkState s;
    std::string doc = fs::testing::slurp(statePath);
    // An empty file loads as a default state; a non-empty one must decode strictly.
    if (!doc.empty()) ZORV_TRY(json::decodeStrict(doc, s));
    return s;
  };
  n.Save = [&](const NetworkState& s) -> Status {
    fs::testing::writeFile(statePath, json::encode(s, true), 0600);
    return ok();
  };
  // A fixed clock keeps the transaction times the same on every run.
  n.Now = [] { return at("2026-12-14T10:00:00Z"); };
  auto run = [&](std::string_view op, const std::string& payload) {
    return outcome(n.Execute(Context::background(), op, *json::RawJSON::parse(payload)));
  };
  // A second transaction id, so the rollback targets the second apply and not the confirmed first
  // one.
  const std::string id2 = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  using ::testing::HasSubstr;
  EXPECT_THAT(
      run("apply", NetworkFixture::applyPayload("eth0", R"({"method":"manual","address":"10.0.0.5"})")),
      HasSubstr(R"("state":"pending")"));
  EXPECT_THAT(run("confirm", NetworkFixture::idPayload()), HasSubstr(R"("state":"confirmed")"));
  EXPECT_THAT(run("apply", NetworkFixture::applyPayload("eth0", R"({"method":"auto"})", id2)),
              HasSubstr(R"("state":"pending")"));
  EXPECT_THAT(run("rollback", NetworkFixture::idPayload(id2)), HasSubstr(R"("state":"rolledBack")"));

  NetworkStandIn after = NetworkStandIn::parse(fs::testing::slurp(standIn));
  // After the rollback, one own-named profile is left with the first apply's address and the
  // fallback prefix 24, and no checkpoint remains.
  ASSERT_EQ(after.profiles.size(), 1U);
  EXPECT_EQ(after.profiles[0].name, "zorv-runtime-eth0");
  EXPECT_EQ(after.profiles[0].addresses, "10.0.0.5/24");
  EXPECT_TRUE(after.checkpoints.empty());
  // Phase on file, tool and first argument of each call.
  std::vector<std::string> phases;
  // Keeps the first three words of each recorded call: the phase, the tool and the first argument.
  for (const auto& c : after.calls) {
    auto words = text::splitSpace(c);
    phases.push_back(std::string(words[0]) + " " + std::string(words[1]) + " " + std::string(words[2]));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "- nmcli --terse",
                        "- nmcli --terse",
                        "- nmcli --get-values",
                        "- busctl --system",
                        "preparing nmcli --wait",
                        "preparing nmcli --wait",
                        "confirming nmcli connection",
                        "confirming busctl --system",
                        "confirmed nmcli --terse",
                        "confirmed nmcli --get-values",
                        "confirmed nmcli --get-values",
                        "confirmed busctl --system",
                        "preparing nmcli --wait",
                        "preparing nmcli --wait",
                        "rolling-back busctl --system",
                    }));
  // An unknown command line is refused by the stand-in as a failed tool.
  EXPECT_EQ(outcome(fail(n.Run(Context::background(), "nmcli", {"general", "status"}).error())),
            "network_command_failed: stand-in: unexpected command");
}

}  // namespace
}  // namespace zorv::hostcontrol::testing
