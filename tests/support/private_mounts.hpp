#pragma once

// Test-only: runs a command in a private mount namespace whose /etc is an
// overlay. Files a test writes beneath etcUpper(tree) appear under /etc for
// that command alone; the host's /etc is never written. Further mount points
// may get an empty tmpfs of their own.
//
// The lab grows the same namespace into a bare systemd host: /var and
// /usr/bin become overlays too, /opt, /usr/local, /run and /home empty 0755
// tmpfs, the stand-in systemctl stands at /usr/bin/systemctl, and the real
// useradd makes the accounts a test names. Whatever the lab's command
// writes lands in the upper layers of the tree or in memory that goes with
// the namespace; the host keeps its own /etc, /var, /run, /opt and
// /usr/local.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process/process.hpp"

namespace zorv::testing {

inline constexpr long kOverlayMagic = 0x794c7630;

inline std::string etcUpper(const std::string& tree) { return tree + "/etc-upper"; }
inline std::string varUpper(const std::string& tree) { return tree + "/var-upper"; }
inline std::string usrBinUpper(const std::string& tree) { return tree + "/usr-bin-upper"; }

// What a lab host holds beyond its empty mounts.
struct Lab {
  // Bound over /usr/bin/systemctl. It keeps its records beside itself,
  // which is the /usr/bin overlay: they land in usrBinUpper(tree).
  std::string systemctl{};
  // Added as /usr/bin/nmcli when not empty.
  std::string nmcli{};
  // Made with the real useradd unless they exist (the /etc overlay keeps
  // them from one run to the next); their homes are 0755 on /home.
  std::vector<std::string> accounts{};
  // Units the stand-in starts: each finds its unit file in
  // /etc/systemd/system, and each process started for it reads, as its own
  // /proc/<pid>/cgroup, a file naming the unit's group. A lab script puts
  // one of its own commands in such a group with
  // `zorv-lab-in-unit UNIT COMMAND...`.
  std::vector<std::string> units{};
};

namespace detail {

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The upper and work directories of one overlay, made 0755: an overlay's
// root takes its upper directory's owner and mode.
inline Status prepareLayer(const std::string& upper, const std::string& work) {
  for (const std::string& dir : {upper, work}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0) return fail("cannot prepare " + dir);
  }
  return ok();
}

// An overlay cannot take its upper directory on another overlay: a tree
// there is refused.
inline Status checkTree(const std::string& tree) {
  struct statfs fsInfo {};
  if (::statfs(tree.c_str(), &fsInfo) != 0) return fail(Error::sys(errno, "statfs", tree));
  if (fsInfo.f_type == kOverlayMagic) return fail("overlay upper directory must not lie on an overlay");
  return ok();
}

inline std::string overlayLine(const std::string& lower, const std::string& upper, const std::string& work) {
  return "/usr/bin/mount -t overlay overlay -o " +
         shellQuoted("lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work) + " " + lower + "\n";
}

// The inner command's words; its account, if any, is taken only after the
// mounts, with setpriv.
inline std::vector<std::string> innerWords(const process::Command& inner) {
  std::vector<std::string> words;
  if (inner.credential) {
    const process::Credential& c = *inner.credential;
    words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.uid), "--regid=" + std::to_string(c.gid),
             "--clear-groups"};
  }
  words.push_back(inner.program);
  words.insert(words.end(), inner.args.begin(), inner.args.end());
  return words;
}

inline std::string cgroupLine(const std::string& unit) { return "0::/system.slice/" + unit + "\n"; }

}  // namespace detail

// For a forked child only, in itself: a private mount namespace of its own
// in which dir is bound read-only over itself, as a unit's
// ProtectSystem=strict leaves a path outside its ReadWritePaths.
inline Status readOnlyInPrivateMounts(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return fail(Error::sys(errno, "unshare", dir));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return fail(Error::sys(errno, "mount", dir));
  }
  return ok();
}

