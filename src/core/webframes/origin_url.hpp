#pragma once

// A narrow reader for the one URL shape a frame origin may take:
// scheme "://" host [":" port], nothing before or after it.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::webframes {

struct OriginUrl {
  std::string scheme;                    // "http" or "https", lower case
  std::string hostname;                  // without brackets and port, lower case
  bool bracketed = false;                // the host was written as "[...]"
  std::optional<std::string_view> port;  // decimal digits, when written
};

// Refuses (nullopt) anything but an exact HTTP or HTTPS origin: more than
// 512 bytes, a control character, any of * % \ ? # " ' < > or NUL, another
// scheme, user information, an opaque part, a path, an empty host, a host
// holding { } | ^ or a backtick, an empty port or one that is not all digits.
std::optional<OriginUrl> readOriginUrl(std::string_view entry);

}  // namespace zorv::webframes
