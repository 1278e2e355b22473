/*
 * Tests the sequential readers and helpers against small in-memory inputs and real descriptors.
 * CountingReader proves when the inner reader is or is not called. TrickleReader serves one byte
 * per read, optionally followed by an error, to exercise short reads. The tests cover end of input
 * without error, limit clamping, readAll bounds, context cancellation and deadlines, readFull's
 * EOF classification, and BufferedReader's peek and block reads.
 */
#include "base/io/reader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.hpp"

namespace zorv::io {
namespace {

using namespace std::chrono_literals;

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Counts the reads that reach it, so a test can prove nothing was read.
class CountingReader final : public Reader {
 public:
  explicit CountingReader(std::string_view data) : inner_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++calls;
    return inner_.read(buf);
  }
  int calls = 0;

 private:
  BytesReader inner_;
};

TEST(ReaderTest, BytesReaderEndIsNotAnError) {
  BytesReader r("abc");
  std::uint8_t buf[2];
  // Counts run 2, then 1, then 0. The 0 repeats on every later read, so end of input is stable.
  EXPECT_EQ(r.read(buf).value(), 2u);
  EXPECT_EQ(r.read(buf).value(), 1u);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(r.read(buf).value(), 0u);
  EXPECT_EQ(r.read(buf).value(), 0u);
}

TEST(ReaderTest, LimitReaderNeverAsksBeyondItsLimit) {
  CountingReader inner("0123456789");
  LimitReader lim(inner, 4);
  // readAll sees 4 bytes and then a 0, so the limit alone ends the copy.
  auto all = readAll(lim, 100).value();
  EXPECT_EQ(text(all), "0123");
  EXPECT_EQ(lim.remaining(), 0u);
  // The inner reader still holds everything past the limit.
  EXPECT_EQ(text(readAll(inner, 100).value()), "456789");
}

TEST(ReaderTest, ReadAllStopsAtItsBound) {
  struct Case {
    std::string data;
    std::size_t bound;
    std::string want;
  };
  // A bound of 0 never enters the loop. The 70001 case spans three chunk reads and stops exactly
  // at the bound.
  for (const Case& c : {Case{"", 5, ""}, Case{"abc", 0, ""}, Case{"abc", 3, "abc"}, Case{"abcd", 3, "abc"},
                        Case{std::string(100000, 'x'), 70001, std::string(70001, 'x')}}) {
    BytesReader r(c.data);
    EXPECT_EQ(text(readAll(r, c.bound).value()), c.want) << c.data.size() << " " << c.bound;
  }
}

TEST(ReaderTest, FdReaderReadsAndNamesThePathInErrors) {
  UniqueFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  FdReader r(fd.get(), "/proc/self/cmdline");
  // Here readAll should return some bytes, not an empty vector.
  EXPECT_FALSE(readAll(r, 1 << 20).value().empty());

  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  FdReader d(dir.get(), "/");
  // The very first read fails, and readAll returns that error instead of bytes.
  auto res = readAll(d, 10);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "read /: is a directory");
}

TEST(ReaderTest, ContextReaderReadsWhileTheContextLives) {
  auto [ctx, cancel] = Context::background().withCancel();
  CountingReader inner("payload");
  auto r = contextReader(ctx, inner);
  std::uint8_t buf[3];
  EXPECT_EQ(r.read(buf).value(), 3u);
  cancel();
  // After cancel, the next read fails before reaching the inner reader, so calls stays at 1.
  auto res = r.read(buf);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(is(res.error(), ErrCanceled()));
  EXPECT_EQ(inner.calls, 1);
}

TEST(ReaderTest, ContextReaderReadsNothingOnceDone) {
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  auto [expired, stop] = Context::background().withTimeout(1ms);
  // Sleeping past the 1ms timeout makes the deadline surely exceeded before any read.
  std::this_thread::sleep_for(5ms);
  struct Case {
    Context ctx;
    const Error& want;
    std::string text;
  };
  for (const Case& c : {Case{cancelled, ErrCanceled(), "context canceled"},
                        Case{expired, ErrDeadlineExceeded(), "context deadline exceeded"}}) {
    CountingReader inner("payload");
    auto r = contextReader(c.ctx, inner);
    auto res = readAll(r, 100);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(is(res.error(), c.want));
    EXPECT_EQ(res.error().text(), c.text);
    // readAll's first read fails on the context, so the inner reader is never called.
    EXPECT_EQ(inner.calls, 0);
    EXPECT_TRUE(r.context().done());
  }
}

// Serves its data one byte per read, then fails with `err` if one is given.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, std::optional<Error> err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Data is exhausted before the error is returned, so an error always follows every byte.
    if (pos_ == data_.size()) {
      if (err_) return fail(*err_);
      return std::size_t{0};
    }
    // An empty buffer takes no byte, so pos_ stays put.
    if (buf.empty()) return std::size_t{0};
    buf[0] = static_cast<std::uint8_t>(data_[pos_++]);
    return std::size_t{1};
  }

 private:
  std::string data_;
  std::optional<Error> err_;
  std::size_t pos_ = 0;
};

