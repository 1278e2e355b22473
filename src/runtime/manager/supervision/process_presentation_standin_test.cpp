// The stand-in backend's presentation routes, through the supervisor's real
// presentation channel: the base it serves, the change it fences, commits
// and rolls back, and each scenario key that bends its replies.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "runtime/manager/compiled/presentation_control.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/process_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
namespace sfs = std::filesystem;
using testing::sha256Hex;

// Every change in these tests carries this operation id, and the backend's replies echo it after
// prepare and rollback.
const std::string kOperation = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// A compiled release directory as far as the stand-in reads one.
std::string layPresentation(const std::string& dir, const std::string& presentationId) {
  sfs::create_directories(dir);
  const std::string manifest = R"({"buildId":")" + presentationId + R"("})";
  fs::testing::writeFile(dir + "/manifest.json", manifest);
  fs::testing::writeFile(dir + "/compiled-presentation.json",
                         R"({"formatVersion":1,"identity":{"projectId":"plant-7"},"presentationId":")" +
                             presentationId + R"(","native":{"presentationId":"renderer"}})");
  // The tests use the hash of the manifest text as the presentation's release id in both the base
  // and the candidate.
  return sha256Hex(manifest);
}

// An operation error by its code, any other by its text.
std::string statusText(const Status& st) {
  if (st) return "ok";
  // Operation errors are reduced to their code, so cases can name them by code.
  if (auto op = findOperationError(st.error())) return op->code;
  return st.error().text();
}

// Until the killed stand-in's owner lock is free again, at most 5 s.
void awaitOwnerLockFree(const std::string& dataRoot) {
  const std::string path = dataRoot + "/data/runtime-owner.lock";
  for (int i = 0; i < 500; ++i) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // A missing lock file counts as free. Each try takes a non-blocking exclusive lock and closes
    // the descriptor at once, so the probe never keeps the lock; the tries are 500, 10 ms apart.
    if (fd < 0) return;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "stand-in owner lock still held";
}

class PresentationStandIn : public testing::SupervisorTree {
 protected:
  void SetUp() override {
    SupervisorTree::SetUp();
    release.manifest.runtime = RuntimeContract{};
    neighbours->validated = release;
    fakes::installFakeRuntime(config.releaseRoot + "/" + release.name);
    servedId = layPresentation(config.releaseRoot + "/a", "pa");
    candidateId = layPresentation(config.releaseRoot + "/b", "pb");
    // The backend is launched serving presentation a at generation 5, which is why served()
    // defaults to 5.
    neighbours->presentation = {"ZORV_PRESENTATION_DIRECTORY=" + config.releaseRoot + "/a",
                                "ZORV_PRESENTATION_MANIFEST_SHA256=" + std::string(64, 'f'),
                                "ZORV_PRESENTATION_GENERATION=5"};
  }
  void TearDown() override {
    // Kills any backend the supervisor still holds, so the next start, or the next test, does not
    // meet it.
    if (services && ProcessServicesTestAccess::holdsChild(*services)) {
      ::kill(ProcessServicesTestAccess::childPid(*services), SIGKILL);
    }
  }
  // A fresh stand-in that read these scenario lines at its start.
  void start(const std::string& lines) {
    TearDown();
    // Waits for the killed backend to release the owner lock under the same data root before
    // another backend is launched.
    awaitOwnerLockFree(config.runtimeDataRoot);
    // The new supervisor starts with no process record of the killed backend.
    sfs::remove(recordFile());
    // The last stand-in's report must not pass for the new one's.
    sfs::remove(config.runtimeDataRoot + "/fake-report.json");
    fakes::writeScenario(config.runtimeDataRoot,
                         "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n" + lines);
    // A new supervisor is built each time, so nothing carries over from the previous case. The
    // scenario is written first so that the new backend reads it as it starts.
    auto made = NewProcessServices(config, ProcessOptions{}, neighbours);
    ASSERT_TRUE(made) << made.error().text();
    services = *made;
    ASSERT_EQ(statusText(services->StartFenced(Context::background(), release)), "ok");
    fakes::waitListening(config.runtimeDataRoot);
  }
  // Every change proposes presentation b, with its manifest hash, in place of the base that is
  // passed in.
  PresentationChange change(presentation::Base base) const {
    return {
        .operationId = kOperation,
        .projectId = "plant-7",
        .profileId = "line.a",
        .base = std::move(base),
        .candidate = {.directory = config.releaseRoot + "/b", .graphSha256 = "g", .releaseId = candidateId}};
  }
  presentation::Base served(std::uint64_t generation = 5) const { return {servedId, "pa", generation}; }
  // The candidate's default generation is one past the served one.
  presentation::Base candidate(std::uint64_t generation = 6) const { return {candidateId, "pb", generation}; }
  PresentationControlResult call(std::string_view action, const Context& ctx = Context::background()) {
    // Every call sends a change based on the presentation served at generation 5.
    return services->PresentationControl(ctx, release, action, change(served()));
  }

