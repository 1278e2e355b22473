#pragma once

// The IPv4 settings of one Ethernet interface as the Runtime asks for them.
// The document decodes itself: wherever a NetworkConfiguration is read (a
// request, the saved transaction state, an interface report) its members are
// defaulted, trimmed and checked while decoding, so an invalid configuration
// never exists in memory. Its sentences reach the HMI user, in Italian.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"

namespace zorv::engine {

struct NetworkConfiguration {
  std::string method{};  // "auto" or "manual"
  std::string address{};
  json::Int prefix = 24;
  std::string gateway{};
  // Absent only when a document gave null: it is then written as null.
  std::optional<std::vector<std::string>> dns = std::vector<std::string>{};
  bool defaultRoute = true;
  bool autoconnect = true;

  friend bool operator==(const NetworkConfiguration&, const NetworkConfiguration&) = default;
};

// The decode hook: replaces `out` only when `raw` holds a valid configuration.
Status UnmarshalNetworkConfiguration(std::string_view raw, NetworkConfiguration& out);

constexpr auto jsonFields(json::Tag<NetworkConfiguration>) {
  using namespace json;
  using C = NetworkConfiguration;
  return record<C>("NetworkConfiguration", field("method", &C::method), field("address", &C::address),
                   field("prefix", &C::prefix), field("gateway", &C::gateway), field("dns", &C::dns),
                   field("defaultRoute", &C::defaultRoute), field("autoconnect", &C::autoconnect))
      .withDecodeHook(&UnmarshalNetworkConfiguration);
}

using RawMembers = std::map<std::string, json::RawJSON>;

// Decodes `text` as an object of raw members (the decoder's error unchanged)
// and requires each key, in order, compared exactly: "Campo richiesto: <key>".
Result<RawMembers> requireJSONMembers(std::string_view text, const std::vector<std::string>& keys);
// The same, and no key may hold null: "Campo non valido: <key>".
Result<RawMembers> requireJSONNonNullMembers(std::string_view text, const std::vector<std::string>& keys);

}  // namespace zorv::engine
