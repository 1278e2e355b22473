/*
 * Checks the shape of control requests and keeps a per-request receipt file that makes a mutating
 * request run at most once. A caller first calls lookupControlReceipt, which computes the
 * request's digest and reads any receipt. If no receipt exists, the caller calls
 * writeIncompleteControlReceipt before running the command and completeControlReceipt after it.
 * The digest is plain SHA-256 unless the request carries secrets; then it is an HMAC under the
 * backend key. Stored requests are stripped of credentials and the administrator, and stored
 * answers lose the activation code.
 */
#include "runtime/manager/daemon/control_receipt.hpp"

#include <algorithm>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/request.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

// Builds a wire request from the control request's members and reuses its validation. The project
// and profile ids are fixed, so the scope stays out of this check; validControl checks it
// separately.
bool validManagerRequest(const ControlRequest& r, bool withSoftware) {
  managerwire::ManagerRequest m;
  m.formatVersion = 1;
  m.projectId = "enrolled";
  m.profileId = "enrolled";
  m.requestId = r.requestId;
  m.operation = r.command;
  m.install = r.install;
  // Software and recovery members are copied only for the software commands; stage and install
  // also reject them directly.
  if (withSoftware) {
    m.software = r.software;
    m.recovery = r.recovery;
  }
  return bool(m.Validate());
}

bool validPresentation(const ControlRequest& r) {
  return r.scope && r.presentation && r.presentation->Validate() && r.release.empty() && r.taskId.empty() &&
         !r.install && !r.software && !r.recovery && !r.signingTrust && !r.initialization &&
         !r.abnormalRecovery;
}

bool noPackages(const ControlRequest& r) { return !r.install && !r.software && !r.recovery; }

// Each command allows only its own members. In the tests, "activate" with an install is refused,
// and so is "status" with a release.
bool validByCommand(const ControlRequest& r) {
  const std::string& c = r.command;
  if (c == "recover-abnormal") {
    return r.abnormalRecovery && r.abnormalRecovery->Validate() && r.release.empty() && noPackages(r) &&
           r.taskId.empty() && !r.signingTrust && !r.initialization;
  }
  if (c == "initialize-runtime") {
    return r.initialization && r.initialization->Validate() && r.release.empty() && noPackages(r) &&
           !r.signingTrust && r.taskId.empty();
  }
  if (c == "signing-trust") {
    return r.signingTrust && r.signingTrust->Validate() && r.release.empty() && noPackages(r) &&
           r.taskId.empty();
  }
  // Both ids go through safeSoftwareTaskID. In the tests, an upper-case task id or a braced
  // request id is refused here, although validUUID accepts both.
  if (c == "software-task-status") {
    return safeSoftwareTaskID(r.requestId) && safeSoftwareTaskID(r.taskId) && noPackages(r) &&
           r.release.empty();
  }
  // From here on, no command may carry a task id; software-task-status is the only command above
  // that needs one.
  if (!r.taskId.empty()) return false;
  if (c == "software-update" || c == "software-recover" || c == "software-status" ||
      c == "software-refresh-recovery") {
    return safeSoftwareTaskID(r.requestId) && validManagerRequest(r, true) && r.release.empty();
  }
  if (c == "stage" || c == "install") {
    return validManagerRequest(r, false) && r.release.empty() && !r.software && !r.recovery;
  }
  // The release must be non-empty and match the identifier pattern: "b1-0123456789abcdef" passes
  // and ".x" does not. A scope is allowed.
  if (c == "activate") return identifierPattern.matches(r.release) && noPackages(r);
  // This command needs a scope, while the plain commands below accept one but do not require it.
  if (c == "recover-abnormal-plan") return r.scope && r.release.empty() && noPackages(r);
  static constexpr std::string_view plain[] = {"stop",
                                               "start",
                                               "status",
                                               "recover",
                                               "rollback",
                                               "backup-prune",
                                               "project-status",
                                               "runtime-endpoint",
                                               "project-feature-catalog-v2",
                                               "project-feature-catalog-v3"};
  if (std::find(std::begin(plain), std::end(plain), c) != std::end(plain)) {
    return r.release.empty() && noPackages(r);
  }
  // Any command not named above, such as "reboot", is invalid.
  return false;
}

