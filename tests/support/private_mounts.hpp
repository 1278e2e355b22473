#pragma once

// Test-only: runs a command in a private mount namespace whose /etc is an
// overlay. Files a test writes beneath etcUpper(tree) appear under /etc for
// that command alone; the host's /etc is never written. Further mount points
// may get an empty tmpfs of their own.

#include <sys/stat.h>
#include <sys/vfs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process/process.hpp"

namespace zorv::testing {

inline constexpr long kOverlayMagic = 0x794c7630;

inline std::string etcUpper(const std::string& tree) { return tree + "/etc-upper"; }

// The command under `unshare --mount --propagation private --fork`. The
// inner command's account, if any, is taken only after the mounts, with
// setpriv. An overlay cannot take its upper directory on another overlay: a
// tree there is refused.
inline Result<process::Command> inPrivateMounts(const std::string& tree, process::Command inner,
                                                const std::vector<std::string>& tmpfs = {}) {
  struct statfs fsInfo {};
  if (::statfs(tree.c_str(), &fsInfo) != 0) return fail(Error::sys(errno, "statfs", tree));
  if (fsInfo.f_type == kOverlayMagic) return fail("overlay upper directory must not lie on an overlay");
  const std::string upper = etcUpper(tree);
  const std::string work = tree + "/etc-work";
  for (const std::string& dir : {upper, work}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0755) != 0) return fail("cannot prepare " + dir);
  }
  static constexpr const char* kScript =
      "set -e\n"
      "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1,workdir=$2\" /etc\n"
      "n=$3; shift 3\n"
      "while [ \"$n\" -gt 0 ]; do mount -t tmpfs tmpfs \"$1\"; shift; n=$((n - 1)); done\n"
      "exec \"$@\"\n";
  std::vector<std::string> args = {"--mount",
                                   "--propagation",
                                   "private",
                                   "--fork",
                                   "/bin/sh",
                                   "-c",
                                   kScript,
                                   "sh",
                                   upper,
                                   work,
                                   std::to_string(tmpfs.size())};
  args.insert(args.end(), tmpfs.begin(), tmpfs.end());
  if (inner.credential) {
    const process::Credential& c = *inner.credential;
    args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.uid),
                             "--regid=" + std::to_string(c.gid), "--clear-groups"});
  }
  args.push_back(inner.program);
  args.insert(args.end(), inner.args.begin(), inner.args.end());
  return process::Command{.program = "/usr/bin/unshare",
                          .args = std::move(args),
                          .env = std::move(inner.env),
                          .dir = std::move(inner.dir)};
}

}  // namespace zorv::testing
