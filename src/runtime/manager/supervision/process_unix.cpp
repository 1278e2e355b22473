/*
 * Runs the backend runtime process and talks to it over a loopback HTTP control channel.
 * StartFenced holds mu, uses up any abnormal-start permit, takes the state-operation lock and
 * calls launch. launch runs launchGate's ordered checks, builds a fresh record (port, secret,
 * operation id, boot id), the command and the log file, and durably writes a launch intent. It
 * then starts the exit waiter thread, spawns the child, hands the child to the waiter, saves the
 * record and finally removes the intent. exchange and checkStatus make the authorized control
 * calls and check the backend's reported identity against the record and the manifest.
 */
#include "runtime/manager/supervision/process_unix.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/regular.hpp"
#include "base/text/paths.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/backend_account_unix.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_control_diagnostic.hpp"
#include "runtime/manager/supervision/process_intent.hpp"

namespace zorv::manager {
namespace {

// The error body a backend sends on refusal. Only code is used; message is kept as raw JSON and
// never read here.
struct backendErrorDetail {
  std::string code;
  json::RawJSON message;
};

constexpr auto jsonFields(json::Tag<backendErrorDetail>) {
  using json::field;
  return json::record<backendErrorDetail>("backendErrorDetail", field("code", &backendErrorDetail::code),
                                          field("message", &backendErrorDetail::message));
}

struct backendErrorBody {
  backendErrorDetail error;
};

constexpr auto jsonFields(json::Tag<backendErrorBody>) {
  return json::record<backendErrorBody>("backendErrorBody", json::field("error", &backendErrorBody::error));
}

// A 3xx counts as a redirect only when it carries a Location header. A 3xx without one is returned
// to the caller as an ordinary reply.
bool isRedirect(const http::Response& r) {
  const int s = r.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && r.header("Location").has_value();
}

}  // namespace

// Reduces a refusal body to a code that goes into diagnostics. The result is the decoded code only
// when the body is below kControlBodyLimit, decodes strictly, and names a known code. Any other
// body yields "unrecognized", including a body of exactly kControlBodyLimit bytes.
std::string readBackendControlCode(std::string_view body) {
  backendErrorBody decoded;
  if (body.size() >= kControlBodyLimit || !strictJSON(body, decoded) ||
      !knownBackendControlCode(decoded.error.code)) {
    return "unrecognized";
  }
  return decoded.error.code;
}

Result<ControlClient::Reply> ControlClient::Do(const Context& ctx, std::string_view method, int port,
                                               std::string_view path, std::vector<http::Header> headers,
                                               std::string_view body, std::size_t limit) const {
  // A zero or negative timeout adds no deadline of its own, so the call is bound only by ctx. The
  // cancel handle ends the derived context when Do returns.
  auto [callCtx, cancel] = timeout.count() > 0 ? ctx.withTimeout(timeout) : ctx.withCancel();
  http::Request req{.method = std::string(method),
                    .host = "127.0.0.1",
                    .port = port,
                    .path = std::string(path),
                    .headers = std::move(headers),
                    .body = std::string(body)};
  http::Response reply = ZORV_TRY(http::exchange(callCtx, req, limit));
  // A redirect is refused outright and never followed, even to another loopback path.
  if (isRedirect(reply)) return fail("backend control redirects prohibited");
  return Reply{.status = reply.status, .body = std::move(reply.body)};
}

Result<std::string> ProcessServices::exchange(const Context& ctx, const ProcessRecord& record,
                                              std::string_view method, std::string_view action,
                                              std::string_view body) {
  // prepare-update waits for the backend to drain, so it gets kDrainTimeout. Every other method
  // and action gets kControlTimeout.
  auto limit = method == "POST" && action == "prepare-update" ? kDrainTimeout : kControlTimeout;
  auto [callCtx, cancel] = ctx.withTimeout(limit);
  // The copy's own timeout is cleared so that the per-action deadline in callCtx is the only
  // limit, instead of also nesting client_'s timeout inside it.
  ControlClient unlimited = client_;
  unlimited.timeout = {};
  std::vector<http::Header> headers = {{"Authorization", "ZorvManager " + record.secret},
                                       {"Content-Type", "application/json"}};
  Result<ControlClient::Reply> reply =
      unlimited.Do(callCtx, method, record.port, fmt::format("/internal/manager/{}", action), headers, body,
                   kControlBodyLimit);
  // Transport failures, including redirects and timeouts, become runtime_control_unavailable.
  // Their diagnostic carries status 0 and the underlying error.
  if (!reply) {
    backendControlDiagnostic d{.method = std::string(method),
                               .action = std::string(action),
                               .code = {},
                               .status = 0,
                               .cause = reply.error()};
    return fail(Error::operation("runtime_control_unavailable", "Canale locale del backend non disponibile",
                                 d.error()));
  }
  // Any status other than 200 is a refusal, other 2xx codes included. For example, 401 yields
  // "Operazione backend rifiutata (HTTP 401)" with the code read from the body.
  if (reply->status != 200) {
    backendControlDiagnostic d{.method = std::string(method),
                               .action = std::string(action),
                               .code = readBackendControlCode(reply->body),
                               .status = reply->status,
                               .cause = std::nullopt};
    return fail(Error::operation("runtime_control_refused",
                                 fmt::format("Operazione backend rifiutata (HTTP {})", reply->status),
                                 d.error()));
  }
  return std::move(reply->body);
}

// Used for replies that arrived with status 200 but whose content could not be verified, which is
// why the diagnostic records status 200.
Error ProcessServices::invalidResponse(std::string_view method, std::string_view action, Error cause) {
  backendControlDiagnostic d{.method = std::string(method),
                             .action = std::string(action),
                             .code = {},
                             .status = 200,
                             .cause = std::move(cause)};
  return Error::operation("runtime_control_invalid_response", "Risposta locale del backend non verificabile",
                          d.error());
}

// out is reset first, so no earlier data survives a failed call. The status must match manager
// protocol 1, the record's pid and startup operation, and the manifest's project, build and
// protocol version; the record's projectId is compared only when it is set. Next comes the
// production gate, which AllowPilot lifts. Admission and fence must never both be on. When the
// manifest lists fenced-runtime-admission-v1, at least one of them must be on.
Status ProcessServices::checkStatus(const Context& ctx, const ProcessRecord& record, const Release& release,
                                    backendStatus& out) {
  out = backendStatus{};
  ZORV_TRY(request(ctx, record, "GET", "status", out));
  const Manifest& m = release.manifest;
  if (out.managerProtocol != 1 || out.processId != record.processId ||
      out.identity.projectId != m.projectId ||
      (!record.projectId.empty() && record.projectId != m.projectId) || out.identity.buildId != m.buildId ||
      out.identity.protocolVersion != m.protocolVersion ||
      out.startupOperationId != record.startupOperationId) {
    return fail("backend process/build/control identity mismatch");
  }
  if (!out.productionReady && !options_.AllowPilot) return fail("backend production gate is closed");
  if (out.admissionEnabled && out.apiAdmissionFenced) {
    return fail("backend public API admission state is inconsistent");
  }
  std::vector<std::string> features = m.RuntimeFeatures();
  bool fenceRequired =
      std::find(features.begin(), features.end(), "fenced-runtime-admission-v1") != features.end();
  if (fenceRequired && !out.admissionEnabled && !out.apiAdmissionFenced) {
    return fail(Error::operation("runtime_backend_admission_fence_required",
                                 "Il backend non conferma il blocco API richiesto dal pacchetto firmato"));
  }
  return ok();
}

namespace {

// 48 random bytes encode as exactly 64 unpadded base64url characters (48 × 4 / 3), well above the
// record's 32-character minimum.
constexpr std::size_t kSecretBytes = 48;

// A loopback port that was free when the listener bound it.
Result<int> freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::sysBare(errno).wrap("socket"));
  // sin_port stays 0 from the zero-initialized struct, so bind lets the kernel choose a port.
  // getsockname then reads it back in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail(Error::sysBare(errno).wrap("listen tcp 127.0.0.1:0"));
  }
  // The socket closes when fd goes out of scope on return, so the port is not held afterwards.
  return static_cast<int>(ntohs(a.sin_port));
}

