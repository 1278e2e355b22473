#pragma once

// Test-only: a bare systemd host in a root-owned tree under /var/lib. Its
// table points every fixed location into the tree; its tools are copies in
// the tree: the stand-in systemctl (which starts the unit's ExecStart=), the
// stand-in nmcli and busctl, and recording scripts in front of the real
// useradd (into the tree's etc/passwd), visudo and systemd-tmpfiles. The
// running executable is a copy of the stand-in Manager, which, once
// installed and started, answers the control socket as the scenario beside
// the enrollment says.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/provisioning/provision_fixture.hpp"
#include "runtime/manager/provisioning/provision_linux.hpp"
#include "runtime/manager/software/software_paths_fixture.hpp"
#include "tests/support/manager_control.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

inline std::string provisionFakesDir() {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes";
}

class ProvisionHostTree {
 public:
  ProvisionHostTree() {
    r = tree.path();
    tablePaths();
    lay();
    request = sampleRequest();
    writeRequest(request);
    host.paths = &paths;
    host.users = process::Users{.passwdFile = paths.passwdFile, .groupFile = r + "/etc/group"};
    host.control = unpinnedControlClient();
  }

  ~ProvisionHostTree() { killServices(); }

  // The bare host again, in the same tree: what a crashed run left is gone,
  // and so is every process it started.
  void reset() {
    killServices();
    for (const auto& e : std::filesystem::directory_iterator(r)) std::filesystem::remove_all(e.path());
    lay();
    writeRequest(request);
  }

  // The scenario of the installed stand-in Manager, beside the enrollment.
  void scenario(const std::string& lines) const {
    std::filesystem::create_directories(paths.configDir);
    fs::testing::writeFile(paths.configDir + "/fake-manager.scenario",
                           "stateRoot=" + paths.stateRoot + "\n" + lines, 0644);
  }

  void writeRequest(const ProvisionRequest& req, mode_t mode = 0600) const {
    fs::testing::writeFile(requestPath(), json::encode(req, true) + "\n", mode);
  }
  [[nodiscard]] std::string requestPath() const { return r + "/request.json"; }

  // The tool named fails once when its arguments match the shell pattern.
  void failOnce(const std::string& tool, const std::string& pattern) const {
    if (tool == "systemctl") {
      fs::testing::writeFile(r + "/usr/bin/systemctl.scenario", pattern + "Exit=1\n", 0644);
      return;
    }
    fs::testing::writeFile(toolPath(tool) + ".fail", pattern, 0644);
  }
  void mendSystemctl() const { std::filesystem::remove(r + "/usr/bin/systemctl.scenario"); }

  [[nodiscard]] std::string toolPath(const std::string& tool) const {
    if (tool == "systemctl") return host.tools.systemctl;
    if (tool == "visudo") return host.tools.visudo;
    if (tool == "useradd") return host.tools.useradd;
    return host.tools.systemdTmpfiles;
  }
  // Every call of the tool, one line of arguments each.
  [[nodiscard]] std::string calls(const std::string& tool) const {
    return fs::testing::slurp(toolPath(tool) + ".calls");
  }

  [[nodiscard]] Result<ProvisionResult> run(const Context& ctx = Context::background()) const {
    return ProvisionLinux(ctx, requestPath(), "0.50.0", host);
  }