// The command under `unshare --mount --propagation private --fork`.
inline Result<process::Command> inPrivateMounts(const std::string& tree, process::Command inner,
                                                const std::vector<std::string>& tmpfs = {}) {
  ZORV_TRY(detail::checkTree(tree));
  const std::string upper = etcUpper(tree);
  const std::string work = tree + "/etc-work";
  ZORV_TRY(detail::prepareLayer(upper, work));
  std::string script = "set -e\n" + detail::overlayLine("/etc", upper, work);
  for (const std::string& point : tmpfs)
    script += "/usr/bin/mount -t tmpfs tmpfs " + detail::shellQuoted(point) + "\n";
  script += "exec \"$@\"\n";
  std::vector<std::string> args = {"--mount", "--propagation", "private", "--fork", "/bin/sh",
                                   "-c",      script,          "sh"};
  for (std::string& word : detail::innerWords(inner)) args.push_back(std::move(word));
  return process::Command{.program = "/usr/bin/unshare",
                          .args = std::move(args),
                          .env = std::move(inner.env),
                          .dir = std::move(inner.dir)};
}

// The command in the lab. The lab has a process namespace of its own too:
// when the command ends, the kernel ends every process it left (the
// services the stand-in started among them), so nothing outlives a test.
inline Result<process::Command> inLab(const std::string& tree, const Lab& lab, process::Command inner) {
  ZORV_TRY(detail::checkTree(tree));
  std::string script = "set -e\n";
  // /var goes last: a tree beneath it would otherwise put the later upper
  // layers on an overlay.
  for (const auto& [lower, upper] : {std::pair<std::string, std::string>{"/etc", etcUpper(tree)},
                                     {"/usr/bin", usrBinUpper(tree)},
                                     {"/var", varUpper(tree)}}) {
    const std::string work = upper + "-work";
    ZORV_TRY(detail::prepareLayer(upper, work));
    script += detail::overlayLine(lower, upper, work);
  }
  script +=
      "for d in /opt /usr/local /run /home; do /usr/bin/mount -t tmpfs -o mode=0755 tmpfs \"$d\"; done\n"
      "/usr/bin/mkdir -p /run/systemd/system\n"
      // A Debian host has the directory of local commands before anything
      // is installed into it.
      "/usr/bin/mkdir -p /usr/local/bin\n";
  if (lab.systemctl.empty()) return fail("the lab needs the stand-in systemctl");
  script += "/usr/bin/mount --bind " + detail::shellQuoted(lab.systemctl) + " /usr/bin/systemctl\n";
  if (!lab.nmcli.empty()) {
    script +=
        ": > /usr/bin/nmcli\n/usr/bin/mount --bind " + detail::shellQuoted(lab.nmcli) + " /usr/bin/nmcli\n";
  }
  for (const std::string& account : lab.accounts) {
    const std::string a = detail::shellQuoted(account);
    script += "/usr/bin/id -u " + a +
              " >/dev/null 2>&1 || /usr/sbin/useradd --user-group --shell /bin/sh --home-dir /home/" +
              account + " " + a + "\n" + "/usr/bin/mkdir -p /home/" + account + "\n/usr/bin/chown " + a +
              ": /home/" + account + "\n/usr/bin/chmod 0755 /home/" + account + "\n";
  }
  // `zorv-lab-in-unit UNIT COMMAND...` runs COMMAND as if systemd had put
  // it in the unit's group: the bind is made on its own pid, which exec
  // keeps.
  script +=
      "printf '#!/bin/sh\\nset -e\\nu=$1; shift\\n"
      "/usr/bin/mount --bind \"/usr/bin/$u.cgroup\" /proc/$$/cgroup\\nexec \"$@\"\\n' "
      "> /usr/bin/zorv-lab-in-unit\n/usr/bin/chmod 0755 /usr/bin/zorv-lab-in-unit\n";
  for (const std::string& unit : lab.units) {
    script += "printf %s " + detail::shellQuoted(detail::cgroupLine(unit)) + " > /usr/bin/" + unit +
              ".cgroup\n/usr/bin/ln -sfn /etc/systemd/system/" + unit + " /usr/bin/" + unit + "\n";
  }
  // The command runs as a child of the namespace's first process: as that
  // process it would be the namespace's init, which a signal without a
  // handler does not end and to which every orphan falls.
  script += "set +e\n\"$@\"\nexit $?\n";
  std::vector<std::string> args = {"--mount",      "--propagation", "private", "--pid", "--fork",
                                   "--mount-proc", "/bin/sh",       "-c",      script,  "sh"};
  for (std::string& word : detail::innerWords(inner)) args.push_back(std::move(word));
  return process::Command{.program = "/usr/bin/unshare",
                          .args = std::move(args),
                          .env = std::move(inner.env),
                          .dir = std::move(inner.dir)};
}

}  // namespace zorv::testing
