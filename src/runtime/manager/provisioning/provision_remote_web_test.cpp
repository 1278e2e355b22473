/*
 * Tests remote Web provisioning with a Python script installed as the Manager executable in a
 * temporary tree. The script logs its argv, environment, ids, groups, process-group leadership and
 * input to log/child.json, then answers as the scenario file says. RemoteWebHost sets up a valid
 * production layout, config, backend settings and setup, plus a current receipt and a 2010 receipt
 * from remoteweb::configure. Each test changes one piece, writes a scenario and calls run.
 */
#include "runtime/manager/provisioning/provision_remote_web.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "core/remoteweb/setup.hpp"
#include "runtime/manager/config.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;

// These three texts match the fixed messages in the provisioning code exactly, so every check
// compares whole messages.
constexpr const char* kFixed = "fixed enrolled remote Web provisioning required";
constexpr const char* kFailed = "offline HTTPS provisioning failed; inspect enrollment before retry";
constexpr const char* kUnverified = "offline HTTPS provisioning receipt could not be verified";
// Serves as both uid and gid of the child; the log directory is chowned to it so the child can
// write its log there.
constexpr std::uint32_t kBackend = 65534;

// The copied Manager as a stand-in: it logs what it was given and answers
// as the scenario file says, with a receipt the test made by the real
// set-up.
constexpr const char* kChild = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys, time
here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0]))))
scenario = open(here + "/scenario").read().strip()
log = {"argv": sys.argv[1:], "env": sorted(k + "=" + v for k, v in os.environ.items()), "uid": os.getuid(),
       "gid": os.getgid(), "groups": os.getgroups(), "ownGroup": os.getpgrp() == os.getpid(),
       "input": sys.stdin.read()}
open(here + "/log/child.json", "w").write(json.dumps(log))
report = open(here + "/" + ("expired.json" if scenario == "expired" else "report.json")).read()
if scenario == "exit1":
    sys.stderr.write("the child's own words\n")
    sys.exit(1)
if scenario == "flood-out":
    sys.stdout.write("x" * 1048577)
    sys.exit(0)
if scenario == "flood-err":
    sys.stderr.write("x" * 1048577)
if scenario == "slow":
    time.sleep(30)
if scenario == "trailing":
    report += "{}"
if scenario == "services":
    report = report.replace('"servicesStarted":false', '"servicesStarted":true')
if scenario == "origins":
    report = report.replace('"https://127.0.0.1:9443"', '"https://127.0.0.2:9443"')
if scenario.startswith("holds-output"):
    holder = subprocess.Popen(["/bin/sleep", "30"])
    open(here + "/log/holder", "w").write(str(holder.pid))
    sys.stdout.write(report)
    sys.stdout.flush()
    open(here + "/log/exited", "w").write(repr(time.monotonic()))
    sys.exit(1 if scenario.endswith("failing") else 0)
sys.stdout.write(report)
)PY";

class RemoteWebHost {
 public:
  RemoteWebHost() {
    // The child runs as another account: it must reach its own executable.
    ::chmod(t.path().c_str(), 0755);
    // Starts from the production paths and moves the four roots into the tree. The config copies
    // the same roots, so fixedEnrollment holds until a case alters one side.
    paths = SoftwarePaths::production();
    paths.codeRoot = t / "code";
    paths.stateRoot = t / "state";
    paths.releaseRoot = t / "releases";
    paths.runtimeDataRoot = t / "data-root";
    config.formatVersion = 1;
    config.mode = "production";
    config.stateRoot = paths.stateRoot;
    config.releaseRoot = paths.releaseRoot;
    config.runtimeDataRoot = paths.runtimeDataRoot;
    config.operatorUid = 1000;
    config.hostControl = true;
    settings.uid = kBackend;
    settings.gid = kBackend;
    setup.formatVersion = 1;
    setup.address = "127.0.0.1:9443";
    setup.origins = {"https://127.0.0.1:9443"};
    // The script finds the tree root by going up three directories from its own path
    // (code/<release>/file), where it reads scenario and the receipts.
    std::filesystem::create_directories(t / "code/0.50.0-0123456789abcdef");
    std::filesystem::create_directories(t / "log");
    ::chown((t / "log").c_str(), kBackend, kBackend);
    executable = writeFile(t / "code/0.50.0-0123456789abcdef/zorv-runtime-manager", kChild, 0755);
    // The receipt comes from the real configure in its own directory, so the success test can
    // require the returned report to re-encode to this file byte for byte.
    writeFile(t / "report.json", json::encode(*remoteweb::configure(t / "made", setup, false, true)), 0644);
    time::FakeClock past(time::Instant::fromUnix(1262304000));  // 2010
    // The same setup is configured with the clock set to 2010. This gives the receipt served by
    // the expired scenario, which ValidateAt at the present time must reject.
    auto old = remoteweb::configure(t / "made-2010", setup, false, true, {.clock = &past, .random = nullptr});
    EXPECT_TRUE(old) << old.error().text();
    if (old) writeFile(t / "expired.json", json::encode(*old), 0644);
  }

