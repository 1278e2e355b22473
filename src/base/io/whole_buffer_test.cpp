#include "base/io/whole_buffer.hpp"

#include <gtest/gtest.h>

namespace zorv::io {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Every byte of the buffer can be written and read back, on both sides of
// the size at which the buffer moves from the heap to its own mapping.
TEST(WholeBuffer, HoldsExactlyItsBytesAcrossBothKinds) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, 2 * kMiB - 1, 2 * kMiB,
                           2 * kMiB + 1, 5 * kMiB + 3}) {
    SCOPED_TRACE(size);
    WholeBuffer b = WholeBuffer::allocate(size).value();
    std::span<std::uint8_t> bytes = b.bytes();
    ASSERT_EQ(bytes.size(), size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i) wrong += bytes[i] != static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(wrong, 0U);
  }
}

// Ownership moves with the buffer: the source is left empty, and a buffer
// assigned over gives its own memory back (the sanitizer sees a leak or a
// second release otherwise).
TEST(WholeBuffer, MovesOwnership) {
  for (std::size_t size : {std::size_t{100}, 3 * kMiB}) {
    SCOPED_TRACE(size);
    WholeBuffer a = WholeBuffer::allocate(size).value();
    a.bytes()[size - 1] = 42;
    WholeBuffer b(std::move(a));
    EXPECT_TRUE(a.bytes().empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(b.bytes().size(), size);
    EXPECT_EQ(b.bytes()[size - 1], 42);
    WholeBuffer c = WholeBuffer::allocate(size).value();
    c = std::move(b);
    EXPECT_TRUE(b.bytes().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.bytes()[size - 1], 42);
  }
}

}  // namespace
}  // namespace zorv::io
