#pragma once

// The host-control worker: while the daemon runs with host control on, one
// task serves the backend's request queues whenever the daemon is otherwise
// idle. Each request is checked, tied to the Runtime launch running now and
// handed to the network executor, or carried out as a system action (close
// the Viewer, shut the host down, reboot it). A system action is recorded in
// a private receipt before it starts, so that a request id is never acted on
// twice, whatever crash or restart comes between.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/process/tools.hpp"
#include "base/time/time.hpp"
#include "runtime/hostcontrol/command_linux.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/supervision/host_control.hpp"

namespace zorv::manager {

class BootServices;
struct BootStatus;
struct Manager;
struct ProcessOptions;
struct ProcessRecord;

// What the worker needs of the daemon that runs it, and no more: the
// Manager (its configuration, clock and Runtime stop), the daemon's
// operation lock, which the worker only ever tries, and the daemon's
// published status, which a host action's stop of the Runtime changes.
class HostControlDaemon {
 public:
  virtual ~HostControlDaemon() = default;
  virtual Manager& hostManager() = 0;
  // Takes the operation lock only if it is free now.
  virtual bool tryOperation() = 0;
  virtual void releaseOperation() = 0;
  virtual void publish(const BootStatus& status) = 0;
  // Publishes "recovery_required" for the error.
  virtual void publishFailure(const Error& err) = 0;
};

// The network executor as the worker sees it.
class hostNetworkExecutor {
 public:
  virtual ~hostNetworkExecutor() = default;
  virtual Result<json::RawJSON> Execute(const Context& ctx, std::string_view operation,
                                        const json::RawJSON& payload) = 0;
};

// (context, mutating, owner): whether the request's owner is the Runtime
// launch running now.
using HostAuthorize = std::function<Status(const Context&, bool mutating, std::string_view owner)>;
// (context, action, request id): carries out a system action.
using HostSystem = std::function<Status(const Context&, std::string_view action, std::string_view requestId)>;
// Waits for a duration or until the context ends; the context's error then.
using HostSleep = std::function<Status(const Context&, time::Duration)>;

// What the daemon hands the worker beside itself: the host tools, the sysfs
// directory of the network interfaces, and for tests the clock, the wait,
// the tick and the log line.
struct HostControlSeams {
  process::Tools tools = process::Tools::production();
  std::string sysNet = std::string(hostcontrol::kSysClassNet);
  // The system clock when unset.
  std::function<time::Instant()> now{};
  // Context::sleepFor when unset.
  HostSleep sleep{};
  time::Duration tick = std::chrono::milliseconds(250);
  // Standard error when unset.
  std::function<void(std::string_view)> print{};
};

struct hostController {
  Config config;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // A Windows account identifier; unused here.
  std::string backendSID;
  // The open host-control root through which every request and response
  // file is reached.
  HostControlQueue queue;
  std::shared_ptr<hostNetworkExecutor> network;
  hostcontrol::Runner run;
  HostAuthorize authorize;
  HostSystem system;
  std::function<time::Instant()> now;
  HostSleep sleep;

  // One pass over the system queue, then the network queue; the errors of
  // the requests joined.
  Status poll(const Context& ctx);
  // One request file of a queue ("system" or "network").
  Status process(const Context& ctx, std::string_view queueName, std::string_view name);

  [[nodiscard]] std::string receiptPath(std::string_view requestId) const;

 private:
  Status serveNetwork(const Context& ctx, std::string_view name, const HostQueueRequest& request);
  Status serveSystem(const Context& ctx, std::string_view name, const HostQueueRequest& request);
};

inline constexpr std::size_t kHostQueueLimit = 256;
inline constexpr time::Duration kHostPollLimit = std::chrono::seconds(90);

// Prepares the host-control tree for the backend account and opens it; the
// network executor works through `seams.tools` on the interfaces of
// `seams.sysNet`, with its state in private/network.json.
Result<hostController> newHostController(const Config& config, const ProcessOptions& options,
                                         const HostControlSeams& seams = {});

// Stops the worker and returns once its task has ended.
using HostControlStop = std::function<void()>;

// With host control off, a stop function that does nothing; else the worker
// task, started under a child of ctx. The daemon's services must be the
// backend process supervisor.
Result<HostControlStop> startHostControl(HostControlDaemon& daemon, const Context& ctx,
                                         const HostControlSeams& seams = {});

// The worker's loop: every tick, if the daemon's operation lock is free, one
// poll under its own time limit; a poll error is printed when it differs from
// the previous poll's. Returns when ctx ends.
void runHostWorker(const Context& ctx, HostControlDaemon& daemon,
                   const std::function<Status(const Context&)>& poll, time::Duration tick,
                   const std::function<void(std::string_view)>& print);

// The owner check: an active journal with a current release whose backend
// runs, the record's startup operation id exactly `owner`, and for a
// mutating request the backend admitted and not fenced. `record` loads the
// supervisor's record under its lock.
Status authorizeHostOwner(const Manager& manager, BootServices& services,
                          const std::function<Result<std::optional<ProcessRecord>>()>& record,
                          const Context& ctx, bool mutating, std::string_view owner);

// A system action: a pending network change is rolled back first, except
// for closing the Viewer.
Status hostSystemAction(HostControlDaemon& daemon, hostNetworkExecutor& network,
                        const hostcontrol::Runner& run, const Context& ctx, std::string_view action,
                        std::string_view requestId);

// Closes the Viewer, or stops the Runtime with evidence and then shuts the
// host down or reboots it through `run`.
Status executeHostSystem(HostControlDaemon& daemon, const Context& ctx, std::string_view action,
                         std::string_view requestId, const hostcontrol::Runner& run);

}  // namespace zorv::manager
