#pragma once

// Writes blocks behind the code that fills them: the block just handed over
// is written on a second thread while the next one is filled, so a producer
// (opening backup frames, hashing received objects) runs at the pace of the
// slower side instead of the sum of both. Two blocks take turns. Without a
// thread (none could be started) each block is written in line when it is
// handed over.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/error.hpp"

namespace zorv::io {

class WriteBehind {
 public:
  // Where the blocks go, in the order they are handed over; called from the
  // second thread, one call at a time.
  using Sink = std::function<Status(std::span<const std::uint8_t>)>;

  WriteBehind(Sink sink, std::size_t blockSize);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // The block the caller may fill next; it stays the caller's until put.
  [[nodiscard]] std::span<std::uint8_t> block() const;
  // Hands over the first n bytes of block() once the block before it is
  // written; the first write error so far, after which nothing more is written.
  Status put(std::size_t n);
  // Waits until every block handed over is written and stops the thread; the
  // first write error. Later calls return the same.
  Status finish();
  // Whether the writes run on their own thread.
  [[nodiscard]] bool overlapped() const { return worker_.joinable(); }

 private:
  void run();
  // Waits under lock until the writer holds no block.
  void waitIdle(std::unique_lock<std::mutex>& lock);

  Sink sink_;
  std::size_t blockSize_;
  std::unique_ptr<std::uint8_t[]> blocks_[2];
  int filling_ = 0;  // the block the caller fills; the other is the writer's
  std::size_t pending_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  Status status_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::thread worker_;
};

}  // namespace zorv::io
