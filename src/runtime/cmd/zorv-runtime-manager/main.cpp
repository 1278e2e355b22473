// The entry of every role of the executable: the role comes from the
// program name, the verb from the first argument, and every verb reaches its
// handler through the one dispatch table below.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags/flags.hpp"
#include "base/io/reader.hpp"
#include "base/json/value.hpp"
#include "base/text/paths.hpp"
#include "runtime/cmd/zorv-runtime-manager/abnormal_recovery.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/device/device.hpp"

namespace zorv::cli {

Io::Io() : stdout_(UniqueFd(STDOUT_FILENO), "/dev/stdout"), stderr_(UniqueFd(STDERR_FILENO), "/dev/stderr") {}

// The standard descriptors stay open for whatever runs after us.
Io::~Io() {
  (void)stdout_.release().release();
  (void)stderr_.release().release();
}

namespace {

// When the base name of argv[0] equals this, the executable runs as the device helper and takes no
// verb.
constexpr std::string_view kDeviceHelperName = "zorv-runtime-control";
// Error code used in the envelope when the error carries no OperationError.
constexpr std::string_view kDefaultCode = "runtime_manager_operation_failed";
// Returned as the failure message when no verb is given.
constexpr std::string_view kUsage =
    "commands: version, inspect-initial-windows, install-managed-linux, install-managed-windows, "
    "install-signed-windows, repair-recovery-windows, device-request-windows, software-task-status-windows, "
    "install-linux, verify, stage, status, service-unit, desktop-entry, viewer-config, view, serve, start, "
    "stop, "
    "activate, rollback, recover, backup-prune";

// Where in the dispatch a verb is taken.
enum class Step {
  retired,   // before any flag is looked at
  ownFlags,  // parses its own flag set, or none
  desktop,   // after the general flag set
  enrolled,  // after the general flag set and the enrollment
};

// The handler sees inv.flags and inv.config set only for the later steps: desktop sets flags,
// enrolled sets both.
struct Verb {
  std::string_view name;
  Step step;
  Handler handler;
};

// Answered by every verb whose handler has not been integrated yet.
Status notExposed(Invocation&) {
  // Also the result for a name missing from kVerbs once the general flags and configuration have
  // loaded.
  return fail("activation/service operations are not exposed until trusted controllers are integrated");
}

Status version(Invocation& inv) {
  // Written to standard output with a trailing newline.
  return inv.io.out(fmt::format("Zorv Runtime Manager {}\n", kManagerVersion));
}

// The device helper run with this process's own account, SUDO_UID and
// standard streams.
Status deviceHelper(Invocation& inv) {
  // The helper reads its request from standard input.
  io::FdReader input(STDIN_FILENO, "/dev/stdin");
  // An unset SUDO_UID becomes an absent value, not an empty string.
  const char* sudoUid = ::getenv("SUDO_UID");
  manager::HelperRun run{.effectiveUid = ::geteuid(),
                         .sudoUid = sudoUid == nullptr ? std::nullopt : std::optional<std::string>(sudoUid),
                         .input = input,
                         .output = [&inv](std::string_view text) { return inv.io.out(text); }};
  return manager::enrolledRequest(inv.ctx, run);
}

Status deviceRequest(Invocation& inv) {
  // Unlike the helper entry through the program name, this verb is reached as an argument of the
  // main executable and must have nothing after it.
  if (!inv.args.empty()) return fail("device-request does not accept arguments");
  return deviceHelper(inv);
}

// Retired and ownFlags verbs get the raw arguments; desktop verbs also get the parsed general
// flags; enrolled verbs get the flags and the loaded configuration.
constexpr Verb kVerbs[] = {
    {"original-backup", Step::retired, notExposed},
    {"audit-legacy-backup", Step::retired, notExposed},
    {"legacy-request-linux", Step::retired, notExposed},
    {"candidate-check-linux", Step::retired, notExposed},
    {"original-export-linux", Step::retired, notExposed},
    {"original-source-linux", Step::retired, notExposed},
    {"migration-export-linux", Step::retired, notExposed},
    {"original-capture-linux", Step::retired, notExposed},
    {"source-preflight-linux", Step::retired, notExposed},
    {"migration-request-linux", Step::retired, notExposed},
    {"original-source-auto-linux", Step::retired, notExposed},
    {"original-key-challenge-linux", Step::retired, notExposed},

    {"view-enrolled-windows", Step::ownFlags, notExposed},
    {"repair-recovery-windows", Step::ownFlags, notExposed},
    {"device-proxy-windows", Step::ownFlags, notExposed},
    {"install-signed-windows", Step::ownFlags, notExposed},
    {"inspect-initial-windows", Step::ownFlags, notExposed},
    {"software-recovery-windows", Step::ownFlags, notExposed},
    {"device-request-windows", Step::ownFlags, notExposed},
    {"software-task-status-windows", Step::ownFlags, notExposed},
    {"software-worker-windows", Step::ownFlags, notExposed},
    {"storage-check", Step::ownFlags, notExposed},
    {"backend-host", Step::ownFlags, notExposed},
    {"install-managed-windows", Step::ownFlags, notExposed},
    {"remote-web-enroll", Step::ownFlags, notExposed},
    {"software-request", Step::ownFlags, notExposed},
    {"bootstrap-software-linux", Step::ownFlags, notExposed},
    {"software-check-boot", Step::ownFlags, notExposed},
    {"software-recover-boot", Step::ownFlags, notExposed},
    {"self-test", Step::ownFlags, selfTest},
    {"install-managed-linux", Step::ownFlags, notExposed},
    {"install-linux", Step::ownFlags, notExposed},
    {"device-request", Step::ownFlags, deviceRequest},
    {"version", Step::ownFlags, version},

    {"view", Step::desktop, notExposed},
    {"desktop-entry", Step::desktop, notExposed},

    {"recover-abnormal-offline", Step::enrolled, recoverAbnormalOfflineVerb},
    {"viewer-config", Step::enrolled, notExposed},
    {"service-unit", Step::enrolled, notExposed},
    {"status", Step::enrolled, controlVerb},
    {"start", Step::enrolled, controlVerb},
    {"stop", Step::enrolled, controlVerb},
    {"activate", Step::enrolled, controlVerb},
    {"rollback", Step::enrolled, controlVerb},
    {"recover", Step::enrolled, controlVerb},
    {"backup-prune", Step::enrolled, controlVerb},
    {"serve", Step::enrolled, serveVerb},
    {"verify", Step::enrolled, verifyPackage},
    {"stage", Step::enrolled, stagePackage},
};

// Linear search that returns the first entry with that name, or nullptr.
const Verb* findVerb(std::string_view name) {
  auto it = std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const Verb& v) { return v.name == name; });
  return it == std::end(kVerbs) ? nullptr : it;
}

