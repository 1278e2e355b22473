// The built executable's root verbs on a lab host: a private namespace with
// its own /etc, /var, /opt, /usr/local, /run and /home, the real useradd,
// visudo and systemd-tmpfiles, and the stand-in systemctl starting what the
// units say. Each test runs one script there; its steps leave their outputs
// under /var/lib/zorv-lab, which the test reads from the /var overlay's
// upper layer afterwards.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/provisioning/provision_fixture.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/provisioning/provision_managed_linux.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_bootstrap_linux.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/signed_manager_release.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::lab {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExecutable = ZORV_MANAGER_EXECUTABLE;
constexpr const char* kMainUnit = "zorv-runtime-manager.service";
constexpr const char* kRecoveryUnit = "zorv-runtime-manager-recovery.service";
constexpr const char* kEnrollment = "/etc/zorv-runtime-manager/enrollment.json";

// The stand-ins of this tree, wherever the test runs from.
std::string fake(const std::string& name) { return std::string(ZORV_LAB_FAKES) + "/" + name; }

// What one step of a lab script printed and how it ended.
struct Step {
  std::string out;
  std::string err;
  int code = -1;
};

// Defined for every script: `step NAME command...` keeps the command's
// outputs and status for the test; `provision` is the operator's first
// installation with the request the fixture placed.
constexpr const char* kPreamble =
    "lab=/var/lib/zorv-lab\n"
    "step() { n=$1; shift; \"$@\" >\"$lab/$n.out\" 2>\"$lab/$n.err\"; echo $? >\"$lab/$n.code\"; }\n"
    "provision() { \"$exe\" install-linux --request \"$lab/request.json\" --confirm; }\n"
    "enrolled() { \"$exe\" \"$1\" --config /etc/zorv-runtime-manager/enrollment.json; }\n";

class LabHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    sfs::create_directories(results());
    ASSERT_EQ(::chmod(results().c_str(), 0700), 0);
    fs::testing::writeFile(results() + "/request.json",
                           json::encode(manager::testing::sampleRequest(), true) + "\n", 0600);
  }

  // A race in a service the stand-in started shows only in its output.
  void TearDown() override {
    EXPECT_EQ(serviceLog().find("ThreadSanitizer"), std::string::npos) << serviceLog();
  }

  // The script's own outcome: the steps' outcomes are read with step().
  Step run(const std::string& script, std::chrono::seconds limit = 60s) {
    process::Command inner{
        .program = "/bin/sh",
        .args = {"-c", std::string("set -u\nexe=") + kExecutable + "\n" + kPreamble + script},
        .env = {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
    Result<process::Command> cmd = zorv::testing::inLab(tree.path(), lab, std::move(inner));
    EXPECT_TRUE(cmd) << cmd.error().text();
    if (!cmd) return {};
    process::RunOptions opts({1 << 20, Error::msg("output too long")},
                             {1 << 20, Error::msg("error output too long")});
    auto [ctx, cancel] = Context::background().withTimeout(limit);
    process::RunResult r = process::run(ctx, *cmd, opts);
    return {r.output, r.errorOutput, r.status ? 0 : 1};
  }

  [[nodiscard]] std::string results() const { return zorv::testing::varUpper(tree.path()) + "/lib/zorv-lab"; }

  // What the services the stand-in started printed.
  [[nodiscard]] std::string serviceLog() const {
    return fs::testing::slurp(zorv::testing::usrBinUpper(tree.path()) + "/" + kMainUnit + ".output");
  }

  [[nodiscard]] Step step(const std::string& name) const {
    const std::string base = results() + "/" + name;
    const std::string code = fs::testing::slurp(base + ".code");
    return {fs::testing::slurp(base + ".out"), fs::testing::slurp(base + ".err"),
            code.empty() ? -1 : std::stoi(code)};
  }

  // The signed bootstrap release of a policy and journal: the lab's
  // executable with `tail` appended, which a script lays into the code root
  // with place(). Without a tail its code is the installed Manager's.
  static manager::SoftwareRelease release(const std::string& tail = "") {
    static std::map<std::string, manager::SoftwareRelease> made;
    if (auto it = made.find(tail); it != made.end()) return it->second;
    static const std::string executable = fs::testing::slurp(kExecutable);
    // Nothing on the host reads the archive: only its digest names the
    // release, so a few bytes stand for it.
    const std::string archive = "lab archive" + tail;
    const std::string code = executable + tail;
    const std::string envelope = manager::testing::signedEnvelope(
        json::encode(manager::testing::managerMetadata("0.47.32", archive, code)));
    return made[tail] = {.name = "0.47.32-" + manager::testing::hexSha256(archive).substr(0, 16),
                         .version = "0.47.32",
                         .sha256 = manager::testing::hexSha256(code),
                         .envelope = manager::testing::bytesOf(envelope)};
  }
  // The lab executable signed as its own version, with the archive the zip
  // tool makes of it: what an operator drops into the inbox.
  struct SignedArchive {
    std::string archive;
    manager::SoftwareRelease release;
    managerwire::ManagerSoftwareUpdate update;
  };
  static const SignedArchive& signedArchive() {
    static const SignedArchive made = [] {
      const std::string executable = fs::testing::slurp(kExecutable);
      SignedArchive a;
      a.archive = zorv::testing::zipTool({{.name = "zorv-runtime-manager", .content = executable}});
      const std::string digest = manager::testing::hexSha256(a.archive);
      const std::string envelope = manager::testing::signedEnvelope(
          json::encode(manager::testing::managerMetadata("0.47.32", a.archive, executable)));
      a.release = {.name = "0.47.32-" + digest.substr(0, 16),
                   .version = "0.47.32",
                   .sha256 = manager::testing::hexSha256(executable),
                   .envelope = manager::testing::bytesOf(envelope)};
      a.update = {.package = "update-" + digest + ".zip",
                  .sha256 = digest,
                  .expectedBinarySha256 = a.release.sha256,
                  .envelope = a.release.envelope};
      return a;
    }();
    return made;
  }
  // The script lines that put the archive in the operator's inbox.
  void offerArchive(std::string& lines) const {
    const SignedArchive& a = signedArchive();
    fs::testing::writeFile(results() + "/update.zip", a.archive, 0600);
    const std::string inbox = "/home/ops/.local/share/zorv-runtime/inbox";
    lines +=
        "install -d -o ops -g ops -m 0700 /home/ops/.local /home/ops/.local/share "
        "/home/ops/.local/share/zorv-runtime " +
        inbox + "\n";
    lines += "install -o ops -g ops -m 0600 $lab/update.zip " + inbox + "/" + a.update.package + "\n";
  }

  static std::string place(const manager::SoftwareRelease& r, const std::string& tail) {
    const std::string dir = "/opt/zorv-runtime-manager/releases/" + r.name;
    return "mkdir -p " + dir + " && cp \"$exe\" " + dir + "/zorv-runtime-manager && printf %s '" + tail +
           "' >> " + dir + "/zorv-runtime-manager\n";
  }

  // The signed software enrollment of a bootstrapped host and its journal
  // on current, kept under the results until a script installs them.
  void enroll(const manager::SoftwareRelease& current, const std::string& as = "") const {
    const manager::SoftwarePolicy policy{.formatVersion = 1,
                                         .publicKey = manager::testing::productionReleaseKey().pem(),
                                         .bootstrap = current};
    fs::testing::writeFile(results() + "/" + as + "updates.json", json::encode(policy, true) + "\n", 0600);
    const manager::SoftwareState state{.formatVersion = 1, .current = current};
    fs::testing::writeFile(results() + "/" + as + "software-state.json", json::encode(state, true) + "\n",
                           0600);
  }
  // The script lines that install what enroll() wrote.
  static std::string enrolled(const std::string& as = "") {
    return "install -m 0644 $lab/" + as + "updates.json /etc/zorv-runtime-manager/updates.json\n" +
           "install -m 0600 $lab/" + as +
           "software-state.json /var/lib/zorv-runtime-manager/data/software-state.json\n";
  }

  fs::testing::TestTree tree{"/var/lib"};
  zorv::testing::Lab lab{.systemctl = fake("zorv-fake-systemctl"),
                         .nmcli = fake("zorv-fake-nmcli"),
                         .accounts = {"ops", "kiosk"},
                         .units = {kMainUnit, kRecoveryUnit}};
};

// The first installation, with the offline HTTPS set-up run by the real
// remote-web-enroll under the backend account; the running serve reports
// inactive, and the second run prints the same result and leaves every
// file as it was.
TEST_F(LabHost, InstallLinuxOnAFreshHostThenAgainChangesNothing) {
  manager::ProvisionRequest request = manager::testing::sampleRequest();
  request.remoteWeb = manager::testing::sampleRemoteWeb();
  fs::testing::writeFile(results() + "/request.json", json::encode(request, true) + "\n", 0600);
  const Step script =
      run("step first provision\n"
          "step status enrolled status\n"
          "snapshot() { find /etc /var/lib/zorv-runtime-manager /var/lib/zorv-runtime /opt /usr/local /home "
          "-path /etc/ld.so.cache -prune -o -printf '%p %y %m %u %g %l\\n' | sort;"
          " find /etc /var/lib/zorv-runtime-manager /var/lib/zorv-runtime /opt /usr/local /home -type f "
          "-exec sha256sum {} + | sort; }\n"
          "snapshot > $lab/before\n"
          "step second provision\n"
          "snapshot > $lab/after\n"
          "/usr/bin/systemctl stop zorv-runtime-manager.service\n");
  EXPECT_EQ(script.code, 0) << script.err;
  const Step first = step("first");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  manager::ProvisionResult result;
  ASSERT_TRUE(json::decodeStrict(first.out, result)) << first.out;
  EXPECT_EQ(json::encode(result) + "\n", first.out);
  EXPECT_TRUE(result.installed && result.serviceEnabled);
  EXPECT_EQ(result.managerVersion, "0.47.32");
  EXPECT_EQ(result.managerState, "inactive");
  EXPECT_FALSE(result.backendStarted || result.desktopChanged);
  ASSERT_TRUE(result.remoteWeb);
  EXPECT_EQ(result.remoteWeb->origins, request.remoteWeb->origins);
  EXPECT_FALSE(result.remoteWeb->servicesStarted || result.remoteWeb->plcContacted);
  EXPECT_EQ(fs::testing::slurp(zorv::testing::varUpper(tree.path()) +
                               result.remoteWeb->certificateFile.substr(std::string("/var").size())),
            result.remoteWeb->certificatePem);
  const Step status = step("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("boot":{"state":"inactive")"), std::string::npos) << status.out;
  const Step second = step("second");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(fs::testing::slurp(results() + "/before"), fs::testing::slurp(results() + "/after"));
  // The host kept its own.
  for (const char* path :
       {"/etc/zorv-runtime-manager", "/var/lib/zorv-runtime-manager", "/var/lib/zorv-runtime",
        "/opt/zorv-runtime-manager", "/usr/local/libexec/zorv-runtime-control", "/usr/bin/systemctl.calls",
        "/run/systemd/system/zorv-runtime-manager.service"}) {
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(path))) << path;
  }
  EXPECT_EQ(fs::testing::slurp("/etc/passwd").find("\nops:"), std::string::npos);
}

