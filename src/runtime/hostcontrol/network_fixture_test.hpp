#pragma once

// The network executor over the NetworkManager stand-in, with its state in a
// file of a temporary tree and an injected clock.

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
#include "base/time/time.hpp"
#include "runtime/hostcontrol/network.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/network_standin.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::hostcontrol::testing {

inline constexpr std::string_view kTxId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline constexpr std::string_view kTxId2 = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
inline constexpr std::string_view kOldProfile = "aaaaaaaa-0000-4000-8000-000000000001";

using zorv::testing::at;

// "code: message" of a host-control error, "plain: text" of any other, or
// the result's bytes.
inline std::string outcome(const Result<json::RawJSON>& r) {
  if (r) return std::string(r->bytes());
  if (auto h = findHostError(r.error())) return h->code + ": " + h->message;
  return "plain: " + r.error().text();
}

class NetworkFixture : public ::testing::Test {
 protected:
  fs::testing::TestTree tmp;
  zorv::testing::NetworkStandIn nm;
  std::vector<Ethernet> inventory{{"eth0", true}, {"eth1", false}};
  time::Instant clock = at("2026-12-14T10:00:00Z");
  std::string statePath = tmp / "network.json";
  // Saves from this number on fail without writing.
  int saves = 0;
  int failSavesFrom = 1 << 30;
  // Called after every stand-in call, with its label.
  std::function<void(const std::string&)> afterCall;
  // Durable steps taken: saves and host-changing calls. Once it reaches
  // crashAfter (when set), every later save and call fails with no effect.
  int steps = 0;
  int crashAfter = -1;

  bool crashed() const { return crashAfter >= 0 && steps >= crashAfter; }
  static bool changesHost(const std::string& label) {
    for (std::string l :
         {"CheckpointCreate", "add", "up", "modify", "CheckpointDestroy", "CheckpointRollback", "delete"}) {
      if (label == l) return true;
    }
    return false;
  }

  NetworkFixture() {
    nm.phaseFile = statePath;
    nm.devices = {{.name = "eth0",
                   .index = 3,
                   .hwaddr = "52:54:00:aa:bb:01",
                   .addresses = {"192.168.1.20/24"},
                   .gateway = "192.168.1.1",
                   .dns = {"192.168.1.1"}},
                  {.name = "eth1", .index = 4, .state = "unavailable", .hwaddr = "52:54:00:aa:bb:02"}};
  }

  // A fresh executor over the same file and stand-in.
  void wire(Network& n) {
    n.Run = [this](const Context& ctx, std::string_view tool,
                   const std::vector<std::string>& args) -> Result<std::string> {
      ZORV_TRY(ctx.err());
      if (crashed()) return fail(hostError("network_command_failed", "crashed"));
      auto r = nm.call(tool, args);
      const std::string label = zorv::testing::NetworkStandIn::label(tool, args);
      if (changesHost(label)) ++steps;
      if (afterCall) afterCall(label);
      if (r.exit != 0) {
        std::string msg(text::trimSpace(r.err));
        return fail(hostError("network_command_failed", msg.empty() ? "Comando host non riuscito" : msg));
      }
      return r.out;
    };
    n.Interfaces = [this]() -> Result<std::vector<Ethernet>> { return inventory; };
    n.Load = [this]() -> Result<NetworkState> {
      std::string doc = fs::testing::slurp(statePath);
      NetworkState s;
      if (doc.empty()) return s;
      ZORV_TRY(json::decodeStrict(doc, s));
      return s;
    };
    n.Save = [this](const NetworkState& s) -> Status {
      if (crashed() || ++saves >= failSavesFrom) return fail("save refused");
      fs::testing::writeFile(statePath, json::encode(s, true) + "\n", 0600);
      ++steps;
      return ok();
    };
    n.Now = [this] { return clock; };
  }

  Result<json::RawJSON> exec(std::string_view op, std::string_view payload = "{}") {
    Network n;
    wire(n);
    return n.Execute(Context::background(), op, *json::RawJSON::parse(payload));
  }

 public:
  static std::string applyPayload(std::string_view iface, std::string_view config,
                                  std::string_view id = kTxId) {
    return R"({"interfaceName":")" + std::string(iface) + R"(","transactionId":")" + std::string(id) +
           R"(","configuration":)" + std::string(config) + "}";
  }
  static std::string idPayload(std::string_view id = kTxId) {
    return R"({"transactionId":")" + std::string(id) + R"("})";
  }

 protected:
  NetworkState stored() {
    NetworkState s;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(statePath), s));
    return s;
  }
  std::string phase() {
    auto s = stored();
    return s.transaction ? s.transaction->phase : "";
  }
  // The recorded calls from `from` on.
  std::vector<std::string> callsFrom(std::size_t from) {
    return std::vector<std::string>(nm.calls.begin() + static_cast<std::ptrdiff_t>(from), nm.calls.end());
  }
};

}  // namespace zorv::hostcontrol::testing
