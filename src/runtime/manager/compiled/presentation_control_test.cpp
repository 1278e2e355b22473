/*
 * Tests the supervisor's presentation channel against a loopback HTTP server that stands in for
 * the running backend. SetUp starts the server, routing every request through a handler that
 * records it and then calls the swappable `reply`. It then saves a process record that points at
 * the server's port and carries the launch secret, and builds a release and change that match that
 * record. Each test swaps `reply` and calls `control`, which keeps every failed status. TearDown
 * first releases any handler that is still blocked, then stops the server, then checks that no
 * kept error text contains the secret.
 */
#include "runtime/manager/compiled/presentation_control.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Long and distinctive, so that TearDown's substring search for it in error texts cannot match by
// chance.
const std::string kSecret = "per-launch-secret-" + std::string(48, 'k');
// A full backend reply whose operationId equals the one SetUp gives the change; the fenced, busy,
// base and nativeProtocol values are checked after each action.
const std::string kReply =
    R"({"feature":"f","state":"prepared","operationId":"7d444840-9dc0-11d1-b245-5ffdce74fad2",)"
    R"("engineId":"e","controlContractId":"c","supported":true,"fenced":true,)"
    R"("base":{"releaseId":"r","presentationId":"p","generation":3},"nativeProtocol":34,)"
    R"("webPresentationId":"w","fullActivationRequired":false,"busy":true})";

// Walks an error depth first: its own text, then its cause, then each joined error, so TearDown
// scans every nested message.
void collectTexts(const Error& e, std::vector<std::string>& out) {
  out.push_back(e.text());
  if (e.cause()) collectTexts(*e.cause(), out);
  for (const Error& j : e.joined()) collectTexts(j, out);
}

// One request as the backend received it.
struct Seen {
  std::string method, path, body, authorization, contentType;
};

class PresentationControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request is recorded under `mu` before `reply` runs, so a reply that blocks or fails
    // still leaves its request in `seen`.
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        seen.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type")});
      }
      reply(req, res);
    };
    // Only GET and POST are routed, on any path, so the method and path a request used can be
    // checked instead of being lost to a 404.
    backend.server.Get(".*", h);
    backend.server.Post(".*", h);
    backend.start();
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    std::filesystem::create_directories(config.stateRoot + "/data");
    auto made = NewProcessServices(config, ProcessOptions{});
    ASSERT_TRUE(made) << made.error().text();
    services = *made;
    // The record names the loopback port and the secret, so the services' requests reach this fake
    // backend with that secret.
    record.releaseName = "b-0123456789abcdef";
    record.buildId = "build-1";
    record.projectId = "plant-7";
    record.processId = 4242;
    record.port = backend.port;
    record.secret = kSecret;
    record.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
    ASSERT_TRUE(services->save(record));
    // The release and change are made to match the saved record, so the owner check passes unless
    // a test breaks it.
    release.name = record.releaseName;
    release.manifest.buildId = record.buildId;
    change.operationId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    change.projectId = "plant-7";
    change.profileId = "line.a";
    change.base = {"r", "p", 3};
    change.candidate = {.directory = "/opt/r/c", .graphSha256 = "g", .releaseId = "c"};
    // Default reply: HTTP 200 with the full canned body.
    answer(200, kReply);
  }
  // `released` is set and waiters are woken before the server stops; otherwise a handler blocked
  // in the late-reply test would hold `stop` for up to 30 seconds.
  void TearDown() override {
    {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
    backend.stop();
    for (const Error& e : errors) {
      std::vector<std::string> texts;
      collectTexts(e, texts);
      for (const std::string& text : texts) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    }
  }
  // Captures status and body by value, so the handler keeps its own copies after `answer` returns.
  void answer(int status, std::string body) {
    reply = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  // Every failed status is kept, so TearDown can check its texts for the secret.
  PresentationControlResult control(std::string_view action, const Context& ctx = Context::background()) {
    PresentationControlResult r = services->PresentationControl(ctx, release, action, change);
    if (!r.status) errors.push_back(r.status.error());
    return r;
  }

  fs::testing::TestTree t{"/run"};
  Config config;
  zorv::testing::LoopbackServer backend;
  std::function<void(const httplib::Request&, httplib::Response&)> reply;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Seen> seen;
  std::vector<Error> errors;
  std::shared_ptr<ProcessServices> services;
  ProcessRecord record;
  Release release;
  PresentationChange change;
};

TEST_F(PresentationControlTest, TheSupervisorIsFoundAsAPresentationChannel) {
  Manager m;
  m.services = services;
  // With no services at all, the lookup gives null instead of failing.
  EXPECT_EQ(presentationServices(m), services.get());
  m.services.reset();
  EXPECT_EQ(presentationServices(m), nullptr);
}

// All four actions must succeed and decode the canned reply. `status` must be sent as a GET with
// an empty body, while the others are POSTs whose body is the JSON encoding of the change. Each
// request must go to `/internal/manager/presentation/<action>`, carry `ZorvManager <secret>` as
// its authorization, and declare a JSON content type, even the GET.
TEST_F(PresentationControlTest, SendsEachActionWithTheLaunchSecret) {
  for (const std::string action : {"prepare", "status", "commit", "rollback"}) {
    auto r = control(action);
    ASSERT_TRUE(r.status) << action << ": " << r.status.error().text();
    EXPECT_TRUE(r.backend.fenced);
    EXPECT_TRUE(r.backend.busy);
    EXPECT_EQ(r.backend.base, (presentation::Base{"r", "p", 3}));
    EXPECT_EQ(r.backend.nativeProtocol, 34);
  }
  ASSERT_EQ(seen.size(), 4U);
  const std::string body = json::encode(change);
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"POST", body}, {"GET", ""}, {"POST", body}, {"POST", body}};
  const std::vector<std::string> paths = {"prepare", "status", "commit", "rollback"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, sent[i].first);
    EXPECT_EQ(seen[i].path, "/internal/manager/presentation/" + paths[i]);
    EXPECT_EQ(seen[i].body, sent[i].second);
    EXPECT_EQ(seen[i].authorization, "ZorvManager " + kSecret);
    EXPECT_EQ(seen[i].contentType, "application/json");
  }
}