  void scenario(const std::string& name) const { writeFile(t / "scenario", name, 0644); }
  [[nodiscard]] bool childRan() const { return std::filesystem::exists(t / "log/child.json"); }

  // Removing the previous log makes childRan report only on this call; default timings and the
  // system clock apply.
  Result<remoteweb::Report> run(const Context& ctx = Context::background()) const {
    std::filesystem::remove(t / "log/child.json");
    return runProvisionRemoteWeb(ctx, executable, config, settings, setup, paths);
  }

  TestTree t{"/var/lib"};
  SoftwarePaths paths;
  Config config;
  PrivateSettings settings;
  remoteweb::Setup setup;
  std::string executable;
};

struct ChildLog {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<json::Int> groups;
  bool ownGroup = false;
  std::string input;
};

constexpr auto jsonFields(json::Tag<ChildLog>) {
  using namespace json;
  using L = ChildLog;
  return record<L>("ChildLog", field("argv", &L::argv), field("env", &L::env), field("uid", &L::uid),
                   field("gid", &L::gid), field("groups", &L::groups), field("ownGroup", &L::ownGroup),
                   field("input", &L::input));
}

// Returns an empty string on success, so a comparison against any fixed message then fails and
// shows the difference.
std::string errorOf(const Result<remoteweb::Report>& r) { return r ? "" : r.error().text(); }

// Each case starts from a fresh host and changes one thing. Both the argument builder and run must
// return kFixed, and no child log may appear.
TEST(ProvisionRemoteWebTest, RefusesAnythingButTheFixedEnrollmentBeforeAnyChild) {
  RemoteWebHost h;
  h.scenario("ok");
  using Change = std::function<void(RemoteWebHost&)>;
  const std::vector<std::pair<std::string, Change>> cases = {
      {"development", [](RemoteWebHost& x) { x.config.mode = "development"; }},
      {"data root", [](RemoteWebHost& x) { x.config.runtimeDataRoot += "2"; }},
      {"release root", [](RemoteWebHost& x) { x.config.releaseRoot += "2"; }},
      {"state root", [](RemoteWebHost& x) { x.config.stateRoot += "2"; }},
      {"unclean executable",
       [](RemoteWebHost& x) { x.executable = x.t / "code/./0.50.0-0123456789abcdef/zorv-runtime-manager"; }},
      {"outside the code root", [](RemoteWebHost& x) { x.executable = x.t / "zorv-runtime-manager"; }},
      {"the code root's prefix",
       [](RemoteWebHost& x) { x.executable = x.t / "code2/r/zorv-runtime-manager"; }},
      {"another name", [](RemoteWebHost& x) { x.executable = x.t / "code/r/zorv-runtime-manager2"; }},
      {"the operator's uid", [](RemoteWebHost& x) { x.settings.uid = x.config.operatorUid; }},
      {"uid 0", [](RemoteWebHost& x) { x.settings.uid = 0; }},
      {"gid 0", [](RemoteWebHost& x) { x.settings.gid = 0; }},
      {"uid max", [](RemoteWebHost& x) { x.settings.uid = 4294967295U; }},
      {"gid max", [](RemoteWebHost& x) { x.settings.gid = 4294967295U; }},
      {"setup", [](RemoteWebHost& x) { x.setup.origins = {"http://127.0.0.1:9443"}; }},
  };
  for (const auto& [name, change] : cases) {
    RemoteWebHost broken;
    broken.scenario("ok");
    change(broken);
    auto args = provisionRemoteWebArguments(broken.executable, broken.setup, broken.config, broken.settings,
                                            broken.paths);
    EXPECT_EQ(args ? "" : args.error().text(), kFixed) << name;
    EXPECT_EQ(errorOf(broken.run()), kFixed) << name;
    EXPECT_FALSE(broken.childRan()) << name;
  }
}

