/*
 * Parses URL text into a URL record and splits a raw query into key/value pairs. parseURL strips
 * the fragment first, then the scheme, then the query, and only then chooses between an opaque
 * part, an authority and a plain path. parseAuthority and parseHost fill the user, password, host
 * and port, and unescape decodes each part under a Mode that sets which bytes and escapes that
 * part may hold. The raw forms of the user information, host, path and query are stored beside the
 * decoded ones so that withPath can rebuild the URL from them. Every error is fixed text that
 * never carries the input.
 */
#include "base/text/url.hpp"

#include <cctype>

#include "base/text/ip.hpp"
#include "base/text/unicode.hpp"

namespace zorv::text {

namespace {

// Picks the rules unescape applies: host limits bytes and escapes, query turns "+" into a space,
// and the other modes decode plainly.
enum class Mode { path, userPassword, host, query, fragment };

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Assumes isHex has already passed; any byte that is neither a digit nor a lower-case hex letter
// is taken as an upper-case one.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII bytes a host may hold unescaped.
bool hostByte(char c) {
  if (isAlnum(c)) return true;
  for (char ok : std::string_view("!$&'()*+,;=:[]<>\"-_.~")) {
    if (c == ok) return true;
  }
  return false;
}

// Bytes of the user information as the URL rules allow them, unescaped.
bool validUserInfo(std::string_view s) {
  for (char c : s) {
    if (isAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more bytes after "%": for "%4" at the end, i + 2 equals the size, so
      // the check fails instead of reading past the end.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return fail("invalid URL escape");
      // A host may hold escapes of non-ASCII bytes and of "%" only.
      if (mode == Mode::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        // A high digit below 8 means a byte below 0x80, so "%2f" lands here while "%c3" and "%25"
        // go on.
        return fail("invalid URL escape");
      }
      // Joins the two digits into one byte: "%41" gives 4 << 4 | 1 = 0x41, "A"; the loop then
      // skips both digits.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Raw non-ASCII bytes pass through a host unchecked; only ASCII bytes outside hostByte, such
    // as "{", are refused.
    if (mode == Mode::host && static_cast<unsigned char>(c) < 0x80 && !hostByte(c)) {
      return fail("invalid character in URL host");
    }
    // Only the query mode turns "+" into a space; percentDecode uses the user mode, so there "+"
    // stays.
    out += (c == '+' && mode == Mode::query) ? ' ' : c;
  }
  return out;
}

// Accepts an empty string, or ":" followed by digits only, so "" and ":" both pass and ":33a"
// fails; the size of the number is not checked.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status parseHost(std::string_view raw, URL& u) {
  // rawHost is stored first, as written, so withPath can repeat it with its brackets and port.
  u.rawHost = std::string(raw);
  if (raw.starts_with('[')) {
    // The last "]" closes the bracket, so whatever follows it must be the optional port.
    auto close = raw.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in URL host");
    if (!validOptionalPort(raw.substr(close + 1))) return fail("invalid port in URL host");
    std::string_view inside = raw.substr(1, close - 1);
    // Only an IPv6 address goes in brackets; a zone is not taken.
    if (!parseIPv6(inside)) return fail("invalid IPv6 address in URL host");
    u.host = std::string(inside);
    // validOptionalPort has already required a ":" right after the bracket, so the digits start
    // two bytes past it; "[::1]" alone leaves the port empty.
    if (close + 1 < raw.size()) u.port = std::string(raw.substr(close + 2));
    return ok();
  }
  std::string_view name = raw;
  // The last ":" starts the port: "h:1" gives host "h" and port "1", while "h:" gives an empty
  // port.
  if (auto colon = raw.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(raw.substr(colon))) return fail("invalid port in URL host");
    name = raw.substr(0, colon);
    u.port = std::string(raw.substr(colon + 1));
  }
  u.host = ZORV_TRY(unescape(name, Mode::host));
  return ok();
}

Status parseAuthority(std::string_view authority, URL& u) {
  u.hasAuthority = true;
  // The last "@" ends the user information, so "u:a:b@c@h" leaves host "h" and user information
  // "u:a:b@c".
  auto at = authority.rfind('@');
  // The host is parsed before the user information is looked at, so a bad host fails first.
  ZORV_TRY(parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), u));
  if (at == std::string_view::npos) return ok();
  std::string_view info = authority.substr(0, at);
  // The raw bytes are checked before any decoding, so a space or a raw non-ASCII byte fails here
  // even though unescape alone would take it.
  if (!validUserInfo(info)) return fail("invalid URL user information");
  u.rawUserInfo = std::string(info);
  // The first ":" splits user from password, so the password may hold more colons; with no ":" the
  // whole string is the user and password stays unset, while "u:" yields an empty password.
  auto colon = info.find(':');
  u.user = ZORV_TRY(unescape(info.substr(0, colon), Mode::userPassword));
  if (colon != std::string_view::npos)
    u.password = ZORV_TRY(unescape(info.substr(colon + 1), Mode::userPassword));
  return ok();
}