TEST(ReaderTest, ReadFullTellsNoBytesFromSomeBytes) {
  const Error broken = Error::sys(EIO, "read", "/dev/x");
  struct Case {
    std::string data;
    std::optional<Error> err;
    std::size_t want;
    std::optional<Error> sentinel;
    std::string text;  // empty: success
  };
  for (const Case& c : {
           // The cases are: exact size, more data than needed, an empty buffer that needs no read,
           // nothing at all, a partial read, an error at once, an error after 2 bytes, and a
           // wrapped cancel whose sentinel stays findable.
           Case{"abcd", std::nullopt, 4, std::nullopt, ""},
           Case{"abcde", std::nullopt, 4, std::nullopt, ""},
           Case{"", std::nullopt, 0, std::nullopt, ""},
           Case{"", std::nullopt, 4, ErrEOF(), "EOF"},
           Case{"ab", std::nullopt, 4, ErrUnexpectedEOF(), "unexpected EOF"},
           Case{"", broken, 4, std::nullopt, "read /dev/x: input/output error"},
           Case{"ab", broken, 4, std::nullopt, "read /dev/x: input/output error"},
           Case{"ab", ErrCanceled().wrap("reading"), 4, ErrCanceled(), "reading: context canceled"},
       }) {
    TrickleReader r(c.data, c.err);
    std::vector<std::uint8_t> buf(c.want);
    auto st = readFull(r, buf);
    if (c.text.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      // On success, the buffer holds exactly the first want bytes of the data.
      EXPECT_EQ(text(buf), c.data.substr(0, c.want));
      continue;
    }
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(is(st.error(), *c.sentinel)) << c.text;
    }
    // Each failure must not match the other EOF sentinel.
    EXPECT_FALSE(is(st.error(), c.text == "EOF" ? ErrUnexpectedEOF() : ErrEOF())) << c.text;
  }
}

TEST(BufferedReaderTest, PeekGathersShortReadsAndConsumesNothing) {
  // With one byte per inner read, peek must loop to gather 2 and then 4 bytes.
  TrickleReader inner("\x1f\x8b rest", std::nullopt);
  BufferedReader r(inner, 8);
  EXPECT_EQ(text(r.peek(2).value()), "\x1f\x8b");
  // The larger peek extends the bytes buffered by the first without consuming them.
  EXPECT_EQ(text(r.peek(4).value()), "\x1f\x8b r");
  std::uint8_t one[1];
  // This read consumes one byte, so begin_ becomes 1 before the next peek.
  EXPECT_EQ(r.read(one).value(), 1u);
  // A peek after a read moves the unread bytes to the front of the block.
  EXPECT_EQ(text(r.peek(6).value()), "\x8b rest");
  // The peek consumed nothing, so everything after the read byte is still returned.
  EXPECT_EQ(text(readAll(r, 100).value()), "\x8b rest");
  // With the input drained, even a 1-byte peek fails with ErrEOF.
  EXPECT_TRUE(is(r.peek(1).error(), ErrEOF()));
}

TEST(BufferedReaderTest, ShortInputAtThePeekIsEOFAndKeepsItsBytes) {
  BytesReader inner("x");
  BufferedReader r(inner);
  // Only 1 byte exists, so the peek of 2 fails. The byte it buffered must still be readable.
  auto peeked = r.peek(2);
  ASSERT_FALSE(peeked);
  EXPECT_EQ(peeked.error().text(), "EOF");
  EXPECT_EQ(text(readAll(r, 10).value()), "x");
}

TEST(BufferedReaderTest, ReadsTheInnerReaderInWholeBlocks) {
  std::string data(10000, 'a');
  CountingReader inner(data);
  BufferedReader r(inner);
  std::uint8_t small[10];
  // With the default 4096-byte block, a 10-byte read fills the whole block in one inner call.
  ASSERT_EQ(r.read(small).value(), 10u);
  EXPECT_EQ(inner.calls, 1);
  // 4086 bytes remain buffered; the next reads take them without a call.
  std::vector<std::uint8_t> rest(4086);
  ASSERT_TRUE(readFull(r, rest));
  EXPECT_EQ(inner.calls, 1);
  // A block-sized read with an empty buffer goes straight through.
  std::vector<std::uint8_t> big(5000);
  // The buffer is empty and 5000 is at least 4096, so the read goes straight through. The inner
  // reader still holds 5904 bytes, so all 5000 arrive.
  EXPECT_EQ(r.read(big).value(), 5000u);
  EXPECT_EQ(inner.calls, 2);
}

}  // namespace
}  // namespace zorv::io
