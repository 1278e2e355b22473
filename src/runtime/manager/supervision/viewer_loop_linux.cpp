// The Viewer's run loop: one renderer at a time for the selected release,
// restarted with a growing delay, until the Runtime asks the display to close.

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "base/fs/fs.hpp"
#include "base/process/process.hpp"
#include "base/text/paths.hpp"
#include "base/time/clock.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/compiled/compiled_viewer.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"

namespace zorv::manager {

namespace {

using namespace std::chrono_literals;

// Bounds for RunViewer's pollInterval: zero selects kDefaultPoll, and any value outside
// kMinPoll..kMaxPoll is refused before the first tick.
constexpr std::chrono::nanoseconds kDefaultPoll = 500ms;
constexpr std::chrono::nanoseconds kMinPoll = 20ms;
constexpr std::chrono::nanoseconds kMaxPoll = 10s;
// The restart delay starts at kFirstBackoff and doubles after each launch, capped at kMaxBackoff:
// 1s, 2s, 4s, 8s, 16s, then 30s rather than 32s.
constexpr std::chrono::nanoseconds kFirstBackoff = 1s;
constexpr std::chrono::nanoseconds kMaxBackoff = 30s;
// Upper bound on one renderer stop, applied by stopRenderer to a context that ignores the run's
// cancellation.
constexpr std::chrono::nanoseconds kStopLimit = 5s;

// A started renderer with the task that waits for it. The waiter's context
// ends with the run, so a renderer whose exit was never confirmed cannot hold
// the Viewer past its stop.
struct rendererRun {
  // Shared with the waiter thread, which sets err and raises done; the loop reads both and sends
  // signals through it.
  std::shared_ptr<viewerChild> child = std::make_shared<viewerChild>();
  std::pair<Context, CancelFunc> waitCtx = Context::background().withCancel();
  std::jthread waiter;

  // Cancelling first makes the waiter's proc->wait return, so the join cannot block on a renderer
  // that never exits.
  ~rendererRun() {
    waitCtx.second();
    if (waiter.joinable()) waiter.join();
  }
};

// Merges the run's result with a stop result. Both ok gives ok, and both failed gives one joined
// error. If exactly one failed, that failure is returned as is: an ok run whose stop failed
// returns the stop's error.
Status joined(Status first, Status second) {
  if (first && second) return ok();
  if (!first && !second) return fail(join({first.error(), second.error()}));
  return first ? second : first;
}

class viewerLoop {
 public:
  viewerLoop(std::string_view enrollmentPath, std::string_view stateDirectory, bool development,
             const std::function<void(std::string_view)>& report, const time::Clock& clock)
      : path_(enrollmentPath),
        state_(stateDirectory),
        development_(development),
        report_(report),
        clock_(clock) {}

  // The enrollment and the private state directory are checked before the lock is taken inside
  // that directory. lock_ keeps the lock for the loop's lifetime, so a second Viewer on the same
  // state fails here.
  Status start() {
    enrollment_ = ZORV_TRY(loadViewer(path_, development_));
    ZORV_TRY(privateViewerState(state_));
    auto lock = lockfile::CreateLockFile(text::join(state_, "viewer.lock"));
    if (!lock) return fail("viewer already running for this desktop state");
    lock_ = std::move(*lock);
    // A close request already present at start becomes the baseline and is ignored; only a later
    // change to it closes the run.
    closeBaseline_ = ZORV_TRY(readViewerClose(enrollment_));
    // Lets the first renderer start on the first cycle.
    nextStart_ = clock_.now();
    return ok();
  }

