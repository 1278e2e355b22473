#include "base/io/write_behind.hpp"

#include <chrono>
#include <system_error>
#include <utility>

namespace zorv::io {

namespace {

// The writer only ever waits on a write to a local file and the caller only
// on the writer, so each wait re-checks its condition at this interval
// rather than relying on one notification.
constexpr auto kTick = std::chrono::milliseconds(50);

}  // namespace

WriteBehind::WriteBehind(Sink sink, std::size_t blockSize) : sink_(std::move(sink)), blockSize_(blockSize) {
  for (auto& b : blocks_) b = std::make_unique_for_overwrite<std::uint8_t[]>(blockSize);
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // written in line
  }
}

WriteBehind::~WriteBehind() { (void)finish(); }

std::span<std::uint8_t> WriteBehind::block() const { return {blocks_[filling_].get(), blockSize_}; }

void WriteBehind::waitIdle(std::unique_lock<std::mutex>& lock) {
  while (busy_) idle_.wait_for(lock, kTick, [&] { return !busy_; });
}

Status WriteBehind::put(std::size_t n) {
  if (!worker_.joinable()) {
    if (!status_) return status_;
    status_ = sink_(std::span(blocks_[filling_].get(), n));
    return status_;
  }
  std::unique_lock lock(mu_);
  waitIdle(lock);
  if (!status_) return status_;
  pending_ = n;
  filling_ = 1 - filling_;
  busy_ = true;
  lock.unlock();
  work_.notify_one();
  return ok();
}

Status WriteBehind::finish() {
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_one();
    worker_.join();
  }
  std::lock_guard lock(mu_);
  return status_;
}

void WriteBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!busy_ && !stopping_) work_.wait_for(lock, kTick, [&] { return busy_ || stopping_; });
    if (!busy_) return;
    const std::span<const std::uint8_t> data(blocks_[1 - filling_].get(), pending_);
    const bool write = static_cast<bool>(status_);
    lock.unlock();
    Status st = write ? sink_(data) : ok();
    lock.lock();
    if (!st && status_) status_ = st;
    busy_ = false;
    idle_.notify_one();
  }
}

}  // namespace zorv::io