Result<std::string> newSecret() {
  // Any failure to get random bytes is passed up, and no secret is made.
  std::vector<std::uint8_t> bytes = ZORV_TRY(crypto::randomBytes(kSecretBytes));
  return encoding::base64RawUrlEncode(bytes);
}

// A missing runtime contract lists no renderer.
bool lists(const std::optional<RuntimeContract>& contract, std::string_view renderer) {
  if (!contract) return false;
  return std::find(contract->renderers.begin(), contract->renderers.end(), renderer) !=
         contract->renderers.end();
}

// Collects the child's exit through its pidfd; touches nothing but the
// tracker and the log handle.
void waitForExit(const std::shared_ptr<process::Child>& child, const std::shared_ptr<processExit>& exit,
                 const std::shared_ptr<fs::File>& log) {
  // Uses a background context, so the wait is never cut short by a caller's cancellation. The
  // result and the log close both happen before done is set, so done marks a finished record.
  Result<process::ExitStatus> status = child->wait(Context::background());
  exit->err = status ? status->err() : Status(fail(status.error()));
  (void)log->close();
  exit->done.store(true);
}

// What a launch hands its waiter: the started child, or nothing when the
// start failed.
struct waiterHandoff {
  // decided guards the wait against spurious wakeups. A null child after the handoff means no
  // process was started.
  std::mutex mu;
  std::condition_variable cv;
  bool decided = false;
  std::shared_ptr<process::Child> child;
  std::shared_ptr<processExit> exit;
  std::shared_ptr<fs::File> log;
};

