#pragma once

// Test-only: small valid catalogs to break one rule at a time.

#include <string>
#include <vector>

#include "core/handover/catalog.hpp"

namespace zorv::handover::testing {

inline json::RawJSON raw(std::string_view text) {
  json::RawJSON r;
  // Set unchecked, so that a test can hold what no decoder would produce.
  json::RawAccess::bytes(r) = std::string(text);
  return r;
}

inline opcua::Connection connection(std::string id, std::string endpoint = "opc.tcp://plc-1:4840") {
  return opcua::Connection{.id = std::move(id),
                           .endpointUrl = std::move(endpoint),
                           .securityMode = "SignAndEncrypt",
                           .securityPolicy = "Basic256Sha256",
                           .username = "operator",
                           .password = "secret"};
}

inline Leaf leaf(std::string machine, std::string command, std::string off = "false", std::string type = "") {
  return Leaf{.machineId = std::move(machine),
              .commandId = std::move(command),
              .nodeId = "ns=2;s=Line 1.Start",
              .dataType = std::move(type),
              .offValue = raw(off)};
}

// Two connections, three leaves, every leaf valid.
inline Catalog validCatalog() {
  Catalog c;
  c.groups = std::vector<Group>{
      Group{.connection = connection("plc-a"),
            .leaves = {leaf("press", "clamp"), leaf("press", "feed", "0", "Int32")}},
      Group{.connection = connection("plc-b", "opc.tcp://plc-2:4840/ua"),
            .leaves = {leaf("saw", "clamp", "\"off\"")}},
  };
  return c;
}

}  // namespace zorv::handover::testing
