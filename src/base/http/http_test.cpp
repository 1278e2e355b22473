#include "base/http/http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/fd.hpp"
#include "base/http/pool.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_listener.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::http {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A loopback server whose slow routes hold their reply until the test ends.
class HttpExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      hold(60s);
      res.set_content("late", "text/plain");
    });
    // Sends a first chunk, then holds the rest of the body.
    server.server.Get("/drip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) hold(60s);
        sink.write("first", 5);
        if (offset > 0) sink.done();
        return true;
      });
    });
    server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/elsewhere");
    });
    server.server.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      ++followed;
      res.set_content("followed", "text/plain");
    });
    server.server.Get("/body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/octet-stream");
    });
    server.server.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen = req;
      res.status = 409;
      res.set_content(req.body, "application/json");
    });
    server.start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    server.stop();
  }

  void hold(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait_for(lock, limit, [this] { return released; });
  }

  // Whether the server came to hold n replies within a minute.
  bool holdingReaches(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return holding >= n; });
  }

  [[nodiscard]] Request get(std::string path) const {
    return Request{.method = "GET", .host = "127.0.0.1", .port = server.port, .path = std::move(path)};
  }

  zorv::testing::LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int holding = 0;
  int followed = 0;
  std::string payload;
  httplib::Request seen;
};

TEST_F(HttpExchange, SendsTheRequestAsGivenAndReturnsAnyStatus) {
  Request req{.method = "POST",
              .host = "127.0.0.1",
              .port = server.port,
              .path = "/echo",
              .headers = {{"Authorization", "Scheme secret"}, {"Content-Type", "application/json"}},
              .body = R"({"a":1})"};
  Result<Response> r = exchange(Context::background(), req, 1024);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("X-Absent"), std::nullopt);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.get_header_value("Authorization"), "Scheme secret");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value_count("Content-Type"), 1U);
  // The reply comes back as it was sent: nothing asks for a compressed one.
  EXPECT_FALSE(seen.has_header("Accept-Encoding"));
}

TEST_F(HttpExchange, TheBodyIsReadThroughItsBound) {
  struct Case {
    std::size_t size, limit, kept;
  };
  const Case cases[] = {{0, 16, 0}, {15, 16, 15}, {16, 16, 16}, {17, 16, 16}, {1 << 20, 65537, 65537}};
  for (const Case& c : cases) {
    payload = std::string(c.size, 'x');
    Result<Response> r = exchange(Context::background(), get("/body"), c.limit);
    ASSERT_TRUE(r) << c.size << ": " << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.kept) << c.size;
  }
}

TEST_F(HttpExchange, RedirectsComeBackUnfollowed) {
  Result<Response> r = exchange(Context::background(), get("/moved"), 1024);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/elsewhere");
  EXPECT_EQ(followed, 0);
}

TEST_F(HttpExchange, NoListenerNamesTheRequest) {
  Request req = get("/x");
  server.stop();
  Result<Response> r = exchange(Context::background(), req, 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("GET \"http://127.0.0.1:{}/x\": could not connect", req.port));
}