// The general flag set; its diagnostic and usage go to standard error before
// the envelope.
Result<GeneralFlags> parseGeneralFlags(Io& io, std::span<const std::string> args) {
  GeneralFlags f;
  flags::FlagSet set("zorv-runtime-manager");
  set.stringVar(&f.config, "config", "", "Protected enrollment configuration");
  set.stringVar(&f.package, "package", "", "Signed compiled project package");
  set.stringVar(&f.release, "release", "", "Already verified immutable release");
  set.stringVar(&f.privateSettings, "private-settings", "",
                "Private backend settings and portable backup key");
  set.boolVar(&f.developmentPilot, "development-pilot", false,
              "Explicit isolated pilot; never enables production mode");
  set.stringVar(&f.requestId, "request-id", "", "Stable operation identity for safe retry");
  set.stringVar(&f.viewerEnrollment, "viewer-enrollment", "", "Public protected desktop enrollment");
  set.stringVar(&f.viewerState, "viewer-state", "", "Private state owned by the desktop user");
  set.stringVar(&f.viewerRendererSid, "viewer-renderer-sid", "",
                "Actual Windows desktop account SID; viewer-config only");
  std::ostringstream diagnostics;
  Status parsed = set.parse(args, diagnostics);
  if (!parsed) {
    ZORV_TRY(io.err(diagnostics.str()));
    return fail(parsed.error());
  }
  // Arguments left over after the flags are kept, so callers can refuse them.
  f.positional = set.args();
  return f;
}

