#pragma once

// What an unmanaged legacy installation hands over about its field
// connections: the held commands (those whose output returns to an OFF
// value), each with the OPC UA connection and node that carry it. The
// candidate release computes the same catalog digest, so the member order
// and the compact encoding are part of the readback protocol.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/opcua/connection.hpp"
#include "core/opcua/scalar.hpp"

namespace zorv::handover {

inline constexpr std::size_t kMaxGroups = 10000;
inline constexpr std::size_t kMaxLeaves = 10000;
inline constexpr std::size_t kMaxDigestText = 16777216;

struct Leaf {
  std::string machineId{};
  std::string commandId{};
  std::string nodeId{};
  std::string dataType{};
  // Exactly one JSON scalar, kept as read.
  json::RawJSON offValue{};

  bool operator==(const Leaf&) const = default;
};

constexpr auto jsonFields(json::Tag<Leaf>) {
  using json::field;
  return json::record<Leaf>("Leaf", field("machineId", &Leaf::machineId),
                            field("commandId", &Leaf::commandId), field("nodeId", &Leaf::nodeId),
                            field("dataType", &Leaf::dataType, json::omitEmpty),
                            field("offValue", &Leaf::offValue));
}

struct Group {
  opcua::Connection connection{};
  std::vector<Leaf> leaves{};

  bool operator==(const Group&) const = default;
};

constexpr auto jsonFields(json::Tag<Group>) {
  using json::field;
  return json::record<Group>("Group", field("connection", &Group::connection),
                             field("leaves", &Group::leaves));
}

struct Catalog {
  // Absent (null) when the installation holds no held commands; an empty
  // list is another document with another digest.
  std::optional<std::vector<Group>> groups{};

  // The number of leaves.
  [[nodiscard]] Result<std::size_t> Validate() const;
  // 64 lower-case hex digits of SHA-256 over the compact encoding.
  [[nodiscard]] Result<std::string> Digest() const;

  bool operator==(const Catalog&) const = default;
};

constexpr auto jsonFields(json::Tag<Catalog>) {
  return json::record<Catalog>("Catalog", json::field("groups", &Catalog::groups));
}

// The one JSON scalar of an OFF value: a boolean, a string, or a number kept
// as its decimal text.
Result<opcua::Scalar> scalar(std::string_view raw);

}  // namespace zorv::handover