// Turns an error into a refusal that carries no manager identity; the tests see managerProtocol 0
// and the code runtime_manager_operation_failed on such answers.
ControlResponse failureAnswer(const Error& err) {
  ControlError e = controlFailure(err);
  return bareRefusal(std::move(e.code), std::move(e.message));
}

// The identity every answer of a mutating request carries.
ControlResponse answerHead(const Daemon& daemon, const ControlRequest& request) {
  ControlResponse r;
  // A request's scope overrides the configured identity, so the answer names the project and
  // profile the request addressed.
  r.identity = request.scope ? *request.scope : daemon.Manager.config.identity;
  r.managerProtocol = 1;
  r.managerVersion = daemon.Options.Version;
  r.managerProcessId = daemon.processId();
  return r;
}

zorv::Status writeReceipt(const Daemon& daemon, const ControlRequest& request,
                          const controlReceipt& receipt) {
  // Files are written with mode 0600 and must fit the same bound the reader uses; an answer too
  // large to read back fails here.
  return daemon.Manager.writeJSON(controlReceiptPath(daemon.Manager.config, request.requestId), receipt, 0600,
                                  kMaxControlReceiptBytes);
}

}  // namespace

// Order matters. A presentation returns before the scope-pattern check, so its scope ids are not
// matched against the identifier pattern. Each of the other special members is accepted only on
// its own command.
bool validControl(const ControlRequest& r) {
  if (!managerwire::validUUID(r.requestId)) return false;
  if (r.presentation && r.command != "presentation") return false;
  if (r.command == "presentation") return validPresentation(r);
  if (r.scope &&
      !(identifierPattern.matches(r.scope->projectId) && identifierPattern.matches(r.scope->profileId))) {
    return false;
  }
  if (r.signingTrust && r.command != "signing-trust") return false;
  if (r.initialization && r.command != "initialize-runtime") return false;
  if (r.abnormalRecovery && r.command != "recover-abnormal") return false;
  return validByCommand(r);
}

std::string controlRequestDigest(const ControlRequest& request) {
  // The digest covers secrets. For a request with only an id "U" and the command "stop", it hashes
  // {"requestId":"U","command":"stop"}.
  return encoding::hexEncode(crypto::sha256(json::encode(request)));
}

bool carriesControlSecrets(const ControlRequest& request) {
  return (request.initialization && request.initialization->administrator) ||
         (request.presentation && !request.presentation->credentials.empty());
}

Result<std::string> keyedControlDigest(const ControlRequest& request,
                                       const Result<BackendEnvironment>& environment) {
  // The same message covers an unreadable environment, a missing key and a short key.
  static constexpr std::string_view unavailable = "private Runtime initialization receipt key unavailable";
  if (!environment) return fail(std::string(unavailable));
  auto secret = environment->find("ZORV_GO_AUTH_SECRET");
  // A 31-byte secret is refused; 32 bytes or more is accepted.
  if (secret == environment->end() || secret->second.size() < 32) return fail(std::string(unavailable));
  return encoding::hexEncode(
      crypto::hmacSha256(encoding::bytesOf(secret->second), encoding::bytesOf(json::encode(request))));
}

Result<std::string> Daemon::privateControlDigest(const ControlRequest& request) {
  // Install credentials alone do not make the digest keyed; they still change the plain hash.
  if (!carriesControlSecrets(request)) return controlRequestDigest(request);
  // Only the plain Runtime state controller holds the backend's private
  // environment, and with it the key; a wrapper could name any key.
  auto plain = std::dynamic_pointer_cast<PlainStateController>(Manager.state);
  if (!plain) return zorv::fail("private Runtime initialization controller required");
  return keyedControlDigest(request, loadBackendEnvironment(plain->privateEnvironment(), Manager.config));
}

// Takes the request by value, so the caller's copy keeps its secrets. The digest written alongside
// the copy still reflects what was removed.
ControlRequest strippedControlRequest(ControlRequest request) {
  if (request.presentation) request.presentation->credentials.clear();
  if (request.install) request.install->credentials.clear();
  if (request.initialization) request.initialization->administrator.reset();
  return request;
}

std::string controlReceiptPath(const Config& config, std::string_view requestId) {
  // The id is used as written, so the braced, urn and bare forms of one UUID name different
  // receipts.
  std::string name(requestId);
  name += ".json";
  return text::join(text::join(config.stateRoot, "data/control-receipts"), name);
}

