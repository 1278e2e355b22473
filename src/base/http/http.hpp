#pragma once

// The one HTTP client of the system: one request, one reply, over a fresh
// connection. Plain http over IPv4 only; it never goes through a proxy,
// whatever the environment says, and never follows a redirect (a 3xx reply
// is handed back as it came). The reply body is read through a bound, and
// the context's end (cancellation or deadline) ends the exchange at once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string host;    // an IPv4 address
  int port = 0;
  std::string path;  // from the first '/', query included
  // Content-Length, Transfer-Encoding, Host and Connection are the writer's
  // alone: a request that names one is refused as invalid.
  std::vector<Header> headers{};
  std::string body{};
};

struct Response {
  int status = 0;
  std::vector<Header> headers{};
  // At most the exchange's bound of bytes; reaching it ends the read
  // without an error.
  std::string body{};

  // The first header of this name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and reads the reply. Fails when no reply came: the
// context's own error once it has ended, else `<METHOD> "<url>": <cause>`.
Result<Response> exchange(const Context& ctx, const Request& req, std::size_t bodyLimit);

// A GET of an http:// or https:// URL (any address family; https verified
// against the system's trust store), its reply handed over as it comes: the
// status and headers to `head` before any body byte, then the body in
// pieces to `body`. An error of either ends the exchange with that error.
// No proxy and no redirect, as for exchange; the context's end ends it at
// once with the context's error. Other failures read `GET "<url>": <cause>`.
struct StreamHandlers {
  std::function<Status(const Response& head)> head;
  std::function<Status(std::string_view piece)> body;
};
Result<int> getStream(const Context& ctx, std::string_view url, const StreamHandlers& handlers);

}  // namespace zorv::http
