/*
 * Checks that the in-memory and the descriptor-backed ReaderAt give identical clipped reads, the
 * same EOF errors from readFullAt and the same SectionReader output, and that descriptor errors
 * name the path.
 */
#include "base/io/reader_at.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::io {
namespace {

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Both readers keep one contract: full reads inside the input, a short read
// at its end, nothing at or past it, whatever the offset.
TEST(ReaderAtTest, BytesAndDescriptorReadTheSameRanges) {
  fs::testing::TestTree tree;
  std::string path = tree / "f";
  // The file holds more than 10 bytes. Since FdReaderAt is given size 10, the extra tail must
  // never appear.
  std::ofstream(path, std::ios::binary) << "abcdefghij-grown-later";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  BytesReaderAt bytes("abcdefghij");
  FdReaderAt file(fd.get(), path, 10);
  struct Case {
    std::uint64_t offset;
    std::size_t want;
    std::string got;
  };
  const std::vector<Case> cases = {
      {0, 4, "abcd"}, {6, 4, "ghij"}, {8, 4, "ij"}, {10, 4, ""}, {11, 4, ""}, {~std::uint64_t{0}, 4, ""},
  };
  for (ReaderAt* r : std::vector<ReaderAt*>{&bytes, &file}) {
    EXPECT_EQ(r->size(), 10u);
    for (const Case& c : cases) {
      std::vector<std::uint8_t> buf(c.want);
      std::size_t n = r->readAt(buf, c.offset).value();
      EXPECT_EQ(text(std::span(buf).first(n)), c.got) << c.offset;
    }
    std::vector<std::uint8_t> buf(4);
    // Offset 8 yields 2 of 4 bytes, which is unexpected EOF. Offset 10 yields none, which is EOF.
    EXPECT_TRUE(is(readFullAt(*r, buf, 8).error(), ErrUnexpectedEOF()));
    EXPECT_TRUE(is(readFullAt(*r, buf, 10).error(), ErrEOF()));
    // The length asks for 100 bytes, but only 3 exist from offset 7, so the section ends early.
    SectionReader section(*r, 7, 100);
    EXPECT_EQ(text(readAll(section, 100).value()), "hij");
  }
}

TEST(ReaderAtTest, DescriptorErrorsNameThePath) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FdReaderAt r(dir.get(), "/", 10);
  std::vector<std::uint8_t> buf(4);
  // pread on a directory descriptor fails, and the message carries the path.
  EXPECT_EQ(r.readAt(buf, 0).error().text(), "read /: is a directory");
}

}  // namespace
}  // namespace zorv::io