constexpr const char* kOutsideGroup = "software boot command is restricted to its enrolled systemd service";
constexpr const char* kNoRole = "trusted software service role required";

// Both boot verbs are refused outside their unit's group and as another
// account before any file is read: the first runs find no enrollment at
// all. Inside its group each builds the updater of the installed host and
// runs: the check has nothing to confirm, the recovery finds the Manager
// service still running.
TEST_F(LabHost, BootVerbsRunOnlyInTheirUnitsGroupAsRoot) {
  const std::string ops = "$(id -u ops)";
  const std::string asOps = "setpriv --reuid=" + ops + " --regid=" + ops + " --clear-groups ";
  const std::string inMain = std::string("zorv-lab-in-unit ") + kMainUnit + " ";
  const std::string inRecovery = std::string("zorv-lab-in-unit ") + kRecoveryUnit + " ";
  enroll(release());
  std::string lines = "step checkOutside \"$exe\" software-check-boot\n";
  lines += "step recoverOutside \"$exe\" software-recover-boot\n";
  lines += "step checkOtherUnit " + inRecovery + "\"$exe\" software-check-boot\n";
  lines += "step checkAsOps " + inMain + asOps + "\"$exe\" software-check-boot\n";
  lines += "step install provision\n" + place(release(), "") + enrolled();
  lines += "step group sh -c 'cat /proc/$(sed -n s/^MainPID=//p /usr/bin/" + std::string(kMainUnit) +
           ".state)/cgroup'\n";
  lines += "step check " + inMain + "\"$exe\" software-check-boot\n";
  lines += "step recover " + inRecovery + "\"$exe\" software-recover-boot\n";
  lines += "step arguments " + inMain + "\"$exe\" software-check-boot --config " + kEnrollment + "\n";
  lines += "/usr/bin/systemctl stop zorv-runtime-manager.service\n";
  const Step script = run(lines);
  EXPECT_EQ(script.code, 0) << script.err;
  const struct {
    std::string step;
    std::string message;
  } refusals[] = {
      {"checkOutside", kOutsideGroup},
      {"recoverOutside", kOutsideGroup},
      {"checkOtherUnit", kOutsideGroup},
      {"checkAsOps", kNoRole},
      {"recover", "boot recovery requires the Manager service stopped"},
      {"arguments", "software boot commands do not accept caller paths or arguments"},
  };
  for (const auto& r : refusals) {
    const Step s = step(r.step);
    EXPECT_EQ(s.code, 1) << r.step;
    EXPECT_EQ(s.out, "") << r.step;
    EXPECT_EQ(s.err,
              R"({"error":{"code":"runtime_manager_operation_failed","message":")" + r.message + "\"}}\n")
        << r.step;
  }
  ASSERT_EQ(step("install").code, 0) << step("install").err;
  // The serve the installer started sees itself in its unit's group.
  EXPECT_EQ(step("group").out, std::string("0::/system.slice/") + kMainUnit + "\n") << step("group").err;
  const Step check = step("check");
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "");
}

