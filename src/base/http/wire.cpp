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
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/http/tls.hpp"
#include "base/wait.hpp"

namespace zorv::http::detail {

namespace {

// The most a reply's status line and headers may take together; a longer
// head is no reply this client can read.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadPiece = 16 * 1024;
// How long a read looks again for the rest of a message before it sleeps:
// a loopback peer's next write is microseconds behind, a sleep and a wake
// cost more.
constexpr auto kRestLook = std::chrono::microseconds(100);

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

bool given(const Request& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const Header& h) { return sameName(h.name, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds token, in any case.
bool listHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (sameName(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseNumber(std::string_view s, int base) {
  std::uint64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Reads one reply off a connection through a buffer of its own.
class ReplyReader {
 public:
  ReplyReader(Conn& conn, std::string_view method) : conn_(conn), method_(method) {}

  Status head(const Context& ctx, RoundTrip& trip);
  // Sets trip.stopped when the sink ended the reading.
  Status body(const Context& ctx, RoundTrip& trip, const BodySink& sink);

 private:
  // More bytes into the buffer; false at the stream's end.
  Result<bool> fill(const Context& ctx);
  Result<std::string> line(const Context& ctx, std::size_t& budget);
  Status finalHead(const Context& ctx, RoundTrip& trip, std::size_t& budget);
  // Hands on exactly n bytes, or all up to the stream's end when n is absent.
  Result<bool> pass(const Context& ctx, std::optional<std::uint64_t> n, const BodySink& sink);
  Result<bool> chunked(const Context& ctx, const BodySink& sink);
  [[nodiscard]] std::size_t buffered() const { return buf_.size() - pos_; }

  Conn& conn_;
  std::string_view method_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool keepAlive_ = false;
  // Some of the reply has come.
  bool started_ = false;
};

Result<bool> ReplyReader::fill(const Context& ctx) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const std::size_t had = buf_.size();
  buf_.resize(had + kReadPiece);
  Result<std::size_t> n = conn_.recv(ctx, buf_.data() + had, kReadPiece, started_);
  buf_.resize(had + (n ? *n : 0));
  if (!n) return fail(n.error());
  started_ = started_ || *n > 0;
  return *n > 0;
}

Result<std::string> ReplyReader::line(const Context& ctx, std::size_t& budget) {
  for (std::size_t from = pos_;;) {
    std::size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      std::size_t taken = nl + 1 - pos_;
      if (taken > budget) return readFailed();
      budget -= taken;
      std::string out = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return out;
    }
    if (buffered() > budget) return readFailed();
    from = buf_.size();
    std::size_t start = pos_;
    if (!ZORV_TRY(fill(ctx))) return readFailed();
    // fill drops consumed bytes only when nothing was buffered.
    from -= start - pos_;
  }
}

// "HTTP/1.x NNN reason" and the headers after it.
Status ReplyReader::finalHead(const Context& ctx, RoundTrip& trip, std::size_t& budget) {
  std::string status = ZORV_TRY(line(ctx, budget));
  if (status.size() < 12 || !status.starts_with("HTTP/1.") || status[8] != ' ' ||
      (status.size() > 12 && status[12] != ' '))
    return readFailed();
  auto code = parseNumber(std::string_view(status).substr(9, 3), 10);
  if (!code || *code < 100) return readFailed();
  trip.head = Response{.status = static_cast<int>(*code), .headers = {}, .body = {}};
  for (;;) {
    std::string h = ZORV_TRY(line(ctx, budget));
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    // A folded continuation line, or a name with blanks, is refused: what it
    // meant differs between readers.
    if (colon == std::string::npos || !isToken(std::string_view(h).substr(0, colon))) return readFailed();
    trip.head.headers.push_back(
        {h.substr(0, colon), std::string(trim(std::string_view(h).substr(colon + 1)))});
  }
  auto connection = trip.head.header("Connection");
  keepAlive_ = status[7] == '1' && !(connection && listHas(*connection, "close"));
  return ok();
}

Status ReplyReader::head(const Context& ctx, RoundTrip& trip) {
  std::size_t budget = kHeadLimit;
  do {
    ZORV_TRY(finalHead(ctx, trip, budget));
    // An interim reply (100 Continue) comes before the real one.
  } while (trip.head.status / 100 == 1 && trip.head.status != 101);
  trip.headCame = true;
  return ok();
}

Result<bool> ReplyReader::pass(const Context& ctx, std::optional<std::uint64_t> n, const BodySink& sink) {
  for (;;) {
    if (n && *n == 0) return true;
    if (buffered() == 0 && !ZORV_TRY(fill(ctx))) {
      if (n) return readFailed();
      return true;
    }
    std::size_t take = buffered();
    if (n) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *n));
    std::string_view piece(buf_.data() + pos_, take);
    pos_ += take;
    if (n) *n -= take;
    if (!sink(piece)) return false;
  }
}

Result<bool> ReplyReader::chunked(const Context& ctx, const BodySink& sink) {
  for (;;) {
    std::size_t budget = kHeadLimit;
    std::string sizeLine = ZORV_TRY(line(ctx, budget));
    std::string_view digits = trim(std::string_view(sizeLine).substr(0, sizeLine.find(';')));
    auto size = digits.size() <= 15 ? parseNumber(digits, 16) : std::nullopt;
    if (!size) return readFailed();
    if (*size == 0) break;
    if (!ZORV_TRY(pass(ctx, *size, sink))) return false;
    if (!ZORV_TRY(line(ctx, budget)).empty()) return readFailed();
  }
  // Trailers, which nothing here reads, up to the blank line.
  std::size_t budget = kHeadLimit;
  while (!ZORV_TRY(line(ctx, budget)).empty()) {
  }
  return true;
}

Status ReplyReader::body(const Context& ctx, RoundTrip& trip, const BodySink& sink) {
  const int status = trip.head.status;
  bool whole = true;
  bool framed = true;
  if (method_ == "HEAD" || status / 100 == 1 || status == 204 || status == 304) {
    // No body follows, whatever the headers say.
  } else if (auto te = trip.head.header("Transfer-Encoding")) {
    std::string_view codings = *te;
    std::string_view last =
        trim(codings.substr(codings.rfind(',') == std::string_view::npos ? 0 : codings.rfind(',') + 1));
    framed = sameName(last, "chunked");
    whole = framed ? ZORV_TRY(chunked(ctx, sink)) : ZORV_TRY(pass(ctx, std::nullopt, sink));
  } else if (auto length = trip.head.header("Content-Length")) {
    auto n = parseNumber(*length, 10);
    for (const Header& h : trip.head.headers) {
      // Two lengths that disagree leave the body's end unknown.
      if (sameName(h.name, "Content-Length") && h.value != *length) n.reset();
    }
    if (!n) return readFailed();
    whole = ZORV_TRY(pass(ctx, *n, sink));
  } else {
    framed = false;
    whole = ZORV_TRY(pass(ctx, std::nullopt, sink));
  }
  trip.stopped = !whole;
  trip.reusable = whole && framed && keepAlive_ && buffered() == 0;
  return ok();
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
  for (const Header& h : req.headers) fine = fine && isToken(h.name) && !hasControl(h.value);
  if (!fine) return fail(std::string(kInvalidRequest));
  return ok();
}

std::string encodeRequest(const Request& req, std::string_view hostHeader, bool keepAlive) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.path);
  if (!given(req, "Host")) out += fmt::format("Host: {}\r\n", hostHeader);
  for (const Header& h : req.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  const bool bodied = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if ((bodied || !req.body.empty()) && !given(req, "Content-Length"))
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

Status roundTrip(Conn& conn, const Context& headCtx, const Context& bodyCtx, std::string_view wire,
                 std::string_view method, const HeadSink& onHead, const BodySink& onBody, RoundTrip& trip) {
  ZORV_TRY(conn.send(headCtx, wire));
  ReplyReader reader(conn, method);
  ZORV_TRY(reader.head(headCtx, trip));
  if (onHead && !onHead(trip.head)) {
    trip.stopped = true;
    return ok();
  }
  return reader.body(bodyCtx, trip, onBody);
}

}  // namespace zorv::http::detail
