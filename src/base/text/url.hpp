#pragma once

// The one URL reader of the system, for database URLs that carry accounts.
// It reads "scheme:opaque" and "scheme://userinfo@host:port/path?query#frag"
// the way the backend's own URL reader does: the scheme is lowered, user
// and password are percent-decoded, the user information and the query are
// kept as written so that a caller can rebuild the URL with another path
// and every other byte kept. Errors never quote the text: a URL may hold a
// password.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace zorv::text {

struct URL {
  std::string scheme;  // lower case
  // The part after "scheme:" when it does not start with "/".
  std::string opaque;
  // "//" and an authority followed the scheme.
  bool hasAuthority = false;
  // Present when the authority holds an "@".
  std::optional<std::string> rawUserInfo;
  std::string user;
  std::optional<std::string> password;
  // The host name without brackets and port; the port's digits ("" when none).
  std::string host;
  std::string port;
  // "host:port" as written: brackets around an IPv6 host kept.
  std::string rawHost;
  std::string path;  // decoded
  std::string rawPath;
  bool hasQuery = false;  // a "?" was there, even with nothing after it
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;  // decoded

  // The URL as written but for the path, which becomes `newPath` (already
  // in its escaped form); fragment dropped.
  [[nodiscard]] std::string withPath(std::string_view newPath) const;
};

Result<URL> parseURL(std::string_view text);

// "k=v&k2=v2": pairs in order, "+" as a space, percent-decoded; empty
// segments skipped. A bad escape or a ";" fails the whole query.
Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view rawQuery);

// Percent-decoding of one component ("%41" is "A"); "+" stays "+".
Result<std::string> percentDecode(std::string_view s);

}  // namespace zorv::text
