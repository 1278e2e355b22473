/*
 * Builds the Linux software host and its updater, and proves which Manager its systemd service
 * runs. The factories require a root process on the fixed production installation, then wire a
 * linuxSoftwareHost with a systemctl runner, a control client and a project; the host keeps a raw
 * back-pointer to the updater that owns it. inspect reads the unit through systemctl show and
 * opens an exit observer on the main process. It then asks that process for its status, hashes its
 * running image and rereads the unit, failing if the process exited or the main PID changed in
 * between.
 */
#include "runtime/manager/software/software_linux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "base/text/numbers.hpp"
#include "base/text/unicode.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/software/executable_proofs.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_neighbours.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "runtime/manager/supervision/process_options.hpp"

namespace zorv::manager {

namespace {

// Upper bound on captured systemctl output; a longer answer is truncated and then refused by
// managerSystemctl rather than parsed in part.
constexpr std::size_t kSystemctlOutputLimit = 65536;
// At most this many leading output characters go into a failure's text, so a long systemctl
// complaint still leaves a readable error.
constexpr std::size_t kQuotedOutput = 2000;

// Adapts a Manager built on the enrollment alone and a shared ProcessServices to SoftwareProject:
// selection goes to the Manager, while stopping and the process record go to the services.
class processProject final : public SoftwareProject {
 public:
  processProject(const Config& config, std::shared_ptr<ProcessServices> services)
      : manager_(softwareManager(config)), services_(std::move(services)) {}

  Result<SelectedRelease> selected(const Context& ctx) override { return manager_.selected(ctx); }
  Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release) override {
    return services_->FenceAndStop(ctx, release);
  }
  // The record is read under the services' own mutex, so the read cannot interleave with other
  // holders of that lock.
  Result<std::optional<ProcessRecord>> load() override {
    std::lock_guard lock(services_->mu);
    return services_->load();
  }

 private:
  Manager manager_;
  std::shared_ptr<ProcessServices> services_;
};

// Parses a whole non-negative decimal such as systemd's MainPID: "1234" gives 1234, while "",
// "12x", "-5" or a value past int64 all fail, the last through from_chars' out-of-range error.
Result<std::int64_t> decimalAtLeastZero(std::string_view s) {
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return fail("not a process id");
  return v;
}

}  // namespace

// Sets only config, the production neighbours and a system-clock now; every other Manager field
// keeps its default.
Manager softwareManager(const Config& config) {
  Manager manager;
  manager.config = config;
  manager.neighbours = productionNeighbours();
  manager.now = [] { return time::systemClock().now(); };
  return manager;
}

std::shared_ptr<SoftwareProject> processSoftwareProject(const Config& config,
                                                        std::shared_ptr<ProcessServices> services) {
  return std::make_shared<processProject>(config, std::move(services));
}

Result<std::shared_ptr<SoftwareProject>> linuxSoftwareProject(const Config& config,
                                                              const PrivateSettings& settings) {
  // Launch options come from the private settings, and the Windows renderer SID is cleared before
  // services are built with the production process neighbours.
  ProcessOptions options = processOptions(config, settings, false);
  options.WindowsRendererSID.clear();
  std::shared_ptr<ProcessServices> services =
      ZORV_TRY(NewProcessServices(config, options, productionProcessNeighbours()));
  return processSoftwareProject(config, std::move(services));
}

// Runs the table's systemctl with a fixed PATH, a C.UTF-8 locale, an empty SYSTEMD_PAGER and / as
// working directory, so the result does not depend on the caller's environment. A successful run
// whose output passed kSystemctlOutputLimit is refused, since its properties might be cut.
Result<std::string> managerSystemctl(const process::Tools& tools, const Context& ctx,
                                     const std::vector<std::string>& args) {
  process::Command cmd{.program = tools.systemctl,
                       .args = args,
                       .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "SYSTEMD_PAGER="},
                       .dir = "/"};
  // Bytes past the bound are drained, so that systemctl never blocks on a
  // full pipe and a failure can still be quoted from its start.
  process::RunResult r = process::run(
      ctx, cmd,
      process::RunOptions(process::Capture(kSystemctlOutputLimit, process::Capture::Overflow::truncate)));
  if (!r.status) {
    // The run's own error stays the cause, so callers can still find its code; only the first
    // kQuotedOutput characters of output are quoted.
    const Error& cause = r.status.error();
    return fail(Error::withCause(fmt::format("Manager service operation failed: {}: {}", cause.text(),
                                             std::string_view(r.output).substr(0, kQuotedOutput)),
                                 cause));
  }
  if (r.outputTruncated) return fail("unexpected Manager service properties");
  return std::move(r.output);
}