  // One poll cycle. Sets closed_ when the run ends successfully and again_
  // when the next cycle is due at once.
  Status cycle(const Context& ctx) {
    again_ = false;
    ZORV_TRY(reloadEnrollment());
    const std::string request = ZORV_TRY(readViewerClose(enrollment_));
    // A changed, non-empty request closes the run. A change to empty clears the baseline, so the
    // same request written again later still counts as new.
    if (request != closeBaseline_) {
      if (!request.empty()) return close();
      closeBaseline_.clear();
    }
    bool resolvedNow = false;
    auto selection = viewerSelectionBytes(enrollment_.releaseRoot);
    Status selectionErr = selection ? ok() : Status(fail(selection.error()));
    // The release is resolved only when the selection bytes differ from the last accepted ones. On
    // success the old renderer is stopped before the switch, the delay resets and a start is due
    // at once. A failed resolution leaves selection_ unchanged, so the next cycle tries again.
    if (selection && *selection != selection_) {
      auto resolved = viewerRelease(ctx, enrollment_);
      if (resolved) {
        ZORV_TRY(stopRenderer(ctx));
        selection_ = std::move(*selection);
        release_ = std::move(*resolved);
        backoff_ = kFirstBackoff;
        nextStart_ = clock_.now();
        resolvedNow = true;
      } else {
        selectionErr = fail(resolved.error());
      }
    }
    // Any selection or resolution error stops the running renderer; say keeps the same waiting
    // line from being repeated on every poll.
    if (!selectionErr) {
      ZORV_TRY(stopRenderer(ctx));
      say("waiting: " + selectionErr.error().text());
    } else if (!renderer_ && release_ && clock_.now() >= nextStart_) {
      ZORV_TRY(startRenderer(ctx, resolvedNow));
    }
    if (renderer_ && renderer_->child->done.raised()) {
      // An ok exit status closes the Viewer. Any other exit is reported, and the restart waits for
      // the current delay, which was already doubled at launch.
      if (renderer_->child->err) return close();
      say("renderer exited; waiting before restart");
      // The reset joins the waiter, which has already raised done and is returning.
      renderer_.reset();
      nextStart_ = clock_.now() + backoff_;
    }
    return ok();
  }

  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] bool again() const { return again_; }

  // However the run ends, a renderer still running is stopped under its own
  // limit; the run's cancellation must not cut the renderer's grace short.
  Status finish(const Context& ctx, Status result) {
    if (!renderer_) return result;
    // The stop's error is merged into result, so a run that ended cleanly still fails when its
    // renderer had to be forced.
    Status stopped = stopRenderer(ctx);
    return joined(std::move(result), std::move(stopped));
  }

 private:
  // Consecutive identical lines are reported once; report_ may be empty.
  void say(std::string line) {
    if (line == lastLine_) return;
    lastLine_ = std::move(line);
    if (report_) report_(lastLine_);
  }

  Status close() {
    say("closed");
    closed_ = true;
    return ok();
  }

  // An identical enrollment changes nothing. A changed one is adopted only if
  // viewerNativeCompatibilityReload accepts the step from the current one; otherwise the run ends,
  // and the restart message is returned as its result rather than reported.
  Status reloadEnrollment() {
    ViewerEnrollment next = ZORV_TRY(loadViewer(path_, development_));
    if (next == enrollment_) return ok();
    if (!viewerNativeCompatibilityReload(enrollment_, next)) {
      return fail(
          "Viewer policy changed identity, account, keys or unsupported native compatibility; restart the "
          "managed Viewer");
    }
    enrollment_ = std::move(next);
    return ok();
  }

  Status stopRenderer(const Context& ctx) {
    if (!renderer_) return ok();
    // withoutCancel keeps the stop's grace period when ctx is already cancelled, and the timeout
    // bounds it at kStopLimit.
    auto [bounded, cancel] = ctx.withoutCancel().withTimeout(kStopLimit);
    Status st = stopViewer(bounded, renderer_->child.get());
    // renderer_ is dropped even when the stop failed, so a failed stop is not retried.
    renderer_.reset();
    return st;
  }

  Status startRenderer(const Context& ctx, bool resolvedNow) {
    // A release resolved in this same cycle is reused. Otherwise the release is resolved again
    // before each start, and a failure pushes the start back by the current delay without doubling
    // it.
    if (!resolvedNow) {
      auto again = viewerRelease(ctx, enrollment_);
      if (!again) {
        say("unavailable: " + again.error().text());
        nextStart_ = clock_.now() + backoff_;
        // again_ makes RunViewer run the next cycle without waiting for a tick.
        again_ = true;
        return ok();
      }
      release_ = std::move(*again);
    }
    ZORV_TRY(launch());
    // nextStart_ takes the delay before it doubles. A launch with backoff_ at 4s sets nextStart_
    // 4s ahead; an exit after that reschedules with the new 8s.
    nextStart_ = clock_.now() + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return ok();
  }

