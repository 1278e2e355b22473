// A development pilot with the demo's release: the direct operations of the
// command line, and serve adopting, supervising and stopping the stand-in
// backend, through the built executable.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/cli/pilot_fixture.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::eventOf;
using testing::Outcome;
using testing::Pilot;
using testing::processRunning;
using testing::run;
using testing::Serve;

// Event lines for the states that carry no release details.
const std::string kStarting = eventOf(R"({"state":"starting"})");
const std::string kInactive = eventOf(R"({"state":"inactive"})");
const std::string kStopping = eventOf(R"({"state":"stopping"})");

// Builds the event line for a state bound to a release. For example, ("active", "r", "b", 42)
// gives
// {"event":"runtime-state","state":{"state":"active","releaseName":"r","buildId":"b","processId":42}}.
// Field order matters because lines are compared as text.
std::string statusOf(const std::string& state, const std::string& release, const std::string& buildId,
                     pid_t pid) {
  return eventOf(R"({"state":")" + state + R"(","releaseName":")" + release + R"(","buildId":")" + buildId +
                 R"(","processId":)" + std::to_string(pid) + "}");
}

std::string stoppedOf(const std::string& release, const std::string& buildId) {
  return eventOf(R"({"state":"stopped","releaseName":")" + release + R"(","buildId":")" + buildId + R"("})");
}

// The build id the demo's manifest carries, as its scenario names it.
std::string demoBuildId(const Pilot& pilot) {
  const std::string scenario = fs::testing::slurp(pilot.config.runtimeDataRoot + "/fake-scenario.txt");
  // The id runs from just past the eight characters of buildId= to the end of that line.
  const std::size_t at = scenario.find("buildId=") + 8;
  return scenario.substr(at, scenario.find('\n', at) - at);
}

// With no journal yet, backup-prune succeeds with an empty removal list, while rollback and
// recover fail with their envelopes.
TEST(PilotTest, DirectDocumentsWithoutAJournal) {
  Pilot pilot;
  struct Case {
    std::string verb;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"backup-prune",
       R"({"removedBackupIds":null,"retentionDays":7})"
       "\n",
       ""},
      {"rollback", "",
       R"({"error":{"code":"runtime_rollback_unavailable","message":"Nessuna release precedente )"
       R"(disponibile o Runtime da recuperare"}})"
       "\n"},
      {"recover", "", envelope("no interrupted Runtime operation to recover")},
  };
  for (const auto& c : cases) {
    Outcome o = pilot.direct(c.verb);
    EXPECT_EQ(o.out, c.out) << c.verb;
    EXPECT_EQ(o.err, c.err) << c.verb;
    // Success is expected exactly when a case has standard output: code 0 then, 1 otherwise.
    EXPECT_EQ(o.code, c.out.empty() ? 1 : 0) << c.verb;
  }
}

// A backend activated by the command line keeps running after it returns. serve must report it
// active under the same process id. On SIGTERM it prints stopping then stopped, exits 0 and leaves
// the backend ended.
TEST(PilotTest, ServeAdoptsADirectlyActivatedBackendAndStopsIt) {
  Pilot pilot;
  const std::string release = pilot.stage();
  ASSERT_FALSE(release.empty());
  Outcome activated = pilot.direct("activate", {"--release", release});
  ASSERT_EQ(activated.code, 0) << activated.err;

  // A Manager given only the pilot's config reads back the journal that activate wrote, so the
  // printed document can be compared with its encoding.
  manager::Manager reader;
  reader.config = pilot.config;
  manager::JournalResult saved = reader.readJournal();
  ASSERT_TRUE(saved.status) << saved.status.error().text();
  EXPECT_EQ(saved.journal.phase, "active");
  ASSERT_TRUE(saved.journal.current);
  EXPECT_EQ(saved.journal.current->name, release);
  EXPECT_EQ(activated.out, R"({"developmentPilot":true,"journal":)" + json::encode(saved.journal) +
                               R"(,"productionReady":false})"
                               "\n");
  const pid_t backend = pilot.backendPid();
  ASSERT_TRUE(processRunning(backend));

  Serve serve(pilot);
  const std::string buildId = demoBuildId(pilot);
  EXPECT_EQ(serve.awaitLines(2),
            (std::vector<std::string>{kStarting, statusOf("active", release, buildId, backend)}))
      << serve.errors();
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.exitCode(), 0) << serve.errors();
  const std::vector<std::string> lines = serve.lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[2], kStopping);
  EXPECT_EQ(lines[3], stoppedOf(release, buildId));
  EXPECT_FALSE(processRunning(backend));
}

