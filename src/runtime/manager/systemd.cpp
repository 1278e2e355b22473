/*
 * Builds the exact text of two systemd units: the Manager's long-running service, and a one-shot
 * recovery service ordered before it. Each builder first runs Validate on the config and then
 * requires production mode on a "linux-" platform. After that, every path goes through unitPath,
 * which refuses anything that is not a clean absolute path, or that holds CR, LF, NUL or "$", and
 * turns the rest into one escaped, double-quoted word. The native socket directory also passes
 * nativeSocketPath before it joins ReadWritePaths. Both units then carry the shared kHardening
 * lines.
 */
#include "runtime/manager/systemd.hpp"

#include <fmt/format.h>

#include "base/text/paths.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {
namespace {

// Upper bound on the whole socket path, the directory joined with "core.sock"; the test pins a
// name under /run that lands exactly on it.
constexpr std::size_t kMaxSocketPath = 107;

// The "/" prefix, text::clean leaving the path unchanged (so no "//", ".", ".." or trailing slash,
// as the tests show) and the absence of CR, LF and NUL must all hold. The explicit length 3 keeps
// NUL in the set, since a plain literal would stop there.
bool cleanAbsolute(std::string_view p) {
  return !p.empty() && p.front() == '/' && text::clean(p) == p &&
         p.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Lines shared by both units after their own service lines.
constexpr std::string_view kHardening =
    "UMask=0077\n"
    "NoNewPrivileges=true\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=true\n"
    "ProtectKernelTunables=true\n"
    "ProtectKernelModules=true\n"
    "ProtectControlGroups=true\n"
    "RestrictSUIDSGID=true\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";

// Both builders refuse before any path is examined unless mode is exactly "production" and the
// platform text starts with "linux-".
bool productionLinux(const Config& c) { return c.mode == "production" && c.platform.starts_with("linux-"); }

}  // namespace

Result<std::string> unitPath(std::string_view path) {
  // systemd expands "$X" and "${X}" on command lines even inside quotes, so
  // a path holding "$" would name something else.
  if (!cleanAbsolute(path) || path.find('$') != std::string_view::npos) {
    return fail("absolute normalized service paths required");
  }
  // Each byte is copied as it is, apart from three. Backslash and double quote are escaped for the
  // quoted word, and "%" is doubled so systemd does not read it as a specifier, so "/opt/100%/x"
  // becomes "/opt/100%%/x". Non-ASCII bytes pass unchanged.
  std::string out = "\"";
  for (char ch : path) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '%') {
      out += "%%";
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

Status nativeSocketPath(std::string_view directory, const Config& c) {
  // "/" is refused here even though unitPath accepts it, because it would make ReadWritePaths
  // cover the whole tree. The length is measured with "core.sock" joined on.
  if (!cleanAbsolute(directory) || directory == "/" ||
      text::join(directory, "core.sock").size() > kMaxSocketPath) {
    return fail("bounded absolute native socket directory required");
  }
  // The inbox is checked here too, although it never goes into ReadWritePaths. For each root, the
  // directory may be neither equal to it, inside it, nor a parent of it. The byte after the shared
  // prefix must be "/", so "/var/lib/zorv-runtime-manager2" does not count as inside
  // "/var/lib/zorv-runtime-manager".
  for (const std::string* root : {&c.stateRoot, &c.releaseRoot, &c.runtimeDataRoot, &c.inbox}) {
    std::string_view r = *root;
    bool inside = directory.starts_with(r) && directory.size() > r.size() && directory[r.size()] == '/';
    bool contains = r.starts_with(directory) && r.size() > directory.size() && r[directory.size()] == '/';
    if (directory == r || inside || contains) {
      return fail("shared native socket must not expose protected state, releases or inbox");
    }
  }
  return ok();
}

Result<std::string> SystemdUnit(const Config& c, std::string_view executable, std::string_view configPath,
                                std::string_view privateSettingsPath, std::string_view nativeSocketDirectory,
                                std::string_view softwareCheckExecutable) {
  ZORV_TRY(Validate(c));
  if (!productionLinux(c)) return fail("enrolled production Linux service required");
  std::string exe = ZORV_TRY(unitPath(executable));
  std::string config = ZORV_TRY(unitPath(configPath));
  std::string settings = ZORV_TRY(unitPath(privateSettingsPath));
  // ReadWritePaths is the state, release and runtime data roots, then the socket directory and the
  // host-control root when present, each a quoted word separated by one space.
  std::string writable = ZORV_TRY(unitPath(c.stateRoot));
  writable.append(" ").append(ZORV_TRY(unitPath(c.releaseRoot)));
  writable.append(" ").append(ZORV_TRY(unitPath(c.runtimeDataRoot)));
  if (!nativeSocketDirectory.empty()) {
    ZORV_TRY(nativeSocketPath(nativeSocketDirectory, c));
    writable.append(" ").append(ZORV_TRY(unitPath(nativeSocketDirectory)));
  }
  if (c.hostControl) writable.append(" ").append(ZORV_TRY(unitPath(hostControlRoot(c))));
  std::string requiresLines, startPost;
  // Only with a check executable does the service require, and start after, the recovery unit, and
  // run the check after start with a 150 s start timeout. Otherwise both strings stay empty and
  // their slots print nothing.
  if (!softwareCheckExecutable.empty()) {
    std::string check = ZORV_TRY(unitPath(softwareCheckExecutable));
    requiresLines =
        "Requires=zorv-runtime-manager-recovery.service\nAfter=zorv-runtime-manager-recovery.service\n";
    startPost = fmt::format("ExecStartPost={} software-check-boot\nTimeoutStartSec=150s\n", check);
  }
  // Arguments fill the "{}" slots in order: requiresLines, exe, config, settings, startPost,
  // kHardening and writable. The tests compare this output byte for byte with golden files, so any
  // spacing change here shows up there.
  return fmt::format(
      "[Unit]\n"
      "Description=Zorv Runtime Manager\n"
      "After=systemd-tmpfiles-setup.service network-online.target\n"
      "Wants=network-online.target\n"
      "{}"
      "\n\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "Group=root\n"
      "ExecStart={} serve --config {} --private-settings {}\n"
      "{}"
      "\n"
      "Restart=on-failure\n"
      "RestartSec=5s\n"
      "TimeoutStopSec=240s\n"
      "KillMode=mixed\n"
      "{}"
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER\n"
      "AmbientCapabilities=CAP_SETUID\n"
      "ReadWritePaths={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      requiresLines, exe, config, settings, startPost, kHardening, writable);
}

// Only the state root and the fixed /usr/local/bin and /usr/local/libexec directories are
// writable, and the bounding set leaves out the service's setuid, setgid and chown capabilities.
Result<std::string> SoftwareRecoverySystemdUnit(std::string_view recoveryExecutable, const Config& c) {
  ZORV_TRY(Validate(c));
  if (!productionLinux(c)) return fail("production Linux software recovery enrollment required");
  std::string exe = ZORV_TRY(unitPath(recoveryExecutable));
  std::string state = ZORV_TRY(unitPath(c.stateRoot));
  return fmt::format(
      "[Unit]\n"
      "Description=Zorv Runtime Manager software recovery\n"
      "Before=zorv-runtime-manager.service\n"
      "After=systemd-tmpfiles-setup.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "User=root\n"
      "Group=root\n"
      "RemainAfterExit=yes\n"
      "ExecStart={} software-recover-boot\n"
      "TimeoutStartSec=120s\n"
      "{}"
      "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_FOWNER\n"
      "ReadWritePaths={} \"/usr/local/bin\" \"/usr/local/libexec\"\n",
      exe, kHardening, state);
}

}  // namespace zorv::manager
