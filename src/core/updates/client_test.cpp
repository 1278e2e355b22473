/*
 * Tests Client::Get against loopback servers. It checks a plain reply and a 404, that each
 * redirect status is refused without writing or reaching its target, and that proxy variables are
 * ignored. A connection that is never accepted and a body that stalls must both end at the Timeout
 * or when the caller cancels. An https server with a self-made certificate must be refused before
 * any request reaches it.
 */
#include "core/updates/client.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "core/updates/updates_test_support.hpp"
#include "core/updates/verifier.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::updates {
namespace {

using namespace std::chrono_literals;
using zorv::testing::LoopbackServer;

// A feed server, a second one that redirects may name, and a third one
// that proxy variables name; the last two count what reaches them.
class UpdateClient : public ::testing::Test {
 protected:
  void SetUp() override {
    feed.server.Get("/release.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("release bytes", "application/zip");
    });
    // Answers /moved/N with status N and a Location on the other server; following it would raise
    // reached.
    feed.server.Get(R"(/moved/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", fmt::format("http://127.0.0.1:{}/release.zip", other.port));
      res.set_content("redirect body", "text/plain");
    });
    // Headers, a first piece of the body, then nothing until the test ends.
    feed.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Declares 100 bytes but sends only "first". The next call waits until TearDown releases it
      // or 10 seconds pass, then returns false, so the client sees a stalled body.
      res.set_content_provider(100, "application/zip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   std::unique_lock lock(mu);
                                   cv.wait_for(lock, 10s, [this] { return released; });
                                   return false;
                                 }
                                 sink.write("first", 5);
                                 return true;
                               });
    });
    // The other and proxy servers answer every request before routing and count it, so any request
    // that reaches them shows in reached.
    for (LoopbackServer* s : {&other, &proxy}) {
      s->server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        ++reached;
        res.set_content("wrong server", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      });
    }
    feed.start();
    other.start();
    proxy.start();
  }
  // Releases any stalled content provider so its handler ends before the servers are destroyed.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }

  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", feed.port, path);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> reached{0};
  LoopbackServer feed, other, proxy;
};

TEST_F(UpdateClient, NewGivesTheLimitAndAReplyIsWritten) {
  Manager m = New(nullptr, testing::managerSource(), {});
  EXPECT_EQ(m.Client.Timeout, 120s);
  io::StringWriter body;
  auto status = m.Client.Get(Context::background(), url("/release.zip"), body);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(body.out, "release bytes");
  io::StringWriter missing;
  // A 404 comes back as a status rather than an error.
  EXPECT_EQ(m.Client.Get(Context::background(), url("/absent"), missing).value_or(0), 404);
}

TEST_F(UpdateClient, RedirectsAreRefusedUnwritten) {
  Client client{.Timeout = kClientTimeout};
  for (int status : {301, 302, 303, 307, 308}) {
    io::StringWriter body;
    auto got = client.Get(Context::background(), url(fmt::format("/moved/{}", status)), body);
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().text(), "update redirects prohibited") << status;
    EXPECT_EQ(body.out, "") << status;
  }
  EXPECT_EQ(reached.load(), 0);
}

TEST_F(UpdateClient, ProxyVariablesAreIgnored) {
  std::string at = fmt::format("http://127.0.0.1:{}", proxy.port);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"})
    ASSERT_EQ(::setenv(name, at.c_str(), 1), 0);
  io::StringWriter body;
  auto got = Client{.Timeout = kClientTimeout}.Get(Context::background(), url("/release.zip"), body);
  // Unset before any assertion so a failing check cannot leave the proxy variables set for later
  // tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(name);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(body.out, "release bytes");
  EXPECT_EQ(reached.load(), 0);
}

// A socket that listens and never accepts.
struct Silent {
  // Binds port 0 on loopback so the kernel picks a free port, read back with getsockname. The
  // socket listens but never accepts, so no HTTP reply ever comes.
  Silent() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  UniqueFd fd;
  int port = 0;
};

TEST_F(UpdateClient, TheLimitAndTheCallerEndAStalledExchange) {
  Silent silent;
  const std::string never = fmt::format("http://127.0.0.1:{}/release.zip", silent.port);
  // The 300 ms limit must end each exchange well inside the 3-second bound checked below.
  const Client client{.Timeout = 300ms};
  for (const std::string& u : {never, url("/stall")}) {
    SCOPED_TRACE(u);
    io::StringWriter body;
    auto started = std::chrono::steady_clock::now();
    auto got = client.Get(Context::background(), u, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "context deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // The second half gives a 10-second limit and cancels the caller's context after 100 ms, so
    // the cancellation must end the exchange first.
    auto [ctx, cancel] = Context::background().withCancel();
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    started = std::chrono::steady_clock::now();
    got = Client{.Timeout = 10s}.Get(ctx, u, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

// https is verified against the system's trust store: a server with a
// certificate of its own making is refused before any request reaches it.
TEST_F(UpdateClient, AnUntrustedServerIsRefused) {
  fs::testing::TestTree tree;
  zorv::testing::runTool(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days",
       "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      "", tree.path());
  httplib::SSLServer tls((tree / "cert.pem").c_str(), (tree / "key.pem").c_str());
  std::atomic<int> served{0};
  tls.Get("/release.zip", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("x", "text/plain");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread loop([&tls] { tls.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits, for at most 10 seconds, until the TLS server is listening.
  while (!tls.is_running()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  io::StringWriter body;
  std::string u = fmt::format("https://127.0.0.1:{}/release.zip", port);
  auto got = Client{.Timeout = 10s}.Get(Context::background(), u, body);
  tls.stop();
  ASSERT_FALSE(got);
  // The error names the GET and the quoted URL, followed by the TLS failure.
  EXPECT_TRUE(got.error().text().starts_with("GET \"" + u + "\": ")) << got.error().text();
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(body.out, "");
}

}  // namespace
}  // namespace zorv::updates
