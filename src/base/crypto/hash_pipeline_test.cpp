#include "base/crypto/hash_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"

namespace zorv::crypto {
namespace {

std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242U;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Yields its bytes in reads of at most `piece` bytes, then fails with
// `fault` once `faultAt` bytes have been read (when given).
class PieceReader final : public io::Reader {
 public:
  PieceReader(std::string_view data, std::size_t piece, std::optional<Error> fault = {},
              std::size_t faultAt = 0)
      : data_(data), piece_(piece), fault_(std::move(fault)), faultAt_(faultAt) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (fault_ && at_ >= faultAt_) return fail(*fault_);
    std::size_t end = fault_ ? std::min(faultAt_, data_.size()) : data_.size();
    std::size_t n = std::min({buf.size(), piece_, end - at_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::optional<Error> fault_;
  std::size_t faultAt_;
  std::size_t at_ = 0;
};

std::string hexOf(const Sha256Digest& d) { return encoding::hexEncode(d); }

TEST(Sha256PipelineTest, DigestsAndFillsAsTheStraightHashDoes) {
  auto pipeline = Sha256Pipeline::start();
  ASSERT_TRUE(pipeline);
  // Sizes around the pipeline's chunk and its ring, read whole and in short
  // pieces; one pipeline serves every input in turn.
  for (std::size_t size :
       {0UL, 1UL, 65535UL, 65536UL, 65537UL, 4 * 65536UL + 3, (1UL << 20) + 5, (3UL << 20) + 5}) {
    const std::string data = noise(size);
    for (std::size_t piece : {std::size_t{1} << 30, std::size_t{4093}}) {
      // Unknown, told right, and told too small (a file that grew): only
      // the thread that hashes differs.
      for (std::optional<std::uint64_t> expected :
           {std::optional<std::uint64_t>(), std::optional(size), std::optional<std::uint64_t>(1)}) {
        PieceReader streamed(data, piece);
        std::string copied;
        auto d = (*pipeline)->digest(
            streamed,
            [&copied](std::span<const std::uint8_t> chunk) {
              copied.append(chunk.begin(), chunk.end());
              return ok();
            },
            expected);
        ASSERT_TRUE(d) << size;
        EXPECT_EQ(d->size, size);
        EXPECT_EQ(hexOf(d->digest), hexOf(sha256(data)))
            << size << " in pieces of " << piece << ", expected " << expected.value_or(0);
        EXPECT_EQ(copied, data);
      }

      PieceReader filling(data, piece);
      std::vector<std::uint8_t> into(size);
      auto f = (*pipeline)->fill(filling, into);
      ASSERT_TRUE(f) << size;
      EXPECT_EQ(hexOf(*f), hexOf(sha256(data))) << size << " in pieces of " << piece;
      EXPECT_EQ(std::string(into.begin(), into.end()), data);
    }
  }
}

TEST(Sha256PipelineTest, AFaultMidPipelineComesBackAndLeavesThePipelineWhole) {
  auto pipeline = Sha256Pipeline::start();
  ASSERT_TRUE(pipeline);
  const std::string data = noise(5 * 65536 + 17);
  const Error broken = Error::sentinel("read /x: input/output error");
  enum class Mode { digest, fill, copy };
  struct Case {
    const char* name;
    Mode mode;
    std::size_t inputBytes;      // what the reader holds
    std::optional<Error> fault;  // the reader's, or in a copy the sink's
    std::size_t faultAt;         // once this many bytes were read or written
    const Error* want;
    std::optional<std::uint64_t> expected = std::nullopt;  // the digest's size hint
  };
  const Case cases[] = {
      {"read error in the third chunk", Mode::digest, data.size(), broken, 2 * 65536 + 100, &broken},
      {"read error in the third chunk, filling", Mode::fill, data.size(), broken, 2 * 65536 + 100, &broken},
      {"read error at a chunk's start", Mode::fill, data.size(), broken, 3 * 65536, &broken},
      {"input one byte short", Mode::fill, data.size() - 1, {}, 0, &io::ErrUnexpectedEOF()},
      {"input ending at a chunk's end", Mode::fill, 4 * 65536, {}, 0, &io::ErrEOF()},
      {"write error in the third chunk", Mode::copy, data.size(), broken, 2 * 65536, &broken},
      {"read error, hashed alone", Mode::digest, data.size(), broken, 2 * 65536 + 100, &broken, 1},
      {"write error, hashed alone", Mode::copy, data.size(), broken, 2 * 65536, &broken, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool readFault = c.mode != Mode::copy;
    PieceReader r(std::string_view(data).substr(0, c.inputBytes), 40000, readFault ? c.fault : std::nullopt,
                  c.faultAt);
    std::size_t written = 0;
    auto sink = [&](std::span<const std::uint8_t> chunk) -> Status {
      if (written >= c.faultAt) return fail(*c.fault);
      written += chunk.size();
      return ok();
    };
    Status got = ok();
    {
      // The caller's buffer goes at once: the hashing thread must be done
      // with it (ASan sees a late read).
      std::vector<std::uint8_t> into(data.size());
      if (c.mode == Mode::fill) {
        auto f = (*pipeline)->fill(r, into);
        if (!f) got = fail(f.error());
      } else {
        auto d = c.mode == Mode::copy ? (*pipeline)->digest(r, sink, c.expected)
                                      : (*pipeline)->digest(r, {}, c.expected);
        if (!d) got = fail(d.error());
      }
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), *c.want)) << got.error().text();
    // Nothing of the failed input is left in the hash.
    PieceReader whole(data, 1 << 30);
    auto again = (*pipeline)->digest(whole);
    ASSERT_TRUE(again);
    EXPECT_EQ(hexOf(again->digest), hexOf(sha256(data)));
  }
}

// Cancels its context on the read that ends `at` bytes in, while the
// chunks before are still being hashed.
class CancellingReader final : public io::Reader {
 public:
  CancellingReader(std::string_view data, CancelFunc cancel, std::size_t at)
      : inner_(data), cancel_(std::move(cancel)), at_(at) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    auto n = inner_.read(buf);
    if (n) bytes += *n;
    if (bytes >= at_) cancel_();
    return n;
  }
  std::size_t reads = 0;
  std::size_t bytes = 0;