// serve judges the software journal by the code that runs: another
// current release stops it before it listens; the installed code on
// current starts it.
TEST_F(LabHost, ServeStartsOnlyAsTheJournalsCurrentRelease) {
  const manager::SoftwareRelease other = release("x");
  enroll(other);
  enroll(release(), "current-");
  const std::string sock = "/var/lib/zorv-runtime-manager/data/manager.sock";
  std::string lines = "step install provision\n";
  lines += "step stop /usr/bin/systemctl stop zorv-runtime-manager.service\n";
  lines += place(other, "x") + enrolled();
  lines += std::string("step other timeout 30 \"$exe\" serve --config ") + kEnrollment +
           " --private-settings /etc/zorv-runtime-manager/private.json\n";
  lines += "step noSocket test ! -e " + sock + "\n";
  lines += place(release(), "") + enrolled("current-");
  lines += "/usr/bin/systemctl start zorv-runtime-manager.service\n";
  lines += "i=0; while [ ! -S " + sock + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\n";
  lines += "step status enrolled status\n";
  lines += "/usr/bin/systemctl stop zorv-runtime-manager.service\n";
  const Step script = run(lines);
  EXPECT_EQ(script.code, 0) << script.err;
  ASSERT_EQ(step("install").code, 0) << step("install").err;
  ASSERT_EQ(step("stop").code, 0) << serviceLog();
  const Step refused = step("other");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, R"({"error":{"code":"runtime_manager_operation_failed","message":")"
                         "running Manager code differs from the pending software operation\"}}\n");
  EXPECT_EQ(step("noSocket").code, 0);
  const Step status = step("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("boot":{"state":"inactive")"), std::string::npos) << status.out;
}

