/*
 * Implements the two HTTP client calls on top of the wire layer's Conn and roundTrip. exchange
 * checks the request, dials an IPv4 address, writes the encoded request and collects the body up
 * to a bound into the returned Response. getStream parses and checks a URL, dials any address
 * family, starts TLS for https, and passes the head and body pieces to the caller's handlers as
 * they arrive. Both calls route failures through named, so that once the context has ended its own
 * error wins over any wrapped cause.
 */
#include "base/http/http.hpp"

#include <strings.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/http/wire.hpp"
#include "base/text/url.hpp"

namespace zorv::http {

namespace {

using detail::Conn;
using detail::RoundTrip;

// The context's error once it has ended, else the cause under the request's
// name.
Error named(const Context& ctx, std::string_view method, std::string_view url, const Error& cause) {
  // Once the context has ended, its error is returned unwrapped, so a cancel reads "context
  // canceled" whatever the connection reported.
  if (Status st = ctx.err(); !st) return st.error();
  return Error::msg(fmt::format("{} \"{}\": {}", method, url, cause.text()));
}

Result<text::URL> streamURL(std::string_view url) {
  text::URL u = ZORV_TRY(text::parseURL(url));
  // Only http or https URLs with a non-empty host and no user info are accepted.
  if ((u.scheme != "http" && u.scheme != "https") || !u.hasAuthority || u.host.empty() || u.rawUserInfo)
    return fail(fmt::format("GET \"{}\": unsupported URL", url));
  return u;
}

Result<int> portOf(const text::URL& u, std::string_view url) {
  if (u.port.empty()) return u.scheme == "https" ? 443 : 80;
  int port = 0;
  // Any non-digit, or a value already past 65535, sets 65536, which can never shrink back. For
  // example, "8080" gives 8080, while "70000" reaches 70000 and fails. "0" gives 0 and also fails.
  for (char c : u.port) port = c >= '0' && c <= '9' && port <= 65535 ? port * 10 + (c - '0') : 65536;
  if (port <= 0 || port > 65535) return fail(fmt::format("GET \"{}\": unsupported URL", url));
  return port;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    // Sizes are compared first, so strncasecmp only compares names of equal length, and the first
    // match in order is returned.
    if (h.name.size() == name.size() && ::strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return std::nullopt;
}

Result<Response> exchange(const Context& ctx, const Request& req, std::size_t bodyLimit) {
  ZORV_TRY(ctx.err());
  // This URL is used only to name the request in errors.
  const std::string url = fmt::format("http://{}:{}{}", req.host, req.port, req.path);
  // The request is checked before dialing, so an invalid one never opens a connection.
  if (Status st = detail::checkRequest(req); !st) return fail(named(ctx, req.method, url, st.error()));
  Result<Conn> conn = Conn::dialIPv4(ctx, req.host, req.port);
  if (!conn) return fail(named(ctx, req.method, url, conn.error()));
  std::string body;
  RoundTrip trip;
  const std::string wire = detail::encodeRequest(req, fmt::format("{}:{}", req.host, req.port), false);
  Status st = detail::roundTrip(
      *conn, ctx, ctx, wire, req.method, nullptr,
      [&body, bodyLimit](std::string_view piece) {
        // The bound is ours: reaching it ends the read and keeps what came.
        body.append(piece.substr(0, bodyLimit - body.size()));
        // Each piece is cut to the room left. For example, with a bound of 16 and pieces of 10 and
        // 10, the second piece adds 6 bytes, and false then ends the read without an error.
        return body.size() < bodyLimit;
      },
      trip);
  if (!st) return fail(named(ctx, req.method, url, st.error()));
  trip.head.body = std::move(body);
  return std::move(trip.head);
}

Result<int> getStream(const Context& ctx, std::string_view url, const StreamHandlers& handlers) {
  ZORV_TRY(ctx.err());
  text::URL u = ZORV_TRY(streamURL(url));
  const int port = ZORV_TRY(portOf(u, url));
  // An empty path becomes "/", and the query is appended after '?' only when the URL had one.
  Request req{.method = "GET", .host = u.host, .port = port, .path = u.rawPath.empty() ? "/" : u.rawPath};
  if (u.hasQuery) req.path += "?" + u.rawQuery;
  if (!detail::checkRequest(req)) return fail(fmt::format("GET \"{}\": unsupported URL", url));
  std::optional<Error> failure;
  // Once a handler has failed, its error is returned as it is, ahead of any cause the transport
  // reports.
  auto failed = [&](const Error& cause) { return fail(failure ? *failure : named(ctx, "GET", url, cause)); };
  Result<Conn> conn = Conn::dial(ctx, u.host, port);
  if (!conn) return failed(conn.error());
  if (u.scheme == "https") {
    // TLS is started with the URL's host, the name the server is verified against.
    if (Status st = conn->startTls(ctx, u.host); !st) return failed(st.error());
  }
  RoundTrip trip;
  Status st = detail::roundTrip(
      *conn, ctx, ctx, detail::encodeRequest(req, u.rawHost, false), "GET",
      [&](const Response& head) {
        if (Status h = handlers.head(head); !h) failure = h.error();
        // Returning false stops roundTrip, so a handler's error ends the exchange.
        return !failure;
      },
      [&](std::string_view piece) {
        if (Status b = handlers.body(piece); !b) failure = b.error();
        return !failure;
      },
      trip);
  if (failure || !st) return failed(st ? Error::msg("") : st.error());
  // The body has already gone to the handler, so only the status is returned.
  return trip.head.status;
}

}  // namespace zorv::http