TEST(PilotTest, AnUnconfirmedFinalStopLeavesTheBackendRunning) {
  Pilot pilot;
  pilot.appendScenario("readyToStop=false\n");
  const std::string release = pilot.stage();
  ASSERT_FALSE(release.empty());
  Outcome activated = pilot.direct("activate", {"--release", release});
  ASSERT_EQ(activated.code, 0) << activated.err;
  const pid_t backend = pilot.backendPid();

  Serve serve(pilot);
  ASSERT_EQ(serve.awaitLines(2).size(), 2U) << serve.errors();
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.exitCode(), 1);
  const std::vector<std::string> lines = serve.lines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[2], kStopping);
  const std::string unconfirmed = R"("code":"runtime_stop_unconfirmed","message":"Arresto Runtime non )"
                                  R"(confermato; il blocco resta attivo")";
  EXPECT_EQ(lines[3], eventOf(R"({"state":"recovery_required","failureCode":"runtime_stop_unconfirmed",)"
                              R"("message":"Arresto Runtime non confermato; il blocco resta attivo"})"));
  EXPECT_EQ(serve.errors(), R"({"error":{)" + unconfirmed + "}}\n");
  // The pilot's destructor ends it.
  EXPECT_TRUE(processRunning(backend));
}

// Whether sig waits for the process as a whole: no thread of it has taken it yet.
bool pendingFor(pid_t pid, int sig) {
  // Reads the ShdPnd line, a hexadecimal mask of signals pending for the whole process in which
  // bit sig-1 stands for signal sig; false when the line is missing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:"))
      return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1U) != 0;
  }
  return false;
}

// The backend started by a running daemon inherits none of its blocked
// signals; a second SIGTERM while the final stop waits on a slow backend is
// absorbed. The backend acknowledges its shutdown but ends only once the
// test lets it, after the daemon has taken the second signal.
TEST(PilotTest, ABackendStartedByServeAndASecondSigterm) {
  Pilot pilot;
  pilot.appendScenario("shutdownHold=let-go\n");
  const std::string release = pilot.stage();
  ASSERT_FALSE(release.empty());
  Serve serve(pilot);
  // No release is active yet, so serve prints starting then inactive before activate reaches it.
  ASSERT_EQ(serve.awaitLines(2), (std::vector<std::string>{kStarting, kInactive})) << serve.errors();
  Outcome activated = run({"activate", "--config", pilot.enrollment, "--release", release});
  ASSERT_EQ(activated.code, 0) << activated.err;
  fakes::FakeReport report = fakes::waitListening(pilot.config.runtimeDataRoot);
  EXPECT_TRUE(report.signalMask.empty());
  EXPECT_EQ(report.pid, pilot.backendPid());

  serve.signal(SIGTERM);
  // Waits until serve has printed stopping, or has ended, before sending the second signal.
  EXPECT_TRUE(zorv::testing::eventually(
      [&] {
        const std::vector<std::string> lines = serve.lines();
        return !serve.running() || (!lines.empty() && lines.back() == kStopping);
      },
      std::chrono::seconds(60)));
  // The final stop waits on the late backend: the second signal reaches it.
  EXPECT_TRUE(serve.running());
  serve.signal(SIGTERM);
  // Once the process-wide pending bit clears, the daemon has taken the second SIGTERM; only then
  // is the backend let go through the let-go file.
  EXPECT_TRUE(
      zorv::testing::eventually([&] { return !pendingFor(serve.pid(), SIGTERM); }, std::chrono::seconds(60)));
  fs::testing::writeFile(pilot.config.runtimeDataRoot + "/let-go", "");
  EXPECT_EQ(serve.exitCode(), 0) << serve.errors();
  const std::vector<std::string> lines = serve.lines();
  // The second SIGTERM must not begin another stop, so stopping is printed once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStopping), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), stoppedOf(release, demoBuildId(pilot)));
  EXPECT_FALSE(processRunning(report.pid));
}

}  // namespace
}  // namespace zorv::cli
