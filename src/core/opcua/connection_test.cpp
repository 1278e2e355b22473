/*
 * Checks Connection against its stated rules: validation names the first out-of-bounds setting in
 * field order, accessors return configured values unchecked or defaults, WriteBudget equals
 * timeout × (retries + 1) + delay × retries, and Key matches a SHA-256 that a python3 script
 * computes over the same JSON encoding.
 */
#include "core/opcua/connection.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::opcua {
namespace {

using namespace std::chrono_literals;

// A Connection without Communication passes; the second block puts every setting on one of its
// bounds.
TEST(ValidateCommunicationTest, BoundsInFieldOrder) {
  Connection c;
  EXPECT_TRUE(c.ValidateCommunication().has_value());

  c.communication = Communication{.pollIntervalMs = 50,
                                  .requestTimeoutMs = 60000,
                                  .maxNodesPerRead = 1,
                                  .maxNodesPerWrite = 4096,
                                  .reconnectFailureThreshold = 100,
                                  .reconnectDelayMs = 50,
                                  .writeRetryCount = 0,
                                  .writeRetryDelayMs = 2000};
  EXPECT_TRUE(c.ValidateCommunication().has_value());

  c.communication = Communication{.writeRetryCount = 6};
  auto st = c.ValidateCommunication();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "connection communication.writeRetryCount is outside 0..5");

  // Two settings break here while pollIntervalMs 100 is in range; maxNodesPerWrite comes before
  // writeRetryDelayMs in kBounds, so it is the one named.
  c.communication = Communication{.pollIntervalMs = 100, .maxNodesPerWrite = 0, .writeRetryDelayMs = 2001};
  st = c.ValidateCommunication();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "connection communication.maxNodesPerWrite is outside 1..4096");

  c.communication = Communication{.reconnectDelayMs = 49};
  st = c.ValidateCommunication();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "connection communication.reconnectDelayMs is outside 50..60000");
}

TEST(ConnectionSettingsTest, AccessorsGiveConfiguredOrDefault) {
  Connection c;
  EXPECT_EQ(c.PollInterval(), 500ms);
  EXPECT_EQ(c.RequestTimeout(), 8000ms);
  EXPECT_EQ(c.ReconnectDelay(), 250ms);
  EXPECT_EQ(c.MaxNodesPerRead(), 256);
  EXPECT_EQ(c.MaxNodesPerWrite(), 256);
  EXPECT_EQ(c.ReconnectFailureThreshold(), 3);

  // Out-of-bounds values are returned as configured: the check is separate.
  c.communication = Communication{.pollIntervalMs = 10,
                                  .requestTimeoutMs = 70000,
                                  .maxNodesPerRead = 9000,
                                  .maxNodesPerWrite = 2,
                                  .reconnectFailureThreshold = 0,
                                  .reconnectDelayMs = 1};
  EXPECT_EQ(c.PollInterval(), 10ms);
  EXPECT_EQ(c.RequestTimeout(), 70000ms);
  EXPECT_EQ(c.ReconnectDelay(), 1ms);
  EXPECT_EQ(c.MaxNodesPerRead(), 9000);
  EXPECT_EQ(c.MaxNodesPerWrite(), 2);
  EXPECT_EQ(c.ReconnectFailureThreshold(), 0);
}

TEST(ConnectionSettingsTest, WriteBudget) {
  Connection c;
  EXPECT_EQ(c.WriteBudget(2s), 4050ms);
  // Fallback 0 leaves the 8 s default: 8 s × 2 + 50 ms = 16050 ms, and a negative fallback gives
  // the same.
  EXPECT_EQ(c.WriteBudget(0s), 16050ms);
  EXPECT_EQ(c.WriteBudget(-1s), 16050ms);

  c.communication = Communication{.requestTimeoutMs = 1000, .writeRetryCount = 2, .writeRetryDelayMs = 100};
  // The configured 1000 ms overrides the 5 s fallback: 1000 × 3 + 100 × 2 = 3200 ms.
  EXPECT_EQ(c.WriteBudget(5s), 3200ms);
  c.communication = Communication{.writeRetryCount = 0};
  // Zero retries mean one attempt and no delay, so the budget is the fallback timeout alone.
  EXPECT_EQ(c.WriteBudget(3s), 3s);
  c.communication = Communication{.writeRetryDelayMs = 0};
  // One default retry with no delay: 8 s × 2 = 16 s.
  EXPECT_EQ(c.WriteBudget(0s), 16s);
}

// The fields hold characters the encoder must escape or keep: <, >, &, a line separator, a
// non-ASCII letter, a quote, a backslash, a newline and control bytes.
Connection sample() {
  return Connection{.id = "line-1",
                    .endpointUrl = "opc.tcp://plc-1:4840/<a&b>",
                    .securityMode = "SignAndEncrypt",
                    .securityPolicy = "Basic256Sha256",
                    .username = "bedien\xc3\xa9r \u2028",
                    .password = "p\"w\\d\n\x01\x7f"};
}

constexpr const char* kOracle = R"py(
import hashlib, json
def enc(v):
    s = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s
base = ["opc.tcp://plc-1:4840/<a&b>", "SignAndEncrypt", "Basic256Sha256", "bedien\u00e9r \u2028", "p\"w\\d\n\x01\x7f"]
comm = {"pollIntervalMs": 100, "maxNodesPerRead": 4096, "writeRetryCount": 0}
for name, parts in (("plain", base), ("communication", base + [enc(comm)])):
    print(name, hashlib.sha256(enc(parts).encode()).hexdigest())
)py";

TEST(ConnectionKeyTest, EqualsOracleAndIgnoresIdentity) {
  auto oracle = crypto::testing::runPythonOracle(kOracle);
  // Two output lines mean the script ran; without them the comparisons below would be meaningless.
  ASSERT_EQ(oracle.size(), 2U) << "python3 oracle did not run";

  Connection c = sample();
  EXPECT_EQ(c.Key(), encoding::hexEncode(oracle["plain"]));
  // id and credentialRef differ, yet the key stays the same.
  Connection other = c;
  other.id = "line-2";
  other.credentialRef = "vault:plc";
  EXPECT_EQ(other.Key(), c.Key());

  // writeRetryCount 0 is present, so it is encoded, unlike the unset fields.
  c.communication = Communication{.pollIntervalMs = 100, .maxNodesPerRead = 4096, .writeRetryCount = 0};
  EXPECT_EQ(c.Key(), encoding::hexEncode(oracle["communication"]));

  // A poll interval equal to its default and an empty Communication each change the key, because
  // Key looks only at whether Communication is present.
  Connection onlyPoll = sample();
  onlyPoll.communication = Communication{.pollIntervalMs = 500};
  EXPECT_NE(onlyPoll.Key(), sample().Key());
  Connection emptyComm = sample();
  emptyComm.communication = Communication{};
  EXPECT_NE(emptyComm.Key(), sample().Key());
}

}  // namespace
}  // namespace zorv::opcua
