/*
 * Checks a handover catalog of OPC UA connections and held-command leaves against fixed bounds and
 * uniqueness rules, and derives its SHA-256 digest. Validate walks the groups in order, testing
 * each connection with exactConnection and each leaf with exactLeaf, which parses the OFF value
 * through scalar. Digest runs Validate first and hashes the compact JSON encoding only when that
 * passes.
 */
#include "core/handover/catalog.hpp"

#include <set>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/tokenizer.hpp"
#include "base/text/url.hpp"
#include "core/opcua/nodeid.hpp"

namespace zorv::handover {
namespace {

// Every leaf refusal gives this one text, whether the cause is a bad id, node id, OFF value or a
// repeated machine/command pair.
constexpr std::string_view kLeafRefused = "exact original held-command leaf/OFF value required";

// 1 to `max` bytes without NUL, CR or LF.
bool boundedLine(std::string_view s, std::size_t max = 160) {
  // The explicit length of 3 is needed: a view built from the literal alone would stop at the NUL,
  // have length zero and find nothing.
  return !s.empty() && s.size() <= max &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool exactEndpoint(std::string_view endpoint) {
  // Length is bounded before parsing: 4096 bytes pass, 4097 fail.
  if (endpoint.size() > 4096) return false;
  auto url = text::parseURL(endpoint);
  // Any user information, query or fragment refuses the endpoint, even an empty query such as a
  // trailing '?'.
  return url && url->scheme == "opc.tcp" && !url->host.empty() && !url->rawUserInfo && !url->hasQuery &&
         !url->hasFragment;
}

bool exactConnection(const opcua::Connection& c) {
  // Any credential reference refuses the connection. Other connection settings, such as
  // communication, are not checked here.
  return boundedLine(c.id) && exactEndpoint(c.endpointUrl) && c.credentialRef.empty() &&
         c.username.size() <= 1024 && c.password.size() <= 8192;
}

bool exactLeaf(const Leaf& leaf) {
  if (!boundedLine(leaf.machineId) || !boundedLine(leaf.commandId)) return false;
  // After the 4096-byte bound, the node id must also parse as an OPC UA node id; "x=1" does not.
  if (leaf.nodeId.empty() || leaf.nodeId.size() > 4096 || !opcua::parseNodeId(leaf.nodeId)) return false;
  auto off = scalar(leaf.offValue.bytes());
  if (!off) return false;
  // An empty data type skips the type check; otherwise the parsed OFF scalar must match the named
  // type, and an unknown type name is refused.
  return leaf.dataType.empty() || opcua::ScalarMatches(*off, leaf.dataType);
}

}  // namespace

Result<opcua::Scalar> scalar(std::string_view raw) {
  json::Tokenizer tok(raw);
  json::Token first;
  json::Token extra;
  // Requires one value and then the end of input: a second value, a trailing comma or a tokenizer
  // error fails here. Surrounding white space is accepted.
  if (!tok.next(first) || !tok.skipRest(first) || tok.next(extra) || !tok.atEnd()) {
    return fail("one original OFF scalar required");
  }
  switch (first.kind) {
    case json::TokenKind::trueValue:
      return opcua::Scalar(true);
    case json::TokenKind::falseValue:
      return opcua::Scalar(false);
    case json::TokenKind::number:
      // A number keeps its decimal text as written, so 1.50e0 is not normalized.
      return opcua::Scalar(opcua::Number{std::string(tok.raw(first))});
    case json::TokenKind::string: {
      std::string s;
      ZORV_TRY(json::decodePlain(tok.raw(first), s));
      return opcua::Scalar(std::move(s));
    }
    default:
      return fail("original OFF value must be scalar");
  }
}

Result<std::size_t> Catalog::Validate() const {
  if (!groups) return 0;
  // The group count is bounded before the walk; the leaf total is only known, and bounded, after
  // it.
  if (groups->size() > kMaxGroups) return fail("original connection catalog exceeds capacity");
  // The sets hold views into this catalog's strings, so they are only valid during this call.
  std::set<std::string_view> connectionIds;
  std::set<std::pair<std::string_view, std::string_view>> commands;
  std::size_t leaves = 0;
  for (const auto& g : *groups) {
    // Connection ids must be unique across all groups. A group with no leaves is also refused with
    // the connection text.
    if (!exactConnection(g.connection) || !connectionIds.insert(g.connection.id).second || g.leaves.empty()) {
      return fail("exact original OPC UA connection required");
    }
    for (const auto& leaf : g.leaves) {
      // The machine/command pair must be unique across the whole catalog; the same command id
      // under two machines is allowed.
      if (!exactLeaf(leaf) || !commands.emplace(leaf.machineId, leaf.commandId).second) {
        return fail(std::string(kLeafRefused));
      }
    }
    leaves += g.leaves.size();
  }
  if (leaves > kMaxLeaves) return fail("original held-command catalog exceeds capacity");
  return leaves;
}

// Validate runs first, so a refused catalog is never encoded; its leaf count is discarded.
Result<std::string> Catalog::Digest() const {
  ZORV_TRY(Validate());
  std::string text = json::encode(*this);
  // Leaves within every other bound can still exceed this 16777216-byte limit, e.g. five OFF
  // strings of 3.5 MB.
  if (text.size() > kMaxDigestText) return fail("bounded original release catalog required");
  return encoding::hexEncode(crypto::sha256(text));
}

}  // namespace zorv::handover
