/*
 * Implements the installation and Manager software verbs, plus the boot check and boot recovery
 * verbs. installVerb finds the verb's row in kInstallVerbs by inv.verb, parses that verb's own
 * flags, then calls the matching InstallOwners operation under the row's time limit and prints the
 * result. bootVerb makes its BootOwners calls in a fixed order: role check, configuration, private
 * settings check and read, updater, then check or prepare. parseOwnFlags is the shared flag
 * parser; it writes the parser's diagnostics to standard error before it fails.
 */
#include "runtime/cmd/zorv-runtime-manager/install_verbs.hpp"

#include <chrono>
#include <sstream>

#include "base/flags/flags.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/manager/device/device.hpp"
#include "runtime/manager/private_settings.hpp"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;

// One row per installation verb: the help text of each flag, the time limit of the operation and
// the one misuse message it reports.
struct InstallVerb {
  std::string_view name;
  std::string_view requestHelp;
  std::string_view confirmHelp;
  // Empty when the verb takes no --recover.
  std::string_view recoverHelp;
  // Timeout for the whole operation, applied through inv.ctx.withTimeout.
  std::chrono::seconds limit;
  // Returned for every kind of flag misuse, so the caller cannot tell which check failed.
  std::string_view misuse;
};

// Looked up by name with the first match winning, so each name must appear only once.
constexpr InstallVerb kInstallVerbs[] = {
    {"install-linux", "Private provisioning request, including off-device recovery secret",
     "Install only the inactive Manager; no project or desktop cutover", "", 180s,
     "install-linux requires an absolute --request and explicit --confirm"},
    {"install-managed-linux", "Private signed initial installation request",
     "Install only a signed inactive Manager/recovery pair",
     "Restore only an interrupted initial software enrollment", 600s,
     "install-managed-linux requires an absolute --request and explicit --confirm"},
    {"bootstrap-software-linux", "Owner-only signed inactive-Manager bootstrap request",
     "Upgrade only the never-activated supervisor", "Restore only an interrupted bootstrap", 300s,
     "bootstrap-software-linux requires --request and --confirm"},
    {"software-request", "Owner-only scoped software request", "Run only a signed Manager software operation",
     "", 600s, "software-request requires --request and --confirm"},
};

// Returns nullptr for any name not in the table; installVerb turns that into "unknown installation
// verb".
const InstallVerb* installVerbNamed(std::string_view name) {
  for (const InstallVerb& v : kInstallVerbs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

struct InstallFlags {
  std::string request;
  bool confirm = false;
  bool recover = false;
};

Result<InstallFlags> parseInstallFlags(Invocation& inv, const InstallVerb& verb) {
  InstallFlags f;
  flags::FlagSet set{std::string(verb.name)};
  set.stringVar(&f.request, "request", "", std::string(verb.requestHelp));
  set.boolVar(&f.confirm, "confirm", false, std::string(verb.confirmHelp));
  // --recover is registered only for verbs with recover help; for the other verbs f.recover stays
  // false.
  if (!verb.recoverHelp.empty()) set.boolVar(&f.recover, "recover", false, std::string(verb.recoverHelp));
  ZORV_TRY(parseOwnFlags(inv, set));
  // Fails on leftover positional arguments, a missing --confirm, or a request path that does not
  // start with '/'; for example --request req.json --confirm fails.
  if (!set.args().empty() || !f.confirm || !f.request.starts_with('/')) return fail(std::string(verb.misuse));
  return f;
}

}  // namespace

// The diagnostics buffer is flushed to standard error before the parse error is returned, and an
// error writing it takes precedence.
Status parseOwnFlags(Invocation& inv, flags::FlagSet& set) {
  std::ostringstream diagnostics;
  Status parsed = set.parse(inv.args, diagnostics);
  if (!parsed) {
    ZORV_TRY(inv.io.err(diagnostics.str()));
    return fail(parsed.error());
  }
  return ok();
}

Status installVerb(Invocation& inv, const InstallOwners& owners) {
  const InstallVerb* verb = installVerbNamed(inv.verb);
  if (verb == nullptr) return fail("unknown installation verb");
  const InstallFlags f = ZORV_TRY(parseInstallFlags(inv, *verb));
  // The limit comes from the table row, for example 600 s for install-managed-linux.
  auto [ctx, cancel] = inv.ctx.withTimeout(verb->limit);
  if (verb->name == "install-linux") {
    return inv.io.printJSON(ZORV_TRY(owners.provisionLinux(ctx, f.request, kManagerVersion)));
  }
  if (verb->name == "install-managed-linux") {
    return inv.io.printJSON(
        ZORV_TRY(owners.provisionManagedLinux(ctx, f.request, kManagerVersion, f.recover)));
  }
  if (verb->name == "bootstrap-software-linux") {
    return inv.io.printJSON(
        ZORV_TRY(owners.bootstrapSoftwareLinux(ctx, f.request, kManagerVersion, f.recover)));
  }
  // Only software-request reaches this point, since it is the one remaining name in kInstallVerbs.
  manager::DeviceAnswer answer = owners.softwareRequestLinux(ctx, f.request);
  // The timeout context is released before the answer's status is checked and the response is
  // printed.
  cancel();
  ZORV_TRY(answer.status);
  return manager::printControlResponse([&inv](std::string_view text) { return inv.io.out(text); },
                                       answer.response);
}

Status bootVerb(Invocation& inv, const BootOwners& owners, std::string_view enrollmentPath,
                std::string_view privateSettingsPath) {
  // Boot verbs get their paths from the caller of bootVerb, never from the command line.
  if (!inv.args.empty()) return fail("software boot commands do not accept caller paths or arguments");
  // Any verb other than software-check-boot is handled as boot recovery.
  const bool check = inv.verb == "software-check-boot";
  // The check must run as the main Manager service and recovery as the recovery service; the role
  // is checked before any file is read.
  ZORV_TRY(
      owners.requireRole(check ? "zorv-runtime-manager.service" : "zorv-runtime-manager-recovery.service"));
  const manager::Config config = ZORV_TRY(owners.loadConfig(enrollmentPath));
  // The private settings are checked against the loaded configuration before they are read.
  ZORV_TRY(manager::CheckPrivateSettings(privateSettingsPath, config));
  const manager::PrivateSettings settings = ZORV_TRY(manager::ReadPrivateSettings(privateSettingsPath));
  std::shared_ptr<manager::SoftwareUpdater> updater = ZORV_TRY(owners.newUpdater(config, settings));
  // The 120 s limit starts only after the updater is built, so it covers the check or the prepare
  // alone.
  auto [ctx, cancel] = inv.ctx.withTimeout(120s);
  return check ? owners.check(*updater, ctx) : owners.prepare(*updater, ctx);
}

}  // namespace zorv::cli
