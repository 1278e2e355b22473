/*
 * Serves the backend's host-control request queues from a worker thread. runHostWorker ticks,
 * takes the daemon's operation lock only when it is free, and calls hostController::poll under a
 * time limit. poll lists each queue's requests directory, and process reads one request file,
 * sends it to serveNetwork or serveSystem, then removes the file and joins any errors. A network
 * request is validated, owner-checked through authorize and forwarded to the network executor,
 * with a response written either way. A system request writes an "attempted" receipt before it
 * acts, so an id is acted on at most once. startHostControl wires authorize and system to the
 * daemon and supervisor, and returns a stop function that cancels and joins the thread.
 */
#include "runtime/manager/supervision/host_control_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "runtime/hostcontrol/network.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"

namespace zorv::manager {
namespace {

// Folds collected errors into one status: none gives ok, one is returned as it is, and several are
// joined, so callers can collect errors without caring how many there are.
Status failWith(std::vector<Error> errors) {
  if (errors.empty()) return ok();
  if (errors.size() == 1) return fail(std::move(errors.front()));
  return fail(join(std::move(errors)));
}

// The outcome of a request together with the failure to remove its file.
Status withRemoval(Status outcome, const Status& removal) {
  std::vector<Error> errors;
  if (!outcome) errors.push_back(outcome.error());
  // A request file that is already gone counts as removed; only other removal failures are added
  // to the outcome's error.
  if (!removal && !removal.error().isNotFound()) errors.push_back(removal.error());
  return failWith(std::move(errors));
}

// Owns the concrete network executor and exposes it through the worker's hostNetworkExecutor
// interface, so the controller and the system action can share it through one shared pointer.
class NetworkAdapter final : public hostNetworkExecutor {
 public:
  explicit NetworkAdapter(std::unique_ptr<hostcontrol::Network> n) : n_(std::move(n)) {}
  Result<json::RawJSON> Execute(const Context& ctx, std::string_view operation,
                                const json::RawJSON& payload) override {
    return n_->Execute(ctx, operation, payload);
  }

