#pragma once

// Cancellation, deadlines and request-scoped values carried down every long
// operation. A Context is a cheap handle; children are cancelled with their
// parent. Deadlines are on the monotonic clock so that a wall-clock step never
// cancels an operation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace zorv {

class CancelFunc;
class CancelCauseFunc;
class DoneRegistration;

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct State;
  struct Values;

  // The root: never cancelled, no deadline, no values.
  static Context background();

  // A child that the returned canceller (or the parent) cancels.
  [[nodiscard]] std::pair<Context, CancelFunc> withCancel() const;
  // A child that the returned canceller ends with a cause, which cause()
  // then gives: the first cause counts, later ones are ignored. Ended by its
  // parent or its deadline, the child's cause is that end's error.
  [[nodiscard]] std::pair<Context, CancelCauseFunc> withCancelCause() const;
  // A child that ends at the earlier of the parent's deadline and now + d.
  [[nodiscard]] std::pair<Context, CancelFunc> withTimeout(std::chrono::nanoseconds d) const;
  [[nodiscard]] std::pair<Context, CancelFunc> withDeadline(TimePoint deadline) const;
  // A context that keeps this one's values but neither its cancellation nor
  // its deadline: for compensation that must run after the operation ended,
  // usually bounded again with withTimeout.
  [[nodiscard]] Context withoutCancel() const;

  // A context that ends with this one and carries v under Key, hiding any
  // value an ancestor set under the same key. Key is a type of the caller's
  // own that names the value's type, so that no two packages can collide:
  //   struct OperatorKey { using Value = std::string; };
  //   auto inner = ctx.withValue<OperatorKey>("alice");
  template <typename Key>
  [[nodiscard]] Context withValue(typename Key::Value v) const {
    return withValueAt(valueKey<Key>(), std::make_shared<const typename Key::Value>(std::move(v)));
  }
  // The nearest value set under Key on this context or its ancestors;
  // nullopt when none was.
  template <typename Key>
  [[nodiscard]] std::optional<typename Key::Value> value() const {
    const void* v = findValue(valueKey<Key>());
    if (v == nullptr) return std::nullopt;
    return *static_cast<const typename Key::Value*>(v);
  }

  // ErrCanceled or ErrDeadlineExceeded once done; success otherwise.
  [[nodiscard]] Status err() const;
  [[nodiscard]] bool done() const { return !err(); }
  // The cause this context was cancelled with, else err().
  [[nodiscard]] Status cause() const;
  [[nodiscard]] std::optional<TimePoint> deadline() const;

  // Sleeps for d or until the context ends, whichever comes first; returns
  // err() afterwards.
  Status sleepFor(std::chrono::nanoseconds d) const;

  // Runs fn once when this context ends: by cancellation (in the cancelling
  // thread), by its deadline (in a timer thread), or at once in this thread
  // when it has already ended. fn must be short and must not throw; it runs
  // without any lock held. Dropping the returned registration stops a call
  // that has not started and waits for one that is running.
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;
  // As onDone, but for a caller that bounds its own wait by deadline(): fn
  // runs when the context is cancelled, and at a deadline only if something
  // else ends the context then. Such a registration takes no part in the
  // process's deadline timer, whose shared lock and re-arming would
  // otherwise be paid twice by every wait on a descriptor.
  [[nodiscard]] DoneRegistration onCancel(std::function<void()> fn) const;

 private:
  Context(std::shared_ptr<State> s, std::shared_ptr<const Values> v) : s_(std::move(s)), v_(std::move(v)) {}

  template <typename Key>
  static const void* valueKey() {
    // Not const, so that no constant merging can give two keys one address.
    static char id = 0;
    return &id;
  }
  [[nodiscard]] Context withValueAt(const void* key, std::shared_ptr<const void> v) const;
  [[nodiscard]] const void* findValue(const void* key) const;
  [[nodiscard]] DoneRegistration registerDone(std::function<void()> fn, bool timed) const;

  std::shared_ptr<State> s_;
  std::shared_ptr<const Values> v_;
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

// Cancels its context with a cause unless it has already ended.
class CancelCauseFunc {
 public:
  CancelCauseFunc() = default;
  void operator()(Error cause) const;

 private:
  explicit CancelCauseFunc(std::weak_ptr<Context::State> s) : s_(std::move(s)) {}
  std::weak_ptr<Context::State> s_;
  friend class Context;
};

// The handle of Context::onDone. Its destructor unregisters the callback; if
// the callback is running in another thread, it waits for it to return, so
// that whatever the callback touches may be destroyed right after.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& o) noexcept;
  DoneRegistration& operator=(DoneRegistration&& o) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }

  // Unregisters now, as the destructor does.
  void reset();

 private:
  std::shared_ptr<Context::State> s_;
  std::uint64_t id_ = 0;
  std::uint64_t timer_ = 0;
  Context::TimePoint timerAt_{};
  friend class Context;
};

// A fresh, uncancelled context with its own limit and no values, for
// clean-up that must run after the operation's own context has ended.
std::pair<Context, CancelFunc> cleanupContext(std::chrono::nanoseconds limit);

}  // namespace zorv