 private:
  io::BytesReader inner_;
  CancelFunc cancel_;
  std::size_t at_;
};

TEST(Sha256PipelineTest, CancellationWhileHashingReturnsTheContextsOwnError) {
  auto pipeline = Sha256Pipeline::start();
  ASSERT_TRUE(pipeline);
  const std::string data = noise(8 << 20);
  for (bool fill : {false, true}) {
    auto [ctx, cancel] = Context::background().withCancel();
    CancellingReader inner(data, cancel, 3 * 65536);
    io::ContextReader r = io::contextReader(ctx, inner);
    Status got = ok();
    {
      std::vector<std::uint8_t> into(data.size());
      if (fill) {
        auto f = (*pipeline)->fill(r, into);
        if (!f) got = fail(f.error());
      } else {
        auto d = (*pipeline)->digest(r);
        if (!d) got = fail(d.error());
      }
    }
    ASSERT_FALSE(got) << fill;
    EXPECT_TRUE(is(got.error(), ctx.err().error())) << got.error().text();
    // No read after the one that saw the cancellation.
    EXPECT_EQ(inner.bytes, 3U * 65536) << fill;
  }
}

TEST(Sha256PipelineTest, AThreadThatCannotStartIsAnError) {
  auto refused = Sha256Pipeline::start(
      [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "resource temporarily unavailable");

  std::atomic<int> started = 0;
  auto counted = Sha256Pipeline::start([&](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  });
  ASSERT_TRUE(counted);
  EXPECT_EQ(started.load(), 1);
}

}  // namespace
}  // namespace zorv::crypto
