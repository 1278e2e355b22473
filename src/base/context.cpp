#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zorv {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;
  mutable std::mutex mu;
  std::condition_variable cv;
  // 0 running, 1 canceled, 2 deadline exceeded
  int ended = 0;
  std::vector<std::weak_ptr<State>> children;

  void end(int how) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (ended != 0) return;
      ended = how;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->end(how);
    }
  }

  int status() const {
    {
      std::lock_guard lock(mu);
      if (ended != 0) return ended;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return 2;
    return parent ? parent->status() : 0;
  }
};

namespace {

Status statusError(int how) {
  if (how == 1) return fail(ErrCanceled());
  if (how == 2) return fail(ErrDeadlineExceeded());
  return ok();
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

namespace {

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

std::pair<Context, CancelFunc> Context::withDeadline(TimePoint deadline) const {
  auto parentDeadline = this->deadline();
  auto child = attachChild(s_, parentDeadline ? std::min(*parentDeadline, deadline) : deadline);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::withTimeout(std::chrono::nanoseconds d) const {
  return withDeadline(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  auto child = attachChild(s_, deadline());
  return {Context(child), CancelFunc(child)};
}

Status Context::err() const { return statusError(s_->status()); }

std::optional<Context::TimePoint> Context::deadline() const {
  std::optional<TimePoint> d;
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
  }
  return d;
}

Status Context::sleepFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (auto dl = deadline(); dl && *dl < until) until = *dl;
  {
    std::unique_lock lock(s_->mu);
    // Parent cancellation reaches this state through end(), which notifies.
    s_->cv.wait_until(lock, until, [&] { return s_->ended != 0; });
  }
  return err();
}

void CancelFunc::operator()() const {
  if (auto s = s_.lock()) s->end(1);
}

std::pair<Context, CancelFunc> cleanupContext(std::chrono::nanoseconds limit) {
  return Context::background().withTimeout(limit);
}

}  // namespace zorv
