/*
 * Checks and reads optional OPC UA communication settings, builds a write time budget from them,
 * and derives a session key by hashing the endpoint, security and credential fields. Validation
 * and the accessors are independent of each other: the accessors return whatever is configured,
 * even out of bounds, or a fixed default. kBounds ties each setting's JSON key to its member
 * pointer, so the check walks the settings in field order.
 */
#include "core/opcua/connection.hpp"

#include <array>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::opcua {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// One bounded setting: the key used in the error text, a pointer to its Communication member, and
// inclusive low and high limits.
struct Bound {
  std::string_view key;
  std::optional<json::Int> Communication::*member;
  json::Int low;
  json::Int high;
};

// Field order of Communication: the first setting out of bounds is named.
constexpr std::array<Bound, 8> kBounds{{
    {"pollIntervalMs", &Communication::pollIntervalMs, 50, 60000},
    {"requestTimeoutMs", &Communication::requestTimeoutMs, 100, 60000},
    {"maxNodesPerRead", &Communication::maxNodesPerRead, 1, 4096},
    {"maxNodesPerWrite", &Communication::maxNodesPerWrite, 1, 4096},
    {"reconnectFailureThreshold", &Communication::reconnectFailureThreshold, 1, 100},
    {"reconnectDelayMs", &Communication::reconnectDelayMs, 50, 60000},
    {"writeRetryCount", &Communication::writeRetryCount, 0, 5},
    {"writeRetryDelayMs", &Communication::writeRetryDelayMs, 0, 2000},
}};

// Presence decides, not value: a configured 0 is returned as 0, and the fallback covers both an
// absent Communication and an absent member.
json::Int setting(const std::optional<Communication>& c, std::optional<json::Int> Communication::*member,
                  json::Int fallback) {
  if (c && (*c).*member) return *((*c).*member);
  return fallback;
}

}  // namespace

// Returns at the first present value outside its range; absent settings and an absent
// Communication pass.
Status Connection::ValidateCommunication() const {
  if (!communication) return ok();
  for (const auto& b : kBounds) {
    const auto& v = (*communication).*b.member;
    if (v && (*v < b.low || *v > b.high)) {
      return fail(fmt::format("connection communication.{} is outside {}..{}", b.key, b.low, b.high));
    }
  }
  return ok();
}

nanoseconds Connection::PollInterval() const {
  return milliseconds(setting(communication, &Communication::pollIntervalMs, 500));
}

nanoseconds Connection::RequestTimeout() const {
  return milliseconds(setting(communication, &Communication::requestTimeoutMs, 8000));
}

nanoseconds Connection::ReconnectDelay() const {
  return milliseconds(setting(communication, &Communication::reconnectDelayMs, 250));
}

json::Int Connection::MaxNodesPerRead() const {
  return setting(communication, &Communication::maxNodesPerRead, 256);
}

json::Int Connection::MaxNodesPerWrite() const {
  return setting(communication, &Communication::maxNodesPerWrite, 256);
}

json::Int Connection::ReconnectFailureThreshold() const {
  return setting(communication, &Communication::reconnectFailureThreshold, 3);
}

// A configured request timeout wins over fallback, and fallback replaces the 8 s default only when
// positive. With no settings and fallback 2 s: 2 s × (1 + 1) + 50 ms × 1 = 4050 ms.
nanoseconds Connection::WriteBudget(nanoseconds fallback) const {
  nanoseconds timeout = std::chrono::seconds(8);
  if (communication && communication->requestTimeoutMs) {
    timeout = milliseconds(*communication->requestTimeoutMs);
  } else if (fallback > nanoseconds::zero()) {
    timeout = fallback;
  }
  json::Int retries = setting(communication, &Communication::writeRetryCount, 1);
  nanoseconds delay = milliseconds(setting(communication, &Communication::writeRetryDelayMs, 50));
  return timeout * (retries + 1) + delay * retries;
}

// When present, Communication is encoded to a string and added as a sixth element before the list
// is encoded and hashed, so even an empty Communication changes the key.
std::string Connection::Key() const {
  std::vector<std::string> parts{endpointUrl, securityMode, securityPolicy, username, password};
  if (communication) parts.push_back(json::encode(*communication));
  return encoding::hexEncode(crypto::sha256(json::encode(parts)));
}

}  // namespace zorv::opcua