// Blocks until hand is called. It then reaps the child, or ends at once when no child was handed.
void runWaiter(const std::shared_ptr<waiterHandoff>& h) {
  std::unique_lock lock(h->mu);
  h->cv.wait(lock, [&] { return h->decided; });
  lock.unlock();
  if (h->child) waitForExit(h->child, h->exit, h->log);
}

// The waiter runs before the child exists: a thread can be refused (the
// backend's own threads count against the same limits), and a child that
// started without one would run unrecorded and never be reaped. Let go
// without a child when it is destroyed unhanded.
class exitWaiter {
 public:
  // Only one owner may hand the child. A move leaves the source with a null handle, so its
  // destructor and hand do nothing.
  exitWaiter(const exitWaiter&) = delete;
  exitWaiter& operator=(const exitWaiter&) = delete;
  exitWaiter(exitWaiter&&) = default;
  exitWaiter& operator=(exitWaiter&&) = delete;
  // An exitWaiter dropped before a child was handed releases its thread with an empty handoff, so
  // the thread ends instead of waiting forever.
  ~exitWaiter() { hand({}, {}, {}); }

  // The thread is created and detached before any child exists. If the system refuses it, the
  // error is returned and launch spawns nothing.
  static Result<exitWaiter> start() {
    auto h = std::make_shared<waiterHandoff>();
    try {
      std::thread(runWaiter, h).detach();
    } catch (const std::system_error& e) {
      return fail(Error::sysBare(e.code().value()).wrap("start backend exit waiter"));
    } catch (const std::exception& e) {
      return fail(fmt::format("start backend exit waiter: {}", e.what()));
    }
    return exitWaiter(std::move(h));
  }

  // Only the first call has any effect. After the handle is reset, later calls, including the
  // destructor's, return immediately. The notify happens after the lock is released.
  void hand(std::shared_ptr<process::Child> child, std::shared_ptr<processExit> exit,
            std::shared_ptr<fs::File> log) {
    if (!h_) return;
    {
      std::lock_guard lock(h_->mu);
      h_->child = std::move(child);
      h_->exit = std::move(exit);
      h_->log = std::move(log);
      h_->decided = true;
    }
    h_->cv.notify_one();
    h_.reset();
  }

 private:
  explicit exitWaiter(std::shared_ptr<waiterHandoff> h) : h_(std::move(h)) {}
  std::shared_ptr<waiterHandoff> h_;
};

}  // namespace

namespace {

// A process-wide hook set through detail::setLaunchedHook. launch calls it with the new pid after
// the child is handed to its waiter and before the record is saved.
std::function<void(std::int64_t)>& launchedHook() {
  static std::function<void(std::int64_t)> hook;
  return hook;
}

// Holds what is known before the spawn: the identity, port, secret, startup operation, boot id,
// executable and data root. No pid exists yet.
launchIntent intentOf(const ProcessRecord& record, std::string executable, std::string dataRoot) {
  return launchIntent{.releaseName = record.releaseName,
                      .buildId = record.buildId,
                      .projectId = record.projectId,
                      .executable = std::move(executable),
                      .dataRoot = std::move(dataRoot),
                      .port = record.port,
                      .secret = record.secret,
                      .startupOperationId = record.startupOperationId,
                      .hostBootId = record.hostBootId};
}

}  // namespace

namespace detail {
void setLaunchedHook(std::function<void(std::int64_t pid)> hook) { launchedHook() = std::move(hook); }
}  // namespace detail

