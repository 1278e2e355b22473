#include "base/http/wire.hpp"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/fd.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/raw_listener.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::http::detail {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Writes all of data unless the client has gone; false once it has.
bool put(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits (bounded) until the client closes its end.
void awaitClose(int fd) {
  char sink[4096];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto until = SteadyClock::now() + 10s;
  while (SteadyClock::now() < until && ::poll(&p, 1, 100) >= 0) {
    if (p.revents != 0 && ::read(fd, sink, sizeof sink) <= 0) return;
  }
}

// A peer on a free loopback port that takes one connection, reads the
// request's head and hands the socket to its script, then closes it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int)> script) {
    thread_ = std::thread([this, script = std::move(script)] {
      UniqueFd conn = listener_.accept(std::chrono::milliseconds(5000));
      if (!conn) return;
      std::string request;
      char buf[4096];
      pollfd p{.fd = conn.get(), .events = POLLIN, .revents = 0};
      while (request.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
        ssize_t n = ::read(conn.get(), buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      script(conn.get());
    });
  }
  ~ScriptedPeer() { thread_.join(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

 private:
  testing::RawListener listener_;
  std::thread thread_;

 public:
  const int port = listener_.port;
};

std::function<void(int)> says(std::string reply) {
  return [reply = std::move(reply)](int fd) { (void)put(fd, reply); };
}

struct Outcome {
  Status status;
  RoundTrip trip;
  std::string body;
};

// One exchange with a peer that runs script, ended by limit at the latest;
// the body's sink takes `pause` over each piece.
Outcome readFrom(std::function<void(int)> script, const std::string& method, std::chrono::milliseconds limit,
                 std::chrono::milliseconds pause = 0ms) {
  ScriptedPeer peer(std::move(script));
  auto [ctx, cancel] = Context::background().withTimeout(limit);
  Outcome out{.status = zorv::ok(), .trip = {}, .body = {}};
  Result<Conn> conn = Conn::dialIPv4(ctx, "127.0.0.1", peer.port);
  if (!conn) {
    out.status = fail(conn.error());
    return out;
  }
  Request req{.method = method, .host = "127.0.0.1", .port = peer.port, .path = "/"};
  out.status = roundTrip(
      *conn, ctx, ctx, encodeRequest(req, "127.0.0.1", false), method, nullptr,
      [&out, pause](std::string_view piece) {
        std::this_thread::sleep_for(pause);
        // Enough for any row's body; a flood is not kept.
        out.body.append(piece.substr(0, (1 << 20) - std::min<std::size_t>(out.body.size(), 1 << 20)));
        return true;
      },
      out.trip);
  return out;
}

// The review's fault: a backend answering a control call with 8 KiB of body
// behind 512 MiB of chunk extensions raised the daemon's memory by as much.
// Each chunk's size line is taken and dropped as soon as it is whole.
TEST(HostileReplies, ChunkExtensionsDoNotPileUp) {
  Outcome out = readFrom(
      [](int fd) {
        const std::string chunk = "1;e=" + std::string(65000, 'v') + "\r\nx\r\n";
        if (!put(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        for (int i = 0; i < 8192; ++i) {
          if (!put(fd, chunk)) return;
        }
        (void)put(fd, "0\r\n\r\n");
      },
      "GET", 120s);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.body, std::string(8192, 'x'));
  EXPECT_LE(out.trip.peakHeld, kHeadLimit + kReadPiece);
}

// A peer that writes faster than the client reads never lets a read wait,
// and the deadline is still what ends the exchange.
TEST(HostileReplies, AFloodEndsAtTheDeadline) {
  const auto start = SteadyClock::now();
  Outcome out = readFrom(
      [](int fd) {
        const std::string block(1 << 16, 'f');
        if (!put(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
        for (const auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && put(fd, block);) {
        }
      },
      "GET", 300ms, 5ms);
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "context deadline exceeded");
}

// Each row a server that answers in a way meant to hurt the reader. Whatever
// the reply, the reader's buffer never holds more than the head's bound and
// one read piece: framing bytes leave it as the parser takes them.
TEST(HostileReplies, AreReadWithinTheBoundsOrRefused) {
  const std::string okLine = "HTTP/1.1 200 OK\r\n";
  const struct Row {
    const char* name;
    std::function<void(int)> script;
    // The body handed over, or with `refused` the cause of the failure.
    std::string want;
    bool refused = false;
    std::string method = "GET";
  } rows[] = {
      {"one chunk extension past the bound",
       says(okLine + "Transfer-Encoding: chunked\r\n\r\n1;e=" + std::string(70000, 'v') +
            "\r\nx\r\n0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"trailers past the bound",
       [&okLine](int fd) {
         if (!put(fd, okLine + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n")) return;
         for (int i = 0; i < 10000; ++i) {
           if (!put(fd, "Trailing-Field: value\r\n")) return;
         }
         (void)put(fd, "\r\n");
       },
       std::string(kReadFailed), true},
      {"gzip then chunked in two fields",
       says(okLine + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"gzip, chunked in one field",
       says(okLine + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"chunked twice",
       says(okLine + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"gzip alone", says(okLine + "Transfer-Encoding: gzip\r\n\r\nhello"), std::string(kReadFailed), true},
      {"chunked and a length",
       says(okLine + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"a length and chunked",
       says(okLine + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"lengths that disagree", says(okLine + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
       std::string(kReadFailed), true},
      {"a list of lengths that disagree", says(okLine + "Content-Length: 5, 6\r\n\r\nhello!"),
       std::string(kReadFailed), true},
      // Repeated with one value, the length is not in doubt.
      {"a length repeated alike", says(okLine + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"),
       "hello"},
      {"a negative length", says(okLine + "Content-Length: -1\r\n\r\nhello"), std::string(kReadFailed), true},
      {"a chunk size past 64 bits", says(okLine + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nx"),
       std::string(kReadFailed), true},
      // Readers disagree on what a folded line means: it is refused, not unfolded.
      {"obsolete line folding is refused", says(okLine + "X-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"a flood of interim replies",
       [](int fd) {
         for (int i = 0; i < 10000; ++i) {
           if (!put(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
         }
         (void)put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
       },
       std::string(kReadFailed), true},
      {"a head past the bound behind a long status line",
       [](int fd) {
         std::string head = fmt::format("HTTP/1.1 200 {}\r\n", std::string(10000, 'r'));
         for (int i = 0; i < 600; ++i) head += fmt::format("X-Field-{}: {}\r\n", i, std::string(80, 'v'));
         (void)put(fd, head + "Content-Length: 0\r\n\r\n");
       },
       std::string(kReadFailed), true},
      {"obsolete folding right after the status line", says(okLine + " X-A: 1\r\nContent-Length: 0\r\n\r\n"),
       std::string(kReadFailed), true},
      {"a head that never ends", says(okLine + "X-A: " + std::string(200000, 'a')), std::string(kReadFailed),
       true},
      {"a silent server", [](int fd) { awaitClose(fd); }, "context deadline exceeded", true},
      {"a server that drips its head",
       [](int fd) {
         for (char c : std::string("HTTP/1.1 200 OK\r\nX-Slow: ") + std::string(1000, 's')) {
           if (!put(fd, std::string_view(&c, 1))) return;
           std::this_thread::sleep_for(20ms);
         }
       },
       "context deadline exceeded", true},
      {"a server that drips its body",
       [](int fd) {
         if (!put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) return;
         for (int i = 0; i < 1000; ++i) {
           if (!put(fd, "b")) return;
           std::this_thread::sleep_for(20ms);
         }
       },
       "context deadline exceeded", true},
      {"a reply to HEAD ends at its head",
       [](int fd) {
         (void)put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
         awaitClose(fd);
       },
       "", false, "HEAD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = SteadyClock::now();
    Outcome out = readFrom(row.script, row.method, 1s);
    EXPECT_LT(SteadyClock::now() - start, 3s);
    EXPECT_LE(out.trip.peakHeld, kHeadLimit + kReadPiece);
    if (row.refused) {
      EXPECT_FALSE(out.status);
      EXPECT_EQ(out.status ? "" : out.status.error().text(), row.want);
    } else {
      EXPECT_TRUE(out.status) << out.status.error().text();
      EXPECT_EQ(out.trip.head.status, 200);
      EXPECT_EQ(out.body, row.want);
    }
  }
}

// Reads the reply a peer writes piece by piece, each piece only once the
// client has taken every byte before it: the reader sees the row's cuts, or
// cuts within them, never two pieces run together.
Outcome readPieces(const std::vector<std::string>& pieces, const ReplyBounds& bounds) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t received = 0;
  bool done = false;  // the client has stopped reading
  ScriptedPeer peer([&](int fd) {
    std::size_t sent = 0;
    for (const std::string& piece : pieces) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 60s, [&] { return received >= sent || done; }) || done) return;
      }
      if (!put(fd, piece)) return;
      sent += piece.size();
    }
  });
  // A bound for a hung read only: a reply read byte by byte takes hundreds
  // of round trips, which a loaded machine makes slow.
  auto [ctx, cancel] = Context::background().withTimeout(60s);
  Outcome out{.status = zorv::ok(), .trip = {}, .body = {}};
  Result<Conn> conn = Conn::dialIPv4(ctx, "127.0.0.1", peer.port);
  if (!conn) {
    out.status = fail(conn.error());
    return out;
  }
  Request req{.method = "GET", .host = "127.0.0.1", .port = peer.port, .path = "/"};
  if (out.status = conn->send(ctx, encodeRequest(req, "127.0.0.1", false)); !out.status) return out;
  const ByteSource source = [&](const Context& c, char* buf, std::size_t n, bool rest) {
    Result<std::size_t> got = conn->recv(c, buf, n, rest);
    {
      std::lock_guard lock(mu);
      if (got) received += *got;
    }
    cv.notify_all();
    return got;
  };
  out.status = readReply(
      source, ctx, ctx, "GET", bounds, nullptr,
      [&out](std::string_view piece) {
        out.body.append(piece);
        return true;
      },
      out.trip);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  return out;
}

// An empty chunked body whose last chunk comes in pieces. Beast 1.81 asserts
// that a last chunk it has seen begin is offered again at least five bytes
// long ("0\r\n\r\n"): given "0\r\n", then "0\r\n\r", every build with
// assertions aborts.
TEST(ChunkedReplies, ALastChunkInPiecesIsReadWhole) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::string> rows[] = {
      {head + "0\r\n", "\r", "\n"},
      {head + "0\r\n", "T", ":", " ", "1", "\r", "\n", "\r", "\n"},  // a trailer
  };
  for (const auto& pieces : rows) {
    SCOPED_TRACE(pieces.size());
    Outcome out = readPieces(pieces, ReplyBounds{});
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(out.trip.head.status, 200);
    EXPECT_EQ(out.body, "");
  }
}

// A head of exactly `size` bytes up to and with its blank line: the status
// line, the fields given, and one field padded to fit.
std::string headOf(std::size_t size, std::string_view statusLine, std::string_view fields) {
  const std::size_t fixed = statusLine.size() + fields.size() + std::string_view("X-Pad: \r\n\r\n").size();
  return fmt::format("{}{}X-Pad: {}\r\n\r\n", statusLine, fields, std::string(size - fixed, 'p'));
}

// The fields of a head, one line each, to compare two heads by.
std::string fieldsOf(const Response& head) {
  std::string out;
  for (const Header& h : head.headers) out += fmt::format("{}: {}\n", h.name, h.value);
  return out;
}

// The heads' bound counts the bytes the peer sent, whatever the cuts: the
// blank the reader gives a status line without a reason phrase is not the
// peer's, and the parser, which bounds each call's bytes and a status line
// apart from its fields, never sees more of a head than the bound has left.
// Each row is read whole, byte by byte, and cut where the row says; every
// read must agree.
TEST(ReplyHeadBound, CountsThePeersBytesWhateverTheCuts) {
  const ReplyBounds bounds{.head = 512, .body = 4096};
  const std::string length = "Content-Length: 5\r\n";
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string bareInterim = "HTTP/1.1 100\r\n\r\n";
  const struct Row {
    const char* name;
    std::vector<std::string> cut;  // the reply, cut where the row reads it
    bool accepted;
  } rows[] = {
      {"a head at the bound without a reason", {headOf(512, "HTTP/1.1 200\r\n", length), "hello"}, true},
      {"a head past the bound without a reason", {headOf(513, "HTTP/1.1 200\r\n", length), "hello"}, false},
      {"interim and final heads at the bound, the interim without a reason",
       {bareInterim, headOf(512 - bareInterim.size(), "HTTP/1.1 200 OK\r\n", length), "hello"},
       true},
      {"interim and final heads past the bound, the interim without a reason",
       {bareInterim, headOf(513 - bareInterim.size(), "HTTP/1.1 200 OK\r\n", length), "hello"},
       false},
      {"interim and final heads at the bound",
       {interim, headOf(512 - interim.size(), "HTTP/1.1 200 OK\r\n", length) + "hello"},
       true},
      // Past it by less than the final status line, which the parser checks
      // apart from the fields.
      {"interim and final heads past the bound",
       {interim, headOf(522 - interim.size(), "HTTP/1.1 200 OK\r\n", length) + "hello"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string whole;
    for (const std::string& piece : row.cut) whole += piece;
    std::vector<std::string> bytes;
    for (char c : whole) bytes.emplace_back(1, c);
    const struct {
      const char* name;
      std::vector<std::string> pieces;
    } reads[] = {{"whole", {whole}}, {"byte by byte", bytes}, {"cut", row.cut}};
    std::optional<Outcome> first;
    for (const auto& read : reads) {
      SCOPED_TRACE(read.name);
      Outcome out = readPieces(read.pieces, bounds);
      if (!row.accepted) {
        EXPECT_FALSE(out.status);
        EXPECT_EQ(out.status ? "" : out.status.error().text(), kReadFailed);
        continue;
      }
      if (!out.status) {
        ADD_FAILURE() << out.status.error().text();
        continue;
      }
      EXPECT_EQ(out.trip.head.status, 200);
      EXPECT_EQ(out.body, "hello");
      if (!first) {
        first = std::move(out);
        continue;
      }
      EXPECT_EQ(fieldsOf(out.trip.head), fieldsOf(first->trip.head));
    }
  }
}

// A body read until the connection closes is whole only when the TLS
// session says it ended (close_notify): a bare close of the socket may be
// an attacker cutting the reply short, and is refused. A body with a length
// ends where the length says, whatever the close.
TEST(HttpsReadToClose, NeedsTheSessionsEnd) {
  fs::testing::TestTree tree;
  zorv::testing::runTool(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days",
       "1", "-subj", "/CN=zorv", "-addext", "subjectAltName=IP:127.0.0.1"},
      "", tree.path());
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (tree / "cert.pem").c_str(), 1), 0);
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> server(SSL_CTX_new(TLS_server_method()),
                                                             &::SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_file(server.get(), (tree / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), (tree / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
  const struct {
    const char* name;
    std::string reply;
    bool notify;
    std::string want;  // the body, or the cause of the failure
    bool refused;
  } rows[] = {
      {"to the close, then close_notify", "HTTP/1.1 200 OK\r\n\r\nall of it", true, "all of it", false},
      {"to the close, no close_notify", "HTTP/1.1 200 OK\r\n\r\nall of it", false, std::string(kReadFailed),
       true},
      {"a length, no close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfour", false, "four", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RawListener listener;
    std::thread tls([&] {
      UniqueFd fd = listener.accept(std::chrono::milliseconds(5000));
      if (!fd) return;
      std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(SSL_new(server.get()), &::SSL_free);
      SSL_set_fd(ssl.get(), fd.get());
      if (SSL_accept(ssl.get()) != 1) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<std::size_t>(n));
      }
      SSL_write(ssl.get(), row.reply.data(), static_cast<int>(row.reply.size()));
      if (row.notify) SSL_shutdown(ssl.get());
    });
    std::string body;
    auto [ctx, cancel] = Context::background().withTimeout(5s);
    Result<int> got = getStream(ctx, fmt::format("https://127.0.0.1:{}/", listener.port),
                                {.head = [](const Response&) -> Status { return zorv::ok(); },
                                 .body = [&body](std::string_view piece) -> Status {
                                   body.append(piece);
                                   return zorv::ok();
                                 }});
    tls.join();
    if (row.refused) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().ends_with(": " + row.want)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(body, row.want);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace zorv::http::detail
