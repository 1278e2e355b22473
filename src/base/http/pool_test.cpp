#include "base/http/pool.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/fd.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_listener.hpp"

namespace zorv::http {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A server that tells which client port each request came from.
class HttpPool : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ports.push_back(req.remote_port);
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    server.server.Get("/slow", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.get_param_value("ms"))));
      res.set_content("late", "text/plain");
    });
    // Answers once three requests are in, so that none of them can find
    // another's connection idle.
    server.server.Get("/together", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lock, 60s, [this] { return arrived >= 3 || released; });
      res.set_content("together", "text/plain");
    });
    // Holds its reply until the test ends.
    server.server.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      hold();
      res.set_content("late", "text/plain");
    });
    server.server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) std::this_thread::sleep_for(100ms);
        sink.write("x", 1);
        if (offset > 20) sink.done();
        return true;
      });
    });
    // Sends a first byte of the body, then holds the rest until the test ends.
    server.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset > 0) hold();
        sink.write("x", 1);
        if (offset > 0) sink.done();
        return true;
      });
    });
    server.server.Get("/close", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "close");
      res.set_content("bye", "text/plain");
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

  // A minute at most, so that a test that failed still ends.
  void hold() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [this] { return released; });
  }

  Request get(const std::string& path) const {
    return Request{.method = "GET", .host = "127.0.0.1", .port = server.port, .path = path};
  }

  testing::LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int arrived = 0;
  std::vector<int> ports;
};

// The reuse is shown within an idle limit that no pause of a loaded machine
// reaches; the expiry with a short limit that any pause after it has passed.
TEST_F(HttpPool, ReusesAnIdleConnectionUntilItsIdleLimit) {
  Pool pool(PoolOptions{.idle = 10min});
  auto first = pool.exchange(Context::background(), get("/port"), 1024);
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(pool.idleCount(), 1u);
  auto second = pool.exchange(Context::background(), get("/port"), 1024);
  ASSERT_TRUE(second) << errorText(second);
  EXPECT_EQ(second->body, first->body) << "the idle connection was not reused";

  Pool expiring(PoolOptions{.idle = 300ms});
  auto kept = expiring.exchange(Context::background(), get("/port"), 1024);
  ASSERT_TRUE(kept) << errorText(kept);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(expiring.idleCount(), 0u);
  auto third = expiring.exchange(Context::background(), get("/port"), 1024);
  ASSERT_TRUE(third) << errorText(third);
  EXPECT_NE(third->body, kept->body) << "an expired connection was reused";
}

TEST_F(HttpPool, KeepsAtMostTwoIdleConnections) {
  Pool pool;
  std::vector<std::thread> callers;
  std::mutex resultsMu;
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = pool.exchange(Context::background(), get("/together"), 1024);
      std::lock_guard lock(resultsMu);
      errors.push_back(errorText(r));
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(3, ""));
  EXPECT_EQ(pool.idleCount(), 2u);
}

// A stage past its limit is a server that holds its reply for a minute: half
// of it is room enough for a loaded machine to notice the limit.
TEST_F(HttpPool, BoundsEachStage) {
  const struct {
    const char* name;
    PoolOptions options;
    std::string path;
    std::string want;
  } cases[] = {
      {"headers late", {.headers = 200ms}, "/hold", "no reply headers in time"},
      {"body past the exchange limit", {.exchange = 400ms}, "/stall", "context deadline exceeded"},
      {"headers in time", {.headers = 1min}, "/slow?ms=100", ""},
  };
  for (const auto& c : cases) {
    Pool pool(c.options);
    auto started = SteadyClock::now();
    auto r = pool.exchange(Context::background(), get(c.path), 1024);
    EXPECT_NE(errorText(r).find(c.want), std::string::npos) << c.name << ": " << errorText(r);
    EXPECT_EQ(r.has_value(), c.want.empty()) << c.name;
    EXPECT_LT(SteadyClock::now() - started, 30s) << c.name;
    EXPECT_EQ(pool.idleCount(), c.want.empty() ? 1u : 0u) << c.name;
  }
}

TEST_F(HttpPool, AReplyCutAtTheBoundIsNotReused) {
  Pool pool;
  auto r = pool.exchange(Context::background(), get("/drip"), 3);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "xxx");
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(HttpPool, AReplyThatAsksToCloseIsNotKept) {
  Pool pool;
  auto r = pool.exchange(Context::background(), get("/close"), 64);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "bye");
  EXPECT_EQ(pool.idleCount(), 0u);
}

// A server that closes a kept-alive connection after each reply: a request
// sent on the closed connection would fail, so the next call connects anew.
TEST(HttpPoolStale, AConnectionTheServerClosedIsNotReused) {
  testing::RawListener listener;
  ASSERT_GT(listener.port, 0);
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  std::thread peer([&] {
    for (int i = 0; i < 2; ++i) {
      UniqueFd conn = listener.accept(std::chrono::milliseconds(5000));
      if (!conn) return;
      char buf[4096];
      pollfd p{.fd = conn.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 5000) != 1 || ::read(conn.get(), buf, sizeof buf) <= 0) return;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::write(conn.get(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
      conn.reset();
      std::lock_guard lock(mu);
      ++closed;
      cv.notify_all();
    }
  });
  Pool pool;
  const Request req{.method = "GET", .host = "127.0.0.1", .port = listener.port, .path = "/"};
  for (int i = 1; i <= 2; ++i) {
    auto r = pool.exchange(Context::background(), req, 64);
    EXPECT_TRUE(r) << i << ": " << errorText(r);
    if (!r) break;
    EXPECT_EQ(r->body, "ok");
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return closed == i; })) break;
  }
  peer.join();
}

// A peer that answers one request on a kept-alive connection and then waits
// for the client to close it.
TEST(HttpPoolIdle, AnIdleConnectionIsClosedAtItsLimit) {
  testing::RawListener listener;
  ASSERT_GT(listener.port, 0);
  std::chrono::steady_clock::duration closedAfter = std::chrono::hours(1);
  std::thread peer([&] {
    UniqueFd conn = listener.accept(std::chrono::milliseconds(5000));
    if (!conn) return;
    char buf[4096];
    if (::read(conn.get(), buf, sizeof buf) <= 0) return;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
    // Before the write: the client's idle time cannot start before it.
    auto answered = SteadyClock::now();
    if (::write(conn.get(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    pollfd p{.fd = conn.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 60000) == 1 && ::read(conn.get(), buf, sizeof buf) == 0) {
      closedAfter = SteadyClock::now() - answered;
    }
  });
  Pool pool(PoolOptions{.idle = 200ms});
  auto r =
      pool.exchange(Context::background(),
                    Request{.method = "GET", .host = "127.0.0.1", .port = listener.port, .path = "/"}, 64);
  peer.join();
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_GE(closedAfter, 150ms);
  // Far from the pool's default limit of half a minute.
  EXPECT_LT(closedAfter, 15s) << "the idle connection stayed open";
}

}  // namespace
}  // namespace zorv::http
