#include "base/io/reader.hpp"

#include <fcntl.h>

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
  EXPECT_EQ(r.read(buf).value(), 2u);
  EXPECT_EQ(r.read(buf).value(), 1u);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(r.read(buf).value(), 0u);
  EXPECT_EQ(r.read(buf).value(), 0u);
}

TEST(ReaderTest, LimitReaderNeverAsksBeyondItsLimit) {
  CountingReader inner("0123456789");
  LimitReader lim(inner, 4);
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
  EXPECT_FALSE(readAll(r, 1 << 20).value().empty());

  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  FdReader d(dir.get(), "/");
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
  auto res = r.read(buf);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(is(res.error(), ErrCanceled()));
  EXPECT_EQ(inner.calls, 1);
}

TEST(ReaderTest, ContextReaderReadsNothingOnceDone) {
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  auto [expired, stop] = Context::background().withTimeout(1ms);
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
    EXPECT_EQ(inner.calls, 0);
    EXPECT_TRUE(r.context().done());
  }
}

}  // namespace
}  // namespace zorv::io
