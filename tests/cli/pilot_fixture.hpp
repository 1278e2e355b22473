#pragma once

// Test-only: a development pilot laid out by zorv-demo-prepare (the fixture
// of ./scripts/demo), the built executable's `serve` on it in the
// background, and the stand-in backend it leaves behind. Every wait is
// bounded; whatever a test started is ended when its objects go.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli::testing {

inline constexpr const char* kDemoPrepare = ZORV_DEMO_PREPARE;
inline constexpr const char* kFakeRuntime = ZORV_FAKE_RUNTIME;

// Whether pid names a process that has not ended (a zombie has).
inline bool processRunning(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = fs::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Ends a process this test did not fork: SIGTERM, SIGKILL after 5 s, then
// waits up to 5 s more for it to go.
inline void endProcess(pid_t pid) {
  if (!processRunning(pid)) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!processRunning(pid)) return;
  ::kill(pid, SIGKILL);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processRunning(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Event lines as the daemon prints them.
inline std::string eventOf(const std::string& bootStatus) {
  return R"({"event":"runtime-state","state":)" + bootStatus + "}";
}

class Pilot {
 public:
  Pilot() {
    Outcome made = runProgram(kDemoPrepare, {tree.path(), kFakeRuntime});
    EXPECT_EQ(made.code, 0) << made.err;
    package = made.out.substr(0, made.out.find('\n'));
    Status read = json::decodePlain(fs::testing::slurp(enrollment), config);
    EXPECT_TRUE(read) << read.error().text();
  }
  // Ends the backend left running, only when it is still this pilot's: a
  // recorded id may name another process by now.
  ~Pilot() {
    const pid_t pid = backendPid();
    const std::string cmdline = fs::testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (pid > 0 && cmdline.find(tree.path()) != std::string::npos) endProcess(pid);
  }
  Pilot(const Pilot&) = delete;
  Pilot& operator=(const Pilot&) = delete;

  // Rewrites the enrollment after a change to config.
  void writeEnrollment() const { writeConfig(enrollment, config); }

  // The given verb with the pilot's enrollment and settings.
  Outcome direct(const std::string& verb, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {
        verb, "--config", enrollment, "--development-pilot", "--private-settings", privateSettings};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  // Stages the demo package; the new release's name, "" on failure.
  std::string stage() const {
    Outcome o = run({"stage", "--config", enrollment, "--package", package});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string key = R"("release":{"name":")";
    const std::size_t at = o.out.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return o.out.substr(from, o.out.find('"', from) - from);
  }

  void appendScenario(const std::string& lines) const {
    const std::string path = config.runtimeDataRoot + "/fake-scenario.txt";
    fs::testing::writeFile(path, fs::testing::slurp(path) + lines);
  }

  // The backend the supervisor last recorded, 0 when none is recorded.
  [[nodiscard]] pid_t backendPid() const {
    manager::ProcessRecord record;
    const std::string bytes = fs::testing::slurp(config.stateRoot + "/data/backend-process.json");
    if (bytes.empty() || !json::decodePlain(bytes, record)) return 0;
    return static_cast<pid_t>(record.processId);
  }

  [[nodiscard]] std::string socketPath() const { return config.stateRoot + "/data/manager.sock"; }
  [[nodiscard]] std::string lockPath() const { return config.stateRoot + "/data/manager-owner.lock"; }

  fs::testing::TestTree tree;
  const std::string enrollment = tree / "enrollment.json";
  const std::string privateSettings = tree / "private.json";
  std::string package;
  manager::Config config;
};

// `serve` of the built executable in the background, its standard output and
// error in files beside the pilot.
class Serve {
 public:
  explicit Serve(const Pilot& pilot, std::vector<std::string> extra = {"--development-pilot"})
      : out_(pilot.tree / "serve.out"), err_(pilot.tree / "serve.err") {
    std::vector<std::string> args = {"serve", "--config", pilot.enrollment, "--private-settings",
                                     pilot.privateSettings};
    args.insert(args.end(), extra.begin(), extra.end());
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto started = process::start(process::Command{.program = kExecutable, .args = args, .env = {"LANG=C"}},
                                  {.output = out, .errorOutput = err});
    ::close(out);
    ::close(err);
    EXPECT_TRUE(started) << started.error().text();
    if (started) child_.emplace(std::move(*started));
  }
  ~Serve() {
    if (!child_) return;
    auto gone = child_->exited();
    if (gone && *gone) return;
    ::kill(child_->pid(), SIGKILL);
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
    (void)child_->wait(ctx);
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : 0; }

  // The whole lines printed so far.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = fs::testing::slurp(out_);
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      out.push_back(text.substr(from, nl - from));
    }
    return out;
  }
  [[nodiscard]] std::string errors() const { return fs::testing::slurp(err_); }

  // Waits up to limit until at least n lines are printed or serve has ended.
  std::vector<std::string> awaitLines(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (lines().size() < n && std::chrono::steady_clock::now() < deadline && running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines();
  }

  [[nodiscard]] bool running() {
    if (!child_) return false;
    auto gone = child_->exited();
    return gone && !*gone;
  }

  void signal(int sig) const {
    if (child_) ::kill(child_->pid(), sig);
  }

  // The exit code once serve has ended within limit; -1 when it did not or
  // a signal ended it (it is then killed by the destructor).
  int exitCode(std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!child_) return -1;
    auto [ctx, cancel] = Context::background().withTimeout(limit);
    auto status = child_->wait(ctx);
    return status && status->signal == 0 ? status->code : -1;
  }

 private:
  std::string out_;
  std::string err_;
  std::optional<process::Child> child_;
};

}  // namespace zorv::cli::testing
