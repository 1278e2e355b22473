#pragma once

// Cancellation and deadlines carried down every long operation. A Context is
// a cheap handle; children are cancelled with their parent. Deadlines are on
// the monotonic clock so that a wall-clock step never cancels an operation.

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace zorv {

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct State;

  // The root: never cancelled, no deadline.
  static Context background();

  // A child that the returned canceller (or the parent) cancels.
  [[nodiscard]] std::pair<Context, class CancelFunc> withCancel() const;
  // A child that ends at the earlier of the parent's deadline and now + d.
  [[nodiscard]] std::pair<Context, class CancelFunc> withTimeout(std::chrono::nanoseconds d) const;
  [[nodiscard]] std::pair<Context, class CancelFunc> withDeadline(TimePoint deadline) const;

  // ErrCanceled or ErrDeadlineExceeded once done; success otherwise.
  [[nodiscard]] Status err() const;
  [[nodiscard]] bool done() const { return !err(); }
  [[nodiscard]] std::optional<TimePoint> deadline() const;

  // Sleeps for d or until the context ends, whichever comes first; returns
  // err() afterwards.
  Status sleepFor(std::chrono::nanoseconds d) const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class CancelFunc;
};

// Cancels its context when called. Calling it again does nothing. Dropping it
// without calling leaves the context to its parent and deadline.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::weak_ptr<Context::State> s) : s_(std::move(s)) {}
  std::weak_ptr<Context::State> s_;
  friend class Context;
};

// A fresh, uncancelled context with its own limit, for clean-up that must run
// after the operation's own context has ended.
std::pair<Context, CancelFunc> cleanupContext(std::chrono::nanoseconds limit);

}  // namespace zorv
