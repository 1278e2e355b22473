// The control verbs: one request to the running daemon over its socket; with
// no daemon installed, status reads the journal itself and the Runtime
// operations run in this process for development pilots.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/cmd/zorv-runtime-manager/compose.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/daemon_lock_linux.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::cli {
namespace {

using namespace std::chrono_literals;

// directStatus never sets implementation or productionReady, so a direct status always reports
// "go" and false.
struct DirectStatus {
  std::string implementation = "go";
  manager::Journal journal;
  std::string managerVersion{kManagerVersion};
  bool productionReady = false;
  std::string profileId;
  std::string projectId;
};

constexpr auto jsonFields(json::Tag<DirectStatus>) {
  using json::field;
  using R = DirectStatus;
  return json::record<R>("DirectStatus", field("implementation", &R::implementation),
                         field("journal", &R::journal), field("managerVersion", &R::managerVersion),
                         field("productionReady", &R::productionReady), field("profileId", &R::profileId),
                         field("projectId", &R::projectId));
}

// directOperation sets only the journal, so a direct operation always reports itself as a
// development pilot that is not production ready.
struct DirectOperation {
  bool developmentPilot = true;
  manager::Journal journal;
  bool productionReady = false;
};

constexpr auto jsonFields(json::Tag<DirectOperation>) {
  using json::field;
  using R = DirectOperation;
  return json::record<R>("DirectOperation", field("developmentPilot", &R::developmentPilot),
                         field("journal", &R::journal), field("productionReady", &R::productionReady));
}

struct DirectPrune {
  // Null, not an empty list, when nothing was removed.
  std::optional<std::vector<std::string>> removedBackupIds{};
  // Copies the enrollment's backupDays.
  json::Int retentionDays = 0;
};

constexpr auto jsonFields(json::Tag<DirectPrune>) {
  using json::field;
  using R = DirectPrune;
  return json::record<R>("DirectPrune", field("removedBackupIds", &R::removedBackupIds),
                         field("retentionDays", &R::retentionDays));
}

// Whether the exchange failed because no daemon ever created its socket.
bool socketMissing(const Error& err) {
  // Walks the cause chain from the outer error inward, so a not-found wrapped in other errors
  // still counts; a chain with no not-found gives false.
  for (const Error* e = &err; e != nullptr; e = e->cause() ? &*e->cause() : nullptr) {
    if (e->isNotFound()) return true;
  }
  return false;
}

Status directStatus(Invocation& inv) {
  const manager::Config& config = *inv.config;
  // A bare Manager holding only the config is enough to read the journal, so status works without
  // private settings and without composing state or services.
  manager::Manager reader;
  reader.config = config;
  manager::JournalResult read = reader.readJournal();
  ZORV_TRY(read.status);
  return inv.io.printJSON(DirectStatus{.journal = std::move(read.journal),
                                       .profileId = config.identity.profileId,
                                       .projectId = config.identity.projectId});
}

Status directOperation(Invocation& inv) {
  const manager::Config& config = *inv.config;
  const GeneralFlags& f = *inv.flags;
  // The gates refuse before anything on disk is touched. The layout is prepared before the control
  // lock is taken, and the lock stays in scope until the function returns.
  ZORV_TRY(directModeGates(inv));
  ZORV_TRY(manager::PrepareLayout(config));
  fs::File lock = ZORV_TRY(manager::DirectControlLock(config));
  ZORV_TRY(manager::CheckPrivateSettings(f.privateSettings, config));
  manager::PrivateSettings settings = ZORV_TRY(manager::ReadPrivateSettings(f.privateSettings));
  ComposedManager composed = ZORV_TRY(composeManager(config, settings));
  auto [ctx, cancel] = inv.ctx.withTimeout(600s);
  if (inv.verb == "backup-prune") {
    manager::PruneResult pruned = composed.state->Prune(ctx);
    ZORV_TRY(pruned.status);
    std::optional<std::vector<std::string>> removed;
    // An empty removal list is left absent, so the document prints null.
    if (!pruned.removed.empty()) removed.emplace(std::move(pruned.removed));
    return inv.io.printJSON(
        DirectPrune{.removedBackupIds = std::move(removed), .retentionDays = config.backupDays});
  }
  // Any verb other than activate and rollback runs Recover. This holds only because controlVerb
  // refuses start and stop and handles status before calling here.
  manager::JournalResult done = inv.verb == "activate"   ? composed.manager.Activate(ctx, f.release)
                                : inv.verb == "rollback" ? composed.manager.Rollback(ctx)
                                                         : composed.manager.Recover(ctx);
  cancel();
  ZORV_TRY(done.status);
  return inv.io.printJSON(DirectOperation{.journal = std::move(done.journal)});
}

}  // namespace

Status directModeGates(Invocation& inv) {
  const manager::Config& config = *inv.config;
  const GeneralFlags& f = *inv.flags;
  // A pilot needs mode "development" and the flag; production serve needs the serve verb, mode
  // "production" and no flag. For example, development mode without --development-pilot passes
  // neither gate.
  const bool pilot = config.mode == "development" && f.developmentPilot;
  const bool productionServe = inv.verb == "serve" && config.mode == "production" && !f.developmentPilot;
  if (!pilot && !productionServe) {
    return fail(
        "activation is restricted to explicitly enrolled isolated development pilots until production parity "
        "is "
        "validated");
  }
  // --release is accepted only with activate, so rollback with --release is refused.
  if (f.privateSettings.empty() || !f.package.empty() || (!f.release.empty() && inv.verb != "activate")) {
    return fail("--private-settings required; package and unrelated release arguments rejected");
  }
  return ok();
}

Status controlVerb(Invocation& inv) {
  const GeneralFlags& f = *inv.flags;
  // A missing request id gets a fresh UUID.
  manager::ControlRequest request{.requestId = f.requestId.empty() ? encoding::newUuid() : f.requestId,
                                  .command = std::string(inv.verb),
                                  .release = f.release};
  auto [ctx, cancel] = inv.ctx.withTimeout(600s);
  Result<manager::ControlResponse> answer = manager::remoteControl(ctx, 0, *inv.config, request);
  cancel();
  if (answer) {
    // A daemon answer that carries an error becomes a failure with that code and message;
    // otherwise the wire line is printed as received.
    if (answer->error) return fail(Error::operation(answer->error->code, answer->error->message));
    // The wire line already ends in the one newline a printed document has.
    return inv.io.out(manager::encodeControlResponse(*answer));
  }
  // Only a missing socket allows the local fallback; any other failure, such as a timeout, is
  // returned as it is.
  if (!socketMissing(answer.error())) return fail(answer.error());
  // start and stop act on the service itself, so they have no local fallback.
  if (inv.verb == "start" || inv.verb == "stop") {
    return fail("Manager service not running; start the enrolled service first");
  }
  if (inv.verb == "status") return directStatus(inv);
  return directOperation(inv);
}

}  // namespace zorv::cli
