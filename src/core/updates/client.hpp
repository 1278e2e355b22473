#pragma once

// The verifier's HTTP client, reserved for fetching releases: one GET over
// http or https, never through a proxy and never across a redirect.

#include <chrono>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io/reader.hpp"

namespace zorv::updates {

inline constexpr std::chrono::seconds kClientTimeout{120};

class Client {
 public:
  // The limit of one whole exchange; zero leaves the caller's context alone
  // to limit it.
  std::chrono::nanoseconds Timeout{};

  // The reply's status, its body written to `body` as it comes. A 301, 302,
  // 303, 307 or 308 that names a Location fails with "update redirects
  // prohibited" before anything is written.
  [[nodiscard]] Result<int> Get(const Context& ctx, std::string_view url, io::Writer& body) const;
};

}  // namespace zorv::updates