// Splits the trimmed output into KEY=VALUE lines at the first '=', so a value may itself contain
// '='. "MainPID=42\nActiveState=active" gives two entries. "MainPID=42\nMainPID=43", a line "junk"
// or an empty line between entries returns invalid. All-space output gives an empty map.
Result<ServiceProperties> showProperties(std::string_view output, const Error& invalid) {
  std::map<std::string, std::string, std::less<>> props;
  std::string_view rest = text::trimSpace(output);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line has no newline; npos empties rest and ends the loop after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos ||
        !props.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))).second) {
      return fail(invalid);
    }
  }
  return props;
}

// Requires MainPID, ActiveState and SubState, with MainPID a non-negative decimal; Result is
// optional and stays empty when absent. A stopped service's MainPID=0 passes here and is judged by
// the callers.
Result<ServiceUnit> parseServiceUnit(std::string_view output) {
  auto props = ZORV_TRY(showProperties(output, Error::msg("invalid service property response")));
  const Error missing = Error::msg("Manager service identity missing");
  auto pid = props.find("MainPID");
  if (pid == props.end() || !props.contains("ActiveState") || !props.contains("SubState"))
    return fail(missing);
  auto mainPid = decimalAtLeastZero(pid->second);
  if (!mainPid) return fail(missing);
  // operator[] only reads keys the check above proved present, so it adds nothing to the map.
  ServiceUnit u{.ActiveState = props["ActiveState"], .SubState = props["SubState"], .MainPID = *mainPid};
  if (auto r = props.find("Result"); r != props.end()) u.Result = r->second;
  return u;
}

// Requests only the four properties parseServiceUnit reads.
Result<ServiceUnit> linuxSoftwareHost::unit(const Context& ctx) const {
  std::string out =
      ZORV_TRY(command(ctx, {"show", std::string(kManagerService), "--no-pager", "-p", "ActiveState", "-p",
                             "SubState", "-p", "MainPID", "-p", "Result"}));
  return parseServiceUnit(out);
}

// Hashes through the process's /proc exe link, so the image the process actually runs is read, not
// whatever now sits at the path it was started from.
Result<std::string> liveManagerSHA(const Context& ctx, pid_t pid, ExecutableProofs* proofs) {
  return liveManagerSHAAt(ctx, fmt::format("/proc/{}/exe", pid), proofs);
}