// Each case breaks one condition of ownership. In each, both the owner check and the `prepare` and
// `status` actions must fail with the same fixed text, and the backend must never be contacted.
// Once all conditions are restored, the owner check passes without contacting the backend.
TEST_F(PresentationControlTest, OnlyALiveBackendOfTheReleaseIsAsked) {
  const std::string differs = "presentation backend owner differs";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The four broken conditions are: no record file, a record whose exit is verified, a release of
  // another name, and a release with another build.
  const std::vector<Case> cases = {
      {"no record", [&] { std::filesystem::remove(recordPath(config)); }},
      {"exit verified",
       [&] {
         ProcessRecord r = record;
         r.exitVerified = true;
         ASSERT_TRUE(services->save(r));
       }},
      {"another release", [&] { release.name = "other-0123456789abcdef"; }},
      {"another build", [&] { release.manifest.buildId = "build-2"; }},
  };
  for (const Case& c : cases) {
    // Restores the matching record and release before each case, because earlier cases changed
    // them.
    ASSERT_TRUE(services->save(record));
    release.name = record.releaseName;
    release.manifest.buildId = record.buildId;
    c.arrange();
    EXPECT_EQ(services->presentationOwner(Context::background(), release).error().text(), differs) << c.name;
    for (const char* action : {"prepare", "status"}) {
      EXPECT_EQ(control(action).status.error().text(), differs) << c.name;
    }
  }
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(services->save(record));
  release.name = record.releaseName;
  release.manifest.buildId = record.buildId;
  EXPECT_TRUE(services->presentationOwner(Context::background(), release));
  EXPECT_TRUE(seen.empty());
}

// Only the first JSON value of a reply is decoded, so unknown keys and anything after that value
// are ignored. A value too long, a non-JSON body, an empty body and a non-JSON 500 all fail
// without an operation error, which the test counts as "decoding". A 409 with a JSON body becomes
// the operation error `presentation_backend_refused`, with a fixed text that names the HTTP
// status.
TEST_F(PresentationControlTest, RepliesAreDecodedFromTheirFirstValue) {
  std::string valueThenPadding = R"({"supported":true,"unknown":[1]})";
  // The JSON value itself is short, and only trailing spaces bring the body to 70000 bytes. In
  // `valueTooLong` the value itself runs past 70000 bytes, so the size limit applies to the value
  // and not to the body.
  valueThenPadding.resize(70000, ' ');
  const std::string valueTooLong =
      R"({"supported":true,"webPresentationId":")" + std::string(70000, 'w') + "\"}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a key outside the format", 200, R"({"supported":true,"extra":{"a":1}})", "ok"},
      {"padding after a value within the limit", 200, valueThenPadding, "ok"},
      {"a second value", 200, R"({"supported":true} {"supported":false})", "ok"},
      {"a value beyond the limit", 200, valueTooLong, "decoding"},
      {"not JSON", 200, "nonsense", "decoding"},
      {"empty", 200, "", "decoding"},
      {"a 500 that is not JSON", 500, "<html>oops</html>", "decoding"},
      {"a 409 with the backend's error", 409, R"({"error":{"code":"x","message":"y"}})",
       "presentation_backend_refused: Aggiornamento presentazione rifiutato (HTTP 409)"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    auto r = control("prepare");
    // Reported as "ok" on success, "decoding" when the error carries no operation error, and
    // otherwise as code, colon and text.
    std::string got = "ok";
    if (!r.status) {
      auto op = r.status.error().operationError();
      got = op ? op->code + ": " + r.status.error().text() : "decoding";
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (c.want == "ok") {
      EXPECT_TRUE(r.backend.supported) << c.name;
    }
  }
  // The refusal carries what the backend reported.
  answer(409, R"({"fenced":true,"base":{"releaseId":"r","presentationId":"p","generation":9}})");
  auto refused = control("commit");
  ASSERT_FALSE(refused.status);
  EXPECT_TRUE(refused.backend.fenced);
  EXPECT_EQ(refused.backend.base.generation, 9U);
  // The backend's code is not passed on.
  answer(409, R"({"error":{"code":"x","message":"y"}})");
  EXPECT_EQ(control("commit").status.error().text(), "Aggiornamento presentazione rifiutato (HTTP 409)");
}

TEST_F(PresentationControlTest, RedirectsAndLateRepliesAreTransportErrors) {
  answer(302, "");
  // A redirect to another address must become an error and must not be followed.
  reply = [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:1/elsewhere");
  };
  EXPECT_EQ(control("status").status.error().text(), "backend control redirects prohibited");

  // Holds the reply until TearDown releases it or 30 seconds pass, so only the context's deadline
  // can end the call.
  reply = [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [this] { return released; });
    res.set_content(kReply, "application/json");
  };
  // With a 300 ms deadline, the call must give up within 2 seconds and report the context's own
  // error, not a transport error.
  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  const auto start = SteadyClock::now();
  auto late = control("prepare", ctx);
  EXPECT_LT(SteadyClock::now() - start, 2s);
  ASSERT_FALSE(late.status);
  EXPECT_EQ(late.status.error().text(), "context deadline exceeded");
}

}  // namespace
}  // namespace zorv::manager