// The environment must hold only the four variables derived from the data root. The child must
// have no supplementary groups and lead its own process group, and its input must be the compact
// encoding of the setup.
TEST(ProvisionRemoteWebTest, TheChildRunsAsTheBackendWithItsOwnEnvironment) {
  RemoteWebHost h;
  h.scenario("ok");
  auto report = h.run();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(json::encode(*report), slurp(h.t / "report.json"));
  ChildLog log;
  ASSERT_TRUE(json::decodeStrict(slurp(h.t / "log/child.json"), log));
  const std::string dataRoot = h.paths.runtimeDataRoot;
  EXPECT_EQ(log.argv, (std::vector<std::string>{"remote-web-enroll", "--data-root", dataRoot}));
  EXPECT_EQ(log.env,
            (std::vector<std::string>{"HOME=" + dataRoot + "/home", "LANG=C.UTF-8",
                                      "PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + dataRoot + "/cache"}));
  EXPECT_EQ(log.uid, kBackend);
  EXPECT_EQ(log.gid, kBackend);
  EXPECT_EQ(log.groups, std::vector<json::Int>{}) << "no supplementary groups";
  EXPECT_TRUE(log.ownGroup);
  EXPECT_EQ(log.input, json::encode(h.setup));
  EXPECT_EQ(log.input,
            R"({"formatVersion":1,"address":"127.0.0.1:9443","origins":["https://127.0.0.1:9443"]})");
}

// exit1 writes to stderr and exits 1, but the message stays kFailed. flood-err also writes the
// valid receipt and still fails on the stderr overflow. trailing, services, origins and expired
// give stdout that is not strict JSON or does not match the setup, and so return kUnverified.
TEST(ProvisionRemoteWebTest, AFailedOrUnverifiableChildIsReportedWithoutItsOwnWords) {
  RemoteWebHost h;
  struct Case {
    std::string scenario;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exit1", kFailed},        {"flood-out", kFailed},    {"flood-err", kFailed},
      {"trailing", kUnverified}, {"services", kUnverified}, {"origins", kUnverified},
      {"expired", kUnverified},
  };
  for (const auto& c : cases) {
    h.scenario(c.scenario);
    EXPECT_EQ(errorOf(h.run()), c.want) << c.scenario;
    EXPECT_TRUE(h.childRan()) << c.scenario;
  }

  // The slow scenario sleeps 30 s, so only the caller's 500 ms deadline can end this run well
  // within 4 s.
  h.scenario("slow");
  auto [shorter, cancel] = Context::background().withTimeout(500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf(h.run(shorter)), kFailed) << "stopped at the caller's shorter limit";
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A process the child leaves behind holds its output open for half a
// minute: the run ends with the collection bound after the child's exit,
// timed from that exit (the child writes down when, on the monotonic clock),
// not from its start, whose time is the host's.
TEST(ProvisionRemoteWebTest, ACollectionBoundEndsTheRunAfterTheChildsExit) {
  // holds-output leaves /bin/sleep 30 holding stdout and records when the script exited. Both exit
  // codes still end in kFailed.
  RemoteWebHost h;
  for (const std::string scenario : {"holds-output", "holds-output-failing"}) {
    std::filesystem::remove(h.t / "log/exited");
    h.scenario(scenario);
    EXPECT_EQ(errorOf(h.run()), kFailed) << scenario;
    const auto returned = std::chrono::steady_clock::now();
    // Python's time.monotonic and std::chrono::steady_clock both read CLOCK_MONOTONIC on Linux, so
    // the recorded seconds map to a steady_clock time point.
    const std::chrono::steady_clock::time_point exited(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::atof(slurp(h.t / "log/exited").c_str()))));
    zorv::testing::killIfRunningUnder(std::atoi(slurp(h.t / "log/holder").c_str()), "/usr/bin");
    ASSERT_GT(exited.time_since_epoch().count(), 0) << scenario;
    // Returning between 1.9 s and 10 s after the child's exit shows the collection bound ended the
    // run, not the 30 s holder.
    EXPECT_GE(returned - exited, 1900ms) << scenario;
    EXPECT_LT(returned - exited, 10s) << scenario << ": the run waited for the output's holder";
  }
}

}  // namespace
}  // namespace zorv::manager
