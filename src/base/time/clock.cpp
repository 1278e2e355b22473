/*
 * Serves a real-time and a monotonic clock, each built once, read with clock_gettime and converted
 * through Instant::fromUnix, and a FakeClock whose reads and changes all hold its mutex.
 */
#include "base/time/clock.hpp"

#include <time.h>

namespace zorv::time {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Instant::fromUnix(ts.tv_sec, ts.tv_nsec);
  }
};

class SteadyClock final : public Clock {
 public:
  Instant now() const override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Instant::fromUnix(ts.tv_sec, ts.tv_nsec);
  }
};

}  // namespace

const Clock& systemClock() {
  // A function-local static is built once on first call, with thread-safe initialization, and
  // lives until exit.
  static const SystemClock clock;
  return clock;
}

const Clock& steadyClock() {
  static const SteadyClock clock;
  return clock;
}

Instant FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::set(Instant t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  // The read and the write share one lock, so concurrent advances are never lost.
  now_ = now_ + d;
}

}  // namespace zorv::time
