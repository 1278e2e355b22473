// serve through the built executable on a development pilot: the event
// lines an operator's log shows, the files the daemon leaves, its exit
// status, and the refusals before it starts.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/cli/pilot_fixture.hpp"

namespace zorv::cli {
namespace {

using testing::envelope;
using testing::eventOf;
using testing::Outcome;
using testing::Pilot;
using testing::run;
using testing::Serve;
namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// The event lines serve prints for each state change, as eventOf builds them.
const std::string kStarting = eventOf(R"({"state":"starting"})");
const std::string kInactive = eventOf(R"({"state":"inactive"})");
const std::string kStopping = eventOf(R"({"state":"stopping"})");
// Recovery carries a failure code and message, and the same pair later appears in the error
// output.
const std::string kRecoveryRequired =
    eventOf(R"({"state":"recovery_required","failureCode":"runtime_recovery_required",)"
            R"("message":"Operazione Runtime interrotta; recupero richiesto"})");

// The type and permission bits of path; 0 when it does not exist.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a socket or link itself; any failure yields 0, which the tests read as "absent",
  // and the type bits make S_IFREG and S_IFSOCK part of each comparison.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(ServeTest, WithoutAJournalStartsAndStopsInactive) {
  Pilot pilot;
  Serve serve(pilot);
  // Without a journal the daemon reports starting and then inactive.
  ASSERT_EQ(serve.awaitLines(2), (std::vector<std::string>{kStarting, kInactive})) << serve.errors();
  // The socket listens only for its owner while the daemon runs.
  EXPECT_EQ(modeOf(pilot.socketPath()), S_IFSOCK | 0600);
  EXPECT_EQ(modeOf(pilot.lockPath()), S_IFREG | 0600);

  serve.signal(SIGTERM);
  EXPECT_EQ(serve.exitCode(), 0) << serve.errors();
  // Stopping is reported as stopping followed by the state it ends in.
  EXPECT_EQ(serve.lines(), (std::vector<std::string>{kStarting, kInactive, kStopping, kInactive}));
  EXPECT_EQ(serve.errors(), "");
  // The socket is removed on exit, while the lock file stays with its 0600 mode.
  EXPECT_EQ(modeOf(pilot.socketPath()), 0U);
  EXPECT_EQ(modeOf(pilot.lockPath()), S_IFREG | 0600);
}

TEST(ServeTest, AnInterruptedOperationNeedsRecoveryAndFailsTheStop) {
  Pilot pilot;
  // The layout is prepared first so that the data directory exists for the journal file.
  ASSERT_TRUE(manager::PrepareLayout(pilot.config));
  manager::Journal journal;
  journal.formatVersion = 1;
  journal.operationId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  journal.operation = "activate";
  journal.phase = "stopping";
  journal.updatedAt = "2026-12-14T10:00:00Z";
  // A journal left in its stopping phase, owner-only like the daemon's own files.
  fs::testing::writeFile(pilot.config.stateRoot + "/data/journal.json", json::encode(journal), 0600);

  Serve serve(pilot);
  ASSERT_EQ(serve.awaitLines(2), (std::vector<std::string>{kStarting, kRecoveryRequired})) << serve.errors();
  serve.signal(SIGTERM);
  // The stop was requested, yet the exit is 1 because recovery is still required.
  EXPECT_EQ(serve.exitCode(), 1);
  EXPECT_EQ(serve.lines(),
            (std::vector<std::string>{kStarting, kRecoveryRequired, kStopping, kRecoveryRequired}));
  EXPECT_EQ(serve.errors(), R"({"error":{"code":"runtime_recovery_required","message":"Operazione Runtime )"
                            R"(interrotta; recupero richiesto"}})"
                            "\n");
}

