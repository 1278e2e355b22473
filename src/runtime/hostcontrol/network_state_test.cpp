/*
 * Unit tests for the persisted network state's validation, the UUID syntax check and configuration
 * normalization. Each Validate case starts from validState(), applies one change and compares the
 * first failure. validation() renders that failure as "ok", as "code: message" for host errors, or
 * as the plain error text. The UUID and normalization tests call the free functions directly with
 * literal inputs.
 */
#include "runtime/hostcontrol/network_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/hostcontrol/command_linux.hpp"
#include "runtime/hostcontrol/network_fixture_test.hpp"

namespace zorv::hostcontrol::testing {
namespace {

using namespace std::chrono_literals;

// Builds the baseline that Validate accepts: one owned eth0 profile and a pending auto-method
// transaction. Its expiry sits exactly 90 s after its start, and its candidate name comes from the
// same interface and id. Each case below changes one aspect of this baseline.
NetworkState validState() {
  NetworkState s;
  s.owned["eth0"] = std::string(kOldProfile);
  Transaction t;
  t.id = std::string(kTxId);
  t.interfaceName = "eth0";
  t.candidateConnection = candidateProfileName("eth0", kTxId);
  t.candidateUuid = "0e4b1c3a-1111-4222-8333-444455556666";
  t.checkpoint = "/org/freedesktop/NetworkManager/Checkpoint/7";
  t.device = "/org/freedesktop/NetworkManager/Devices/3";
  t.startedAt = at("2026-12-14T10:00:00Z");
  t.expiresAt = t.startedAt + 90s;
  t.phase = "pending";
  t.configuration.method = "auto";
  s.transaction = t;
  return s;
}

// Flattens a Validate result into one comparable string: host errors carry their code before the
// message, other errors only their text.
std::string validation(const NetworkState& s) {
  auto st = s.Validate();
  if (st) return "ok";
  if (auto h = findHostError(st.error())) return h->code + ": " + h->message;
  return st.error().text();
}

TEST(NetworkState, ValidateNamesTheFirstFailure) {
  const std::string kTx = "invalid private network transaction";
  struct Case {
    std::string name;
    std::function<void(NetworkState&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](NetworkState&) {}, "ok"},
      {"no transaction", [](NetworkState& s) { s.transaction.reset(); }, "ok"},
      {"confirmed own name",
       [](NetworkState& s) {
         // A confirmed transaction may carry the final per-interface profile name instead of the
         // candidate name, and it still validates.
         s.transaction->candidateConnection = "zorv-runtime-eth0";
         s.transaction->phase = "confirmed";
       },
       "ok"},
      {"format 2", [](NetworkState& s) { s.formatVersion = 2; }, "invalid private network state"},
      {"257 owned",
       [](NetworkState& s) {
         // Adds 256 entries to the existing eth0 one, making 257 owned profiles, which the state
         // refuses as a whole rather than per entry.
         for (int i = 0; i < 256; ++i) s.owned[fmt::format("e{}", i)] = std::string(kOldProfile);
       },
       "invalid private network state"},
      {"upper-case owned", [](NetworkState& s) { s.owned["eth0"] = "AAAAAAAA-0000-4000-8000-000000000001"; },
       "invalid owned network profile"},
      {"owned bad name", [](NetworkState& s) { s.owned["eth 0"] = std::string(kOldProfile); },
       "invalid owned network profile"},
      {"all-zero id", [](NetworkState& s) { s.transaction->id = "00000000-0000-0000-0000-000000000000"; },
       kTx},
      {"91 s", [](NetworkState& s) { s.transaction->expiresAt = s.transaction->startedAt + 91s; }, kTx},
      {"90 s and 1 ns",
       [](NetworkState& s) { s.transaction->expiresAt = s.transaction->startedAt + 90s + 1ns; }, kTx},
      {"unset start",
       [](NetworkState& s) {
         // Keeps the 90 s span but measures it from a zero start, so the refusal comes from the
         // unset start and not from the length.
         s.transaction->startedAt = {};
         s.transaction->expiresAt = time::Instant{} + 90s;
       },
       kTx},
      {"other interface's candidate",
       [](NetworkState& s) { s.transaction->candidateConnection = candidateProfileName("eth1", kTxId); },
       kTx},
      {"device path",
       [](NetworkState& s) { s.transaction->device = "/org/freedesktop/NetworkManager/Devices/x"; }, kTx},
      {"checkpoint path", [](NetworkState& s) { s.transaction->checkpoint = "/x"; }, kTx},
      {"upper-case candidate uuid",
       [](NetworkState& s) { s.transaction->candidateUuid = "0E4B1C3A-1111-4222-8333-444455556666"; }, kTx},
      {"rolled-back", [](NetworkState& s) { s.transaction->phase = "rolled-back"; },
       "invalid private network phase"},
      {"rollingback", [](NetworkState& s) { s.transaction->phase = "rollingback"; },
       "invalid private network phase"},
      {"manual without address", [](NetworkState& s) { s.transaction->configuration.method = "manual"; },
       "invalid_network_configuration: Configurazione IPv4 non valida"},
  };
  // Each case gets a fresh baseline, so changes never carry over from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkState s = validState();
    c.change(s);
    EXPECT_EQ(validation(s), c.want);
  }
}

TEST(NetworkState, CanonicalUUIDOnly) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},  // version 1
      {"00000000-0000-0000-0000-000000000001", true},
      {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", false},
      {"{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", false},
      {"urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", false},
      {"1b4e28ba2fa111d2883f0016d3cca427", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", false},
      {"1b4e28ba2-fa1-11d2-883f-0016d3cca427", false},
      {"", false},
  };
  // Only the lower-case hyphenated form passes; braces, a urn prefix, upper case, missing or
  // shifted hyphens, a short last group and the empty string all fail.
  for (const auto& c : cases) EXPECT_EQ(validUUID(c.text), c.want) << c.text;
}

TEST(NetworkState, NormalizationTrimsAndRefusesWithOneCode) {
  engine::NetworkConfiguration c;
  c.method = "manual";
  // Spaces around the address and around each DNS entry are trimmed rather than refused.
  c.address = " 10.0.0.5 ";
  c.dns = std::vector<std::string>{" 1.1.1.1"};
  auto n = normalizeConfiguration(c);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->address, "10.0.0.5");
  EXPECT_EQ(*n->dns, std::vector<std::string>{"1.1.1.1"});
  c.dns = std::vector<std::string>{"x"};
  auto bad = normalizeConfiguration(c);
  ASSERT_FALSE(bad);
  // An unparsable DNS entry surfaces as the single invalid_network_configuration host error, and
  // its plain text is the message without the code.
  EXPECT_EQ(findHostError(bad.error()),
            (Error{"invalid_network_configuration", "Configurazione IPv4 non valida"}));
  EXPECT_EQ(bad.error().text(), "Configurazione IPv4 non valida");
}

}  // namespace
}  // namespace zorv::hostcontrol::testing
