#include "runtime/manager/supervision/process_unix.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/loopback_server.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Sent as the authorization secret; TearDown searches every collected error text for its first 24
// characters, so a match there means the secret reached an error.
const std::string kSecret = "Zx9-secret-per-launch-" + std::string(42, 'q');

// Every text in an error's chain, joined errors included.
void collectTexts(const Error& e, std::vector<std::string>& out) {
  // Depth first: the error's own text, then its cause chain, then each joined error with its own
  // chains.
  out.push_back(e.text());
  if (e.cause()) collectTexts(*e.cause(), out);
  for (const Error& j : e.joined()) collectTexts(j, out);
}

struct Seen {
  std::string method, path, body, authorization, contentType;
};

// A loopback stand-in whose replies each test sets.
class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The request is logged under mu and the lock is dropped before reply runs, because
        // answerLate's reply locks mu itself; a predicate that locks mu therefore sees the request
        // as soon as the handler holds it.
        std::lock_guard lk(mu);
        seen.push_back({req.method, req.path, req.body, req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type")});
      }
      reply(req, res);
    };
    // The ".*" pattern matches any path, so every action reaches the same handler.
    backend.server.Get(".*", h);
    backend.server.Post(".*", h);
    backend.start();
    port = backend.port;
    // Default options, so productionReady false is refused; the admission-gate test rebuilds
    // services per case to set AllowPilot.
    auto made = NewProcessServices(testing::validConfig(), ProcessOptions{});
    ASSERT_TRUE(made) << made.error().text();
    services = *made;
    // These values agree with kStatusBody in process id 4242, project, build and startup
    // operation, so an unedited status body passes the identity checks.
    record.releaseName = "plant-build-1";
    record.buildId = "build-1";
    record.projectId = "plant-7";
    record.processId = 4242;
    record.port = port;
    record.secret = kSecret;
    record.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
    release.name = "plant-build-1";
    release.manifest.projectId = "plant-7";
    release.manifest.buildId = "build-1";
    release.manifest.protocolVersion = "1";
  }

  void TearDown() override {
    // Handlers held in answerLate are woken first, so they return at once rather than keeping the
    // server busy while it stops.
    release_();
    backend.stop();
    for (const Error& e : errors) {
      std::vector<std::string> texts;
      collectTexts(e, texts);
      // Only errors gathered by status, call and check are searched; errors from direct
      // services->request calls are not kept.
      for (const std::string& t : texts) EXPECT_EQ(t.find(kSecret.substr(0, 24)), std::string::npos) << t;
    }
  }

  // A reply of this status and body.
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Captures status, body and headers by value, since the reply runs on a server thread after
    // answer has returned.
    reply = [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    };
  }
  // Replies only once the test ends or `after` has passed.
  void answerLate(std::chrono::milliseconds after, std::string body) {
    reply = [=, this](const httplib::Request&, httplib::Response& res) {
      // wait_for gives up mu while waiting and returns once release_ sets released or `after`
      // elapses; the reply then keeps httplib's default status, which is 200.
      std::unique_lock lk(mu);
      cv.wait_for(lk, after, [this] { return released; });
      res.set_content(body, "application/json");
    };
  }
  void release_() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  // The status call; its error is kept for the secret check.
  Status status(const Context& ctx, backendStatus& out) {
    Status st = services->request(ctx, record, "GET", "status", out);
    if (!st) errors.push_back(st.error());
    return st;
  }
  // Decodes into a throwaway backendStatus; used where only the failure matters.
  Status call(std::string_view method, std::string_view action) {
    backendStatus out;
    Status st = services->request(Context::background(), record, method, action, out);
    if (!st) errors.push_back(st.error());
    return st;
  }
  Status check(backendStatus& out) {
    Status st = services->checkStatus(Context::background(), record, release, out);
    if (!st) errors.push_back(st.error());
    return st;
  }

  zorv::testing::LoopbackServer backend;
  int port = 0;
  std::function<void(const httplib::Request&, httplib::Response&)> reply;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Seen> seen;
  std::vector<Error> errors;
  std::shared_ptr<ProcessServices> services;
  ProcessRecord record;
  Release release;
};

