#pragma once

// Internal to base/http, included by its .cpp files, its tests and the
// reply reader's fuzz harness only: one HTTP/1.1
// connection, plain or TLS, over a non-blocking socket whose every wait ends
// with the context the call passes in (its cancellation wakes the wait, its
// deadline bounds it). Failures carry the cause alone; the caller names the
// request and decides which of its contexts ended first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The most a reply's status line and headers may take together, and the
// most bytes a reader holds that the parser has not taken yet.
inline constexpr std::size_t kHeadLimit = 64 * 1024;
// The most bytes one read off the connection asks for.
inline constexpr std::size_t kReadPiece = 16 * 1024;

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
// of what is sent (a line break in a header value, a space in the path), and
// one whose headers name Content-Length, Transfer-Encoding, Host or
// Connection: only the writer frames a request.
Status checkRequest(const Request& req);

// The request as sent: request line, the caller's headers between Host and
// Content-Length (each added by the writer), blank line and body. The
// request has passed checkRequest.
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
  // The most bytes the reader's buffer held at once.
  std::size_t peakHeld = 0;
};

// Where a reply's bytes come from: at most n bytes into buf, 0 at the
// stream's end; `rest` as for Conn::recv.
using ByteSource =
    std::function<Result<std::size_t>(const Context& ctx, char* buf, std::size_t n, bool rest)>;

struct ReplyBounds {
  // The heads of the reply and of the interim replies before it, together;
  // and the most bytes held that the parser has not taken. Both count the
  // bytes as the peer sent them.
  std::size_t head = kHeadLimit;
  // A longer body refuses the reply. Absent, the body sink bounds it.
  std::optional<std::uint64_t> body{};
};

// Reads one reply, and the interim (1xx) replies before it, from source.
// headCtx bounds the head, bodyCtx the body. Fails with the cause alone;
// `trip` tells how far the reading came.
Status readReply(const ByteSource& source, const Context& headCtx, const Context& bodyCtx,
                 std::string_view method, const ReplyBounds& bounds, const HeadSink& onHead,
                 const BodySink& onBody, RoundTrip& trip);

// Sends the request and reads its reply. headCtx bounds the writing and the
// head, bodyCtx the body. Fails with the cause alone; `trip` tells how far
// the exchange came.
Status roundTrip(Conn& conn, const Context& headCtx, const Context& bodyCtx, std::string_view wire,
                 std::string_view method, const HeadSink& onHead, const BodySink& onBody, RoundTrip& trip);

}  // namespace zorv::http::detail
