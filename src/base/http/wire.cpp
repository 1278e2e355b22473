#include "base/http/wire.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/http/tls.hpp"
#include "base/wait.hpp"

namespace zorv::http::detail {

namespace {

namespace beast_http = boost::beast::http;

// How long a read looks again for the rest of a message before it sleeps:
// a loopback peer's next write is microseconds behind, a sleep and a wake
// cost more.
constexpr auto kRestLook = std::chrono::microseconds(100);

// The shortest last chunk of a chunked body, with its blank line.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

std::unexpected<Error> readFailed() { return fail(std::string(kReadFailed)); }

// Connects a fresh non-blocking socket to addr; the wait for the connect's
// completion ends with the context.
Result<UniqueFd> connectTo(const Context& ctx, const sockaddr* addr, socklen_t len) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(std::string(kConnectFailed));
  // The request goes out in one write, but a TLS handshake's records and a
  // kept-alive connection's next request must not wait for an acknowledgement.
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) return fail(std::string(kConnectFailed));
    ZORV_TRY(waitWritable(ctx, fd.get()));
    int err = 0;
    socklen_t errLen = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0)
      return fail(std::string(kConnectFailed));
  }
  return fd;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  });
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers that frame the request or its connection: the writer sets them
// alone, so that no caller's value can disagree with the body it sends.
bool framing(std::string_view name) {
  return sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") || sameName(name, "Host") ||
         sameName(name, "Connection");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A body goes straight from the reader's buffer to the caller's sink: the
// parser keeps none of it.
struct SinkBody {
  struct value_type {
    const BodySink* sink = nullptr;
    bool stopped = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast_http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& /*length*/, boost::beast::error_code& ec) { ec = {}; }
    std::size_t put(boost::asio::const_buffer piece, boost::beast::error_code& ec) {
      ec = {};
      std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
      if (body_.stopped || (body_.sink != nullptr && *body_.sink && !(*body_.sink)(bytes))) {
        body_.stopped = true;
        ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
      }
      return bytes.size();
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = beast_http::response_parser<SinkBody>;

// Refuses a head whose body framing readers could disagree on. The parser
// refuses a length beside chunked and lengths that differ; left are codings
// other than one `chunked`, which it would frame as chunked (or read to the
// close) and hand over still coded.
bool framingClear(const Parser& parser) {
  int codings = 0;
  bool chunked = false;
  for (const auto& field : parser.get()) {
    if (field.name() != beast_http::field::transfer_encoding) continue;
    std::string_view list(field.value().data(), field.value().size());
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view coding = trim(list.substr(0, comma));
      if (!coding.empty()) {
        ++codings;
        chunked = sameName(coding, "chunked");
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings == 0 || (codings == 1 && chunked);
}

// The parser takes any three digits; HTTP gives meaning to 100 to 599 only,
// and a caller must never see 0, which reads as no reply at all.
bool statusDefined(const Parser& parser) {
  const unsigned status = parser.get().result_int();
  return status >= 100 && status <= 599;
}

// A line of the head that starts with a blank continues the one before it
// (obsolete folding). The parser would join them; readers differ on what
// the folded line meant, so such a head is refused.
bool folded(std::string_view head) {
  return head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
}

// Reads one reply off a source through a buffer of its own, which holds
// only the bytes the parser has not taken yet.
class ReplyReader {
 public:
  ReplyReader(const ByteSource& source, const ReplyBounds& bounds, RoundTrip& trip)
      : source_(source), bounds_(bounds), trip_(trip) {}

  Status read(const Context& headCtx, const Context& bodyCtx, std::string_view method, const HeadSink& onHead,
              const BodySink& onBody);

 private:
  // More bytes behind those held; false at the stream's end.
  Result<bool> fill(const Context& ctx);
  Status head(const Context& ctx, Parser& parser, std::size_t& budget);
  Status body(const Context& ctx, Parser& parser);
  // Gives a status line without a blank after its code ("HTTP/1.0 404") the
  // blank the parser requires: such replies were always read.
  void mendStatusLine();
  [[nodiscard]] std::string_view held() const { return {buf_.get() + begin_, end_ - begin_}; }
  // What is held of the peer's bytes: the bounds count these, never the
  // blank the reader added, so that a reply reads the same whatever its cuts.
  [[nodiscard]] std::size_t heldSent() const { return end_ - begin_ - added_; }
  void take(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void reserve(std::size_t size);

  const ByteSource& source_;
  const ReplyBounds& bounds_;
  RoundTrip& trip_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Some of the reply has come.
  bool started_ = false;
  // The blank mendStatusLine added, while the parser has not taken it.
  std::size_t added_ = 0;
  SinkBody::value_type* sinkState_ = nullptr;
};

void ReplyReader::reserve(std::size_t size) {
  if (capacity_ >= size) return;
  // Exactly what is asked, so that what the reader holds is what it needs.
  auto grown = std::make_unique<char[]>(size);
  std::copy(buf_.get() + begin_, buf_.get() + end_, grown.get());
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(grown);
  capacity_ = size;
  trip_.peakHeld = std::max(trip_.peakHeld, capacity_);
}

Result<bool> ReplyReader::fill(const Context& ctx) {
  // A peer that writes without pause never lets the read wait, where the
  // context would end it.
  ZORV_TRY(ctx.err());
  // The parser takes a head, a chunk's size line or the trailers only once
  // they are whole: one longer than the bound is no reply this client reads.
  const std::size_t sent = heldSent();
  if (sent >= bounds_.head) return readFailed();
  if (begin_ > 0) {
    std::copy(buf_.get() + begin_, buf_.get() + end_, buf_.get());
    end_ -= begin_;
    begin_ = 0;
  }
  const std::size_t want = std::min(kReadPiece, bounds_.head - sent);
  reserve(end_ + want);
  const std::size_t n = ZORV_TRY(source_(ctx, buf_.get() + end_, want, started_));
  end_ += n;
  started_ = started_ || n > 0;
  return n > 0;
}

void ReplyReader::mendStatusLine() {
  std::string_view line = held();
  if (line.size() < 13 || !line.starts_with("HTTP/1.") || line[8] != ' ' || line[12] != '\r' ||
      !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }))
    return;
  if (begin_ > 0) {
    // Room in front: the first twelve bytes move back by one.
    std::copy(buf_.get() + begin_, buf_.get() + begin_ + 12, buf_.get() + begin_ - 1);
    --begin_;
  } else {
    reserve(end_ + 1);
    std::copy_backward(buf_.get() + 12, buf_.get() + end_, buf_.get() + end_ + 1);
    ++end_;
  }
  buf_[begin_ + 12] = ' ';
  added_ = 1;
}

// One message's head; budget is what is left of the bound for all heads.
Status ReplyReader::head(const Context& ctx, Parser& parser, std::size_t& budget) {
  // The parser may take the status line before the fields have all come.
  bool lineTaken = false;
  for (;;) {
    if (end_ > begin_) {
      if (!lineTaken) mendStatusLine();
      // The parser bounds each call's bytes, not the head's, and its status
      // line apart from its fields: it is offered no more than is left of the
      // bound, so that where the bytes were cut cannot move the bound.
      const std::size_t room = budget + added_;
      const std::string_view offered = held().substr(0, room);
      parser.header_limit(static_cast<std::uint32_t>(room));
      boost::beast::error_code ec;
      const std::size_t n = parser.put(boost::asio::buffer(offered.data(), offered.size()), ec);
      if (ec && ec != beast_http::error::need_more) return readFailed();
      const std::string_view taken = held().substr(0, n);
      if (folded(taken) || (lineTaken && (taken.starts_with(' ') || taken.starts_with('\t'))))
        return readFailed();
      lineTaken = lineTaken || n > 0;
      take(n);
      // The status line, and with it any blank the reader added, is taken
      // whole or not at all.
      if (n > 0) {
        budget -= n - added_;
        added_ = 0;
      }
      if (parser.is_header_done()) return framingClear(parser) && statusDefined(parser) ? ok() : readFailed();
      // All that is left of the bound has been offered, and the head goes on.
      if (heldSent() >= budget) return readFailed();
    }
    if (!ZORV_TRY(fill(ctx))) return readFailed();
  }
}

Status ReplyReader::body(const Context& ctx, Parser& parser) {
  // From here on each call takes all it can.
  parser.eager(true);
  while (!parser.is_done()) {
    // Beast 1.81 asserts that a last chunk it has seen begin is offered again
    // at least as long as the shortest one: a chunked body is offered only
    // that many bytes at once. This waits for no byte that is not due: the
    // parser takes none of the last chunk until all of it is there, so until
    // the body ends, what is held and what is still to come make at least
    // that many.
    const bool enough = !parser.chunked() || end_ - begin_ >= kLastChunk.size();
    if (end_ > begin_ && enough) {
      boost::beast::error_code ec;
      const std::size_t n = parser.put(boost::asio::buffer(held().data(), held().size()), ec);
      take(n);
      if (sinkState_->stopped) {
        trip_.stopped = true;
        return ok();
      }
      if (ec && ec != beast_http::error::need_more) return readFailed();
      if (parser.is_done()) break;
      if (!ec && n > 0 && end_ > begin_) continue;
    }
    if (!ZORV_TRY(fill(ctx))) {
      boost::beast::error_code ec;
      parser.put_eof(ec);
      if (ec) return readFailed();
    }
  }
  trip_.reusable =
      !parser.need_eof() && parser.get().version() == 11 && parser.keep_alive() && end_ == begin_;
  return ok();
}

Status ReplyReader::read(const Context& headCtx, const Context& bodyCtx, std::string_view method,
                         const HeadSink& onHead, const BodySink& onBody) {
  std::size_t budget = bounds_.head;
  // A parser reads one message: each interim reply (100 Continue) has its
  // own, and so has the reply after them.
  std::optional<Parser> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(bounds_.body ? boost::optional<std::uint64_t>(*bounds_.body) : boost::none);
    if (method == "HEAD") parser->skip(true);
    parser->get().body().sink = &onBody;
    ZORV_TRY(head(headCtx, *parser, budget));
    const unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) break;
  }
  sinkState_ = &parser->get().body();
  trip_.head = Response{.status = static_cast<int>(parser->get().result_int()), .headers = {}, .body = {}};
  for (const auto& field : parser->get()) {
    trip_.head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  trip_.headCame = true;
  if (onHead && !onHead(trip_.head)) {
    trip_.stopped = true;
    return ok();
  }
  return body(bodyCtx, *parser);
}

}  // namespace

Conn::Conn() = default;
Conn::Conn(UniqueFd fd) : fd_(std::move(fd)) {}
Conn::~Conn() = default;
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;

Result<Conn> Conn::dialIPv4(const Context& ctx, const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    return fail(std::string(kConnectFailed));
  UniqueFd fd = ZORV_TRY(connectTo(ctx, reinterpret_cast<const sockaddr*>(&a), sizeof a));
  return Conn(std::move(fd));
}

Result<Conn> Conn::dial(const Context& ctx, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return fail(std::string(kConnectFailed));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Result<UniqueFd> fd = connectTo(ctx, ai->ai_addr, ai->ai_addrlen);
    if (fd) return Conn(std::move(*fd));
    ZORV_TRY(ctx.err());
  }
  return fail(std::string(kConnectFailed));
}

Status Conn::startTls(const Context& ctx, const std::string& host) {
  tls_ = ZORV_TRY(TlsSession::start(ctx, fd_.get(), host));
  return ok();
}

Status Conn::send(const Context& ctx, std::string_view data) {
  if (tls_) return tls_->send(ctx, data);
  if (Status st = sendAll(ctx, fd_.get(), data); !st) {
    ZORV_TRY(ctx.err());
    return fail(std::string(kWriteFailed));
  }
  return ok();
}

Result<std::size_t> Conn::recv(const Context& ctx, char* buf, std::size_t n, bool rest) {
  if (tls_) return tls_->recv(ctx, buf, n);
  std::optional<std::chrono::steady_clock::time_point> lookUntil;
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::string(kReadFailed));
    if (rest) {
      const auto now = std::chrono::steady_clock::now();
      if (!lookUntil) lookUntil = now + kRestLook;
      if (now < *lookUntil) {
        // The writer may have been put aside on this very processor to
        // run this reader: let it finish its write.
        ::sched_yield();
        continue;
      }
      rest = false;
    }
    ZORV_TRY(waitReadable(ctx, fd_.get()));
  }
}

