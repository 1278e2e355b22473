/*
 * Parses the text form of an OPC UA node id into a NodeId. parseNodeId strips an optional
 * "ns=<index>;" prefix, then dispatches on the single letter before '='. guidBytes handles the
 * dashed GUID layout. Every refusal returns the same error from invalid().
 */
#include "core/opcua/nodeid.hpp"

#include <optional>

#include "base/encoding/encoding.hpp"
#include "base/text/numbers.hpp"

namespace zorv::opcua {
namespace {

Error invalid() { return Error::msg("invalid OPC UA node id"); }

// 8-4-4-4-12 hex digits, either case; the bytes in the order written.
std::optional<std::vector<std::uint8_t>> guidBytes(std::string_view s) {
  // Requires exactly 36 characters with dashes at 8, 13, 18 and 23; any other layout, such as a
  // braced GUID of 38 characters, is refused before any decoding.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) digits += s[i];
  }
  // The 32 remaining digits decode pair by pair in written order, so "72962B91-..." yields 16
  // bytes starting with 0x72.
  return encoding::hexDecode(digits);
}

}  // namespace

Result<NodeId> parseNodeId(std::string_view text) {
  NodeId id;
  if (text.starts_with("ns=")) {
    // Only the first ';' ends the prefix, so in "ns=0;s=a;b=c" the string identifier is "a;b=c".
    auto semi = text.find(';');
    if (semi == std::string_view::npos) return fail(invalid());
    // The 16 bounds the index to uint16, so the cast below never truncates; as the tests show,
    // "ns=65536" and an empty "ns=;" are refused here.
    auto ns = text::parseUnsignedDecimal(text.substr(3, semi - 3), 16);
    if (!ns) return fail(invalid());
    id.namespaceIndex = static_cast<std::uint16_t>(*ns);
    text.remove_prefix(semi + 1);
  }
  // This also catches an empty rest, as in "ns=1;", and an unrecognised prefix such as "NS=1;i=1",
  // whose second character is 'S', not '='.
  if (text.size() < 2 || text[1] != '=') return fail(invalid());
  std::string_view value = text.substr(2);
  switch (text[0]) {
    case 'i': {
      auto n = text::parseUnsignedDecimal(value, 32);
      if (!n) return fail(invalid());
      id.kind = NodeId::Kind::numeric;
      id.numeric = static_cast<std::uint32_t>(*n);
      return id;
    }
    case 's':
      if (value.empty()) return fail(invalid());
      id.kind = NodeId::Kind::string;
      id.text = std::string(value);
      return id;
    case 'g': {
      auto bytes = guidBytes(value);
      if (!bytes) return fail(invalid());
      id.kind = NodeId::Kind::guid;
      id.bytes = std::move(*bytes);
      return id;
    }
    case 'b': {
      auto bytes = encoding::base64Decode(value);
      if (!bytes || bytes->empty()) return fail(invalid());
      id.kind = NodeId::Kind::opaque;
      id.bytes = std::move(*bytes);
      return id;
    }
    default:
      return fail(invalid());
  }
}

}  // namespace zorv::opcua