// The program is payload/bin/zorv-runtime, with .exe added for windows platforms, run in the
// release's directory. Each "web" renderer adds --web-root, and a development inventory adds
// --inventory. After the settings environment come the secret, start-fenced and startup-operation
// variables, then the native and presentation variables. A failure in either of those last two
// aborts the command.
Result<process::Command> ProcessServices::backendCommand(const Context& ctx, const Release& release,
                                                         const BackendEnvironment& settings,
                                                         const ProcessRecord& record) {
  std::string payload = compiledPayloadRoot(config_, release);
  std::string program = text::join(payload, "bin/zorv-runtime");
  if (config_.platform.starts_with("windows")) program += ".exe";
  process::Command cmd{.program = program,
                       .args = {"run", "--data-root", config_.runtimeDataRoot, "--port",
                                std::to_string(record.port), "--no-tray"},
                       .env = processEnvironment(settings, config_.runtimeDataRoot),
                       .dir = text::join(config_.releaseRoot, release.name)};
  if (release.manifest.runtime) {
    for (const std::string& r : release.manifest.runtime->renderers) {
      if (r == "web") cmd.args.insert(cmd.args.end(), {"--web-root", text::join(payload, "web")});
    }
  }
  if (!options_.DevelopmentInventory.empty()) {
    cmd.args.insert(cmd.args.end(), {"--inventory", options_.DevelopmentInventory});
  }
  cmd.env.push_back("ZORV_GO_MANAGER_SECRET=" + record.secret);
  cmd.env.push_back("ZORV_GO_START_FENCED=1");
  cmd.env.push_back("ZORV_GO_MANAGER_OPERATION=" + record.startupOperationId);
  std::vector<std::string> native = ZORV_TRY(nativeProcessEnvironment(config_, options_));
  cmd.env.insert(cmd.env.end(), native.begin(), native.end());
  std::vector<std::string> presentation =
      ZORV_TRY(neighbours_->prepareCompiledStartup(ctx, config_, release));
  cmd.env.insert(cmd.env.end(), presentation.begin(), presentation.end());
  return cmd;
}

// The permit is taken out with std::exchange before any check, so this call uses it up whether or
// not the launch succeeds. If the state-operation lock is held elsewhere (EWOULDBLOCK), startup is
// refused with its own message. The lock is released after launch returns, on success or failure.
Status ProcessServices::StartFenced(const Context& ctx, const Release& release) {
  std::lock_guard lock(mu);
  std::optional<abnormalStartPermit> permit = std::exchange(abnormalStart_, std::nullopt);
  if (!neighbours_) return fail("backend supervisor neighbours required");
  ZORV_TRY(neighbours_->checkReleaseRecovery(ctx, config_, release));
  Result<fs::File> stateLock =
      lockfile::CreateLockFile(text::join(config_.stateRoot, "data/state-operation.lock"));
  if (!stateLock) {
    if (stateLock.error().sysErrno() == EWOULDBLOCK)
      return fail("state operation in progress; backend startup refused");
    return fail(stateLock.error());
  }
  Status st = launch(ctx, release, std::move(permit));
  (void)stateLock->close();
  return st;
}

// The checks run in this order: state restore, migration, environment settings, the previous
// record with its launch intent settled, and the permit. Then come the production first-owner
// evidence, revalidating the release and comparing its manifest hash, the history reader, and the
// native transport. The result says whether this launch must claim initial ownership.
Result<bool> ProcessServices::launchGate(const Context& ctx, const Release& release,
                                         const std::optional<abnormalStartPermit>& permit,
                                         BackendEnvironment& settings) {
  ZORV_TRY(neighbours_->stateRestoreComplete(config_));
  ZORV_TRY(neighbours_->migrationNotPending(config_));
  settings = ZORV_TRY(loadBackendEnvironment(options_.Environment, config_));
  std::optional<ProcessRecord> previous = ZORV_TRY(load());
  // An unrecorded launch that still runs is adopted here and so blocks
  // this one like any unverified record.
  ZORV_TRY(settleLaunchIntentLocked(ctx, previous, true));
  // A previous record whose exit was never verified blocks any new launch, and so does an adopted
  // unrecorded launch.
  if (previous && !previous->exitVerified) return fail("previous backend exit not verified");
  if (permit) {
    // A permit is valid only when there is no previous record, the permit's name and manifest hash
    // match the release, and it carries a revalidate callback.
    if (previous || permit->releaseName != release.name || permit->manifestSHA256 != release.manifestSha256 ||
        !permit->revalidate) {
      return fail("abnormal startup permit differs from retained release");
    }
    ZORV_TRY(permit->revalidate(ctx));
  }
  bool claim = false;
  // Initial ownership is claimed only in production, and only when there is neither a previous
  // record nor a permit.
  if (config_.production() && !previous && !permit) {
    claim = ZORV_TRY(neighbours_->initialProductionExitEvidence(ctx, options_.UID, options_.GID, config_))
                .claimInitialOwner;
  }
  Release validated = ZORV_TRY(neighbours_->ValidateRelease(ctx, release.name, config_));
  if (validated.manifestSha256 != release.manifestSha256)
    return fail("release changed before process launch");
  ZORV_TRY(neighbours_->requireReadyHistoryReader(ctx, settings, config_, release));
  if (config_.production() && lists(release.manifest.runtime, "native") &&
      options_.NativeSocketDirectory.empty() && options_.WindowsRendererSID.empty()) {
    return fail("production native renderer requires its enrolled separate desktop transport");
  }
  return claim;
}

