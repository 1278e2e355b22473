/*
 * Tests the legacy HTTP transport made by legacyHTTP against a loopback server that records every
 * request it gets (method, path, headers and body) under a mutex. Each test builds the transport
 * for the fixture's port, sends a maintenance::Request through call(), and checks both the error
 * text and what the server recorded. The server's single handler answers 302 for the bootstrap
 * path, sets two cookies on login, and can hold the validation reply on a condition variable.
 * TearDown must release that hold before the server stops, because stopping waits for running
 * handlers.
 */
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json/record.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/loopback_server.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// The transport's error sentences are compared exactly through errorText, so any change to their
// wording must be made here too.
const std::string kUnsupported = "unsupported legacy authority request";
const std::string kBadHeader = "unsupported legacy authority header";
const std::string kUnavailable = "legacy authority transport unavailable";
// A lease path with an upper-case hyphenated identifier; cases append "/release" or "/renew" to
// it, and the bare path is refused.
const std::string kLease = "/api/runtime/maintenance/6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A by-value copy of one received request, so that checks can read it without holding mu.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

// The old API on loopback, recording every request that reaches it.
class LegacyAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recording happens before any branch, so redirected and held requests are counted too.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        seen.push_back({req.method, req.path, req.headers, req.body});
      }
      // A redirect to a route that is otherwise allowed; the transport test expects an error and
      // exactly one recorded request, which shows the redirect was not followed.
      if (req.path == "/api/bootstrap") {
        res.status = 302;
        res.set_header("Location", "/api/admin/lines");
        return;
      }
      // Two separate Set-Cookie headers, so the login test can check that both come back, in this
      // order.
      if (req.path == "/api/auth/login") {
        res.set_header("Set-Cookie", "session=one; HttpOnly");
        res.set_header("Set-Cookie", "csrf=two");
      }
      if (req.path == "/api/runtime/maintenance/validate") {
        // A minute at most, so that a test that failed still ends.
        std::unique_lock lock(mu);
        // Blocks only while holdValidation is set and released is not; the predicate is checked
        // again on every wakeup.
        cv.wait_for(lock, 60s, [this] { return !holdValidation || released; });
      }
      // Every request that is not redirected gets 201 with the current reply; a test can change
      // reply between calls to size the response.
      res.status = 201;
      res.set_content(reply, "application/octet-stream");
    };
    // The ".*" pattern registers the handler for every path, but only for GET, POST and DELETE.
    server.server.Get(".*", record);
    server.server.Post(".*", record);
    server.server.Delete(".*", record);
    server.start();
  }
  // Before the server stops, which waits for its handlers.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      // released is set under the lock and only then notified, so a handler that checks the
      // predicate cannot miss the wakeup.
      released = true;
    }
    cv.notify_all();
  }
  // The validation's reply is held until the test ends.
  void holdTheValidation() {
    std::lock_guard lock(mu);
    holdValidation = true;
  }

  Result<maintenance::Response> call(const std::string& method, const std::string& path,
                                     std::map<std::string, std::string> headers = {}, std::string body = "") {
    // The body stays empty unless text is given; text that does not parse fails the expectation,
    // and the request is then sent without a body.
    maintenance::Request r{.method = method, .path = path, .body = {}, .headers = std::move(headers)};
    if (!body.empty()) {
      auto raw = json::RawJSON::parse(body);
      EXPECT_TRUE(raw) << body;
      if (raw) r.body = *raw;
    }
    return transport(Context::background(), r);
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    // Returns a copy, so the caller can index it while the handler keeps appending.
    return seen;
  }

  testing::LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool holdValidation = false;
  bool released = false;
  std::vector<Seen> seen;
  std::string reply = "ok";
  // Assigned by each test before its first call().
  maintenance::Transport transport;
};

