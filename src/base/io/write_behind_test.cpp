/*
 * Tests WriteBehind through a recording sink: blocks reach the sink whole and in order, the first
 * write error stops later writes and is repeated by finish, the next block can be filled while the
 * previous one is in the sink, and destruction flushes what was handed over. Each test reads what
 * the sink collected only after finish or the destructor has joined the writer thread.
 */
#include "base/io/write_behind.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::io {
namespace {

// Records each write; fails from the write numbered failAt (1-based) on.
class Recorder {
 public:
  explicit Recorder(int failAt = 0) : failAt_(failAt) {}
  WriteBehind::Sink sink() {
    return [this](std::span<const std::uint8_t> data) { return write(data); };
  }
  // Runs on the writer thread, and the tests read calls and out only after that thread is joined.
  // With failAt 3, writes 1 and 2 are kept and every call from the third on fails.
  Status write(std::span<const std::uint8_t> data) {
    ++calls;
    if (failAt_ != 0 && calls >= failAt_) return fail("write out: no space left on device");
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return ok();
  }
  int calls = 0;
  std::string out;

 private:
  int failAt_;
};

void fill(WriteBehind& w, char c, std::size_t n) { std::memset(w.block().data(), c, n); }

TEST(WriteBehind, BlocksArriveWholeAndInOrder) {
  Recorder dest;
  std::string expected;
  {
    WriteBehind w(dest.sink(), 64);
    EXPECT_TRUE(w.overlapped());
    // n runs from 0 to 64 over a block of 64 bytes: i = 64 hands over a full block and i = 65 an
    // empty one.
    for (std::size_t i = 0; i < 200; ++i) {
      const std::size_t n = i % 65;
      fill(w, static_cast<char>('a' + i % 26), n);
      expected.append(n, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(w.put(n));
    }
    ASSERT_TRUE(w.finish());
  }
  EXPECT_EQ(dest.out, expected);
}

TEST(WriteBehind, TheFirstWriteErrorStopsLaterWrites) {
  struct Row {
    int failAt;
    int blocks;
  };
  for (const Row row : {Row{1, 1}, Row{1, 5}, Row{3, 5}, Row{5, 5}}) {
    Recorder dest(row.failAt);
    WriteBehind w(dest.sink(), 8);
    Status firstRefusal;
    for (int i = 0; i < row.blocks; ++i) {
      fill(w, 'x', 8);
      Status st = w.put(8);
      // Keeps the first error put returns. With the writer on its own thread, put learns of a
      // failed write only when it hands over a later block. With failAt 3 and five blocks, the
      // puts of blocks 4 and 5 fail. With Row{1, 1} or Row{5, 5} no put fails, and only finish
      // reports the error.
      if (!st && firstRefusal) firstRefusal = st;
    }
    Status finished = w.finish();
    ASSERT_FALSE(finished) << "failAt " << row.failAt;
    EXPECT_EQ(finished.error().text(), "write out: no space left on device");
    if (!firstRefusal) {
      EXPECT_EQ(firstRefusal.error().text(), finished.error().text());
    }
    EXPECT_EQ(dest.calls, row.failAt) << "nothing is written after the failing block";
    EXPECT_EQ(dest.out.size(), static_cast<std::size_t>(8 * (row.failAt - 1)));
    EXPECT_FALSE(w.finish()) << "finish repeats its outcome";
  }
}

// The second block is filled while the first is still being written: the
// write of block one waits, bounded, for the producer to have filled block
// two, which a writer in line could never see.
TEST(WriteBehind, TheNextBlockIsFilledWhileThePreviousIsWritten) {
  std::promise<void> secondFilled;
  std::shared_future<void> filled = secondFilled.get_future().share();
  bool sawOverlap = false;
  int calls = 0;
  WriteBehind w(
      [&](std::span<const std::uint8_t>) {
        // Only the first write waits, for at most five seconds. The promise is set only after
        // block two is filled, so a wait that ends ready shows that the fill ran while block one
        // was in the sink.
        if (++calls == 1) sawOverlap = filled.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        return ok();
      },
      4);
  fill(w, '1', 4);
  ASSERT_TRUE(w.put(4));
  fill(w, '2', 4);
  secondFilled.set_value();
  ASSERT_TRUE(w.put(4));
  ASSERT_TRUE(w.finish());
  EXPECT_TRUE(sawOverlap);
  EXPECT_EQ(calls, 2);
}

TEST(WriteBehind, DestroyedWithoutFinishStillWritesWhatItWasGiven) {
  Recorder dest;
  {
    WriteBehind w(dest.sink(), 4);
    fill(w, 'z', 3);
    ASSERT_TRUE(w.put(3));
  }
  EXPECT_EQ(dest.out, "zzz");
}

}  // namespace
}  // namespace zorv::io
