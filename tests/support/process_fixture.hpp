#pragma once

// Test-only: reach into the supervisor's in-memory state that no operation
// exposes, and a supervisor over a private tree.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {

class ProcessServicesTestAccess {
 public:
  static std::optional<abnormalStartPermit>& permit(ProcessServices& s) { return s.abnormalStart_; }
  static bool admissionAttempted(ProcessServices& s) { return s.admissionAttempted_; }
  static std::optional<Release>& refusedStart(ProcessServices& s) { return s.refusedStart_; }
  static bool holdsChild(ProcessServices& s) { return s.command_ != nullptr; }
  static pid_t childPid(ProcessServices& s) { return s.command_->pid(); }
  // The waiter task has reaped the launched child.
  static bool exitSeen(ProcessServices& s) { return s.exit_ != nullptr && s.exit_->done; }
  // The bound the supervisor keeps its backend's output log within.
  static OutputBound& outputBound(ProcessServices& s) { return s.outputBound_; }
};

namespace testing {

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::string sha256Hex(const std::string& bytes) {
  return encoding::hexEncode(crypto::sha256(std::string_view(bytes)));
}

inline std::string hostBootId() {
  std::string id = fs::testing::slurp("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Stops, with its proof, the backend of the journal's current release that
// a test left running, and kills a launched child that outlives that.
inline void stopLeftBackend(ProcessServices& backends, const Manager& manager) {
  JournalResult j = manager.readJournal();
  if (j.status && j.journal.current) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(20));
    (void)backends.FenceAndStop(ctx, &*j.journal.current);
    cancel();
  }
  if (ProcessServicesTestAccess::holdsChild(backends)) {
    ::kill(ProcessServicesTestAccess::childPid(backends), SIGKILL);
  }
}

// The record a verified stop of release plant-7/build-1 leaves behind: the
// backend may start again.
inline ProcessRecord stoppedRecord(const std::string& releaseName,
                                   std::string startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d") {
  ProcessRecord stopped;
  stopped.releaseName = releaseName;
  stopped.buildId = "build-1";
  stopped.projectId = "plant-7";
  stopped.processId = 4242;
  stopped.port = 8631;
  stopped.secret = std::string(64, 's');
  stopped.startupOperationId = std::move(startupOperationId);
  stopped.exitVerified = true;
  return stopped;
}

// A process id that named a child of this test which has since been reaped.
inline pid_t vanishedPid() {
  auto child = process::start({.program = "/bin/true", .args = {}, .env = {}});
  EXPECT_TRUE(child);
  if (!child) return 0;
  pid_t pid = child->pid();
  EXPECT_TRUE(child->wait(Context::background()));
  return pid;
}

// The neighbouring subsystems as seen by the supervisor: records each call
// with its context (none for the calls that take none) and fails the one
// named in `failAt`.
class RecordingProcessNeighbours final : public processNeighbours {
 public:
  std::vector<std::string> calls;
  // One entry per call, in the order of `calls`.
  std::vector<std::optional<Context>> contexts;
  std::map<std::string, Error> failAt;
  std::optional<Release> validated;
  InitialExitEvidence initial;
  std::vector<std::string> presentation = {"ZORV_PRESENTATION_DIRECTORY=/p",
                                           "ZORV_PRESENTATION_GENERATION=2"};

  // Runs at each call, before its outcome.
  std::function<void(const std::string&)> onCall;

  Status step(const std::string& name, std::optional<Context> ctx = std::nullopt) {
    calls.push_back(name);
    contexts.push_back(std::move(ctx));
    if (onCall) onCall(name);
    auto it = failAt.find(name);
    if (it != failAt.end()) return fail(it->second);
    return ok();
  }
  Status checkReleaseRecovery(const Context& ctx, const Config&, const Release&) override {
    return step("checkReleaseRecovery", ctx);
  }
  Status stateRestoreComplete(const Config&) override { return step("stateRestoreComplete"); }
  Status migrationNotPending(const Config&) override { return step("migrationNotPending"); }
  Result<InitialExitEvidence> initialProductionExitEvidence(const Context& ctx, std::uint32_t, std::uint32_t,
                                                            const Config&) override {
    ZORV_TRY(step("initialProductionExitEvidence", ctx));
    return initial;
  }
  Result<Release> ValidateRelease(const Context& ctx, std::string_view, const Config&) override {
    ZORV_TRY(step("ValidateRelease", ctx));
    return *validated;
  }
  Status requireReadyHistoryReader(const Context& ctx, const BackendEnvironment& settings,
                                   const Config& config, const Release& release) override {
    ZORV_TRY(step("requireReadyHistoryReader", ctx));
    return historyGate ? historyGate(ctx, settings, config, release) : ok();
  }
  // The readiness gate behind the recorded step, when set.
  std::function<Status(const Context&, const BackendEnvironment&, const Config&, const Release&)> historyGate;
  Result<std::vector<std::string>> prepareCompiledStartup(const Context&, const Config&,
                                                          const Release&) override {
    ZORV_TRY(step("prepareCompiledStartup"));
    return presentation;
  }
  Status claimInitialOwner(std::string_view, const Config&, const Release&) override {
    return step("claimInitialOwner");
  }
  Status refuseInitialOwnerStart(std::string_view, const Config&, const Release&) override {
    return step("refuseInitialOwnerStart");
  }
};

// A supervisor over a root-owned 0755 tree under /run, so that production
// checks of its paths can pass.
class SupervisorTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(config, tree.path());
    for (const std::string& d : {config.stateRoot + "/data", config.stateRoot + "/backups",
                                 config.runtimeDataRoot + "/data", config.releaseRoot}) {
      std::filesystem::create_directories(d);
    }
    ASSERT_EQ(::chmod(config.stateRoot.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((config.stateRoot + "/data").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(config.runtimeDataRoot.c_str(), 0755), 0);
    release.name = "build-1-0123456789abcdef";
    release.manifest.formatVersion = 4;
    release.manifest.projectId = "plant-7";
    release.manifest.profileId = "line.a";
    release.manifest.buildId = "build-1";
    release.manifest.protocolVersion = "1";
    release.manifestSha256 = std::string(64, 'a');
  }

  std::shared_ptr<ProcessServices> make(const Config& c, const ProcessOptions& o = {}) {
    auto made = NewProcessServices(c, o);
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }
  std::string recordFile() { return config.stateRoot + "/data/backend-process.json"; }

  fs::testing::TestTree tree{"/run"};
  Config config = validConfig();
  Release release;
};

}  // namespace testing
}  // namespace zorv::manager