// An allowed route must reach the server once, with the same method, path and body and exactly one
// "Content-Type: application/json". A refused route must give kUnsupported with no request
// recorded, so it is refused before connecting.
TEST_F(LegacyAPI, AllowsOnlyTheReviewedRoutes) {
  transport = legacyHTTP(server.port);
  const struct {
    std::string method;
    std::string path;
    bool allowed;
  } cases[] = {
      {"GET", "/health", true},
      {"POST", "/health", true},
      {"POST", "/api/auth/login", true},
      {"GET", "/api/runtime/maintenance", true},
      {"POST", "/api/runtime/maintenance/validate", true},
      {"POST", kLease + "/release", true},
      {"GET", kLease + "/renew", true},
      {"POST", "/api/runtime/maintenance/{6f9619ff-8b86-d011-b42d-00c04fc964ff}/release", true},
      {"POST", "/api/runtime/maintenance/6f9619ff8b86d011b42d00c04fc964ff/renew", true},
      {"POST", "/api/runtime/maintenance/urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff/renew", true},
      {"GET", "/api/admin/lines", true},
      {"POST", "/api/admin/lines", false},
      {"DELETE", "/health", false},
      {"get", "/health", false},
      {"POST", "/api/runtime/maintenance/not-a-uuid/release", false},
      {"POST", kLease + "/cancel", false},
      {"POST", kLease, false},
      {"GET", "/health?x=1", false},
      {"GET", "/health/", false},
      {"GET", "/HEALTH", false},
      {"GET", "/api/bootstrap/../health", false},
      {"GET", "", false},
  };
  for (const auto& c : cases) {
    std::size_t before = requests().size();
    // POST cases send "{}" and the others send nothing, so the body check compares against "{}" or
    // "".
    const std::string body = c.method == "POST" ? "{}" : "";
    auto r = call(c.method, c.path, {}, body);
    if (c.allowed) {
      EXPECT_EQ(errorText(r), "") << c.method << " " << c.path;
      // The test server's parser takes no braces in a path; the call passed.
      if (c.path.find('{') != std::string::npos) continue;
      // ASSERT, because back() would otherwise be read from an earlier case's request.
      ASSERT_EQ(requests().size(), before + 1) << c.method << " " << c.path;
      const Seen got = requests().back();
      EXPECT_EQ(got.method, c.method);
      EXPECT_EQ(got.path, c.path);
      EXPECT_EQ(got.body, body);
      EXPECT_EQ(got.headers.count("Content-Type"), 1u);
      EXPECT_EQ(got.headers.find("Content-Type")->second, "application/json");
    } else {
      EXPECT_EQ(errorText(r), kUnsupported) << c.method << " " << c.path;
      EXPECT_EQ(requests().size(), before) << c.method << " " << c.path;
    }
  }
}

// Header values up to 8192 bytes pass and 8193 are refused. Authorization, a lower-case cookie
// name, Content-Type, and CR or LF in a value give kBadHeader. A body is the quoted string: 65534
// letters plus two quotes make 65536 bytes and pass, while 65535 plus two make 65537 and give
// kUnsupported.
TEST_F(LegacyAPI, RefusesHeadersAndBodiesBeforeConnecting) {
  transport = legacyHTTP(server.port);
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"cookie and token", {{"Cookie", "session=one"}, {"X-Panel-Token", "t"}}, "{}", ""},
      {"a body at its bound", {}, "\"" + std::string(65534, 'a') + "\"", ""},
      // Past the test server's own header bound: it answers 400 and may read
      // what is left of the request as another one, so this case comes last
      // of those that connect.
      {"a token value at its bound", {{"X-Panel-Token", std::string(8192, 'a')}}, "{}", ""},
      {"Authorization", {{"Authorization", "Bearer x"}}, "{}", kBadHeader},
      {"a header named cookie", {{"cookie", "session=one"}}, "{}", kBadHeader},
      {"Content-Type", {{"Content-Type", "text/plain"}}, "{}", kBadHeader},
      {"a token with a line feed", {{"X-Panel-Token", "a\nHost: elsewhere"}}, "{}", kBadHeader},
      {"a cookie with a carriage return", {{"Cookie", "a\rb"}}, "{}", kBadHeader},
      {"a value of 8193 bytes", {{"Cookie", std::string(8193, 'a')}}, "{}", kBadHeader},
      {"a body of 65537 bytes", {}, "\"" + std::string(65535, 'a') + "\"", kUnsupported},
  };
  for (const auto& c : cases) {
    std::size_t before = requests().size();
    EXPECT_EQ(errorText(call("POST", "/health", c.headers, c.body)), c.want) << c.name;
    // The test server refuses a header line past its own bound, so only a
    // refusal is counted here.
    if (!c.want.empty()) {
      // Only refused cases are checked for adding no request.
      EXPECT_EQ(requests().size(), before) << c.name;
    }
  }
  const auto all = requests();
  // The 65536-byte body at its bound must have reached the server whole.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Seen& s) { return s.body.size() == 65536; }));
  // The fixture is new for each test, so the first recorded request is the "cookie and token"
  // case; its headers pass through unchanged.
  const Seen sent = requests().front();
  EXPECT_EQ(sent.headers.find("Cookie")->second, "session=one");
  EXPECT_EQ(sent.headers.find("X-Panel-Token")->second, "t");
}

