#pragma once

// Internal to base/http, included by its .cpp files only: one HTTP/1.1
// connection, plain or TLS, over a non-blocking socket whose every wait ends
// with the context the call passes in (its cancellation wakes the wait, its
// deadline bounds it). Failures carry the cause alone; the caller names the
// request and decides which of its contexts ended first.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/http/http.hpp"

namespace zorv::http::detail {

inline constexpr std::string_view kConnectFailed = "could not connect";
inline constexpr std::string_view kConnectLate = "connect timed out";
inline constexpr std::string_view kReadFailed = "reading the reply failed";
inline constexpr std::string_view kWriteFailed = "writing the request failed";
inline constexpr std::string_view kInvalidRequest = "invalid request";

class TlsSession;

class Conn {
 public:
  Conn();
  ~Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;

  // Connects to an IPv4 address given as digits.
  static Result<Conn> dialIPv4(const Context& ctx, const std::string& host, int port);
  // Resolves host in any family and connects to the first address that
  // takes the connection.
  static Result<Conn> dial(const Context& ctx, const std::string& host, int port);

  // Turns the connection into TLS, the server verified as `host` against
  // the system's trust store.
  Status startTls(const Context& ctx, const std::string& host);

  Status send(const Context& ctx, std::string_view data);
  // At most n bytes; 0 once the peer has ended the stream. With `rest`, the
  // first bytes of a message have come and the rest is due at once: it
  // looks again for a few microseconds before it sleeps (a server that
  // writes a header and its body apart would otherwise wake it twice).
  Result<std::size_t> recv(const Context& ctx, char* buf, std::size_t n, bool rest = false);

  // An idle connection the peer has neither closed nor written to.
  [[nodiscard]] bool quietAndOpen() const;
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit Conn(UniqueFd fd);

  UniqueFd fd_;
  std::unique_ptr<TlsSession> tls_;
};

// Refuses a request whose method, path or headers would break the framing
// of what is sent (a line break in a header value, a space in the path).
Status checkRequest(const Request& req);

// The request as sent: request line, headers (Host and Content-Length added
// unless given), blank line and body.
std::string encodeRequest(const Request& req, std::string_view hostHeader, bool keepAlive);

// Each body piece as it comes; false stops the reading there.
using BodySink = std::function<bool(std::string_view)>;
// The head of the final reply; false ends the exchange before the body.
using HeadSink = std::function<bool(const Response&)>;

struct RoundTrip {
  Response head;  // status and headers; its body stays empty
  bool headCame = false;
  bool stopped = false;  // a sink ended the exchange
  // The connection may carry another exchange: the body was read whole and
  // neither side asked to close.
  bool reusable = false;
};

// Sends the request and reads its reply. headCtx bounds the writing and the
// head, bodyCtx the body. Fails with the cause alone; `trip` tells how far
// the exchange came.
Status roundTrip(Conn& conn, const Context& headCtx, const Context& bodyCtx, std::string_view wire,
                 std::string_view method, const HeadSink& onHead, const BodySink& onBody, RoundTrip& trip);

}  // namespace zorv::http::detail
