#include "base/context.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.hpp"

namespace zorv {

struct Context::Values {
  std::shared_ptr<const Values> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct Context::State {
  std::shared_ptr<State> parent;
  // The earliest deadline of this state and its ancestors.
  std::optional<TimePoint> deadline;
  mutable std::mutex mu;
  // Signals the end and the return of each onDone callback.
  std::condition_variable cv;
  // 0 running, 1 canceled, 2 deadline exceeded
  int ended = 0;
  // Set only by the CancelCauseFunc call that ended this state.
  std::optional<Error> cause;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextCallback = 0;
  // The callback being run by end(), and the thread running it.
  std::uint64_t running = 0;
  std::thread::id runner;

  void end(int how, std::optional<Error> why = std::nullopt) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (ended != 0) return;
      ended = how;
      cause = std::move(why);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->end(how);
    }
    runCallbacks();
  }

  // Only the thread that ended the state gets here, so callbacks run one at a
  // time and each at most once.
  void runCallbacks() {
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running = first->first;
      runner = std::this_thread::get_id();
      std::function<void()> fn = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running = 0;
      cv.notify_all();
    }
  }

  bool deadlinePassed() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }

  int status() const {
    {
      std::lock_guard lock(mu);
      if (ended != 0) return ended;
    }
    if (deadlinePassed()) return 2;
    return parent ? parent->status() : 0;
  }
};

namespace {

Status statusError(int how) {
  if (how == 1) return fail(ErrCanceled());
  if (how == 2) return fail(ErrDeadlineExceeded());
  return ok();
}

// Ends contexts at their deadlines for the sake of onDone callbacks; err()
// and sleepFor read the clock themselves. One thread for the process, started
// on first use and never stopped: contexts may still end while static objects
// are destroyed, so the timers are never destroyed either.
//
// The thread sleeps on a timerfd armed for the earliest deadline. Re-arming
// it needs no wake-up, so a deadline that is registered and dropped before it
// passes (the usual case) never wakes the thread: an idle daemon whose calls
// all end in time sleeps. Without a timerfd the thread waits on a condition
// variable instead and is woken for every earlier deadline.
class DeadlineTimers {
 public:
  static DeadlineTimers& instance() {
    static auto* timers = new DeadlineTimers;
    return *timers;
  }

  std::uint64_t add(Context::TimePoint at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    std::uint64_t id = ++next_;
    auto it = due_.emplace(std::pair(at, id), std::move(s)).first;
    if (it == due_.begin()) armLocked();
    return id;
  }

  void remove(Context::TimePoint at, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = due_.find(std::pair(at, id));
    if (it == due_.end()) return;
    const bool first = it == due_.begin();
    due_.erase(it);
    // A condition variable cannot be moved later without a wake-up: it keeps
    // its time and finds nothing due then.
    if (first && timer_) armLocked();
  }

 private:
  DeadlineTimers() : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