Status runVerb(Invocation& inv, const Verb* verb) {
  // These handlers parse inv.args themselves, and inv.flags and inv.config are left unset for
  // them.
  if (verb != nullptr && (verb->step == Step::retired || verb->step == Step::ownFlags))
    return verb->handler(inv);
  // An unknown verb (nullptr) still goes through flag parsing and configuration loading, so a bad
  // flag or a missing --config is reported before notExposed.
  GeneralFlags f = ZORV_TRY(parseGeneralFlags(inv.io, inv.args));
  // inv.flags points at the local f, so it is valid only while a handler runs inside this call.
  inv.flags = &f;
  // The check uses inv.verb, so the renderer SID is refused for every verb except viewer-config,
  // desktop verbs included.
  if (!f.viewerRendererSid.empty() && inv.verb != "viewer-config") {
    return fail("--viewer-renderer-sid is accepted only when generating protected desktop policy");
  }
  if (verb != nullptr && verb->step == Step::desktop) return verb->handler(inv);
  // Enrolled verbs need --config and accept neither viewer path nor any positional argument.
  if (!f.positional.empty() || f.config.empty() || !f.viewerEnrollment.empty() || !f.viewerState.empty()) {
    return fail("explicit --config required; unknown positional arguments rejected");
  }
  manager::Config config = ZORV_TRY(manager::LoadConfig(f.config));
  // Like inv.flags, this points at a local and is valid only inside this call.
  inv.config = &config;
  if (verb != nullptr && verb->step == Step::enrolled) return verb->handler(inv);
  return notExposed(inv);
}

Status runWithContext(const Context& ctx, Io& io, const std::vector<std::string>& argv) {
  // Empty when argv is empty, so the helper name cannot match and the usage message is returned.
  std::string program = argv.empty() ? std::string() : text::base(argv[0]);
  std::span<const std::string> rest(argv);
  if (!rest.empty()) rest = rest.subspan(1);
  if (program == kDeviceHelperName) {
    if (!rest.empty()) return fail("device helper does not accept arguments");
    // The helper Invocation uses the helper name as its verb and has no arguments.
    Invocation inv{ctx, io, kDeviceHelperName, rest};
    return deviceHelper(inv);
  }
  if (rest.empty()) return fail(std::string(kUsage));
  // The first remaining argument is the verb and the rest are its arguments.
  Invocation inv{ctx, io, rest.front(), rest.subspan(1)};
  return runVerb(inv, findVerb(inv.verb));
}

// Writes {"error":{"code":…,"message":…}} as one JSON line to standard error.
void writeEnvelope(Io& io, std::string_view code, std::string_view message) {
  json::Value envelope = json::Value::Object{
      {"error", json::Value::Object{{"code", std::string(code)}, {"message", std::string(message)}}}};
  // Nothing is left to report a failed write of the envelope to.
  (void)io.err(json::encode(envelope) + "\n");
}

// Always returns exit status 1; the code comes from an OperationError found in err, otherwise
// kDefaultCode.
int report(Io& io, const Error& err) {
  std::optional<OperationError> op = findOperationError(err);
  writeEnvelope(io, op ? std::string_view(op->code) : kDefaultCode, err.text());
  return 1;
}

}  // namespace
}  // namespace zorv::cli

int main(int argc, char** argv) {
  // A closed reader must show up as a failed write, not end the process
  // before the envelope.
  ::signal(SIGPIPE, SIG_IGN);
  // Created outside the try block so that the catch handlers can still write the envelope with it.
  zorv::cli::Io io;
  try {
    // std::max keeps a negative argc from producing an invalid range.
    std::vector<std::string> args(argv, argv + std::max(argc, 0));
    zorv::Status s = zorv::cli::runWithContext(zorv::Context::background(), io, args);
    // Exit status 0 on success; any failed Status is reported as an envelope.
    return s ? 0 : zorv::cli::report(io, s.error());
  } catch (const std::exception& e) {
    // Exceptions are reported as an envelope in the same way, with exit status 1.
    return zorv::cli::report(io, zorv::Error::msg(e.what()));
  } catch (...) {
    return zorv::cli::report(io, zorv::Error::msg("unexpected failure"));
  }
}