// The scheme and the rest; no scheme when the text does not start with one.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view s) {
  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to a ":"; a leading digit
  // or any other byte ends the scan with no scheme and the whole text as the rest.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      // A ":" as the very first byte is an error instead of an empty scheme.
      if (i == 0) return fail("missing URL scheme");
      return std::pair{s.substr(0, i), s.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, s};
}

}  // namespace

Result<std::string> percentDecode(std::string_view s) { return unescape(s, Mode::userPassword); }

Result<URL> parseURL(std::string_view text) {
  // Control bytes and DEL fail the whole URL before any part is split off.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The first "#" starts the fragment, so any "?" or "#" after it belongs to the fragment; the
  // fragment is decoded here and no raw form is kept.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = ZORV_TRY(unescape(text.substr(hash + 1), Mode::fragment));
    rest = text.substr(0, hash);
  }
  auto [scheme, afterScheme] = ZORV_TRY(splitScheme(rest));
  u.scheme = asciiLower(scheme);
  rest = afterScheme;
  // The first "?" ends the path; the query is kept raw, neither decoded nor checked here, and
  // parseQuery does that on demand.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, text not starting with "/" becomes the opaque part, as "u@h/db" in
  // "mysql:u@h/db". Without a scheme, a ":" in the first segment is refused, as in "1mysql:x".
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  // Exactly two slashes start an authority; "///db" is kept whole as the path and hasAuthority
  // stays false.
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    // The authority runs to the first "/"; with none, the path stays empty.
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ZORV_TRY(parseAuthority(authority, u));
  }
  // rawPath keeps the escaped form and path the decoded one, in which "+" stays "+".
  u.rawPath = std::string(rest);
  u.path = ZORV_TRY(unescape(rest, Mode::path));
  return u;
}

// Rebuilds from the stored fields: the lower-cased scheme, the user information and host with port
// exactly as written, the new path, then "?" and the raw query whenever a "?" was there, even with
// nothing after it; the fragment is not added.
std::string URL::withPath(std::string_view newPath) const {
  std::string out = scheme + ":";
  // An opaque URL keeps its opaque part and ignores newPath.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (rawUserInfo) out += *rawUserInfo + "@";
      out += rawHost;
    }
    out += newPath;
  }
  if (hasQuery) out += "?" + rawQuery;
  return out;
}

// Splits on each "&": empty segments are skipped, the first "=" separates key from value, a
// segment without "=" gets an empty value, and repeated keys are kept in order.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // A ";" anywhere in a segment fails the whole query rather than acting as a separator.
    if (part.find(';') != std::string_view::npos) return fail("invalid semicolon separator in URL query");
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = ZORV_TRY(unescape(part.substr(0, eq), Mode::query));
    std::string value;
    if (eq != std::string_view::npos) value = ZORV_TRY(unescape(part.substr(eq + 1), Mode::query));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace zorv::text