struct Failure {
  std::string code, message, diagnostic, cause;
};

// A successful status gives an empty Failure. For the redirect case, the diagnostic is
// "backend_control(method=GET,action=status,http=0,code=unrecognized)" and the cause is "backend
// control redirects prohibited".
Failure describe(const Status& st) {
  if (st) return {};
  Failure f;
  auto op = findOperationError(st.error());
  if (op) f = {op->code, op->message, "", ""};
  if (st.error().cause()) {
    f.diagnostic = st.error().cause()->text();
    if (st.error().cause()->cause()) f.cause = st.error().cause()->cause()->text();
  }
  return f;
}

// Every identity field matches the fixture's record and release. Tests derive other bodies by
// replacing its first occurrence of a fragment.
const std::string kStatusBody =
    R"({"managerProtocol":1,"processId":4242,"identity":{"projectId":"plant-7","buildId":"build-1","protocolVersion":"1"},)"
    R"("paused":true,"preparedForUpdate":false,"operationId":"","startupOperationId":"6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d",)"
    R"("admissionEnabled":false,"apiAdmissionFenced":true,"productionReady":true,"maintenanceSuspended":false})";

TEST_F(ControlChannel, SendsTheSecretHeaderAndCompactBody) {
  // The POST form of request takes a body; it is sent to the activate action and the
  // acknowledgement is decoded into ack.
  answer(200, R"({"processId":4242,"operationId":"op","admissionEnabled":true})");
  backendAdmissionAcknowledgement ack;
  backendControlRequest body{.buildId = "build-1", .operationId = "op", .projectId = "plant-7"};
  ASSERT_TRUE(services->request(Context::background(), record, "POST", "activate", body, ack));
  EXPECT_TRUE(ack.admissionEnabled);
  backendStatus st;
  answer(200, kStatusBody);
  ASSERT_TRUE(status(Context::background(), st));

  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/internal/manager/activate");
  // The body must be compact with keys in byte order, the form the header gives for every POST
  // action.
  EXPECT_EQ(seen[0].body, R"({"buildId":"build-1","operationId":"op","projectId":"plant-7"})");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/internal/manager/status");
  EXPECT_EQ(seen[1].body, "");
  for (const Seen& s : seen) {
    // Both the POST and the GET carry the secret in this scheme and declare a JSON content type.
    EXPECT_EQ(s.authorization, "ZorvManager " + kSecret);
    EXPECT_EQ(s.contentType, "application/json");
  }
}

