/*
 * Reads an Ethernet interface's live state and its IPv4 configuration from nmcli's terse, escaped
 * output. Network::command runs a tool and bounds its output. Network::fields turns each
 * "key:value" line into a FieldTable, where a repeated key collects several values, and
 * firstValue, values, addressParts and dnsValues pick values out of that table.
 * Network::interfaceState reads the device first; when the device names no profile, it tries the
 * caller's owned UUID and then legacyProfile's catalog search. The configuration comes from the
 * profile when one is known and from the device otherwise, and it must pass normalizeConfiguration
 * before anything is returned.
 */
#include <algorithm>

#include "base/text/ip.hpp"
#include "base/text/unicode.hpp"
#include "runtime/hostcontrol/network.hpp"

namespace zorv::hostcontrol {
namespace {

// Every malformed-output failure in this file is built here, under the network_response_invalid
// code.
zorv::Error responseInvalid(std::string message) {
  return hostError("network_response_invalid", std::move(message));
}

// Splits on '\n' and drops empty lines, so "a\n\nb\n" gives {"a", "b"}; the views point into text,
// which must outlive the result.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Only "yes", "true" and "1" count as set; an absent key, "--" or any other word reads as false.
bool trueFlag(const FieldTable& table, std::string_view name) {
  auto v = firstValue(table, name);
  return v == "yes" || v == "true" || v == "1";
}

// Accepts one or two decimal digits, with no leading zero on two, up to 32: "8" gives 8 and "0"
// gives 0, while "08", "33" and "123" give nothing.
std::optional<int> prefixLength(std::string_view s) {
  if (s.empty() || s.size() > 2 || (s.size() == 2 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 32) return std::nullopt;
  return n;
}

}  // namespace

// An unescaped ':' starts a new field, and "\:" or "\\" add a literal character. The vector starts
// with one empty field, so "" gives {""}, and a trailing ':' adds an empty last field ("a::b:"
// gives a, "", b, ""). Any other escape, or a backslash at the very end, fails the whole line.
Result<std::vector<std::string>> splitEscaped(std::string_view line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (i + 1 == line.size()) return fail("incomplete nmcli escape");
      char next = line[++i];
      if (next != ':' && next != '\\') return fail("invalid nmcli escape");
      out.back() += next;
    } else if (c == ':') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Only the first value of the key is looked at: an absent key, an empty list or a first value of
// "--" all give "", even when later values are set.
std::string firstValue(const FieldTable& table, std::string_view name) {
  auto it = table.find(std::string(name));
  if (it == table.end() || it->second.empty() || it->second.front() == "--") return "";
  return it->second.front();
}

// Collects the bare key and its "NAME[n]" forms but not longer names such as "IP4.ADDRESSES", then
// drops empty and "--" values.
std::vector<std::string> values(const FieldTable& table, std::string_view name) {
  const std::string numbered = std::string(name) + "[";
  std::vector<const FieldTable::value_type*> entries;
  for (const auto& entry : table) {
    if (entry.first == name || entry.first.starts_with(numbered)) entries.push_back(&entry);
  }
  // Byte order of the index text, so that NAME[1] stays first even with ten
  // or more values ("[1]", "[10]", "[2]"): the first value is the primary one.
  auto index = [](const std::string& key) {
    // With the closing bracket dropped, "[1" is a prefix of "[10" and sorts first; with the
    // bracket kept, '0' sorts below ']' and "[10]" would come before "[1]". A bare key sorts
    // before every numbered one.
    return std::string_view(key).substr(0, key.size() - key.ends_with(']'));
  };
  // The sort is stable, so the values of one key keep their line order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto* a, const auto* b) { return index(a->first) < index(b->first); });
  std::vector<std::string> out;
  for (const auto* entry : entries) {
    for (const auto& v : entry->second) {
      if (!v.empty() && v != "--") out.push_back(v);
    }
  }
  return out;
}

std::pair<std::string, int> addressParts(std::string_view text) {
  auto s = text::trimSpace(text.substr(0, text.find(',')));
  auto slash = s.find('/');
  if (slash != std::string_view::npos) {
    auto addr = text::parseIPv4(s.substr(0, slash));
    auto bits = prefixLength(s.substr(slash + 1));
    if (addr && bits) return {text::formatIPv4(*addr), *bits};
  }
  return {"", 24};
}

Result<std::vector<std::string>> dnsValues(const FieldTable& table, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& v : values(table, name)) {
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      auto addr = text::parseIPv4(text::trimSpace(rest.substr(0, comma)));
      if (!addr) return fail(responseInvalid("Server DNS del profilo NetworkManager non valido"));
      out.push_back(text::formatIPv4(*addr));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Result<std::string> Network::command(const Context& ctx, std::string_view tool,
                                     const std::vector<std::string>& args) {
  // The context is checked before Run, so a request that has already ended starts no process.
  ZORV_TRY(ctx.err());
  std::string out = ZORV_TRY(Run(ctx, tool, args));
  // Output over kCommandOutputLimit, or output holding a NUL byte, is refused before any parsing.
  if (out.size() > kCommandOutputLimit || out.find('\0') != std::string::npos) {
    return fail(responseInvalid("Risposta NetworkManager non valida"));
  }
  return std::string(text::trimSpace(out));
}

Result<FieldTable> Network::fields(const Context& ctx, std::string_view fieldList,
                                   const std::vector<std::string>& args) {
  // fieldList becomes the --fields argument and goes ahead of the caller's args.
  std::vector<std::string> full = {"--terse", "--escape", "yes", "--fields", std::string(fieldList)};
  full.insert(full.end(), args.begin(), args.end());
  std::string out = ZORV_TRY(command(ctx, "nmcli", full));
  FieldTable table;
  for (auto line : lines(out)) {
    auto parts = splitEscaped(line);
    // A line with no ':' or with a bad escape fails the whole read with one shared message;
    // splitEscaped's own text is dropped.
    if (!parts || parts->size() < 2) return fail(responseInvalid("Campi NetworkManager non validi"));
    std::string value = (*parts)[1];
    // The fields after the key are joined back with ':', so a value keeps every colon it held,
    // escaped or not.
    for (std::size_t i = 2; i < parts->size(); ++i) value += ":" + (*parts)[i];
    table[(*parts)[0]].push_back(std::move(value));
  }
  return table;
}

Result<Ethernet> Network::link(std::string_view name) {
  auto all = ZORV_TRY(Interfaces());
  for (const auto& e : all) {
    // Returns the first inventory entry with this name that also fits interfaceNamePattern; a
    // listed name that fails the pattern is refused like an absent one.
    if (e.Name == name && interfaceNamePattern.matches(e.Name)) return e;
  }
  return fail(hostError("network_interface_not_allowed",
                        "La scheda selezionata non e una interfaccia Ethernet fisica gestibile"));
}

// Looks for an Ethernet profile named ownProfileName(interfaceName) and bound to that interface.
// It returns "" when none matches and fails when two do. Any catalog line without exactly three
// fields fails the search, even when the line belongs to an unrelated profile.
Result<std::string> Network::legacyProfile(const Context& ctx, std::string_view interfaceName) {
  std::string out = ZORV_TRY(command(
      ctx, "nmcli", {"--terse", "--escape", "yes", "--fields", "UUID,NAME,TYPE", "connection", "show"}));
  const std::string name = ownProfileName(interfaceName);
  std::string found;
  for (auto line : lines(out)) {
    auto parts = splitEscaped(line);
    if (!parts || parts->size() != 3) {
      return fail(responseInvalid("Catalogo connessioni NetworkManager non valido"));
    }
    const auto& uuid = (*parts)[0];
    if ((*parts)[1] != name || (*parts)[2] != "802-3-ethernet") continue;
    if (!validUUID(uuid)) return fail(responseInvalid("Identita connessione non valida"));
    FieldTable bound =
        ZORV_TRY(fields(ctx, "connection.interface-name", {"connection", "show", "uuid", uuid}));
    if (firstValue(bound, "connection.interface-name") != interfaceName) continue;
    if (!found.empty()) {
      return fail(hostError("network_profile_ambiguous",
                            "Piu profili configurati per la stessa scheda; verificare NetworkManager"));
    }
    found = uuid;
  }
  return found;
}

Result<Interface> Network::interfaceState(const Context& ctx, std::string_view name, bool carrier,
                                          std::string_view ownedUuid) {
  FieldTable dev =
      ZORV_TRY(fields(ctx,
                      "GENERAL.STATE,GENERAL.CONNECTION,GENERAL.CON-UUID,GENERAL.HWADDR,IP4.ADDRESS,"
                      "IP4.GATEWAY,IP4.DNS",
                      {"device", "show", std::string(name)}));
  Interface out;
  out.name = std::string(name);
  out.state = firstValue(dev, "GENERAL.STATE");
  if (out.state.empty()) out.state = "unknown";
  out.macAddress = firstValue(dev, "GENERAL.HWADDR");
  out.connectionName = firstValue(dev, "GENERAL.CONNECTION");
  out.connectionUuid = firstValue(dev, "GENERAL.CON-UUID");
  out.gateway = firstValue(dev, "IP4.GATEWAY");
  out.addresses = values(dev, "IP4.ADDRESS");
  out.dns = values(dev, "IP4.DNS");
  out.carrier = carrier;
  // ownedUuid is used only when the device reports no profile, and legacyProfile is used only when
  // ownedUuid is also empty; a profile found this way is reported under the own profile name.
  if (out.connectionUuid.empty()) {
    std::string uuid(ownedUuid);
    if (uuid.empty()) uuid = ZORV_TRY(legacyProfile(ctx, name));
    if (!uuid.empty()) {
      out.connectionUuid = uuid;
      out.connectionName = ownProfileName(name);
    }
  }

  engine::NetworkConfiguration& c = out.configuration;
  if (out.connectionUuid.empty()) {
    auto [address, prefix] = addressParts(out.addresses.empty() ? "" : out.addresses.front());
    c.method = address.empty() ? "auto" : "manual";
    c.address = address;
    c.prefix = prefix;
    c.gateway = out.gateway;
    c.dns = out.dns;
    c.defaultRoute = !out.gateway.empty();
    c.autoconnect = true;
  } else {
    // A UUID the device reports has not been checked before this point, so a form such as "{x}" is
    // refused here before it reaches nmcli.
    if (!validUUID(out.connectionUuid))
      return fail(responseInvalid("Identita profilo NetworkManager non valida"));
    FieldTable prof = ZORV_TRY(fields(ctx,
                                      "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.never-default,"
                                      "connection.autoconnect",
                                      {"connection", "show", "uuid", out.connectionUuid}));
    auto addresses = values(prof, "ipv4.addresses");
    auto [address, prefix] = addressParts(addresses.empty() ? "" : addresses.front());
    // Only "manual" stays manual; every other method value, including an empty one, reads as auto.
    c.method = firstValue(prof, "ipv4.method") == "manual" ? "manual" : "auto";
    c.address = address;
    c.prefix = prefix;
    c.gateway = firstValue(prof, "ipv4.gateway");
    c.dns = ZORV_TRY(dnsValues(prof, "ipv4.dns"));
    c.defaultRoute = !trueFlag(prof, "ipv4.never-default");
    // An absent autoconnect flag reads as false here, whereas the device branch always sets true.
    c.autoconnect = trueFlag(prof, "connection.autoconnect");
  }
  // Only pass or fail matters here: a configuration the document rules refuse, such as one with
  // five DNS servers, fails the whole readout.
  if (!normalizeConfiguration(c)) {
    return fail(responseInvalid("Configurazione del profilo NetworkManager non rappresentabile"));
  }
  return out;
}

}  // namespace zorv::hostcontrol