TEST(ServeTest, APendingSoftwareOperationHoldsTheDaemonBack) {
  struct Case {
    std::string name;
    // A plain function pointer: the capture-less lambdas below convert to it, and a failing ASSERT
    // returns only from the lambda.
    void (*plant)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"a state file", [](const std::string& path) { fs::testing::writeFile(path, "{}", 0600); }},
      {"a dangling link",
       [](const std::string& path) { ASSERT_EQ(::symlink("/nonexistent", path.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    Pilot pilot;
    ASSERT_TRUE(manager::PrepareLayout(pilot.config));
    // Either a regular file or a link to nothing at this path blocks serve.
    c.plant(pilot.config.stateRoot + "/data/software-state.json");
    Outcome o = pilot.direct("serve");
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    // The journal is judged by the Linux software updater, which only the
    // fixed production installation builds.
    EXPECT_EQ(o.err, envelope("protected fixed Linux Manager enrollment required")) << c.name;
    // The refusal comes before the socket or lock file is created.
    EXPECT_EQ(modeOf(pilot.socketPath()), 0U) << c.name;
    EXPECT_EQ(modeOf(pilot.lockPath()), 0U) << c.name;
  }
}

// Host control lives beside the Runtime data root: the Manager does not
// create the directory that holds both.
TEST(ServeTest, HostControlNeedsTheDataRootsParent) {
  Pilot pilot;
  const std::string parent = pilot.tree / "plant";
  const std::string hostControl = parent + "/host-control";
  pilot.config.hostControl = true;
  // The data root's parent, and so host-control's parent, does not exist yet.
  pilot.config.runtimeDataRoot = parent + "/project";
  pilot.writeEnrollment();

  Outcome refused = pilot.direct("serve");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  // The refusal names the lstat of the missing parent.
  EXPECT_EQ(refused.err, envelope("lstat " + parent + ": no such file or directory"));
  EXPECT_EQ(modeOf(pilot.socketPath()), 0U);
  EXPECT_EQ(modeOf(hostControl), 0U);
  {
    // The refused serve must leave the control lock free for direct use.
    auto lock = manager::DirectControlLock(pilot.config);
    EXPECT_TRUE(lock) << lock.error().text();
  }

  // Moving the pilot's runtime directory to the expected parent lets the same enrollment start.
  sfs::rename(pilot.tree / "runtime", parent);
  Serve serve(pilot);
  ASSERT_EQ(serve.awaitLines(2), (std::vector<std::string>{kStarting, kInactive})) << serve.errors();
  struct Dir {
    std::string rel;
    mode_t mode;
  };
  // Host control is created with 0750 on shared directories and 0700 on the private and
  // request/response ones.
  for (const Dir& d : std::vector<Dir>{{"", 0750},
                                       {"/system", 0750},
                                       {"/network", 0750},
                                       {"/private", 0700},
                                       {"/system/requests", 0700},
                                       {"/network/requests", 0700},
                                       {"/network/responses", 0700}}) {
    EXPECT_EQ(modeOf(hostControl + d.rel), S_IFDIR | d.mode) << d.rel;
  }
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.exitCode(), 0) << serve.errors();
}

TEST(ServeTest, ModeGates) {
  Pilot pilot;
  const std::string restricted =
      "activation is restricted to explicitly enrolled isolated development pilots until production parity "
      "is "
      "validated";
  // A development enrollment runs serve only as an explicit pilot.
  Outcome o = run({"serve", "--config", pilot.enrollment, "--private-settings", pilot.privateSettings});
  // The development enrollment without --development-pilot is refused before its state root is
  // created.
  EXPECT_EQ(o.err, envelope(restricted));
  EXPECT_EQ(modeOf(pilot.config.stateRoot), 0U);

  // A production enrollment never runs one; its paths must be root-owned.
  fs::testing::TestTree runTree{"/run"};
  ASSERT_EQ(::chmod(runTree.path().c_str(), 0755), 0);
  manager::Config production = pilot.config;
  production.mode = "production";
  // Every root is moved into the /run tree, so none points into the pilot's tree.
  production.stateRoot = runTree / "state";
  production.releaseRoot = runTree / "releases";
  production.runtimeDataRoot = runTree / "runtime/project";
  production.inbox = runTree / "inbox";
  testing::writeConfig(runTree / "enrollment.json", production);
  // The same restriction refuses a production enrollment even when --development-pilot is given.
  o = run({"serve", "--config", runTree / "enrollment.json", "--private-settings", pilot.privateSettings,
           "--development-pilot"});
  EXPECT_EQ(o.err, envelope(restricted));
  EXPECT_EQ(modeOf(production.stateRoot), 0U);
}

}  // namespace
}  // namespace zorv::cli