 private:
  std::unique_ptr<hostcontrol::Network> n_;
};

// The one member of the executor's status answer that hostSystemAction reads: the pending
// transaction, empty when the answer holds null.
struct NetworkStatus {
  std::optional<hostcontrol::PublicTransaction> transaction;
};

constexpr auto jsonFields(json::Tag<NetworkStatus>) {
  return json::record<NetworkStatus>("NetworkStatus",
                                     json::field("transaction", &NetworkStatus::transaction));
}

// Payload of the rollback operation, naming the pending transaction by its id.
struct RollbackPayload {
  std::string transactionId;
};

constexpr auto jsonFields(json::Tag<RollbackPayload>) {
  return json::record<RollbackPayload>("RollbackPayload",
                                       json::field("transactionId", &RollbackPayload::transactionId));
}

// Default HostSleep: it waits on the context itself, so cancelling the context ends the wait with
// the context's error.
Status sleepOn(const Context& ctx, time::Duration d) { return ctx.sleepFor(d); }

void printError(std::string_view line) {
  // Written whole with write(2), bypassing any buffer, so that the line is
  // not interleaved with the event lines.
  std::string_view rest = line;
  // write may take fewer bytes than asked, so the loop resumes after the bytes already written; on
  // an error or a zero-byte write it gives up without reporting.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// One receipt per request id under private/ of the host-control root; serveSystem validates the
// request before it builds this path.
std::string hostController::receiptPath(std::string_view requestId) const {
  return text::join(hostControlRoot(config), "private/system-" + std::string(requestId) + ".json");
}

// Queues are visited in a fixed order, system then network. A queue that cannot be listed or is
// over-full ends the whole pass with the errors gathered so far, so a crowded system queue also
// keeps the network queue from being served.
Status hostController::poll(const Context& ctx) {
  std::vector<Error> errors;
  for (std::string_view queueName : {"system", "network"}) {
    const std::string dir = std::string(queueName) + "/requests";
    // One more than a full queue tells a full queue from a crowded one
    // without listing the whole directory.
    Result<std::vector<std::string>> names = [&]() -> Result<std::vector<std::string>> {
      fs::File d = ZORV_TRY(queue.root.openNoLinks(dir, O_RDONLY | O_DIRECTORY));
      // With the limit at 256, up to 257 names are read: 257 names mean the queue holds more than
      // it may, and 256 or fewer are the whole listing.
      return fs::readDirNames(d, kHostQueueLimit + 1);
    }();
    if (!names) {
      errors.push_back(names.error());
      return failWith(std::move(errors));
    }
    if (names->size() > kHostQueueLimit) {
      errors.push_back(Error::msg("host request queue limit exceeded"));
      return failWith(std::move(errors));
    }
    for (const std::string& name : *names) {
      // Names without the .request suffix are skipped and stay in place, but they still count
      // toward the limit above.
      if (!name.ends_with(".request")) continue;
      // Cancellation and the poll's time limit are checked before each request, so an ended
      // context stops the pass between requests and never inside one.
      ZORV_TRY(ctx.err());
      if (Status st = process(ctx, queueName, name); !st) errors.push_back(st.error());
    }
  }
  return failWith(std::move(errors));
}

// Reads one request file and afterwards always tries to remove it, whatever the outcome, so a bad
// request is not met again on the next poll. A file that vanished before it was read counts as
// done.
Status hostController::process(const Context& ctx, std::string_view queueName, std::string_view name) {
  const std::string rel = std::string(queueName) + "/requests/" + std::string(name);
  Result<std::string> bytes = queue.readRequest(rel);
  if (!bytes && bytes.error().isNotFound()) return ok();
  // ZORV_TRY inside the lambda returns only from the lambda, so read and decode failures still
  // reach the removal below.
  Status outcome = [&]() -> Status {
    std::string read = ZORV_TRY(std::move(bytes));
    HostQueueRequest request = ZORV_TRY(decodeHostRequest(read));
    if (queueName == "network") return serveNetwork(ctx, name, request);
    return serveSystem(ctx, name, request);
  }();
  return withRemoval(std::move(outcome), queue.root.remove(rel));
}

Status hostController::serveNetwork(const Context& ctx, std::string_view name, const HostQueueRequest& r) {
  // Each refusal is also answered in a response file; when writing that answer fails too, both
  // errors are joined.
  const auto refuse = [&](const Error& err) -> Status {
    Status answered = queue.writeResponse(r.requestId, std::nullopt, err);
    return answered ? fail(err) : fail(join({err, answered.error()}));
  };
  if (Status st = validNetworkRequest(r, name, now()); !st) return refuse(st.error());
  // Without an owner check the request is answered with an error, and the returned status only
  // tells whether that answer was written.
  if (!authorize) {
    return queue.writeResponse(r.requestId, std::nullopt, Error::msg("host owner verifier required"));
  }
  // Only list and status count as reading. Every other operation string is checked as mutating,
  // which needs an admitted, unfenced backend.
  const bool mutating = r.operation != "list" && r.operation != "status";
  if (Status st = authorize(ctx, mutating, r.owner); !st) return refuse(st.error());
  Result<json::RawJSON> result = network->Execute(ctx, r.operation, r.payload);
  // The response is written before the executor's error is returned, so the backend gets an answer
  // even when the operation failed; a failed response write is returned in place of the executor's
  // error.
  Status answered = result ? queue.writeResponse(r.requestId, json::Value(*result), std::nullopt)
                           : queue.writeResponse(r.requestId, std::nullopt, result.error());
  if (!answered) return answered;
  if (!result) return fail(result.error());
  return ok();
}

// An existing receipt for this id must match the request in its JSON encoding. A "complete"
// receipt returns ok without acting again, and an "attempted" or "failed" one refuses.
Status hostController::serveSystem(const Context& ctx, std::string_view name, const HostQueueRequest& r) {
  ZORV_TRY(validSystemRequest(r, name, now()));
  const std::string path = receiptPath(r.requestId);
  Result<std::string> seen = readBoundedFile(path, kHostReceiptLimit);
  if (seen) {
    HostSystemReceipt receipt;
    if (!strictJSON(*seen, receipt) || receipt.formatVersion != 1 ||
        json::encode(receipt.request) != json::encode(r)) {
      return fail("invalid host system receipt");
    }
    if (receipt.phase == "complete") return ok();
    return fail("previous host action failed or has an uncertain outcome; not repeated");
  }
  // Any read error other than absence, such as a link or an empty or oversized file, fails without
  // writing a receipt.
  if (!seen.error().isNotFound()) return fail(seen.error());

  // From here on the request id is spent: a crash, a cancelled wait or a
  // failed final write leaves "attempted", which refuses any repetition.
  HostSystemReceipt receipt{.formatVersion = 1, .request = r, .phase = "attempted", .problem = ""};
  // Written atomically with mode 0600 before any wait or action; if this write fails, nothing is
  // carried out.
  ZORV_TRY(atomicJSON(path, receipt, 0600, kHostReceiptLimit));
  // The HMI user gets a second to see the accepted action before it starts.
  const time::Instant due = r.acceptedAt + std::chrono::seconds(1);
  // No wait when the acceptance is already more than a second old. For example, accepted 0.3 s
  // before now, the wait is 0.7 s.
  if (const time::Instant at = now(); due > at) ZORV_TRY(sleep(ctx, due - at));
  // Missing hooks fail after the receipt was written, so the receipt stays "attempted".
  if (!authorize || !system) return fail("host owner and system controller required");
  // The owner is checked only after the wait, so a launch that changed meanwhile is refused, and
  // the refusal is recorded as a failed phase with its text.
  Status acted = authorize(ctx, true, r.owner);
  if (acted) acted = system(ctx, r.action, r.requestId);
  receipt.phase = acted ? "complete" : "failed";
  receipt.problem = acted ? "" : acted.error().text();
  // The final phase is written even after a failed action, and both errors are returned together.
  Status recorded = atomicJSON(path, receipt, 0600, kHostReceiptLimit);
  std::vector<Error> errors;
  if (!acted) errors.push_back(acted.error());
  if (!recorded) errors.push_back(recorded.error());
  return failWith(std::move(errors));
}

// Prepares the tree for the backend account before opening its root. When no clock seam is given
// the system clock is used, and that one clock is shared by the queue, the network executor and
// the controller, so expiry and timestamps agree.
Result<hostController> newHostController(const Config& config, const ProcessOptions& options,
                                         const HostControlSeams& seams) {
  ZORV_TRY(prepareHostControl(options.UID, options.GID, config, seams.tools));
  fs::Root root = ZORV_TRY(fs::Root::open(hostControlRoot(config)));
  std::function<time::Instant()> now = seams.now;
  if (!now) now = [] { return time::systemClock().now(); };
  auto network = std::make_unique<hostcontrol::Network>();
  network->Run = hostcontrol::commandRunner(seams.tools);
  network->Interfaces = [sysNet = seams.sysNet] { return hostcontrol::PhysicalEthernet(sysNet); };
  network->Load = networkStateLoader(networkStatePath(config), config.production());
  network->Save = networkStateSaver(networkStatePath(config));
  network->Now = now;
  // authorize and system start empty; startHostControl fills them, and until then serveSystem
  // fails and serveNetwork answers with an error.
  hostController c{
      .config = config,
      .uid = options.UID,
      .gid = options.GID,
      .backendSID = "",
      .queue = HostControlQueue{std::move(root), options.UID, options.GID, now},
      .network = std::make_shared<NetworkAdapter>(std::move(network)),
      .run = hostcontrol::commandRunner(seams.tools),
      .authorize = {},
      .system = {},
      .now = now,
      .sleep = seams.sleep ? seams.sleep : HostSleep(sleepOn),
  };
  return c;
}

void runHostWorker(const Context& ctx, HostControlDaemon& daemon,
                   const std::function<Status(const Context&)>& poll, time::Duration tick,
                   const std::function<void(std::string_view)>& print) {
  std::string last;
  // The loop runs only while the tick's sleep succeeds, so an ended context ends it at the next
  // wait.
  while (ctx.sleepFor(tick)) {
    // A busy daemon delays host requests rather than running beside them.
    if (!daemon.tryOperation()) continue;
    Status polled;
    {
      // Each poll gets its own limit of kHostPollLimit, taken from ctx, and cancel releases that
      // timeout right after the poll.
      auto [limited, cancel] = ctx.withTimeout(kHostPollLimit);
      polled = poll(limited);
      cancel();
    }
    // The lock is held only for the poll itself and is released before anything is printed.
    daemon.releaseOperation();
    std::string text = polled ? "" : polled.error().text();
    // last is updated after every poll, successes included, so the results A, A, ok, A print A
    // twice: the success clears the memory.
    if (!text.empty() && text != last) print("Zorv host control: " + text + "\n");
    last = std::move(text);
  }
}

// Checks in order: a readable, active journal with a current release; an inspectable backend; a
// stored record whose startup operation id equals owner exactly, with no case folding; then
// admission for mutating requests. A stopped backend refuses even reading requests.
Status authorizeHostOwner(const Manager& manager, BootServices& services,
                          const std::function<Result<std::optional<ProcessRecord>>()>& record,
                          const Context& ctx, bool mutating, std::string_view owner) {
  JournalResult read = manager.readJournal();
  ZORV_TRY(std::move(read.status));
  if (read.journal.phase != "active" || !read.journal.current) {
    return fail("active enrolled Runtime required for host request");
  }
  // An Inspect error is returned as it is, before the record is consulted.
  BackendState state = ZORV_TRY(services.Inspect(ctx, *read.journal.current));
  Result<std::optional<ProcessRecord>> loaded = record();
  if (!loaded || !*loaded || (*loaded)->startupOperationId != owner) {
    return fail("host request belongs to a different Runtime launch");
  }
  if (state.Stopped || (mutating && (!state.AdmissionEnabled || state.APIAdmissionFenced))) {
    return fail("Runtime owner is stopped or fenced");
  }
  return ok();
}

Status hostSystemAction(HostControlDaemon& daemon, hostNetworkExecutor& network,
                        const hostcontrol::Runner& run, const Context& ctx, std::string_view action,
                        std::string_view requestId) {
  // Closing the Viewer leaves the network alone. For any other action a failure to get the status
  // or to roll back stops it before the Runtime is touched.
  if (action != "close-application") {
    // A pending network change would outlive the host's restart unconfirmed.
    json::RawJSON empty = ZORV_TRY(json::RawJSON::parse("{}"));
    json::RawJSON answer = ZORV_TRY(network.Execute(ctx, "status", empty));
    NetworkStatus status;
    if (Status st = json::decodePlain(answer.bytes(), status); !st) {
      return fail(st.error().wrap("network status"));
    }
    if (status.transaction) {
      json::RawJSON payload =
          ZORV_TRY(json::RawJSON::parse(json::encode(RollbackPayload{status.transaction->id})));
      ZORV_TRY(network.Execute(ctx, "rollback", payload));
    }
  }
  return executeHostSystem(daemon, ctx, action, requestId, run);
}

// Unknown actions are refused before anything is stopped. A failed stop is published as a failure
// and systemctl is not run.
Status executeHostSystem(HostControlDaemon& daemon, const Context& ctx, std::string_view action,
                         std::string_view requestId, const hostcontrol::Runner& run) {
  if (action == "close-application") {
    return requestViewerClose(requestId, daemon.hostManager().config, daemon.hostManager().now);
  }
  if (action != "shutdown" && action != "reboot") return fail("unsupported host action");
  Result<BootStatus> stopped = daemon.hostManager().Stop(ctx);
  if (!stopped) {
    daemon.publishFailure(stopped.error());
    return fail(stopped.error());
  }
  daemon.publish(*stopped);
  // --no-block lets systemctl return once the job is queued, so the receipt can be marked complete
  // before the host goes down.
  ZORV_TRY(run(ctx, "systemctl", {action == "shutdown" ? "poweroff" : "reboot", "--no-block"}));
  return ok();
}

Result<HostControlStop> startHostControl(HostControlDaemon& daemon, const Context& ctx,
                                         const HostControlSeams& seams) {
  const Config& config = daemon.hostManager().config;
  if (!config.hostControl) return HostControlStop([] {});
  // The owner check needs the supervisor's process record, so the Manager's services must be
  // ProcessServices; any other services refuse host control.
  auto supervisor = std::dynamic_pointer_cast<ProcessServices>(daemon.hostManager().services);
  if (!supervisor) return fail("enrolled process services required for host control");
  hostController controller = ZORV_TRY(newHostController(config, supervisor->options(), seams));

  // Captures the daemon by reference: the daemon must outlive the worker thread, which the stop
  // function's join makes sure of.
  controller.authorize = [&daemon, supervisor](const Context& c, bool mutating, std::string_view owner) {
    return authorizeHostOwner(
        daemon.hostManager(), *supervisor,
        [&supervisor]() -> Result<std::optional<ProcessRecord>> {
          // The record is loaded while holding the supervisor's own mutex.
          std::lock_guard lock(supervisor->mu);
          return supervisor->load();
        },
        c, mutating, owner);
  };
  // Shares the controller's network executor and runner, so a rollback runs on the same executor
  // that serves network requests.
  controller.system = [&daemon, network = controller.network, run = controller.run](
                          const Context& c, std::string_view action, std::string_view requestId) {
    return hostSystemAction(daemon, *network, run, c, action, requestId);
  };

  // The worker runs under a child context; cancelling it ends the current wait and then the loop.
  auto [workerCtx, cancel] = ctx.withCancel();
  std::function<void(std::string_view)> print = seams.print ? seams.print : printError;
  // Held by a shared_ptr so each copy of the returned stop function refers to the one thread.
  auto task = std::make_shared<std::thread>(
      [&daemon, workerCtx, tick = seams.tick, print, c = std::move(controller)]() mutable {
        // The root handle closes with the controller when the task ends.
        runHostWorker(
            workerCtx, daemon, [&c](const Context& pc) { return c.poll(pc); }, tick, print);
      });
  // Every stop call cancels, but the thread is joined only once; std::call_once makes concurrent
  // callers wait until that first join has finished.
  auto once = std::make_shared<std::once_flag>();
  return HostControlStop([cancel, task, once] {
    cancel();
    std::call_once(*once, [&task] { task->join(); });
  });
}

}  // namespace zorv::manager