bool Conn::quietAndOpen() const {
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  return fd_ && ::poll(&p, 1, 0) == 0;
}

Status checkRequest(const Request& req) {
  bool fine =
      isToken(req.method) && req.path.starts_with('/') &&
      std::none_of(req.path.begin(), req.path.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  for (const Header& h : req.headers)
    fine = fine && isToken(h.name) && !framing(h.name) && !hasControl(h.value);
  if (!fine) return fail(std::string(kInvalidRequest));
  return ok();
}

std::string encodeRequest(const Request& req, std::string_view hostHeader, bool keepAlive) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.path);
  out += fmt::format("Host: {}\r\n", hostHeader);
  for (const Header& h : req.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  const bool bodied = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (bodied || !req.body.empty()) out += fmt::format("Content-Length: {}\r\n", req.body.size());
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

Status readReply(const ByteSource& source, const Context& headCtx, const Context& bodyCtx,
                 std::string_view method, const ReplyBounds& bounds, const HeadSink& onHead,
                 const BodySink& onBody, RoundTrip& trip) {
  ReplyReader reader(source, bounds, trip);
  return reader.read(headCtx, bodyCtx, method, onHead, onBody);
}

Status roundTrip(Conn& conn, const Context& headCtx, const Context& bodyCtx, std::string_view wire,
                 std::string_view method, const HeadSink& onHead, const BodySink& onBody, RoundTrip& trip) {
  ZORV_TRY(conn.send(headCtx, wire));
  const ByteSource source = [&conn](const Context& ctx, char* buf, std::size_t n, bool rest) {
    return conn.recv(ctx, buf, n, rest);
  };
  return readReply(source, headCtx, bodyCtx, method, ReplyBounds{}, onHead, onBody, trip);
}

}  // namespace zorv::http::detail