TEST_F(ControlChannel, RefusalsKeepOnlyKnownCodes) {
  const std::string known = R"({"error":{"code":"maintenance_operation_failed","message":"x"}})";
  // A known code padded with white space to exactly the read bound.
  std::string atBound = known + std::string(kControlBodyLimit - known.size(), ' ');
  std::string belowBound = known + std::string(kControlBodyLimit - 1 - known.size(), ' ');
  struct Case {
    int status;
    std::string body;
    std::string code;
  };
  // A message that is not a string, or is missing, still yields the code. Any extra key, a
  // duplicate key, trailing data, or an unknown or non-string code yields "unrecognized". The 302
  // carries no Location, so it counts as a refusal, not a redirect.
  const Case cases[] = {
      {401, R"({"error":{"code":"runtime_manager_authorization_required","message":"no"}})",
       "runtime_manager_authorization_required"},
      {409, R"({"error":{"code":"maintenance_operation_failed","message":17}})",
       "maintenance_operation_failed"},
      {409, R"({"error":{"code":"maintenance_operation_failed","message":{"it":"x"}}})",
       "maintenance_operation_failed"},
      {409, R"({"error":{"code":"maintenance_operation_failed"}})", "maintenance_operation_failed"},
      {409, R"({"error":{"code":"maintenance_operation_failed","message":"x","extra":1}})", "unrecognized"},
      {409, R"({"error":{"code":"maintenance_operation_failed","message":"x"},"extra":1})", "unrecognized"},
      {409, R"({"error":{"code":"maintenance_operation_failed","code":"maintenance_operation_failed"}})",
       "unrecognized"},
      {409, known + "{}", "unrecognized"},
      {409, R"({"error":{"code":"something_else","message":"x"}})", "unrecognized"},
      {409, R"({"error":{"code":7}})", "unrecognized"},
      {409, "", "unrecognized"},
      {409, belowBound, "maintenance_operation_failed"},
      {409, atBound, "unrecognized"},
      {409, known + std::string(200000, ' '), "unrecognized"},
      {302, known, "maintenance_operation_failed"},
      {500, "<html>", "unrecognized"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    Failure f = describe(call("GET", "status"));
    // Every non-2xx reply maps to runtime_control_refused, with the status in both message and
    // diagnostic and no deeper cause.
    EXPECT_EQ(f.code, "runtime_control_refused") << c.body.substr(0, 80);
    EXPECT_EQ(f.message, fmt::format("Operazione backend rifiutata (HTTP {})", c.status));
    EXPECT_EQ(f.diagnostic,
              fmt::format("backend_control(method=GET,action=status,http={},code={})", c.status, c.code))
        << c.body.substr(0, 80);
    EXPECT_EQ(f.cause, "");
  }
}

// A 200 reply is decoded from its first JSON value only. Unknown keys are ignored, as is anything
// after that value, even a second object or a megabyte of spaces then garbage.
TEST_F(ControlChannel, SuccessIsDecodedFromTheFirstValue) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {kStatusBody, true},
      {R"({"managerProtocol":1,"unknown":[1,2],"processId":4242})", true},
      {R"({"managerProtocol":1})" + std::string(1 << 20, ' ') + "garbage", true},
      {R"({"managerProtocol":1} {"managerProtocol":2})", true},
      {R"({"managerProtocol":1,"processId":)", false},
      {R"({"managerProtocol":"1"})", false},
      {R"({"identity":[]})", false},
      {"nonsense", false},
      {"", false},
  };
  for (const auto& c : cases) {
    answer(200, c.body);
    backendStatus out;
    Status st = status(Context::background(), out);
    EXPECT_EQ(bool(st), c.ok) << c.body.substr(0, 80);
    if (c.ok) {
      // Every body that decodes carries managerProtocol 1.
      EXPECT_EQ(out.managerProtocol, 1);
      continue;
    }
    Failure f = describe(st);
    EXPECT_EQ(f.code, "runtime_control_invalid_response");
    EXPECT_EQ(f.message, "Risposta locale del backend non verificabile");
    EXPECT_EQ(f.diagnostic, "backend_control(method=GET,action=status,http=200,code=unrecognized)");
    // A decoding failure keeps the status as http=200 and puts the decoder's text in cause.
    EXPECT_NE(f.cause, "");
  }
}

TEST_F(ControlChannel, RedirectsAreNeverFollowed) {
  // A second server serves as the Location target; hits staying zero proves no redirect was
  // followed.
  zorv::testing::LoopbackServer other;
  std::atomic<int> hits = 0;
  other.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(kStatusBody, "application/json");
  });
  other.start();
  int otherPort = other.port;
  for (int code : {301, 302, 303, 307, 308}) {
    answer(code, "", {{"Location", fmt::format("http://127.0.0.1:{}/internal/manager/status", otherPort)}});
    Failure f = describe(call("GET", "status"));
    EXPECT_EQ(f.code, "runtime_control_unavailable") << code;
    EXPECT_EQ(f.message, "Canale locale del backend non disponibile");
    // A redirect is reported like a call with no reply: http=0, and unavailable rather than
    // refused.
    EXPECT_EQ(f.diagnostic, "backend_control(method=GET,action=status,http=0,code=unrecognized)");
    EXPECT_EQ(f.cause, "backend control redirects prohibited");
  }
  other.stop();
  EXPECT_EQ(hits.load(), 0);
}

