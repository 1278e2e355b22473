#pragma once

// The source of the current time. Code that reads the time takes a Clock so
// that tests can set it.

#include <mutex>

#include "base/time/time.hpp"

namespace zorv::time {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The system's real-time clock, read in UTC.
const Clock& systemClock();

// The system's monotonic clock as instants: only the distance between two of
// its readings means anything, and no step of the wall clock moves it.
const Clock& steadyClock();

// A clock that stands still until it is set or advanced. Safe to share
// between threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start = {}) : now_(start) {}
  Instant now() const override;
  void set(Instant t);
  void advance(Duration d);

 private:
  mutable std::mutex mu_;
  Instant now_;
};

}  // namespace zorv::time
