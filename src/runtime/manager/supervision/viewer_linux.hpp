#pragma once

// The desktop Viewer's renderer: which release it shows, the command that
// shows it, and how a running renderer is stopped. The Viewer runs as the
// desktop user and talks to the daemon only through root-owned files.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/process/process.hpp"

namespace zorv::time {
class Clock;
}

namespace zorv::manager {

struct Config;
struct Release;
struct ViewerEnrollment;

// A renderer ready to start: its command and the descriptors it receives as
// 3, 4, ... in this order. The Viewer's copies close with this value, once
// the renderer started or could not be.
struct PreparedRenderer {
  process::Command command;
  std::vector<fs::File> inherited;
};

// The enrollment Config of the Viewer's own checks: its mode, identity,
// release root, platform, keys and protocols; nothing else.
Config viewerConfig(const ViewerEnrollment& enrollment);

// Raised once the renderer has been waited for; waiters wake on it or on the
// end of their context.
class viewerDone {
 public:
  void raise();
  [[nodiscard]] bool raised() const;
  // True when raised before ctx ended.
  bool wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

// The running renderer. Only the waiter writes `err`, and only before it
// raises `done`; the loop reads it after.
struct viewerChild {
  std::function<Status(int)> signal;
  viewerDone done;
  Status err;
};

// PATH, then those of the desktop session's variables that are set non-empty,
// in a fixed order; nothing else of the Viewer's environment passes.
std::vector<std::string> viewerEnvironment();

// The native renderer's arguments for this desktop.
Result<std::vector<std::string>> viewerNativeArguments(std::string_view stateDirectory,
                                                       const ViewerEnrollment& enrollment);

// The prepared renderer of a release, not yet started.
Result<PreparedRenderer> rendererCommand(std::string_view stateDirectory, const ViewerEnrollment& enrollment,
                                         const Release& release);

// What the run loop measures time with and waits on between cycles; tests
// give a clock they move themselves, so back-off shows without sleeping.
struct ViewerLoopHooks {
  // The steady clock when null.
  const time::Clock* clock = nullptr;
  // Waits for the next tick of the poll interval; an error once ctx ended.
  // When empty, a real ticker of the interval.
  std::function<Status(const Context& ctx, std::chrono::nanoseconds interval)> tick{};
};

// Keeps one renderer showing the release the Runtime runs until a new close
// request, a clean renderer exit or ctx's end (all success). A poll interval
// of 0 is 500 ms. Each status line differing from the last goes to report.
Status RunViewer(const Context& ctx, std::string_view enrollmentPath, std::string_view stateDirectory,
                 bool development, std::chrono::nanoseconds pollInterval,
                 const std::function<void(std::string_view)>& report = {}, const ViewerLoopHooks& hooks = {});

// Whether a running Viewer may take over the new enrollment without a
// restart: only a step of the native protocol set or its rollback.
bool viewerNativeCompatibilityReload(const ViewerEnrollment& current, const ViewerEnrollment& next);

// SIGTERM, a wait bounded by ctx, then SIGKILL and at most 3 s more. None or
// an ended renderer is success.
Status stopViewer(const Context& ctx, viewerChild* child);

// The release the launch pointer selects, validated as the device would run
// it, with the Viewer's own trust check.
Result<Release> viewerRelease(const Context& ctx, const ViewerEnrollment& enrollment);

}  // namespace zorv::manager