// With proofs, ExecutableProofs computes the digest and is told the file was opened through a
// link; without, hashManagerExecutable hashes it. Both get the same error to return.
Result<std::string> liveManagerSHAAt(const Context& ctx, const std::string& image, ExecutableProofs* proofs) {
  const Error bounded = Error::msg("bounded running Manager executable required");
  // The image link is followed on purpose; O_NONBLOCK keeps a pipe from
  // blocking the open.
  fs::File file = ZORV_TRY(fs::open(image, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (proofs != nullptr) return proofs->digest(ctx, file, bounded, ExecutableProofs::Opened::throughLink);
  return hashManagerExecutable(ctx, file, bounded);
}

// With startPost, "activating" with SubState "start-post" also counts as running; otherwise only
// "active" does. The observer opens before the control request, so an exit anywhere during the
// check shows in Exited.
Result<SoftwareHealth> linuxSoftwareHost::inspect(const Context& ctx, bool startPost) const {
  const ServiceUnit u = ZORV_TRY(unit(ctx));
  const bool running =
      u.ActiveState == "active" || (startPost && u.ActiveState == "activating" && u.SubState == "start-post");
  if (u.MainPID == 0 || !running) return fail("Manager service is not running");
  std::unique_ptr<processObserver> observer = ZORV_TRY(observeProcess(static_cast<pid_t>(u.MainPID)));
  // Closes the observer on every return path, including the ZORV_TRY exits below; a Close failure
  // is ignored.
  struct closer {
    processObserver& o;
    ~closer() { (void)o.Close(); }
  } closeObserver{*observer};
  const Config& config = updater->Config;
  ControlResponse answer = ZORV_TRY(
      control(ctx, u.MainPID, config, ControlRequest{.requestId = encoding::newUuid(), .command = "status"}));
  // The answer must come from protocol 1, from the unit's main PID itself, and carry this
  // enrollment's identity and a three-part version; any mismatch means the service runs some other
  // process.
  if (answer.error || answer.managerProtocol != 1 || answer.managerProcessId != u.MainPID ||
      answer.identity != config.identity || !text::isThreePartVersion(answer.managerVersion)) {
    return fail("Manager process, scope or protocol differs from its service");
  }
  std::string sha = ZORV_TRY(liveManagerSHA(ctx, static_cast<pid_t>(u.MainPID), updater->proofs));
  // A failure to read the exit state fails like an exit, so the hash is only kept when the process
  // is known to have lived through it.
  auto exited = observer->Exited();
  if (!exited || *exited) return fail("Manager exited during software identity verification");
  // The main PID must be the same on a second read; a failed read also fails.
  auto again = unit(ctx);
  if (!again || again->MainPID != u.MainPID) return fail("Manager service changed during verification");
  return SoftwareHealth{.projectId = answer.identity.projectId,
                        .profileId = answer.identity.profileId,
                        .version = answer.managerVersion,
                        .sha256 = std::move(sha),
                        .state = answer.boot.state,
                        .buildId = answer.boot.buildId,
                        .failureCode = answer.boot.failureCode};
}

// The public check admits only a fully active service.
Result<SoftwareHealth> linuxSoftwareHost::Inspect(const Context& ctx) { return inspect(ctx, false); }

// Paths default to the production table. The process must be root on the fixed installation, the
// policy is loaded from disk, and the built updater must validate before it is returned.
Result<std::shared_ptr<SoftwareUpdater>> NewLinuxSoftwareUpdater(const Config& config,
                                                                 const PrivateSettings& settings,
                                                                 const SoftwareHostTools& tools) {
  const SoftwarePaths& paths = tools.paths != nullptr ? *tools.paths : SoftwarePaths::production();
  if (::geteuid() != 0 || !fixedProductionInstallation(config, paths)) {
    return fail("protected fixed Linux Manager enrollment required");
  }
  SoftwarePolicy policy = ZORV_TRY(LoadSoftwarePolicy(config, paths));
  std::shared_ptr<SoftwareUpdater> updater =
      ZORV_TRY(linuxSoftwareUpdaterWith(config, settings, tools, std::move(policy), linuxSoftwareProject));
  ZORV_TRY(updater->validate());
  return updater;
}

// The project comes from newProject before anything else is built, so a builder failure returns
// with no host. Aliases are stored in control, command, daemon order, which Select follows.
Result<std::shared_ptr<SoftwareUpdater>> linuxSoftwareUpdaterWith(const Config& config,
                                                                  const PrivateSettings& settings,
                                                                  const SoftwareHostTools& tools,
                                                                  SoftwarePolicy policy,
                                                                  const SoftwareProjectBuilder& newProject) {
  const SoftwarePaths& paths = tools.paths != nullptr ? *tools.paths : SoftwarePaths::production();
  if (::geteuid() != 0 || !fixedProductionInstallation(config, paths)) {
    return fail("protected fixed Linux Manager enrollment required");
  }
  auto host = std::make_shared<linuxSoftwareHost>();
  host->services = ZORV_TRY(newProject(config, settings));
  host->newProject = newProject;
  host->tools = tools.tools;
  host->aliases = {paths.controlAlias, paths.commandAlias, paths.daemonAlias};
  host->command = [systemctl = tools.tools](const Context& ctx, const std::vector<std::string>& args) {
    return managerSystemctl(systemctl, ctx, args);
  };
  host->control = tools.control;
  host->users = tools.users;

  auto updater = std::make_shared<SoftwareUpdater>();
  updater->Config = config;
  updater->Policy = std::move(policy);
  updater->CodeRoot = paths.codeRoot;
  updater->Host = host;
  // Kept by address, pointing at tools.paths or the production table, so whichever it is must
  // outlive the updater.
  updater->paths = &paths;
  updater->databaseEnvironment = settings.environment.value_or(std::map<std::string, std::string>{});
  // Raw back-pointer: the updater owns the host through Host, and the host reads config, policy
  // and timings through this pointer, so it is valid only while the updater lives.
  host->updater = updater.get();
  return updater;
}

}  // namespace zorv::manager