// The never-activated Manager an operator installed becomes the signed
// pair: the stand-in then runs the signed serve, whose boot check passes in
// its unit's group, the Manager stays inactive and the recovery executable
// is the staged candidate.
TEST_F(LabHost, BootstrapTurnsTheInstalledManagerIntoTheSignedPair) {
  const SignedArchive& a = signedArchive();
  const manager::SoftwareBootstrapRequest request{.formatVersion = 1,
                                                  .projectId = "plant-7",
                                                  .profileId = "line.a",
                                                  .expectedProvisionSha256 = "@PROVISION@",
                                                  .expectedUnitSha256 = "@UNIT@",
                                                  .expectedDesktopSha256 = "@DESKTOP@",
                                                  .publicKey = manager::testing::productionReleaseKey().pem(),
                                                  .update = a.update};
  fs::testing::writeFile(results() + "/bootstrap.template", json::encode(request, true) + "\n", 0600);
  const std::string staged = "/opt/zorv-runtime-manager/releases/" + a.release.name + "/zorv-runtime-manager";
  const std::string recovery = "/opt/zorv-runtime-manager/bootstrap/zorv-runtime-manager";
  std::string lines = "step install provision\n";
  offerArchive(lines);
  lines +=
      "sum() { sha256sum < \"$1\" | cut -d' ' -f1; }\n"
      "umask 077\n"
      "sed -e \"s/@PROVISION@/$(sum /var/lib/zorv-runtime-manager/provision.json)/\" "
      "-e \"s/@UNIT@/$(sum /etc/systemd/system/zorv-runtime-manager.service)/\" "
      "-e \"s/@DESKTOP@/$(sum /etc/zorv-runtime-manager/zorv-runtime.desktop)/\" "
      "$lab/bootstrap.template > $lab/bootstrap.json\n"
      "step bootstrap \"$exe\" bootstrap-software-linux --request $lab/bootstrap.json --confirm\n"
      "step image readlink /proc/$(sed -n s/^MainPID=//p /usr/bin/zorv-runtime-manager.service.state)/exe\n";
  lines +=
      std::string("step check zorv-lab-in-unit ") + kMainUnit + " " + recovery + " software-check-boot\n";
  lines += "step status enrolled status\n";
  lines += "step same cmp " + recovery + " " + staged + "\n";
  lines += "/usr/bin/systemctl stop zorv-runtime-manager.service\n";
  const Step script = run(lines, 120s);
  EXPECT_EQ(script.code, 0) << script.err;
  ASSERT_EQ(step("install").code, 0) << step("install").err;
  const Step bootstrap = step("bootstrap");
  ASSERT_EQ(bootstrap.code, 0) << bootstrap.err << serviceLog();
  manager::SoftwareBootstrapResult result;
  ASSERT_TRUE(json::decodeStrict(bootstrap.out, result)) << bootstrap.out;
  EXPECT_TRUE(result.installed);
  EXPECT_FALSE(result.recovered);
  EXPECT_EQ(result.health.version, "0.47.32");
  EXPECT_EQ(result.health.sha256, a.release.sha256);
  EXPECT_EQ(result.health.state, "inactive");
  EXPECT_EQ(step("image").out, staged + "\n") << step("image").err;
  const Step check = step("check");
  EXPECT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "");
  const Step status = step("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("boot":{"state":"inactive")"), std::string::npos) << status.out;
  EXPECT_EQ(step("same").code, 0) << step("same").out;
}

