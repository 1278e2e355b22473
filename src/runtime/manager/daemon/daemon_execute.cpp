// The daemon's dispatcher: every decoded request gets exactly one answer.
// Read-only commands answer at once, beside anything that runs; mutating
// commands queue on the operation lock, respect a pending Manager software
// update, are made retry-safe by their receipt and publish "working" and then
// the Runtime's status.

#include <algorithm>
#include <utility>

#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"

namespace zorv::manager {

namespace {

// Refusal form for a failed scope check: the answer holds only the requested identity and the
// error. It has no protocol, version or status head.
ControlResponse scopeRefusal(const Identity& scope, const Error& err) {
  ControlResponse r;
  r.identity = scope;
  r.error = controlFailure(err);
  return r;
}

// Refuses the Manager software commands on this platform. The requested scope is copied when
// present, so a scopeless request gets an empty identity. readOnly reaches this for the two status
// commands; mutating reaches it for the three update commands, after the operation lock is taken.
ControlResponse windowsRefusal(const ControlRequest& request) {
  ControlResponse r = bareRefusal("runtime_manager_operation_failed",
                                  "detached Manager software task control requires Windows");
  if (request.scope) r.identity = *request.scope;
  return r;
}

// Commands that mutating refuses at once, before the update fence and the receipt look-up, so they
// never leave a receipt.
bool isSoftwareCommand(std::string_view c) {
  return c == "software-update" || c == "software-recover" || c == "software-refresh-recovery";
}

// Reduces a Result to its Status and drops the value, for commands whose answer members are filled
// apart from their success.
template <class T>
zorv::Status statusOf(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

}  // namespace

// Returns with the operation lock held, and the caller must release it. backupCancel may be empty.
// A cancelled backup is expected to release operation itself, which is what lets wait return.
void Daemon::lockOperation() {
  // Held while waiting, so that the scheduler cannot start another backup
  // between the cancellation and this command.
  std::lock_guard lock(backupMu);
  if (backupCancel) (*backupCancel)();
  operation.wait();
}

// Head shared by successful read-only answers: protocol 1 and the running version. Unlike answers
// built from Status(), it has no process id and no boot status.
ControlResponse Daemon::answerHead(const Identity& identity) const {
  ControlResponse r;
  r.identity = identity;
  r.managerProtocol = 1;
  r.managerVersion = Options.Version;
  return r;
}

// Answers the commands that never take the operation lock, so they run beside a mutating command
// and see its "working" status. Every other command returns nullopt, and execute then treats it as
// mutating. A signing-trust request whose action is not "status" also falls through to the
// mutating path.
std::optional<ControlResponse> Daemon::readOnly(const Context& run, const ControlRequest& request) {
  const std::string& c = request.command;
  CommandOwners& owners = *commands;
  if (c == "recover-abnormal-plan") {
    if (auto st = owners.requireProjectScope(Manager, *request.scope); !st) {
      return scopeRefusal(*request.scope, st.error());
    }
    ControlResponse r = answerHead(*request.scope);
    r.projectFeatures = {"operator-abnormal-runtime-recovery-plan-v1"};
    r.abnormalRecoveryPlan = owners.AbnormalRecoveryPlan(run, Manager);
    return r;
  }
  if (c == "project-feature-catalog-v2" || c == "project-feature-catalog-v3") return catalog(run, request);
  // Answers the full Status() with the deployment and signing trust added, and makes no scope
  // check. A deployment failure returns at once with neither member set. A trust failure keeps the
  // deployment but sets the error.
  if (c == "project-status" || (c == "signing-trust" && request.signingTrust->action == "status")) {
    ControlResponse r = Status();
    if (request.scope) r.identity = *request.scope;
    DeploymentResult deployment = owners.ProjectDeployment(Manager);
    if (!deployment.status) {
      r.error = controlFailure(deployment.status);
      return r;
    }
    r.projectDeployment = std::move(deployment.deployment);
    auto trust = owners.signingTrustStatus(Manager.config);
    if (trust) {
      r.signingTrust = std::move(*trust);
    } else {
      r.error = controlFailure(trust.error());
    }
    return r;
  }
  if (c == "runtime-endpoint") {
    // Unlike status, the endpoint never falls back to the enrolled identity.
    if (!request.scope) {
      return bareRefusal("runtime_endpoint_scope_required", "Identita progetto/dispositivo richiesta");
    }
    ControlResponse r = answerHead(*request.scope);
    r.managerProcessId = processId_;
    r.projectFeatures = {"runtime-api-endpoint-v1"};
    auto endpoint = owners.RuntimeEndpoint(run, Manager, *request.scope, request.requestId);
    // On failure the head, process id and feature list stay in the answer beside the error.
    if (endpoint) {
      r.runtimeEndpoint = std::move(*endpoint);
    } else {
      r.error = controlFailure(endpoint.error());
    }
    return r;
  }
  if (c == "status") {
    // Only an explicit scope is checked. Without one, the identity is whatever Status() reports.
    if (request.scope) {
      if (auto st = owners.requireProjectScope(Manager, *request.scope); !st) {
        return scopeRefusal(*request.scope, st.error());
      }
    }
    ControlResponse r = Status();
    if (request.scope) r.identity = *request.scope;
    return r;
  }
  if (c == "software-status" || c == "software-task-status") return windowsRefusal(request);
  return std::nullopt;
}

// Both catalog versions need an explicit scope that passes the project check. The v3 catalog is
// converted to the v2 shape so that one response member carries either version, and the messages
// keep the v2 wording for both.
ControlResponse Daemon::catalog(const Context& run, const ControlRequest& request) {
  if (!request.scope) {
    return bareRefusal("runtime_manager_operation_failed",
                       "explicit enrolled project scope required for catalog v2");
  }
  if (auto st = commands->requireProjectScope(Manager, *request.scope); !st) {
    return scopeRefusal(*request.scope, st.error());
  }
  ControlResponse r = answerHead(*request.scope);
  CatalogResult<managerwire::ProjectFeatureCatalogV2> built;
  if (request.command == "project-feature-catalog-v3") {
    auto v3 = commands->ProjectFeatureCatalogV3(run, Options.Version);
    built = {.catalog = v3.catalog.asV2(), .status = v3.status};
  } else {
    built = commands->ProjectFeatureCatalog(run, Options.Version);
  }
  // Only a catalog that was built is compared. One built for another platform, such as
  // windows-amd64 against an enrolled linux-amd64, becomes a failure, and no catalog is returned.
  if (built.status && built.catalog.platform != Manager.config.platform) {
    built.status = zorv::fail("running Manager platform differs from enrolled catalog v2 platform");
  }
  if (built.status) {
    r.projectFeatureCatalog = std::move(built.catalog);
  } else {
    r.error = controlFailure(built.status);
  }
  return r;
}

// Runs validation first, then the read-only path without any lock, then the mutating path between
// lockOperation and release. Mutating commands therefore run one at a time.
ControlResponse Daemon::execute(const Context& run, const ControlRequest& request) {
  if (!validControl(request)) return bareRefusal("runtime_control_invalid", "Comando Manager non valido");
  if (auto answer = readOnly(run, request)) return std::move(*answer);
  lockOperation();
  ControlResponse answer = mutating(run, request);
  operation.release();
  return answer;
}

// The gates run in a fixed order. Software commands are refused; every command except stop is held
// while an update is pending; a stored receipt is replayed before any scope check; the scope is
// checked except for install, presentation and signing-trust, whose owners receive it. Only then
// is the incomplete receipt written and the command run, so refusals before that write leave no
// receipt.
ControlResponse Daemon::mutating(const Context& run, const ControlRequest& request) {
  const std::string& c = request.command;
  if (isSoftwareCommand(c)) return windowsRefusal(request);
  if (c != "stop") {
    auto pending = commands->softwarePending(Manager.config);
    // An unreadable fence counts as pending, so the check fails closed. Because it comes before
    // the look-up, even a replay of a completed command is refused while an update is pending.
    if (!pending || *pending) {
      return bareRefusal("manager_software_update_pending",
                         "Aggiornamento del Manager in corso; modifiche progetto sospese");
    }
  }
  ControlReceiptLookup lookup = lookupControlReceipt(*this, request);
  if (lookup.answer) return std::move(*lookup.answer);
  if (request.scope && c != "install" && c != "presentation" && c != "signing-trust") {
    if (auto st = commands->requireControlScope(Manager, *request.scope, c); !st) {
      return scopeRefusal(*request.scope, st.error());
    }
  }
  // A returned answer means the command must not run; it is sent as is.
  if (auto refused = writeIncompleteControlReceipt(*this, request, lookup.digest)) return std::move(*refused);
  BootStatus before;
  {
    std::lock_guard lock(mu);
    // Copied under mu before "working" is published, so publishAfter can restore the earlier
    // status for commands that keep it or fail.
    before = state;
  }
  // signing-trust publishes nothing at all, neither "working" nor a final status.
  if (c != "signing-trust") set(BootStatus{.state = "working", .message = c});
  CommandOutcome outcome = carryOut(run, request);
  publishAfter(run, c, before, outcome.result, outcome.status);
  // The receipt stores outcome.result as publishAfter left it. A failed observation after a
  // successful command is therefore recorded, and replayed, as a failure.
  return completeControlReceipt(*this, request, lookup.digest, std::move(outcome.members), outcome.result);
}

// Chooses the status to publish. On success it takes, in order: a non-empty status returned by the
// command (stop, start), the earlier status for commands that keep it, or a fresh observation; a
// failed observation turns result into that failure. On failure, signing-trust restores the
// earlier status, other commands observe again, and fail() runs only if that also fails. Example:
// activate succeeds, the first Observe fails and the second succeeds, so "active" is published,
// monitor is set and the answer carries the observation error.
void Daemon::publishAfter(const Context& run, std::string_view command, const BootStatus& before,
                          zorv::Status& result, const std::optional<BootStatus>& given) {
  const bool keepsBefore =
      command == "presentation" || command == "initialize-runtime" || command == "signing-trust";
  std::optional<BootStatus> after;
  if (result) {
    if (given && !given->state.empty()) {
      after = *given;
    } else if (keepsBefore) {
      after = before;
    } else if (auto observed = commands->Observe(run, Manager)) {
      after = std::move(*observed);
    } else {
      result = zorv::fail(observed.error());
    }
  }
  if (result) {
    // monitor is set whenever a status is published here; the signing-trust failure path and the
    // fail() path leave it as it was.
    monitor = true;
    set(std::move(*after));
    return;
  }
  if (command == "signing-trust") {
    set(before);
    return;
  }
  if (auto observed = commands->Observe(run, Manager)) {
    monitor = true;
    set(std::move(*observed));
    return;
  }
  fail(result.error());
}

// Runs one command through its owner and gathers the answer members. Only stop and start fill
// out.status, because their owners return the new status. An unknown command fails instead of
// being ignored.
Daemon::CommandOutcome Daemon::carryOut(const Context& run, const ControlRequest& request) {
  const std::string& c = request.command;
  CommandOwners& owners = *commands;
  // A scopeless request acts on the enrolled identity.
  const Identity ids = request.scope ? *request.scope : Manager.config.identity;
  CommandOutcome out;
  if (c == "stop" || c == "start") {
    auto status = c == "stop" ? owners.Stop(run, Manager) : owners.Boot(run, Manager);
    out.result = statusOf(status);
    if (status) out.status = std::move(*status);
  } else if (c == "stage") {
    auto staged = owners.StageProjectInbox(run, Manager, ids, *request.install);
    out.result = statusOf(staged);
    if (staged) out.members.staged = stagedPackage(*staged, *request.install);
  } else if (c == "install") {
    out.result = owners.InstallProject(run, Manager, ids, *request.install);
    out.members.installed = bool(out.result);
  } else if (c == "activate") {
    out.result = owners.Activate(run, Manager, request.release).status;
  } else if (c == "rollback") {
    out.result = owners.Rollback(run, Manager).status;
  } else if (c == "recover") {
    out.result = owners.Recover(run, Manager).status;
  } else if (c == "backup-prune") {
    // Retention belongs to the plain Runtime state controller alone; a
    // wrapper could not say which backups its journal protects.
    auto plain = std::dynamic_pointer_cast<PlainStateController>(Manager.state);
    if (!plain) {
      out.result = zorv::fail("backup retention controller unavailable");
    } else {
      PruneResult pruned = owners.Prune(run, *plain);
      out.result = pruned.status;
      out.members.removedBackupIds = std::move(pruned.removed);
    }
  } else if (c == "presentation") {
    PresentationResult r =
        owners.Presentation(run, Manager, request.requestId, *request.scope, *request.presentation);
    out.result = r.status;
    out.members.presentation = std::move(r.presentation);
  } else if (c == "signing-trust") {
    // The key is added first, then result is overwritten by the deployment read. Both members are
    // set only when both calls succeed.
    auto trust = owners.addSigningKey(Manager, *request.signingTrust);
    out.result = statusOf(trust);
    if (trust) {
      DeploymentResult deployment = owners.ProjectDeployment(Manager);
      out.result = deployment.status;
      if (deployment.status) {
        out.members.signingTrust = std::move(*trust);
        out.members.projectDeployment = std::move(deployment.deployment);
      }
    }
  } else if (c == "recover-abnormal") {
    out.result =
        owners.recoverAbnormal(run, Manager, request.requestId, true, *request.abnormalRecovery).status;
  } else if (c == "initialize-runtime") {
    auto init = owners.InitializeRuntime(run, Manager, *request.initialization);
    out.result = statusOf(init);
    if (init) out.members.initialization = std::move(*init);
  } else {
    out.result = zorv::fail("unknown Manager control command");
  }
  return out;
}

// Packs the staged release for the answer. The manifest hash comes from the release and the
// package hash from the install request. Storage provider and schema version are filled only when
// the manifest has a runtime part.
managerwire::StagedPackage stagedPackage(const Release& release, const managerwire::ManagerInstall& install) {
  managerwire::StagedPackage s;
  s.releaseName = release.name;
  s.buildId = release.manifest.buildId;
  s.target = release.manifest.target;
  s.manifestSha256 = release.manifestSha256;
  s.packageSha256 = install.sha256;
  if (release.manifest.runtime) {
    s.storageProvider = release.manifest.runtime->storageProvider;
    s.schemaVersion = release.manifest.runtime->schemaVersion;
  }
  return s;
}

}  // namespace zorv::manager
