#include "runtime/hostcontrol/network.hpp"

#include <gtest/gtest.h>

#include "runtime/hostcontrol/network_fixture_test.hpp"

namespace zorv::hostcontrol::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBus =
    "busctl --system --json=short call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager "
    "org.freedesktop.NetworkManager ";
const std::string kCheckpoint = "/org/freedesktop/NetworkManager/Checkpoint/";
const std::string kManual =
    R"({"method":"manual","address":"10.0.0.5","prefix":8,"gateway":"10.0.0.1","dns":["1.1.1.1","8.8.8.8"],"defaultRoute":false})";

class Transactions : public NetworkFixture {};

TEST_F(Transactions, RecordTheExactCommandLinesOfEachStep) {
  // A manual apply with carrier, then its confirmation.
  ASSERT_EQ(
      outcome(exec("apply", applyPayload("eth0", kManual))),
      R"({"transaction":{"id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","interfaceName":"eth0",)"
      R"("candidateConnection":"zorv-runtime-eth0-candidate-1b4e28ba","startedAt":"2026-12-14T10:00:00Z",)"
      R"("expiresAt":"2026-12-14T10:01:30Z","state":"pending"}})");
  const std::string u1 = stored().transaction->candidateUuid;
  EXPECT_TRUE(validUUID(u1));
  const std::vector<std::string> applied = {
      "- nmcli --terse --escape yes --fields GENERAL.CON-UUID device show eth0",
      "- nmcli --terse --escape yes --fields UUID,NAME,TYPE connection show",
      "- nmcli --get-values GENERAL.DBUS-PATH device show eth0",
      "- " + kBus + "CheckpointCreate aouu 1 /org/freedesktop/NetworkManager/Devices/3 90 2",
      "preparing nmcli --wait 20 connection add type ethernet ifname eth0 con-name "
      "zorv-runtime-eth0-candidate-1b4e28ba connection.uuid " +
          u1 +
          " connection.autoconnect no connection.autoconnect-priority 100 ipv6.method disabled ipv4.method "
          "manual "
          "ipv4.never-default yes ipv4.addresses 10.0.0.5/8 ipv4.gateway 10.0.0.1 ipv4.dns 1.1.1.1,8.8.8.8 "
          "ipv4.ignore-auto-dns yes",
      "preparing nmcli --wait 20 connection up uuid " + u1 + " ifname eth0",
  };
  EXPECT_EQ(nm.calls, applied);

  std::size_t mark = nm.calls.size();
  clock = clock + 30s;
  ASSERT_EQ(outcome(exec("confirm", idPayload())).find(R"("state":"confirmed")") != std::string::npos, true);
  EXPECT_EQ(callsFrom(mark), (std::vector<std::string>{
                                 "confirming nmcli connection modify uuid " + u1 +
                                     " connection.id zorv-runtime-eth0 connection.autoconnect yes",
                                 "confirming " + kBus + "CheckpointDestroy o " + kCheckpoint + "7",
                             }));
  EXPECT_EQ(stored().owned, (std::map<std::string, std::string>{{"eth0", u1}}));
  EXPECT_EQ(stored().transaction->candidateConnection, "zorv-runtime-eth0");

  // "auto" with DNS over the confirmed profile (priority 0 -> 100), then a rollback.
  mark = nm.calls.size();
  ASSERT_TRUE(exec("apply", applyPayload("eth0", R"({"method":"auto","dns":["9.9.9.9"]})", kTxId2)));
  const std::string u2 = stored().transaction->candidateUuid;
  EXPECT_EQ(
      callsFrom(mark),
      (std::vector<std::string>{
          "confirmed nmcli --terse --escape yes --fields GENERAL.CON-UUID device show eth0",
          "confirmed nmcli --get-values connection.autoconnect-priority connection show uuid " + u1,
          "confirmed nmcli --get-values GENERAL.DBUS-PATH device show eth0",
          "confirmed " + kBus + "CheckpointCreate aouu 1 /org/freedesktop/NetworkManager/Devices/3 90 2",
          "preparing nmcli --wait 20 connection add type ethernet ifname eth0 con-name "
          "zorv-runtime-eth0-candidate-6fa459ea connection.uuid " +
              u2 +
              " connection.autoconnect no connection.autoconnect-priority 101 ipv6.method "
              "disabled ipv4.method auto ipv4.never-default no ipv4.dns 9.9.9.9 "
              "ipv4.ignore-auto-dns yes",
          "preparing nmcli --wait 20 connection up uuid " + u2 + " ifname eth0",
      }));
  mark = nm.calls.size();
  EXPECT_NE(outcome(exec("rollback", idPayload(kTxId2))).find(R"("state":"rolledBack")"), std::string::npos);
  EXPECT_EQ(callsFrom(mark),
            (std::vector<std::string>{"rolling-back " + kBus + "CheckpointRollback o " + kCheckpoint + "8"}));
  EXPECT_EQ(nm.profile(u2), nullptr);
  EXPECT_EQ(nm.device("eth0")->activeUuid, u1);

  // Without carrier the profile is only added; the stand-in's own rollback
  // after 90 s is then found by the expiry check.
  mark = nm.calls.size();
  const std::string id3 = "0e4b1c3a-1111-4222-8333-444455556666";
  ASSERT_TRUE(exec("apply", applyPayload("eth1", R"({"method":"auto"})", id3)));
  auto added = callsFrom(mark);
  ASSERT_FALSE(added.empty());
  EXPECT_NE(added.back().find("connection add type ethernet ifname eth1"), std::string::npos);
  EXPECT_NE(added.back().find("ipv4.never-default no ipv4.ignore-auto-dns no"), std::string::npos);
  clock = clock + 91s;
  nm.now += 91;
  mark = nm.calls.size();
  EXPECT_EQ(outcome(exec("status")), R"({"transaction":null})");
  EXPECT_EQ(callsFrom(mark),
            (std::vector<std::string>{
                "pending nmcli --get-values UUID connection show",
                "pending busctl --system --json=short get-property org.freedesktop.NetworkManager "
                "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager Checkpoints",
            }));
  EXPECT_EQ(phase(), "rolledBack");
}