// The digest is computed first, so a missing key refuses the request before the directory is
// created or anything is read.
ControlReceiptLookup lookupControlReceipt(Daemon& daemon, const ControlRequest& request) {
  auto digest = daemon.privateControlDigest(request);
  if (!digest) return {.digest = {}, .answer = failureAnswer(digest.error())};
  const Config& config = daemon.Manager.config;
  // The directory is created with mode 0700 on every look-up.
  if (auto st = mkdirAllExact(text::join(config.stateRoot, "data/control-receipts"), 0700); !st) {
    return {.digest = {}, .answer = failureAnswer(st.error())};
  }
  auto bytes = readBoundedFile(controlReceiptPath(config, request.requestId), kMaxControlReceiptBytes);
  if (!bytes) {
    // Only a missing file means a new request, and only then is the digest returned for the two
    // writes that follow.
    if (bytes.error().isNotFound()) return {.digest = std::move(*digest), .answer = std::nullopt};
    return {.digest = {}, .answer = failureAnswer(bytes.error())};
  }
  controlReceipt stored;
  // strictJSON rejects malformed text and unknown members. Like a wrong format version or a
  // different request, these make the receipt a conflict rather than a read error.
  const bool matches =
      strictJSON(*bytes, stored) && stored.FormatVersion == 1 &&
      (stored.RequestSHA256.empty() ? stored.Request == request : stored.RequestSHA256 == *digest);
  if (!matches) {
    return {.digest = {},
            .answer = bareRefusal("runtime_control_identity_conflict",
                                  "Identita comando gia usata con dati diversi")};
  }
  // An incomplete receipt means the command may have run without its outcome being recorded. The
  // request is refused, not run again.
  if (!stored.Complete) {
    return {.digest = {},
            .answer = bareRefusal("runtime_control_outcome_uncertain",
                                  "Esito precedente non confermato; verificare lo stato prima di riprovare")};
  }
  // A replay returns the stored answer as recorded, with no fresh status.
  return {.digest = {}, .answer = std::move(stored.Response)};
}

std::optional<ControlResponse> writeIncompleteControlReceipt(Daemon& daemon, const ControlRequest& request,
                                                             std::string_view digest) {
  // Recorded before the command runs, so a crash or a failed completion leaves a receipt marked
  // incomplete. Its response holds only the identity and the answering manager.
  controlReceipt receipt{.FormatVersion = 1,
                         .Request = strippedControlRequest(request),
                         .RequestSHA256 = std::string(digest),
                         .Complete = false,
                         .Response = answerHead(daemon, request)};
  // A failure here is returned to the caller, who must then not run the command.
  if (auto st = writeReceipt(daemon, request, receipt); !st) return failureAnswer(st.error());
  return std::nullopt;
}

ControlResponse completeControlReceipt(Daemon& daemon, const ControlRequest& request, std::string_view digest,
                                       ControlResponse answer, const zorv::Status& result) {
  // The boot, journal and backup members come from the daemon's status after the command ran, and
  // so does the identity head. The command's own members in answer are kept.
  ControlResponse status = daemon.Status();
  ControlResponse head = answerHead(daemon, request);
  answer.identity = std::move(head.identity);
  answer.managerProtocol = head.managerProtocol;
  answer.managerVersion = std::move(head.managerVersion);
  answer.managerProcessId = head.managerProcessId;
  answer.boot = std::move(status.boot);
  answer.journal = std::move(status.journal);
  answer.automaticBackup = std::move(status.automaticBackup);
  // A successful result leaves no error member, as the tests show for a default Status.
  answer.error = controlFailure(result);
  controlReceipt receipt{.FormatVersion = 1,
                         .Request = strippedControlRequest(request),
                         .RequestSHA256 = std::string(digest),
                         .Complete = true,
                         .Response = answer};
  // The activation code is cleared only in the stored copy. The client gets it once, and a later
  // replay returns it empty.
  if (receipt.Response.initialization && receipt.Response.initialization->result) {
    receipt.Response.initialization->result->activationCode.clear();
  }
  // If this write fails, the incomplete receipt stays, so later look-ups of the id report the
  // outcome as uncertain.
  if (!writeReceipt(daemon, request, receipt)) {
    return bareRefusal("runtime_control_outcome_uncertain",
                       "Operazione eseguita ma esito non registrato; non ripetere automaticamente");
  }
  return answer;
}

}  // namespace zorv::manager