TEST_F(ControlChannel, NoListenerIsUnavailableWithTheTransportError) {
  // The test expects nothing to listen on this port, so the connect fails and the transport's own
  // error text must land in cause.
  record.port = fakes::freeLoopbackPort();
  Failure f = describe(call("POST", "shutdown"));
  EXPECT_EQ(f.code, "runtime_control_unavailable");
  EXPECT_EQ(f.diagnostic, "backend_control(method=POST,action=shutdown,http=0,code=unrecognized)");
  EXPECT_NE(f.cause, "");
}

TEST_F(ControlChannel, ProxyVariablesAreIgnored) {
  // Nonblocking, so the final accept reports EAGAIN instead of blocking when no client connected.
  int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 picks a free ephemeral port; getsockname reads it back into a.sin_port, with
  // len as its in/out size.
  ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(proxy, 8), 0);
  ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string url = fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
  // The four spellings are set right after the last ASSERT, so a failing ASSERT never leaves them
  // set.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(v, url.c_str(), 1);
  answer(200, kStatusBody);
  backendStatus out;
  Status st = status(Context::background(), out);
  // Unset before any expectation, so later tests never see the proxy variables.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  EXPECT_TRUE(st);
  EXPECT_EQ(seen.size(), 1U);
  // An empty accept queue on the decoy proxy, together with one request at the backend, shows the
  // call went direct.
  EXPECT_LT(::accept(proxy, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(proxy);
}

// The backend holds its answer for a minute and the call's own limit is
// fifteen seconds: a call that ends within a few seconds of its caller's end
// ended by it.
TEST_F(ControlChannel, CallerCancellationEndsTheCallAtOnce) {
  answerLate(60s, kStatusBody);
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled once the backend has the request: the call waits for its
  // answer then.
  zorv::testing::CancelWhen canceller(cancel, [&] {
    std::lock_guard lk(mu);
    return !seen.empty();
  });
  backendStatus out;
  Failure f = describe(status(ctx, out));
  const auto returnedAt = SteadyClock::now();
  EXPECT_TRUE(canceller.held());
  EXPECT_EQ(f.code, "runtime_control_unavailable");
  EXPECT_EQ(f.cause, "context canceled");
  // The return comes within 5 seconds of the cancel, far short of both the 15-second control limit
  // and the 60-second hold.
  EXPECT_LT(returnedAt - canceller.at(), 5s);
}

TEST_F(ControlChannel, CallerDeadlineBoundsTheCall) {
  answerLate(60s, kStatusBody);
  // A 300 ms caller deadline is much shorter than kControlTimeout, so the caller's context must
  // end the call.
  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  backendStatus out;
  Failure f = describe(status(ctx, out));
  EXPECT_EQ(f.code, "runtime_control_unavailable");
  EXPECT_EQ(f.cause, "context deadline exceeded");
  EXPECT_LT(SteadyClock::now() - *ctx.deadline(), 5s);
}

TEST_F(ControlChannel, StatusEndsAfterFifteenSecondsWhateverTheCallerAllows) {
  answerLate(60s, kStatusBody);
  auto [ctx, cancel] = Context::background().withTimeout(60s);
  auto start = SteadyClock::now();
  backendStatus out;
  Failure f = describe(status(ctx, out));
  auto took = SteadyClock::now() - start;
  // The fifteen-second control limit is reported with the same "context deadline exceeded" text as
  // a caller deadline.
  EXPECT_EQ(f.cause, "context deadline exceeded");
  // The 15 to 17 second window matches kControlTimeout with two seconds of slack.
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 17s);
}

TEST_F(ControlChannel, DrainMayTakeLongerThanFifteenSeconds) {
  // Held 16 seconds, just past kControlTimeout; the call still succeeds, so the fifteen-second
  // limit does not bind prepare-update.
  answerLate(16s, R"({"managerProtocol":1,"processId":4242,"readyToStop":true})");
  backendDrainProof proof;
  backendControlRequest body{.buildId = "build-1", .operationId = "op", .projectId = "plant-7"};
  Status st = services->request(Context::background(), record, "POST", "prepare-update", body, proof);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(proof.readyToStop);
}