TEST_F(Transactions, PriorityFollowsTheCurrentProfile) {
  struct Case {
    std::string priority;  // empty: no current profile
    std::string want;      // the candidate's priority or the error
  } cases[] = {
      {"", "100"},
      {"0", "100"},
      {"99", "100"},
      {"-5", "100"},
      {"100", "101"},
      {"250", "251"},
      {"2147483646", "2147483647"},
      {"2147483647",
       "network_profile_priority_invalid: Priorita del profilo attuale non gestibile automaticamente"},
      {"2147483648",
       "network_profile_priority_invalid: Priorita del profilo attuale non gestibile automaticamente"},
      {"abc", "network_profile_priority_invalid: Priorita del profilo attuale non gestibile automaticamente"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    ::unlink(statePath.c_str());
    nm.profiles.clear();
    nm.checkpoints.clear();
    nm.device("eth0")->activeUuid = "";
    if (!c.priority.empty()) {
      nm.profiles.push_back(
          {.uuid = std::string(kOldProfile), .name = "Wired", .ifname = "eth0", .priority = c.priority});
      nm.device("eth0")->activeUuid = std::string(kOldProfile);
    }
    auto r = exec("apply", applyPayload("eth0", R"({"method":"auto"})"));
    if (!r) {
      EXPECT_EQ(outcome(r), c.want);
      EXPECT_TRUE(nm.checkpoints.empty());
      continue;
    }
    const auto* cand = nm.profile(stored().transaction->candidateUuid);
    ASSERT_NE(cand, nullptr);
    EXPECT_EQ(cand->priority, c.want);
  }
}

TEST_F(Transactions, CurrentProfileComesFromDeviceThenOwnedThenLegacy) {
  const std::string owned = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string legacy = "cccccccc-0000-4000-8000-000000000003";
  nm.profiles = {{.uuid = owned, .name = "Office", .ifname = "eth0", .priority = "300"},
                 {.uuid = legacy, .name = "zorv-runtime-eth0", .ifname = "eth0", .priority = "400"},
                 {.uuid = std::string(kOldProfile), .name = "Wired", .ifname = "eth0", .priority = "200"}};
  struct Case {
    std::string active;
    std::string owned;
    std::string want;
  } cases[] = {
      {std::string(kOldProfile), owned, "201"},
      {"", owned, "301"},
      {"", "", "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    NetworkState s;
    if (!c.owned.empty()) s.owned["eth0"] = c.owned;
    fs::testing::writeFile(statePath, json::encode(s), 0600);
    nm.checkpoints.clear();
    nm.device("eth0")->activeUuid = c.active;
    ASSERT_TRUE(exec("apply", applyPayload("eth0", R"({"method":"auto"})"))) << c.want;
    EXPECT_EQ(nm.profile(stored().transaction->candidateUuid)->priority, c.want);
    nm.profiles.resize(3);
  }
}

}  // namespace
}  // namespace zorv::hostcontrol::testing