  // Arms the timer for the earliest deadline, or disarms it.
  void armLocked() {
    if (!timer_) {
      cv_.notify_one();
      return;
    }
    itimerspec when{};
    if (!due_.empty()) {
      // steady_clock is CLOCK_MONOTONIC; a time already passed (or 0) must
      // still fire, so it is never 0, which would disarm.
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(due_.begin()->first.first.time_since_epoch());
      auto count = std::max<std::int64_t>(ns.count(), 1);
      when.it_value.tv_sec = static_cast<time_t>(count / 1000000000);
      when.it_value.tv_nsec = static_cast<long>(count % 1000000000);
    }
    (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
  }

  // Blocks until something may be due.
  void sleep(std::unique_lock<std::mutex>& lock) {
    if (timer_) {
      lock.unlock();
      std::uint64_t expirations = 0;
      (void)!::read(timer_.get(), &expirations, sizeof expirations);
      lock.lock();
    } else if (due_.empty()) {
      cv_.wait(lock);
    } else {
      // A copy: the entry may be removed while this thread sleeps.
      Context::TimePoint next = due_.begin()->first.first;
      cv_.wait_until(lock, next);
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<Context::State>> ending;
      while (!due_.empty() && due_.begin()->first.first <= now) {
        if (auto s = due_.begin()->second.lock()) ending.push_back(std::move(s));
        due_.erase(due_.begin());
      }
      if (!ending.empty()) {
        if (timer_) armLocked();
        lock.unlock();
        for (auto& s : ending) s->end(2);
        ending.clear();
        lock.lock();
        continue;
      }
      sleep(lock);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  UniqueFd timer_;
  std::map<std::pair<Context::TimePoint, std::uint64_t>, std::weak_ptr<Context::State>> due_;
  std::uint64_t next_ = 0;
  bool started_ = false;
};

// A child of parent ending no later than deadline, registered with its parent
// so that cancelling the parent reaches it; born ended when the parent is.
std::shared_ptr<Context::State> attachChild(const std::shared_ptr<Context::State>& parent,
                                            std::optional<Context::TimePoint> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  if (int parentStatus = parent->status(); parentStatus != 0) {
    child->ended = parentStatus;
    return child;
  }
  std::lock_guard lock(parent->mu);
  if (parent->ended != 0) {
    child->ended = parent->ended;
  } else {
    std::erase_if(parent->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
    parent->children.push_back(child);
  }
  return child;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>(), nullptr); }

std::pair<Context, CancelFunc> Context::withDeadline(TimePoint deadline) const {
  auto parentDeadline = this->deadline();
  auto child = attachChild(s_, parentDeadline ? std::min(*parentDeadline, deadline) : deadline);
  return {Context(child, v_), CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::withTimeout(std::chrono::nanoseconds d) const {
  return withDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  auto child = attachChild(s_, deadline());
  return {Context(child, v_), CancelFunc(child)};
}

std::pair<Context, CancelCauseFunc> Context::withCancelCause() const {
  auto child = attachChild(s_, deadline());
  return {Context(child, v_), CancelCauseFunc(child)};
}

Context Context::withoutCancel() const { return Context(std::make_shared<State>(), v_); }

Context Context::withValueAt(const void* key, std::shared_ptr<const void> v) const {
  auto node = std::make_shared<Values>();
  node->parent = v_;
  node->key = key;
  node->value = std::move(v);
  return Context(s_, std::move(node));
}

const void* Context::findValue(const void* key) const {
  for (const Values* n = v_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Status Context::err() const { return statusError(s_->status()); }

Status Context::cause() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->cause) return fail(*s_->cause);
  }
  return err();
}

std::optional<Context::TimePoint> Context::deadline() const {
  std::optional<TimePoint> d;
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  }
  return d;
}

Status Context::sleepFor(std::chrono::nanoseconds d) const {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (auto dl = deadline(); dl && *dl < until) until = *dl;
  {
    std::unique_lock lock(s_->mu);
    // Parent cancellation reaches this state through end(), which notifies.
    s_->cv.wait_until(lock, until, [&] { return s_->ended != 0; });
  }
  return err();
}

DoneRegistration Context::onDone(std::function<void()> fn) const { return registerDone(std::move(fn), true); }

DoneRegistration Context::onCancel(std::function<void()> fn) const {
  return registerDone(std::move(fn), false);
}

DoneRegistration Context::registerDone(std::function<void()> fn, bool timed) const {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  // Cancellation of an ancestor reaches this state through end(); a passed
  // deadline (this state's is the earliest of its chain) is seen here.
  if (s.ended == 0 && !s.deadlinePassed()) {
    DoneRegistration reg;
    reg.s_ = s_;
    reg.id_ = ++s.nextCallback;
    s.callbacks.emplace(reg.id_, std::move(fn));
    lock.unlock();
    if (timed && s.deadline) {
      reg.timerAt_ = *s.deadline;
      reg.timer_ = DeadlineTimers::instance().add(*s.deadline, s_);
    }
    return reg;
  }
  bool endByDeadline = s.ended == 0;
  lock.unlock();
  if (endByDeadline) s.end(2);
  fn();
  return {};
}

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : s_(std::move(o.s_)),
      id_(std::exchange(o.id_, 0)),
      timer_(std::exchange(o.timer_, 0)),
      timerAt_(o.timerAt_) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
    timer_ = std::exchange(o.timer_, 0);
    timerAt_ = o.timerAt_;
  }
  return *this;
}

void DoneRegistration::reset() {
  if (!s_) return;
  if (timer_ != 0) DeadlineTimers::instance().remove(timerAt_, timer_);
  {
    std::unique_lock lock(s_->mu);
    if (s_->callbacks.erase(id_) == 0 && s_->runner != std::this_thread::get_id()) {
      s_->cv.wait(lock, [&] { return s_->running != id_; });
    }
  }
  s_.reset();
  id_ = 0;
  timer_ = 0;
}

void CancelFunc::operator()() const {
  if (auto s = s_.lock()) s->end(1);
}

void CancelCauseFunc::operator()(Error cause) const {
  if (auto s = s_.lock()) s->end(1, std::move(cause));
}

std::pair<Context, CancelFunc> cleanupContext(std::chrono::nanoseconds limit) {
  return Context::background().withTimeout(limit);
}

}  // namespace zorv