  [[nodiscard]] provisionReceipt receipt() const {
    provisionReceipt out;
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(paths.provisionReceipt), out));
    return out;
  }

  // Ends every process that runs an image of this tree (the installed
  // Manager and whatever it left), through a pidfd checked again, so no
  // process of anyone else is ever hit.
  void killServices() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const auto ours = [&] {
        std::error_code lec;
        return std::filesystem::read_symlink(e.path() / "exe", lec).string().starts_with(r + "/");
      };
      if (!ours()) continue;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
      if (fd < 0) continue;
      if (ours()) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U);
      ::close(fd);
    }
  }

  fs::testing::TestTree tree{"/var/lib"};
  std::string r;
  SoftwarePaths paths;
  ProvisionHost host;
  ProvisionRequest request;

 private:
  void tablePaths() {
    paths = SoftwarePaths::production();
    paths.stateRoot = r + "/var/lib/zorv-runtime-manager";
    paths.releaseRoot = r + "/opt/zorv-runtime/releases";
    paths.runtimeDataRoot = r + "/var/lib/zorv-runtime/project";
    paths.configDir = r + "/etc/zorv-runtime-manager";
    paths.codeRoot = r + "/opt/zorv-runtime-manager/releases";
    paths.recoveryExecutable = r + "/opt/zorv-runtime-manager/bootstrap/zorv-runtime-manager";
    placeFixedPaths(paths, r);
    paths.runningExecutable = r + "/build/zorv-runtime-manager";
    paths.sudoersInclude = r + "/etc/sudoers.d/zorv-runtime-manager";
    paths.sudoersPolicy = r + "/etc/sudoers";
    paths.sudoersBackup = paths.stateRoot + "/sudoers.before-manager";
    paths.tmpfilesConfig = r + "/etc/tmpfiles.d/zorv-runtime-manager.conf";
    paths.systemdRuntimeDirectory = r + "/run/systemd/system";
    paths.runDirectory = r + "/run/zorv-runtime-manager";
    paths.nativeSocketDirectory = r + "/run/zorv-runtime-manager/native";
    paths.passwdFile = r + "/etc/passwd";
  }

  void lay() {
    for (const char* d : {"run/systemd/system", "usr/bin", "usr/sbin", "etc", "build", "home"}) {
      std::filesystem::create_directories(r + "/" + d);
    }
    home("ops", 1000, 1000);
    home("kiosk", 1001, 1002);
    fs::testing::writeFile(r + "/etc/passwd",
                           "root:x:0:0:root:/root:/bin/sh\nops:x:1000:1000::" + r + "/home/ops:/bin/sh\n" +
                               "kiosk:x:1001:1002::" + r + "/home/kiosk:/bin/sh\n",
                           0644);
    fs::testing::writeFile(r + "/etc/group", "root:x:0:\nops:x:1000:\nkiosk:x:1002:\n", 0644);
    fs::testing::writeFile(r + "/etc/shadow", "", 0600);
    fs::testing::writeFile(r + "/etc/gshadow", "", 0600);
    fs::testing::writeFile(paths.sudoersPolicy, "root ALL=(ALL:ALL) ALL\n", 0440);
    tools();
    fs::testing::writeFile(paths.runningExecutable,
                           fs::testing::slurp(provisionFakesDir() + "/zorv-fake-manager"), 0755);
    scenario("states=inactive\n");
  }

  void home(const std::string& name, uid_t uid, gid_t gid) const {
    const std::string dir = r + "/home/" + name;
    std::filesystem::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
  }

  // A recording script in front of a real tool: it logs its arguments and
  // fails once when <tool>.fail holds a pattern they match.
  std::string script(const std::string& path, const std::string& run) const {
    return fs::testing::writeFile(
        path,
        "#!/bin/sh\nd=${0%/*}\nb=${0##*/}\n"
        "echo \"$*\" >> \"$d/$b.calls\"\n"
        "if [ -e \"$d/$b.fail\" ]; then p=$(cat \"$d/$b.fail\"); case \"$*\" in $p) "
        "rm -f \"$d/$b.fail\"; echo \"$b stand-in refused $*\"; exit 1;; esac; fi\n" +
            run,
        0755);
  }

  void tools() {
    process::Tools& t = host.tools;
    const auto copy = [&](const std::string& from, const std::string& to) {
      return fs::testing::writeFile(to, fs::testing::slurp(from), 0755);
    };
    t.systemctl = copy(provisionFakesDir() + "/zorv-fake-systemctl", r + "/usr/bin/systemctl");
    t.nmcli = copy(provisionFakesDir() + "/zorv-fake-nmcli", r + "/usr/bin/nmcli");
    t.busctl = copy(provisionFakesDir() + "/zorv-fake-busctl", r + "/usr/bin/busctl");
    t.nologin = copy("/usr/sbin/nologin", r + "/usr/sbin/nologin");
    t.useradd = script(r + "/usr/sbin/useradd", "exec /usr/sbin/useradd --prefix " + r + " \"$@\"\n");
    // Asked to check "the" policy, visudo checks the tree's.
    t.visudo =
        script(r + "/usr/sbin/visudo", "if [ \"$*\" = -c ]; then exec /usr/sbin/visudo -c -f " +
                                           paths.sudoersPolicy + "; fi\nexec /usr/sbin/visudo \"$@\"\n");
    // The tmpfiles text names the tree's own directories.
    t.systemdTmpfiles = script(r + "/usr/bin/systemd-tmpfiles", "exec /usr/bin/systemd-tmpfiles \"$@\"\n");
    // The stand-in systemctl finds the unit beside itself.
    std::filesystem::create_symlink(paths.mainUnit, r + "/usr/bin/zorv-runtime-manager.service");
  }
};

}  // namespace zorv::manager::testing