// The context's end reaches the exchange in whichever phase it waits: it is
// cancelled once the server holds the reply's headers, or its body's rest.
// Held, the reply would come a minute later; half of it is room enough for
// a loaded machine to wake the exchange.
TEST_F(HttpExchange, TheContextEndsTheExchangeAtOnce) {
  int held = 0;
  for (const char* path : {"/hold", "/drip"}) {
    auto [ctx, cancel] = Context::background().withCancel();
    SteadyClock::time_point cancelledAt;
    std::thread canceller([&, c = cancel] {
      EXPECT_TRUE(holdingReaches(held + 1)) << path;
      cancelledAt = SteadyClock::now();
      c();
    });
    Result<Response> r = exchange(ctx, get(path), 1024);
    auto returnedAt = SteadyClock::now();
    canceller.join();
    ++held;
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "context canceled") << path;
    EXPECT_LT(returnedAt - cancelledAt, 30s) << path;
  }
  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  Result<Response> r = exchange(ctx, get("/drip"), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_LT(SteadyClock::now() - *ctx.deadline(), 30s);

  auto [ended, end] = Context::background().withCancel();
  end();
  r = exchange(ended, get("/body"), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

// Cancelling while the request is written shuts the socket under the writer:
// the exchange ends with the context's error, and no write on the shut socket
// may raise SIGPIPE, which would end this test's process.
TEST(HttpExchangePeer, CancellingMidRequestIsAnErrorNotASignal) {
  testing::RawListener listener;
  ASSERT_GT(listener.port, 0);
  auto old = ::signal(SIGPIPE, SIG_DFL);
  auto [ctx, cancel] = Context::background().withCancel();
  // A peer that takes the connection and reads nothing, so that the writer
  // fills the socket's buffers and blocks; then the exchange is cancelled.
  std::thread peer([&, c = cancel] {
    UniqueFd conn = listener.accept(std::chrono::milliseconds(10000));
    std::this_thread::sleep_for(300ms);
    c();
  });
  Request req{.method = "POST",
              .host = "127.0.0.1",
              .port = listener.port,
              .path = "/",
              .headers = {},
              .body = std::string(32 << 20, 'x')};
  Result<Response> r = exchange(ctx, req, 1024);
  peer.join();
  sigset_t pending;
  sigpending(&pending);
  ::signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A peer on a free loopback port that takes one connection, keeps the
// request it read and answers with the bytes it was given, then closes.
class CannedPeer {
 public:
  explicit CannedPeer(std::string reply) {
    thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
  }
  ~CannedPeer() { thread_.join(); }
  CannedPeer(const CannedPeer&) = delete;
  CannedPeer& operator=(const CannedPeer&) = delete;

 private:
  testing::RawListener listener_;

 public:
  const int port = listener_.port;
  std::string request;

 private:
  void serve(const std::string& reply) {
    UniqueFd conn = listener_.accept(std::chrono::milliseconds(5000));
    if (!conn) return;
    char buf[4096];
    pollfd p{.fd = conn.get(), .events = POLLIN, .revents = 0};
    while (request.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(conn.get(), reply.data(), reply.size());
  }

  std::thread thread_;
};

// How the reply's framing is read: each row a reply as it comes off the
// wire, the body this client hands back, or the failure it reports.
TEST(HttpReplyFraming, ReadsEachFramingAndRefusesBrokenOnes) {
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string body;  // or, with status 0, the cause after the request's name
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"length past what follows is ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "he"},
      {"chunked, extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: "
       "1\r\n\r\n",
       200, "abc0123456789"},
      {"read to the end", "HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close"},
      {"interim reply first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", 201, "x"},
      {"no body after 204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, ""},
      {"HTTP/1.0 without a reason", "HTTP/1.0 404\r\n\r\nmissing", 404, "missing"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0, "reading the reply failed"},
      {"lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0,
       "reading the reply failed"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0,
       "reading the reply failed"},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0,
       "reading the reply failed"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: 1\r\n  2\r\n\r\n", 0, "reading the reply failed"},
      {"no status line", "SSH-2.0-x\r\n\r\n", 0, "reading the reply failed"},
      {"nothing at all", "", 0, "reading the reply failed"},
      {"endless head", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h'), 0, "reading the reply failed"},
      // Three digits that HTTP gives no meaning: status 0 would read as no
      // reply at all.
      {"status 000", "HTTP/1.1 000 X\r\nContent-Length: 0\r\n\r\n", 0, "reading the reply failed"},
      {"status 099", "HTTP/1.1 099 X\r\nContent-Length: 0\r\n\r\n", 0, "reading the reply failed"},
      {"status 600", "HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", 0, "reading the reply failed"},
      {"status 999", "HTTP/1.1 999 X\r\nContent-Length: 0\r\n\r\n", 0, "reading the reply failed"},
      {"status 599", "HTTP/1.1 599 X\r\nContent-Length: 0\r\n\r\n", 599, ""},
  };
  for (const auto& c : cases) {
    CannedPeer peer(c.reply);
    Request req{.method = "GET", .host = "127.0.0.1", .port = peer.port, .path = "/p"};
    Result<Response> r = exchange(Context::background(), req, 1024);
    if (c.status == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), fmt::format("GET \"http://127.0.0.1:{}/p\": {}", peer.port, c.body))
          << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

// What goes out: the request line and headers as given, the framing added,
// and nothing that a line break in a caller's value could split.
TEST(HttpRequestFraming, WritesTheHeadAndRefusesLineBreaks) {
  CannedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Request post{.method = "POST",
               .host = "127.0.0.1",
               .port = peer.port,
               .path = "/a?b=c",
               .headers = {{"X-One", "1"}},
               .body = ""};
  ASSERT_TRUE(exchange(Context::background(), post, 16));
  EXPECT_EQ(peer.request, fmt::format("POST /a?b=c HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-One: 1\r\n"
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                      peer.port));

  // The writer alone frames the request: a caller's length beside a body
  // that holds a second request, or a second Host, would smuggle one in.
  const Request refused[] = {
      {.method = "GET", .host = "127.0.0.1", .port = 1, .path = "/", .headers = {{"A", "x\r\nB: y"}}},
      {.method = "GET", .host = "127.0.0.1", .port = 1, .path = "/", .headers = {{"A B", "x"}}},
      {.method = "GET", .host = "127.0.0.1", .port = 1, .path = "/a b"},
      {.method = "GET\r\n", .host = "127.0.0.1", .port = 1, .path = "/"},
      {.method = "POST",
       .host = "127.0.0.1",
       .port = 1,
       .path = "/",
       .headers = {{"Content-Length", "0"}},
       .body = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n"},
      {.method = "POST",
       .host = "127.0.0.1",
       .port = 1,
       .path = "/",
       .headers = {{"transfer-encoding", "chunked"}}},
      {.method = "GET", .host = "127.0.0.1", .port = 1, .path = "/", .headers = {{"HOST", "elsewhere"}}},
      {.method = "GET",
       .host = "127.0.0.1",
       .port = 1,
       .path = "/",
       .headers = {{"Connection", "keep-alive"}}},
  };
  // Port 1 has no listener: each is refused before any connection.
  Pool pool;
  for (const Request& req : refused) {
    for (Result<Response> r :
         {exchange(Context::background(), req, 16), pool.exchange(Context::background(), req, 16)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().ends_with("\": invalid request")) << r.error().text();
    }
  }
}

// https verified against the trust store, here one file that SSL_CERT_FILE
// names: a server whose certificate the store holds and that names the
// address answers; one whose certificate names another address is refused
// before any request reaches it.
TEST(HttpsStream, VerifiesTheChainAndTheName) {
  fs::testing::TestTree tree;
  for (const char* name : {"right", "wrong"}) {
    const std::string san =
        std::string("subjectAltName=IP:") + (name == std::string("right") ? "127.0.0.1" : "127.0.0.2");
    zorv::testing::runTool(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", std::string(name) + ".key", "-out",
         std::string(name) + ".pem", "-days", "1", "-subj", "/CN=zorv", "-addext", san},
        "", tree.path());
  }
  fs::testing::writeFile(tree / "store.pem",
                         fs::testing::slurp(tree / "right.pem") + fs::testing::slurp(tree / "wrong.pem"));
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (tree / "store.pem").c_str(), 1), 0);
  for (const char* name : {"right", "wrong"}) {
    SCOPED_TRACE(name);
    httplib::SSLServer tls((tree / (std::string(name) + ".pem")).c_str(),
                           (tree / (std::string(name) + ".key")).c_str());
    int served = 0;
    tls.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
      ++served;
      res.set_content(std::string(100000, 'z'), "application/octet-stream");
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread loop([&tls] { tls.listen_after_bind(); });
    const auto deadline = SteadyClock::now() + 10s;
    while (!tls.is_running() && SteadyClock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::string body;
    int status = 0;
    const std::string url = fmt::format("https://127.0.0.1:{}/file", port);
    Result<int> got = getStream(Context::background(), url,
                                {.head = [&](const Response& head) -> Status {
                                   status = head.status;
                                   return ok();
                                 },
                                 .body = [&](std::string_view piece) -> Status {
                                   body.append(piece);
                                   return ok();
                                 }});
    tls.stop();
    loop.join();
    if (name == std::string("right")) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, 200);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, std::string(100000, 'z'));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with("GET \"" + url + "\": server certificate not trusted"))
          << got.error().text();
      EXPECT_EQ(served, 0);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace zorv::http