// Both login cookies come back in order, yet the next call sends no Cookie header, so the
// transport keeps no cookie jar.
TEST_F(LegacyAPI, BoundsTheReplyAndReturnsEveryCookie) {
  transport = legacyHTTP(server.port);
  auto login = call("POST", "/api/auth/login");
  ASSERT_TRUE(login) << errorText(login);
  EXPECT_EQ(login->status, 201);
  EXPECT_EQ(login->body, "ok");
  EXPECT_EQ(login->cookies, (std::vector<std::string>{"session=one; HttpOnly", "csrf=two"}));
  ASSERT_TRUE(call("GET", "/health"));
  EXPECT_EQ(requests().back().headers.count("Cookie"), 0u) << "a cookie went back unasked";

  // 1048576 bytes are accepted, one more byte gives the limit error, and a following small call
  // must still succeed on a connection that was not cut.
  reply = std::string(1048576, 'r');
  auto full = call("GET", "/health");
  ASSERT_TRUE(full) << errorText(full);
  EXPECT_EQ(full->status, 201);
  EXPECT_EQ(full->body.size(), 1048576u);
  reply += "r";
  EXPECT_EQ(errorText(call("GET", "/health")), "legacy authority response exceeds limit");
  reply = "ok";
  EXPECT_EQ(errorText(call("GET", "/health")), "") << "the connection cut at the bound was reused";
}

TEST_F(LegacyAPI, TransportFailuresShareOneSentence) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The environment proxy points at port 1, and the header timeout is 200ms. The held validation
  // must fail as kUnavailable long before the handler's minute. The later /health call succeeds
  // only if the environment proxy is ignored.
  transport = legacyHTTP(server.port, http::PoolOptions{.headers = 200ms});
  holdTheValidation();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorText(call("POST", "/api/runtime/maintenance/validate")), kUnavailable);
  // Not the held reply's minute: half of it is room enough for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(errorText(call("GET", "/health")), "") << "a proxy of the environment was used";
  ::unsetenv("http_proxy");

  std::size_t before = requests().size();
  // The 302 answer counts as a transport failure, and only the bootstrap request itself is
  // recorded.
  EXPECT_EQ(errorText(call("POST", "/api/bootstrap")), kUnavailable);
  ASSERT_EQ(requests().size(), before + 1);
  EXPECT_EQ(requests().back().path, "/api/bootstrap") << "the redirect was followed";

  int closed = 0;
  {
    // The server is started and then destroyed at the end of the scope, leaving a port that
    // nothing listens on.
    testing::LoopbackServer gone;
    gone.start();
    closed = gone.port;
  }
  transport = legacyHTTP(closed);
  EXPECT_EQ(errorText(call("GET", "/health")), kUnavailable);
}

}  // namespace
}  // namespace zorv::manager
