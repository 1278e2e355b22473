#pragma once

// The daemon's record: the Manager it owns, its options, the operation lock
// that lets one Runtime-changing activity run at a time inside the process,
// and the one published status of the Runtime with the event line that
// announces each change. controlFailure turns any error into the wire form
// every control answer carries.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time/clock.hpp"
#include "base/time/time.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/host_control_worker.hpp"

namespace zorv::manager {

// The operation lock. A semaphore, not a mutex: the backup scheduler takes
// it and hands it to its task, which releases it on another thread.
class OperationLock {
 public:
  void wait() { sem_.acquire(); }
  // Takes the lock only if it is free now.
  [[nodiscard]] bool tryLock() { return sem_.try_acquire(); }
  void release() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

// A duration option's default (taken for 0) and its inclusive range.
struct DurationOption {
  std::chrono::nanoseconds fallback;
  std::chrono::nanoseconds min;
  std::chrono::nanoseconds max;

  [[nodiscard]] constexpr std::chrono::nanoseconds effective(std::chrono::nanoseconds v) const {
    return v == std::chrono::nanoseconds::zero() ? fallback : v;
  }
};

using namespace std::chrono_literals;
inline constexpr DurationOption kPollInterval{1s, 10ms, 60s};
inline constexpr DurationOption kShutdownTimeout{90s, 1s, 600s};
inline constexpr DurationOption kBackupWarmup{60s, 10ms, 1h};
inline constexpr DurationOption kBackupTimeout{30min, 1s, 1h};
inline constexpr DurationOption kBackupRetryInterval{15min, 1s, 24h};

// The version `serve` passes.
inline constexpr std::string_view kManagerVersion = "0.47.32";

struct DaemonOptions {
  std::string Version{};
  // Called once, after the control socket listens.
  std::function<void()> ControlReady{};
  // The first pass only observes the selected release.
  bool InitialObserveOnly = false;
  // 0 means the default of the matching DurationOption.
  std::chrono::nanoseconds PollInterval{0};
  std::chrono::nanoseconds ShutdownTimeout{0};
  // Receives every changed status, outside the status lock.
  std::function<void(const BootStatus&)> StateChanged{};
  std::chrono::nanoseconds BackupWarmup{0};
  std::chrono::nanoseconds BackupTimeout{0};
  std::chrono::nanoseconds BackupRetryInterval{0};
};

// Closed once, by the backup task that owns it, when that task has ended;
// waiters watch its context.
struct CompletionSignal {
  Context closed;
  CancelFunc close;
};

class CommandOwners;
class StatusJournal;

class Daemon final : public HostControlDaemon {
 public:
  Daemon(manager::Manager m, DaemonOptions options);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Cancels a running automatic backup and waits for its task to end.
  ~Daemon() override;

  // The face the host-control worker sees.
  manager::Manager& hostManager() override { return Manager; }
  bool tryOperation() override { return operation.tryLock(); }
  void releaseOperation() override { operation.release(); }
  void publish(const BootStatus& status) override { set(status); }
  void publishFailure(const Error& err) override { fail(err); }

  // Stores the status and announces it when it differs from the stored one.
  void set(BootStatus status);
  // Publishes "recovery_required" for the error.
  void fail(const Error& err);
  // The status answer; never fails: a journal that cannot be read is the
  // answer's error.
  ControlResponse Status();
  // This process, as every answer names it.
  [[nodiscard]] json::Int processId() const { return processId_; }
  // The receipt digest of a request: keyed for a request that carries
  // secrets, controlRequestDigest otherwise.
  Result<std::string> privateControlDigest(const ControlRequest& request);
  // The dispatcher: one answer for every decoded request, never a failure
  // of its own. Called by the connection task only, under the run context.
  ControlResponse execute(const Context& run, const ControlRequest& request);
  // Cancels a running automatic backup, then waits for the operation lock,
  // which the caller releases.
  void lockOperation();
  // The periodic observation: skipped while the operation lock is held or
  // the observation is off; publishes what the journal and the backend show.
  void observe(const Context& ctx);
  // Runs the daemon until the run context ends and the final stop is done,
  // or until a start-up step fails; everything taken is released on return.
  zorv::Status Serve(const Context& run);
  // At every tick of the poll loop: starts the day's automatic backup when
  // it is due, handing the operation lock to its task. Never waits.
  void scheduleBackup(const Context& ctx);
  // Waits for a started backup task to end and joins its thread; its context
  // is the run context, so once that has ended the wait is short.
  void joinBackup();

  manager::Manager Manager;
  DaemonOptions Options;
  OperationLock operation;
  // Guards state and backupFailure only; never held while calling out.
  std::mutex mu;
  BootStatus state;
  // The code remembered from the last backup task or start-up recovery.
  std::string backupFailure;
  bool monitor = false;
  // Guards the automatic-backup bookkeeping below.
  std::mutex backupMu;
  std::optional<CancelFunc> backupCancel;
  std::shared_ptr<CompletionSignal> backupDone;
  // Both from `clock`.
  time::Instant backupRetryAt;
  time::Instant startedAt;
  // Measures the warm-up and the retry wait: the monotonic clock, so that a
  // step of the wall clock neither delays nor hastens a backup. Tests put a
  // fake here, which must outlive the daemon.
  const time::Clock* clock = &time::steadyClock();
  // Who carries out each control command; the Manager's own by default.
  std::shared_ptr<CommandOwners> commands;
  // The host tools and network directory the host-control worker uses;
  // the production ones when unset. Tests hand in stand-ins.
  std::shared_ptr<const HostControlSeams> hostControlSeams;

 private:
  // What a mutating command leaves for its answer and for the status after.
  struct CommandOutcome {
    ControlResponse members;
    zorv::Status result;
    // The status the command itself gives ("stop" and "start").
    std::optional<BootStatus> status;
  };
  [[nodiscard]] ControlResponse answerHead(const Identity& identity) const;
  std::optional<ControlResponse> readOnly(const Context& run, const ControlRequest& request);
  ControlResponse catalog(const Context& run, const ControlRequest& request);
  ControlResponse mutating(const Context& run, const ControlRequest& request);
  CommandOutcome carryOut(const Context& run, const ControlRequest& request);
  // Publishes the status after the command; a failed follow-up observation
  // of a success becomes the command's failure.
  void publishAfter(const Context& run, std::string_view command, const BootStatus& before,
                    zorv::Status& result, const std::optional<BootStatus>& given);
  void runBackupTask(const Context& ctx, const CancelFunc& cancel,
                     const std::shared_ptr<CompletionSignal>& done);

  // The thread of the last backup task started; guarded by backupMu.
  std::thread backupThread;
  // Every answer names this process; it never changes.
  const json::Int processId_;
  const std::shared_ptr<StatusJournal> statusJournal_;
};

// Replaces zero durations by their defaults, then checks the backup
// timings before the poll interval and the shutdown limit.
zorv::Status checkDaemonOptions(DaemonOptions& options);

// The line `serve` prints for each changed status, newline included.
std::string eventLine(const BootStatus& status);

}  // namespace zorv::manager
