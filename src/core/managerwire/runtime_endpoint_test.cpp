/*
 * Table tests run RuntimeEndpoint::Validate on one accepted endpoint and its matching request, and
 * each case edits one field or the age and expects success or one of the two error texts. A second
 * test strictly decodes a JSON document with one integer member swapped for an edge value and then
 * validates it. Numbers too wide for 64 bits must fail in the decoder, while wide numbers that
 * still fit reach Validate's rules.
 */
#include "core/managerwire/runtime_endpoint.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/request.hpp"
#include "core/managerwire/wire_test_support.hpp"
#include "tests/support/integer_edges.hpp"

namespace zorv::managerwire {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::kUuid;
using testing::kUuid2;

// These texts must match Validate's strings exactly, because cases compare errorText output.
const std::string kDiffers = "Runtime endpoint identity, scope or freshness differs";
const std::string kTime = "Runtime endpoint observation time invalid";

// The request that endpoint() answers, with the same request id, project and profile, so only a
// case's edit can cause a mismatch.
ManagerRequest endpointRequest() {
  ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = "plant";
  r.profileId = "line";
  r.requestId = kUuid;
  r.operation = "runtime-endpoint";
  return r;
}

// This baseline passes Validate at any age from 0 to 5 s: loopback host, a port above 1023, a 5000
// ms window, and kUuid2 as the generation so that both UUID checks hold.
RuntimeEndpoint endpoint() {
  return {1,
          "runtime-api-endpoint-v1",
          kUuid,
          "plant",
          "line",
          "build-7",
          4242,
          kUuid2,
          "127.0.0.1",
          18080,
          "2026-12-14T10:00:00.123456789+01:00",
          5000};
}

TEST(RuntimeEndpointValidate, Table) {
  struct Case {
    std::string name;
    std::function<void(RuntimeEndpoint&)> edit;
    std::chrono::nanoseconds age;
    std::string want;
  };
  // Cases sit on both sides of each limit: ages 5 s and 5 s plus 1 ns, windows of 999, 1000 and
  // 5001 ms, and ports 1023, 65535 and 65536. The last case breaks both the time text and the
  // port, showing that the identity error wins.
  const Case cases[] = {
      {"just built", [](auto&) {}, 0ns, ""},
      {"exactly 5 s old", [](auto&) {}, 5s, ""},
      {"5 s and 1 ns old", [](auto&) {}, 5s + 1ns, kDiffers},
      {"negative age", [](auto&) {}, -1ns, kDiffers},
      {"valid for 1000 ms", [](auto& e) { e.validForMs = 1000; }, 1s, ""},
      {"valid for 999 ms", [](auto& e) { e.validForMs = 999; }, 0ns, kDiffers},
      {"valid for 5001 ms", [](auto& e) { e.validForMs = 5001; }, 0ns, kDiffers},
      {"localhost", [](auto& e) { e.host = "localhost"; }, 0ns, kDiffers},
      {"port 1023", [](auto& e) { e.port = 1023; }, 0ns, kDiffers},
      {"port 65535", [](auto& e) { e.port = 65535; }, 0ns, ""},
      {"port 65536", [](auto& e) { e.port = 65536; }, 0ns, kDiffers},
      {"another request", [](auto& e) { e.requestId = kUuid2; }, 0ns, kDiffers},
      {"same request in braces", [](auto& e) { e.requestId = "{" + kUuid + "}"; }, 0ns, kDiffers},
      {"other profile", [](auto& e) { e.profileId = "line-2"; }, 0ns, kDiffers},
      {"format 2", [](auto& e) { e.formatVersion = 2; }, 0ns, kDiffers},
      {"capability", [](auto& e) { e.capability = "runtime-api-endpoint-v2"; }, 0ns, kDiffers},
      {"build id", [](auto& e) { e.buildId = ""; }, 0ns, kDiffers},
      {"process 0", [](auto& e) { e.processId = 0; }, 0ns, kDiffers},
      {"generation", [](auto& e) { e.generation = "g"s; }, 0ns, kDiffers},
      {"blank instead of T", [](auto& e) { e.observedAt = "2026-12-14 10:00:00Z"; }, 0ns, kTime},
      {"no fraction", [](auto& e) { e.observedAt = "2026-12-14T10:00:00Z"; }, 0ns, ""},
      {"zero time", [](auto& e) { e.observedAt = "0001-01-01T00:00:00Z"; }, 0ns, ""},
      {"identity before time", [](auto& e) { e.observedAt.clear(), e.port = 0; }, 0ns, kDiffers},
  };
  for (const Case& c : cases) {
    // A fresh baseline for each case keeps one case's edit from leaking into the next.
    RuntimeEndpoint e = endpoint();
    c.edit(e);
    EXPECT_EQ(errorText(e.Validate(endpointRequest(), c.age)), c.want) << c.name;
  }
}

TEST(RuntimeEndpointJson, Golden) {
  testing::roundTrip<RuntimeEndpoint>(
      R"({"formatVersion":1,"capability":"runtime-api-endpoint-v1","requestId":"r","projectId":"p","profileId":"q",)"
      R"("buildId":"b","processId":4242,"generation":"g","host":"127.0.0.1","port":18080,)"
      R"("observedAt":"2026-12-14T10:00:00.5Z","validForMs":5000})");
}

// The endpoint's integers are 64 bits wide: values past 32 bits reach its
// rules, and only a value past 64 bits is the decoder's.
TEST(RuntimeEndpointJson, IntegerEdges) {
  // Encoding the baseline keeps every other member valid, so each case isolates a single integer.
  const std::string doc = json::encode(endpoint());
  struct Case {
    std::string_view key;
    std::string_view number;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"formatVersion", edges::kPast32Bits, kDiffers},
      {"formatVersion", edges::kLargestInt, kDiffers},
      {"formatVersion", edges::kPast64Bits, edges::pastIntError("RuntimeEndpoint.formatVersion")},
      {"processId", edges::kPast32Bits, ""},
      {"processId", edges::kLargestInt, ""},
      {"processId", edges::kPast64Bits, edges::pastIntError("RuntimeEndpoint.processId")},
      {"port", edges::kPast32Bits, kDiffers},
      {"port", edges::kLargestInt, kDiffers},
      {"port", edges::kPast64Bits, edges::pastIntError("RuntimeEndpoint.port")},
      {"validForMs", edges::kPast32Bits, kDiffers},
      {"validForMs", edges::kLargestInt, kDiffers},
      {"validForMs", edges::kPast64Bits, edges::pastIntError("RuntimeEndpoint.validForMs")},
  };
  for (const Case& c : cases) {
    RuntimeEndpoint e;
    // Validate runs only after decoding succeeds; otherwise the decoder's own error is the one
    // compared.
    Status st = json::decodeStrict(edges::withNumber(doc, c.key, c.number), e);
    if (st) st = e.Validate(endpointRequest(), 0ns);
    EXPECT_EQ(errorText(st), c.want) << c.key << " " << c.number;
  }
}

}  // namespace
}  // namespace zorv::managerwire
