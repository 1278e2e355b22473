/*
 * Runs the host tools nmcli, busctl and systemctl, and lists physical wired interfaces. RunCommand
 * looks the tool up by name and runs it through the ProcessRun seam with a fixed environment, a
 * time limit, 1 MiB capped output pipes and a one-second grace. commandRunner binds a tool table
 * and a seam into a Runner. Failures become host errors with the code network_command_failed.
 * PhysicalEthernet keeps the sysfs entries that have a valid name, a device link and no wireless
 * directory.
 */
#include "runtime/hostcontrol/command_linux.hpp"

#include <fcntl.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/unicode.hpp"

namespace zorv::hostcontrol {

// Anchored at both ends: 1 to 32 ASCII letters, digits, '_', '.' or '-'.
const wirepatterns::Pattern interfaceNamePattern("^[A-Za-z0-9_.-]{1,32}$");
const wirepatterns::Pattern devicePathPattern("^/org/freedesktop/NetworkManager/Devices/[0-9]+$");
const wirepatterns::Pattern checkpointPathPattern("^/org/freedesktop/NetworkManager/Checkpoint/[0-9]+$");

namespace {

constexpr std::size_t kMessageBytes = 300;
constexpr std::chrono::seconds kGrace{1};

// Exact match only: "/usr/bin/nmcli", "NMCLI" and "nmcli " all get nullptr, and RunCommand then
// fails before starting anything.
const std::string* toolPath(const process::Tools& tools, std::string_view tool) {
  if (tool == "nmcli") return &tools.nmcli;
  if (tool == "busctl") return &tools.busctl;
  if (tool == "systemctl") return &tools.systemctl;
  return nullptr;
}

// One captured stream of a host tool, bounded at kCommandOutputLimit bytes.
// The start of a long standard error is what the Runtime gets to see.
process::Capture commandOutput() {
  return process::Capture(kCommandOutputLimit, zorv::Error::msg("host command output limit exceeded"),
                          process::Capture::Overflow::failKeepingRead);
}

// A 500-byte standard error keeps its first 300 bytes after trimming; an empty or all-space one
// gets the fixed fallback message.
zorv::Error commandFailed(std::string_view errorOutput) {
  // Cut by bytes, even inside a character: the message is bounded, not pretty.
  std::string message(text::trimSpace(errorOutput).substr(0, kMessageBytes));
  if (message.empty()) message = "Comando host non riuscito";
  return hostError("network_command_failed", std::move(message));
}

}  // namespace

zorv::Error hostError(std::string code, std::string message) {
  std::string text = message;
  return zorv::Error::attached(std::move(text), Error{std::move(code), std::move(message)});
}

std::optional<Error> findHostError(const zorv::Error& err) { return findAttached<Error>(err); }

Result<std::string> RunCommand(const Context& ctx, std::string_view tool,
                               const std::vector<std::string>& args, const process::Tools& tools,
                               const ProcessRun& run) {
  const std::string* program = toolPath(tools, tool);
  if (program == nullptr) return fail("unsupported host executable");
  // The derived context keeps an earlier caller deadline: a caller with 5 s left still has 5 s,
  // while one with 60 s gets 35 s.
  auto [limited, cancel] = ctx.withTimeout(kCommandTimeLimit);
  process::Command cmd{
      .program = *program,
      .args = args,
      .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "SYSTEMD_PAGER=cat"},
  };
  process::RunOptions opts(commandOutput(), commandOutput());
  opts.grace = kGrace;
  process::RunResult res = run(limited, cmd, opts);
  cancel();
  // Only standard error feeds a failure; standard output is dropped.
  if (!res.status) return fail(commandFailed(res.errorOutput));
  return std::move(res.output);
}

Runner commandRunner(process::Tools tools, ProcessRun run) {
  return [tools = std::move(tools), run = std::move(run)](const Context& ctx, std::string_view tool,
                                                          const std::vector<std::string>& args) {
    return RunCommand(ctx, tool, args, tools, run);
  };
}

Result<std::vector<Ethernet>> PhysicalEthernet(std::string_view sysNet) {
  fs::File dir = ZORV_TRY(fs::open(sysNet, O_RDONLY | O_DIRECTORY));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir));
  std::vector<Ethernet> found;
  for (const auto& name : names) {
    if (name == "lo" || !interfaceNamePattern.matches(name)) continue;
    std::string base = std::string(sysNet) + "/" + name;
    // stat follows the device link. A missing or dangling link marks a virtual interface, which is
    // skipped; any other error, such as a link loop, fails the whole listing.
    if (auto dev = fs::stat(base + "/device"); !dev) {
      if (dev.error().isNotFound()) continue;
      return fail(dev.error());
    }
    if (auto wireless = fs::stat(base + "/wireless"); wireless) {
      continue;
    } else if (!wireless.error().isNotFound()) {
      return fail(wireless.error());
    }
    bool carrier = false;
    // Only exactly 1 after trimming counts; a missing, unreadable or non-file carrier leaves the
    // value false.
    if (auto f = fs::open(base + "/carrier", O_RDONLY)) {
      auto content = f->readAtMost(64);
      carrier = content && text::trimSpace(*content) == "1";
    }
    found.push_back({name, carrier});
  }
  return found;
}

}  // namespace zorv::hostcontrol