// A managed installation from a release signed at test time: the first run
// provisions and bootstraps, leaving the signed Manager inactive beside its
// recovery executable and no workspace; the second finds the bootstrap done
// and reports it without provisioning again.
TEST_F(LabHost, ManagedInstallationBootstrapsOnceThenReportsTheCompletedBootstrap) {
  const SignedArchive& a = signedArchive();
  const manager::ManagedProvisionRequest request{.formatVersion = 1,
                                                 .provision = manager::testing::sampleRequest(),
                                                 .publicKey = manager::testing::productionReleaseKey().pem(),
                                                 .software = a.update};
  fs::testing::writeFile(results() + "/managed.json", json::encode(request, true) + "\n", 0600);
  const std::string staged = "/opt/zorv-runtime-manager/releases/" + a.release.name + "/zorv-runtime-manager";
  const std::string recovery = "/opt/zorv-runtime-manager/bootstrap/zorv-runtime-manager";
  std::string lines;
  offerArchive(lines);
  lines +=
      "managed() { \"$exe\" install-managed-linux --request $lab/managed.json --confirm; }\n"
      "record() { cp /usr/bin/systemctl.calls $lab/calls.$1; sha256sum /etc/passwd > $lab/passwd.$1; }\n"
      "step first managed\n"
      "record first\n"
      "step image readlink /proc/$(sed -n s/^MainPID=//p /usr/bin/zorv-runtime-manager.service.state)/exe\n";
  lines += "step same cmp " + recovery + " " + staged + "\n";
  lines += "step status enrolled status\n";
  lines += "step second managed\nrecord second\n";
  lines += "/usr/bin/systemctl stop zorv-runtime-manager.service\n";
  const Step script = run(lines, 120s);
  EXPECT_EQ(script.code, 0) << script.err;
  const Step first = step("first");
  ASSERT_EQ(first.code, 0) << first.err << serviceLog();
  EXPECT_EQ(first.err, "");
  manager::ManagedProvisionResult result;
  ASSERT_TRUE(json::decodeStrict(first.out, result)) << first.out;
  EXPECT_TRUE(result.installed && result.serviceEnabled);
  EXPECT_FALSE(result.recovered || result.backendStarted || result.desktopChanged);
  EXPECT_EQ(result.managerVersion, "0.47.32");
  ASSERT_TRUE(result.recovery) << first.out;
  EXPECT_EQ(result.recovery->sha256, a.release.sha256);
  EXPECT_TRUE(result.recovery->matchesCurrent && result.recovery->compatible);
  EXPECT_EQ(step("image").out, staged + "\n") << step("image").err;
  EXPECT_EQ(step("same").code, 0) << step("same").out;
  const Step status = step("status");
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find(R"("boot":{"state":"inactive")"), std::string::npos) << status.out;
  // The workspace went with the run that made it.
  const std::string tmp = zorv::testing::varUpper(tree.path()) + "/tmp";
  if (sfs::exists(tmp)) {
    EXPECT_TRUE(sfs::is_empty(tmp));
  }
  const Step second = step("second");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(fs::testing::slurp(results() + "/passwd.second"),
            fs::testing::slurp(results() + "/passwd.first"));
  // The second run only asked systemd: nothing was reloaded, enabled,
  // started or stopped.
  const std::string before = fs::testing::slurp(results() + "/calls.first");
  const std::string after = fs::testing::slurp(results() + "/calls.second");
  ASSERT_TRUE(after.starts_with(before)) << after;
  std::istringstream added(after.substr(before.size()));
  for (std::string call; std::getline(added, call);) {
    EXPECT_TRUE(call.starts_with("show ") || call.starts_with("is-enabled ")) << call;
  }
}

std::string deviceRequest(const std::string& operation) {
  return R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a",)"
         R"("requestId":"6f1c2a44-9b0e-4d1a-8c3e-2f4b5a6c7d8e","operation":")" +
         operation + "\"}\n";
}

