#pragma once

// OPC UA node ids in the standard text form: an optional "ns=<index>;"
// followed by "i=<uint32>", "s=<text>", "g=<guid>" or "b=<base64>".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::opcua {

struct NodeId {
  enum class Kind : std::uint8_t { numeric, string, guid, opaque };
  std::uint16_t namespaceIndex = 0;
  Kind kind = Kind::numeric;
  std::uint32_t numeric = 0;
  std::string text;                 // the string identifier
  std::vector<std::uint8_t> bytes;  // the GUID's 16 bytes as written, or the opaque bytes

  bool operator==(const NodeId&) const = default;
};

// Fails with "invalid OPC UA node id"; the text is not quoted, since a
// string identifier can be as long as the document allows.
Result<NodeId> parseNodeId(std::string_view text);

}  // namespace zorv::opcua