Status ProcessServices::launch(const Context& ctx, const Release& release,
                               std::optional<abnormalStartPermit> permit) {
  BackendEnvironment settings;
  bool claim = ZORV_TRY(launchGate(ctx, release, permit, settings));
  ProcessRecord record;
  record.releaseName = release.name;
  record.buildId = release.manifest.buildId;
  record.projectId = release.manifest.projectId;
  // A configured port of 0 means a loopback port is picked now.
  record.port = options_.Port != 0 ? options_.Port : ZORV_TRY(freeLoopbackPort());
  record.secret = ZORV_TRY(newSecret());
  record.startupOperationId = encoding::newUuid();
  record.hostBootId = ZORV_TRY(readHostBootId());
  process::Command cmd = ZORV_TRY(backendCommand(ctx, release, settings, record));
  ZORV_TRY(configureProcessAccount(cmd, config_, options_));
  boundOutput();
  std::string logPath = backendOutputPath(config_.stateRoot);
  // The data directory is shared with the backend account: a pipe planted as
  // the log must not hold the start (and its locks) in the open.
  auto log = std::make_shared<fs::File>(
      ZORV_TRY(fs::openRegular(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)));
  // A refusal recorded by an earlier attempt is cleared. It is set again only if this spawn fails.
  refusedStart_.reset();
  // The claim is made before any intent or thread exists. If it fails, only the log is closed and
  // nothing else needs undoing.
  if (claim) {
    if (Status claimed = neighbours_->claimInitialOwner(record.startupOperationId, config_, release);
        !claimed) {
      (void)log->close();
      return claimed;
    }
  }
  // Durable before the child exists: a crash between the spawn and the
  // record leaves what was started, and under which secret.
  Status intended = writeLaunchIntent(config_, intentOf(record, cmd.program, config_.runtimeDataRoot));
  // Each step runs only if the one before it succeeded. Otherwise it carries forward the first
  // error, so child holds the earliest failure among intent, waiter and spawn.
  Result<exitWaiter> waiter = intended ? exitWaiter::start() : Result<exitWaiter>(fail(intended.error()));
  Result<process::Child> child = waiter ? process::start(cmd, {.output = log->fd(), .errorOutput = log->fd()})
                                        : Result<process::Child>(fail(waiter.error()));
  // When the log is closed, the waiter handoff is dropped empty, the intent is removed and the
  // release is marked refused. A claimed first start is also reported as refused. If that report
  // fails too, both errors are joined.
  if (!child) {
    (void)log->close();
    // None of these failures leaves a process behind.
    forgetLaunchIntent(config_);
    refusedStart_ = release;
    if (!claim) return fail(child.error());
    Status refused = neighbours_->refuseInitialOwnerStart(record.startupOperationId, config_, release);
    if (!refused) return fail(join({child.error(), refused.error()}));
    return fail(child.error());
  }
  // Replaces the live child, the exit tracker and the record, and resets the admission and
  // shutdown flags. StartFenced calls this with mu held.
  record.processId = child->pid();
  exit_ = std::make_shared<processExit>();
  command_ = std::make_shared<process::Child>(std::move(*child));
  live_ = record;
  admissionAttempted_ = false;
  shutdownAcknowledged_ = false;
  // The waiter now shares the child, the exit tracker and the log, and it closes the log once the
  // child has been reaped.
  waiter->hand(command_, exit_, log);
  if (launchedHook()) launchedHook()(record.processId);
  // If the save fails, the process keeps running without a record. The function returns before
  // forgetLaunchIntent, so the intent stays on disk.
  if (Status saved = save(record); !saved) {
    return fail(Error::operation("runtime_process_record_failed",
                                 "Backend avviato ma registrazione proprietario non riuscita",
                                 saved.error()));
  }
  // The intent is removed only after the record is durable.
  forgetLaunchIntent(config_);
  return ok();
}

}  // namespace zorv::manager