  // Only a failure to open the log ends the run; the renderer's own failures
  // are shown and retried.
  Status launch() {
    // The descriptors a renderer is handed close with `prepared` on every
    // way out of here, a failed log open included.
    auto prepared = rendererCommand(state_, enrollment_, *release_);
    // A command that cannot be prepared is reported and returns ok, so startRenderer still pushes
    // nextStart_ back and doubles the delay.
    if (!prepared) {
      say("unavailable: " + prepared.error().text());
      return ok();
    }
    // O_APPEND places each renderer's output after the previous one's, and O_NOFOLLOW refuses a
    // link at the path. Through ZORV_TRY, a failed open is the one launch error that ends the run.
    fs::File log = ZORV_TRY(fs::open(text::join(state_, "renderer-output.log"),
                                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // process::start takes raw descriptors, while the File objects stay with prepared.
    std::vector<int> handed;
    for (const fs::File& f : prepared->inherited) handed.push_back(f.fd());
    auto started =
        process::start(prepared->command, {.output = log.fd(), .errorOutput = log.fd(), .inherited = handed});
    // Cleared once start has returned, whether or not it succeeded, so the inherited Files are
    // released here rather than when prepared leaves scope.
    prepared->inherited.clear();
    if (!started) {
      say("unavailable: " + started.error().text());
      return ok();
    }
    auto run = std::make_unique<rendererRun>();
    // Shared by the signal callback and the waiter thread, so neither depends on the other's
    // lifetime.
    auto proc = std::make_shared<process::Child>(std::move(*started));
    run->child->signal = [proc](int sig) { return proc->signal(sig); };
    run->waiter =
        std::jthread([proc, child = run->child, ctx = run->waitCtx.first, log = std::move(log)]() mutable {
          auto status = proc->wait(ctx);
          child->err = status ? status->err() : Status(fail(status.error()));
          (void)log.close();
          child->done.raise();
        });
    renderer_ = std::move(run);
    say("running: " + release_->manifest.buildId);
    return ok();
  }

  std::string path_;
  std::string state_;
  bool development_;
  // Held by reference: the callback and clock passed to RunViewer must outlive the loop.
  const std::function<void(std::string_view)>& report_;
  const time::Clock& clock_;

  ViewerEnrollment enrollment_;
  // Keeps viewer.lock for as long as the loop exists.
  fs::File lock_;
  std::string closeBaseline_;
  // Selection bytes of the currently accepted release; empty until the first successful
  // resolution.
  std::string selection_;
  std::optional<Release> release_;
  std::chrono::nanoseconds backoff_ = kFirstBackoff;
  // Earliest time the next renderer may start.
  time::Instant nextStart_;
  std::string lastLine_;
  // Null while no renderer is running.
  std::unique_ptr<rendererRun> renderer_;
  bool closed_ = false;
  bool again_ = false;
};

// Ticks at a fixed rate; a slow cycle makes the next tick due at once rather
// than shifting every later one.
class realTicker {
 public:
  Status operator()(const Context& ctx, std::chrono::nanoseconds interval) {
    const auto now = std::chrono::steady_clock::now();
    // With a 500ms interval and next_ at t0: a call at t0+100ms sleeps 400ms, while a call at
    // t0+800ms sets next_ to now and sleeps zero.
    next_ = std::max(next_ + interval, now);
    return ctx.sleepFor(next_ - now);
  }

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

}  // namespace

Status RunViewer(const Context& ctx, std::string_view enrollmentPath, std::string_view stateDirectory,
                 bool development, std::chrono::nanoseconds pollInterval,
                 const std::function<void(std::string_view)>& report, const ViewerLoopHooks& hooks) {
  // A clock or tick given in hooks replaces the real one, so time can be driven from outside.
  const time::Clock& clock = hooks.clock ? *hooks.clock : time::steadyClock();
  viewerLoop loop(enrollmentPath, stateDirectory, development, report, clock);
  ZORV_TRY(loop.start());
  if (pollInterval == 0ns) pollInterval = kDefaultPoll;
  // For example, 0 becomes 500ms, while 5ms and 11s are refused.
  if (pollInterval < kMinPoll || pollInterval > kMaxPoll) return fail("bounded viewer polling required");
  std::function<Status(const Context&, std::chrono::nanoseconds)> tick = hooks.tick;
  if (!tick) tick = realTicker();
  Status result = ok();
  // Each pass runs one cycle. An error or a close ends the loop, and again_ skips the wait. A
  // failed tick, such as a cancelled sleep, ends the loop with the last cycle's ok result.
  while (true) {
    result = loop.cycle(ctx);
    if (!result || loop.closed()) break;
    if (loop.again()) continue;
    if (!tick(ctx, pollInterval)) break;
  }
  // finish stops any renderer still running and merges the stop's result into the run's.
  return loop.finish(ctx, std::move(result));
}

}  // namespace zorv::manager
