/*
 * Decodes and checks one interface's IPv4 settings as the decode hook of NetworkConfiguration,
 * backed by two helpers that demand given top-level members in a raw JSON object. The hook first
 * requires a non-null method and then decodes into a fresh value. It trims the text fields,
 * validates method, prefix, DNS count, addresses and DNS entries in that order, and assigns to the
 * target only at the end.
 */
#include "core/engine/network_configuration.hpp"

#include "base/text/ip.hpp"
#include "base/text/unicode.hpp"

namespace zorv::engine {
namespace {

constexpr std::size_t kMaxDNS = 4;
constexpr json::Int kMaxPrefix = 32;

// Text holding ":" is refused even where it would denote an IPv4 address.
bool isIPv4(std::string_view s) { return text::parseIPv4(s).has_value(); }

}  // namespace

Result<RawMembers> requireJSONMembers(std::string_view text, const std::vector<std::string>& keys) {
  RawMembers members;
  // Text that is not an object fails with the decoder's own message, while "null" decodes to an
  // empty map and so reports the first key as missing.
  ZORV_TRY(json::decodePlain(text, members));
  for (const auto& key : keys) {
    if (!members.contains(key)) return fail("Campo richiesto: " + key);
  }
  return members;
}

Result<RawMembers> requireJSONNonNullMembers(std::string_view text, const std::vector<std::string>& keys) {
  RawMembers members = ZORV_TRY(requireJSONMembers(text, keys));
  for (const auto& key : keys) {
    // The raw bytes are trimmed first, so " null " also counts as null.
    if (text::trimSpace(members.at(key).bytes()) == "null") return fail("Campo non valido: " + key);
  }
  return members;
}

Status UnmarshalNetworkConfiguration(std::string_view raw, NetworkConfiguration& out) {
  ZORV_TRY(requireJSONNonNullMembers(raw, {"method"}));
  NetworkConfiguration c;
  // The decode starts from the defaults, and ignoreOwnHook keeps it from entering this hook again.
  ZORV_TRY(json::decodePlain(raw, c, json::PlainOptions().ignoreOwnHook()));
  c.address = std::string(text::trimSpace(c.address));
  c.gateway = std::string(text::trimSpace(c.gateway));
  if ((c.method != "auto" && c.method != "manual") || c.prefix < 0 || c.prefix > kMaxPrefix ||
      (c.dns && c.dns->size() > kMaxDNS)) {
    return fail("Configurazione IPv4 non valida");
  }
  if ((!c.address.empty() && !isIPv4(c.address)) || (!c.gateway.empty() && !isIPv4(c.gateway)) ||
      (c.method == "manual") == c.address.empty()) {
    return fail("Indirizzo IPv4 non valido per la modalita scelta");
  }
  if (c.dns) {
    for (auto& server : *c.dns) {
      // Each entry is trimmed in place before the check, so the stored list holds the trimmed
      // texts.
      server = std::string(text::trimSpace(server));
      if (!isIPv4(server)) return fail("DNS IPv4 non valido");
    }
  }
  out = std::move(c);
  return ok();
}

}  // namespace zorv::engine