TEST_F(ControlChannel, CheckStatusIdentityGateAndAdmission) {
  // Requiring the feature fenced-runtime-admission-v1 makes checkStatus demand that the backend
  // confirms apiAdmissionFenced.
  auto fenced = release;
  fenced.manifest.runtime = RuntimeContract{};
  fenced.manifest.runtime->requiredManagerFeatures = std::vector<std::string>{"fenced-runtime-admission-v1"};
  const char* kIdentity = "backend process/build/control identity mismatch";
  struct Case {
    const char* name;
    std::string from, to;
    bool pilot;
    bool useFenced;
    std::string want;
  };
  const Case cases[] = {
      {"matching", "", "", false, false, ""},
      {"protocol", R"("managerProtocol":1)", R"("managerProtocol":2)", false, false, kIdentity},
      {"process", R"("processId":4242)", R"("processId":4243)", false, false, kIdentity},
      {"project", R"("projectId":"plant-7")", R"("projectId":"plant-8")", false, false, kIdentity},
      {"build", R"("buildId":"build-1")", R"("buildId":"build-2")", false, false, kIdentity},
      {"protocol version", R"("protocolVersion":"1")", R"("protocolVersion":"2")", false, false, kIdentity},
      {"startup operation", R"("startupOperationId":"6f1c)", R"("startupOperationId":"7f1c)", false, false,
       kIdentity},
      {"pilot", R"("productionReady":true)", R"("productionReady":false)", false, false,
       "backend production gate is closed"},
      {"pilot allowed", R"("productionReady":true)", R"("productionReady":false)", true, false, ""},
      {"admitted and fenced", R"("apiAdmissionFenced":true)",
       R"("apiAdmissionFenced":true,"admissionEnabled":true)", true, false,
       "backend public API admission state is inconsistent"},
      {"fence confirmed", "", "", false, true, ""},
      {"fence missing", R"("apiAdmissionFenced":true)", R"("apiAdmissionFenced":false)", false, true,
       "Il backend non conferma il blocco API richiesto dal pacchetto firmato"},
  };
  for (const auto& c : cases) {
    std::string body = kStatusBody;
    // Only the first occurrence is replaced; the startup case changes just the leading "6f1c" of
    // the id.
    if (!c.from.empty()) body.replace(body.find(c.from), c.from.size(), c.to);
    answer(200, body);
    ProcessOptions o;
    o.AllowPilot = c.pilot;
    services = *NewProcessServices(testing::validConfig(), o);
    backendStatus out;
    Status st = services->checkStatus(Context::background(), record, c.useFenced ? fenced : release, out);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.name;
    // out is filled even when the check fails: the protocol case reads 2, so the status is decoded
    // before the identity is compared.
    EXPECT_EQ(out.managerProtocol, c.name == std::string("protocol") ? 2 : 1) << c.name;
  }
  answer(200,
         std::string(kStatusBody)
             .replace(kStatusBody.find("\"apiAdmissionFenced\":true"), 25, "\"apiAdmissionFenced\":false"));
  backendStatus out;
  auto op = findOperationError(services->checkStatus(Context::background(), record, fenced, out).error());
  ASSERT_TRUE(op);
  // A missing fence carries its own operation code, separate from its error text.
  EXPECT_EQ(op->code, "runtime_backend_admission_fence_required");
}

TEST_F(ControlChannel, RecordWithoutProjectSkipsOnlyTheRecordComparison) {
  // With no project in the record, the status's plant-7 is still compared against the release
  // manifest, so changing the manifest to plant-8 fails.
  record.projectId.clear();
  answer(200, kStatusBody);
  backendStatus out;
  EXPECT_TRUE(check(out));
  release.manifest.projectId = "plant-8";
  Status st = check(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "backend process/build/control identity mismatch");
}

}  // namespace
}  // namespace zorv::manager
