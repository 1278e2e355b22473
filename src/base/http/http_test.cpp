#include "base/http/http.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include "tests/support/loopback_server.hpp"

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
    cv.wait_for(lock, limit, [this] { return released; });
  }

  [[nodiscard]] Request get(std::string path) const {
    return Request{.method = "GET", .host = "127.0.0.1", .port = server.port, .path = std::move(path)};
  }

  zorv::testing::LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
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

// The context's end reaches the exchange in whichever phase it waits.
TEST_F(HttpExchange, TheContextEndsTheExchangeAtOnce) {
  for (const char* path : {"/hold", "/drip"}) {
    auto [ctx, cancel] = Context::background().withCancel();
    SteadyClock::time_point cancelledAt;
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(200ms);
      cancelledAt = SteadyClock::now();
      c();
    });
    Result<Response> r = exchange(ctx, get(path), 1024);
    auto returnedAt = SteadyClock::now();
    canceller.join();
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "context canceled") << path;
    // The wake-up is immediate; the bound leaves room for a loaded machine.
    EXPECT_LT(returnedAt - cancelledAt, 200ms) << path;
  }
  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  auto start = SteadyClock::now();
  Result<Response> r = exchange(ctx, get("/drip"), 1024);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");
  EXPECT_LT(SteadyClock::now() - start, 1s);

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
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto old = ::signal(SIGPIPE, SIG_DFL);
  auto [ctx, cancel] = Context::background().withCancel();
  // A peer that takes the connection and reads nothing, so that the writer
  // fills the socket's buffers and blocks; then the exchange is cancelled.
  std::thread peer([&, c = cancel] {
    pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
    UniqueFd conn(::poll(&p, 1, 10000) == 1 ? ::accept(listener.get(), nullptr, nullptr) : -1);
    std::this_thread::sleep_for(300ms);
    c();
  });
  Request req{.method = "POST",
              .host = "127.0.0.1",
              .port = ntohs(a.sin_port),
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

}  // namespace
}  // namespace zorv::http