  std::shared_ptr<testing::RecordingProcessNeighbours> neighbours =
      std::make_shared<testing::RecordingProcessNeighbours>();
  std::shared_ptr<ProcessServices> services;
  std::string servedId;
  std::string candidateId;
};

TEST_F(PresentationStandIn, ServesFencesCommitsAndRollsBack) {
  start("");
  auto status = call("status");
  ASSERT_EQ(statusText(status.status), "ok");
  EXPECT_EQ(status.backend.base, served());
  EXPECT_TRUE(status.backend.supported);
  EXPECT_FALSE(status.backend.fenced);

  // Prepared against another base: nothing is fenced.
  auto stale = services->PresentationControl(Context::background(), release, "prepare", change(served(4)));
  ASSERT_EQ(statusText(stale.status), "ok");
  // Generation 4 is not the generation 5 the backend serves, so prepare succeeds but fences
  // nothing.
  EXPECT_FALSE(stale.backend.fenced);

  auto prepared = call("prepare");
  ASSERT_EQ(statusText(prepared.status), "ok");
  EXPECT_TRUE(prepared.backend.fenced);
  EXPECT_EQ(prepared.backend.operationId, kOperation);
  EXPECT_EQ(prepared.backend.base, served());

  auto committed = call("commit");
  ASSERT_EQ(statusText(committed.status), "ok");
  EXPECT_FALSE(committed.backend.fenced);
  // After the commit the backend serves b at generation 6, the candidate, and the report it writes
  // agrees.
  EXPECT_EQ(committed.backend.base, candidate());
  EXPECT_EQ(fakes::waitListening(config.runtimeDataRoot).presentation.base.presentationId, "pb");

  // The rollback serves the previous presentation at a later generation.
  auto rolledBack = call("rollback");
  ASSERT_EQ(statusText(rolledBack.status), "ok");
  // Generation 7 is one past the commit's 6.
  EXPECT_EQ(rolledBack.backend.base, served(7));
  EXPECT_EQ(rolledBack.backend.operationId, kOperation);

  // Only the per-launch secret opens the routes.
  const fakes::FakeReport report = fakes::waitListening(config.runtimeDataRoot);
  ProcessRecord record;
  ASSERT_TRUE(json::decodeStrict(fs::testing::slurp(recordFile()), record));
  httplib::Client client("127.0.0.1", static_cast<int>(record.port));
  // A direct request with a wrong secret is turned away with 401.
  auto wrong = client.Get("/internal/manager/presentation/status",
                          {{"Authorization", "ZorvManager other"}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // The report read before that request still ends with the rollback.
  EXPECT_EQ(report.requests.back().path, "/internal/manager/presentation/rollback");
}

TEST_F(PresentationStandIn, ScenarioKeysBendTheReplies) {
  struct Case {
    const char* scenario;
    const char* action;
    // "*" accepts any failure. Any other value must be a prefix of statusText's result, so
    // "context deadline exceeded" also matches a longer message.
    std::string want;  // the call's outcome
    std::function<void(const PresentationBackendStatus&)> reply = nullptr;
    // What the stand-in last reported it holds fenced, when it matters.
    std::optional<bool> fenced = std::nullopt;
    // The call's limit: short only where the stand-in answers far later,
    // so that every other call ends by its answer, however slow the host.
    std::chrono::milliseconds limit = 30s;
  };
  const std::string refused = "presentation_backend_refused";
  auto generation = [this](std::uint64_t g) {
    // Builds a check that the reply's base is the served presentation at generation g.
    return [this, g](const PresentationBackendStatus& b) { EXPECT_EQ(b.base, served(g)); };
  };
  // Prepare is refused when full activation is required or presentation is unsupported, while
  // status still answers and shows the flag. rollbackGeneration sets the generation rollback
  // reports, from the same 5, to 5+3, to 0, up to the top of the 64-bit range, and each value must
  // come back unchanged. An exit before or after prepare fails the call, and the report shows
  // whether the fence was taken.
  const std::vector<Case> cases = {
      {"refuse.presentation-prepare=409 {\"error\":{\"code\":\"x\",\"message\":\"y\"}}", "prepare", refused},
      {"presentationOperationId=00000000-0000-4000-8000-000000000000", "prepare", "ok",
       [](const PresentationBackendStatus& b) {
         EXPECT_EQ(b.operationId, "00000000-0000-4000-8000-000000000000");
         EXPECT_TRUE(b.fenced);
       }},
      {"staysFenced=true", "rollback", "ok",
       [](const PresentationBackendStatus& b) { EXPECT_TRUE(b.fenced); }},
      {"fullActivationRequired=true", "prepare", refused},
      {"fullActivationRequired=true", "status", "ok",
       [](const PresentationBackendStatus& b) { EXPECT_TRUE(b.fullActivationRequired && !b.fenced); }},
      {"busy=true", "status", "ok", [](const PresentationBackendStatus& b) { EXPECT_TRUE(b.busy); }},
      {"supported=false", "prepare", refused},
      {"supported=false", "status", "ok",
       [](const PresentationBackendStatus& b) { EXPECT_FALSE(b.supported); }},
      {"rollbackGeneration=same", "rollback", "ok", generation(5)},
      {"rollbackGeneration=+3", "rollback", "ok", generation(8)},
      {"rollbackGeneration=0", "rollback", "ok", generation(0)},
      {"rollbackGeneration=9223372036854775807", "rollback", "ok", generation(9223372036854775807ULL)},
      {"rollbackGeneration=9223372036854775808", "rollback", "ok", generation(9223372036854775808ULL)},
      {"rollbackGeneration=18446744073709551615", "rollback", "ok", generation(18446744073709551615ULL)},
      {"pad.presentation-status=after", "status", "ok", generation(5)},
      {"pad.presentation-status=inside", "status", "*"},
      {"redirect.presentation-status=true", "status", "*"},
      {"delayMs.presentation-status=60000", "status", "context deadline exceeded", nullptr, std::nullopt,
       500ms},
      {"exit.presentation-prepare=before", "prepare", "*", nullptr, false},
      {"exit.presentation-prepare=after", "prepare", "*", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    start(c.scenario);
    // The deadline comes from the case: 30 s for calls that end with an answer, and 500 ms where
    // the answer arrives 60000 ms later.
    auto [ctx, cancel] = Context::background().withTimeout(c.limit);
    auto got = call(c.action, ctx);
    // cancel releases the deadline as soon as the call returns, before the next case starts its
    // backend.
    cancel();
    if (c.want == "*") {
      EXPECT_NE(statusText(got.status), "ok");
    } else {
      // The full text is printed on failure, since only a prefix was compared.
      EXPECT_EQ(statusText(got.status).substr(0, c.want.size()), c.want) << statusText(got.status);
    }
    if (c.reply) c.reply(got.backend);
    if (c.fenced) {
      // Reads what the backend last reported, which shows whether prepare took the fence before
      // the backend exited.
      EXPECT_EQ(fakes::waitListening(config.runtimeDataRoot).presentation.fenced, *c.fenced);
    }
  }
}

}  // namespace
}  // namespace zorv::manager