// software-request through the built executable on an installed,
// bootstrapped host: the file checks before anything is read, the
// operation filter, a response that reports an error, the status, and an
// enrollment without an operator account.
TEST_F(LabHost, SoftwareRequestRunsOwnerOnlyFilesOfSoftwareOperations) {
  enroll(release());
  for (const auto& [name, operation] : std::vector<std::pair<std::string, std::string>>{
           {"status", "software-status"}, {"stop", "stop"}, {"recover", "software-recover"}}) {
    fs::testing::writeFile(results() + "/" + name + ".json", deviceRequest(operation), 0600);
  }
  fs::testing::writeFile(results() + "/open.json", deviceRequest("software-status"), 0604);
  fs::testing::writeFile(results() + "/kiosk.json", deviceRequest("software-status"), 0600);
  fs::testing::writeFile(results() + "/ops.json", deviceRequest("software-status"), 0600);
  std::string lines = "step install provision\n" + place(release(), "") + enrolled();
  lines += "chown kiosk $lab/kiosk.json\nchown ops $lab/ops.json\nln -s $lab/status.json $lab/link.json\n";
  lines += "request() { \"$exe\" software-request --confirm --request \"$1\"; }\n";
  for (const char* name : {"status", "ops", "stop", "recover", "open", "kiosk", "link"}) {
    lines += std::string("step ") + name + " request $lab/" + name + ".json\n";
  }
  lines += "step relative \"$exe\" software-request --confirm --request zorv-lab/status.json\n";
  lines += "step dots request /var/lib/zorv-lab/../zorv-lab/status.json\n";
  lines += "step doubled request /var/lib//zorv-lab/status.json\n";
  lines += "sed -i 's/\"operatorUid\": [0-9]*/\"operatorUid\": 0/' " + std::string(kEnrollment) + "\n";
  lines += "step noOperator request $lab/status.json\n";
  lines += "/usr/bin/systemctl stop zorv-runtime-manager.service\n";
  const Step script = run(lines);
  EXPECT_EQ(script.code, 0) << script.err;
  ASSERT_EQ(step("install").code, 0) << step("install").err;
  auto envelope = [](const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
  };
  const std::string failed = "runtime_manager_operation_failed";
  // The command's own refusals print nothing on standard output.
  const struct {
    std::string step;
    std::string err;
  } refusals[] = {
      {"stop", envelope(failed, "only Manager software operations are accepted")},
      {"open", envelope(failed, "owner-only software request required")},
      {"link", envelope(failed, "owner-only software request required")},
      {"kiosk", envelope(failed, "software request belongs to another account")},
      {"relative", envelope(failed, "software-request requires --request and --confirm")},
      {"dots", envelope(failed, "explicit privileged software request required")},
      {"doubled", envelope(failed, "explicit privileged software request required")},
  };
  for (const auto& r : refusals) {
    const Step s = step(r.step);
    EXPECT_EQ(s.code, 1) << r.step;
    EXPECT_EQ(s.out, "") << r.step;
    EXPECT_EQ(s.err, r.err) << r.step;
  }
  const std::string current =
      R"("software":{"platform":"linux-amd64","current":{"version":"0.47.32","sha256":")" + release().sha256 +
      "\"}";
  for (const char* owner : {"status", "ops"}) {
    const Step status = step(owner);
    EXPECT_EQ(status.code, 0) << owner << status.err;
    EXPECT_TRUE(status.out.starts_with(R"({"projectId":"plant-7","profileId":"line.a","managerProtocol":1,)"))
        << status.out;
    EXPECT_NE(status.out.find(current), std::string::npos) << status.out;
    EXPECT_EQ(status.err, "") << owner;
  }
  // An operation that fails answers on standard output first.
  const Step recover = step("recover");
  const std::string nothingPending = "no pending Manager software operation";
  EXPECT_EQ(recover.code, 1);
  EXPECT_NE(
      recover.out.find(R"("error":{"code":"runtime_manager_operation_failed","message":")" + nothingPending),
      std::string::npos)
      << recover.out;
  EXPECT_EQ(recover.err, envelope(failed, nothingPending));
  const Step noOperator = step("noOperator");
  EXPECT_EQ(noOperator.code, 1);
  EXPECT_EQ(noOperator.err, envelope("runtime_operator_mismatch",
                                     "L'utente SSH non e quello autorizzato per questo dispositivo. Nessuna "
                                     "modifica applicata."));
}

}  // namespace
}  // namespace zorv::lab
