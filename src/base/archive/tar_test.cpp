/*
 * Tests TarReader on archives made by outside writers (Python's tarfile, GNU tar, inline Python
 * scripts) and on byte-edited copies of them. walk drives next() and readAll over a whole archive,
 * recording headers, contents and the text of the error that ended the walk, so each case compares
 * that text: "EOF", "unexpected EOF" or a sentinel message. The cases cover long-name encodings,
 * raw type bytes passed through, base-256 sizes, signed checksums, truncation in every region, PAX
 * record checks, the extended-header bound and end markers.
 */
#include "base/archive/tar.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/archive_tools.hpp"

namespace zorv::archive {
namespace {

using zorv::testing::TarEntry;
using zorv::testing::TarFormat;

struct Read {
  std::vector<TarHeader> headers;
  std::vector<std::string> contents;
  std::string error;  // the error that ended the walk; "EOF" at a clean end
};

// Every entry of the archive, reading the contents of those named in
// `contentOf` (all when empty) and leaving the others to the skip.
Read walk(io::Reader& in, bool readContent = true) {
  // With readContent false no content is read, and every entry is left to next()'s skip.
  Read out;
  TarReader tar(in);
  for (;;) {
    auto h = tar.next();
    if (!h) {
      out.error = h.error().text();
      return out;
    }
    out.headers.push_back(*h);
    std::string content;
    if (readContent) {
      // Reads the current entry to its end through TarReader::read, passing 1 << 24 as readAll's
      // limit.
      auto all = io::readAll(tar, 1 << 24);
      if (!all) {
        out.error = all.error().text();
        return out;
      }
      content.assign(all->begin(), all->end());
    }
    out.contents.push_back(content);
  }
}

Read walk(const std::string& bytes, bool readContent = true) {
  io::BytesReader in(bytes);
  return walk(in, readContent);
}

TEST(TarReader, LongNamesFromEveryWriter) {
  // name201 is 201 bytes and name150 is 150 bytes; the ustar cases split name150 at its second
  // slash into a 74-byte prefix and a 75-byte name.
  const std::string name201 = std::string(100, 'a') + "/" + std::string(100, 'b');
  const std::string name150 = "web/" + std::string(70, 'c') + "/" + std::string(75, 'd');
  struct Case {
    std::string what;
    std::string archive;
    std::string name;
  };
  // Each writer and format pair must yield exactly one entry with the full name, size 1 and
  // content "x".
  std::vector<Case> cases = {
      {"python pax 201", zorv::testing::pythonTar({{.name = name201, .content = "x"}}, TarFormat::Pax),
       name201},
      {"python gnu 201", zorv::testing::pythonTar({{.name = name201, .content = "x"}}, TarFormat::Gnu),
       name201},
      {"python pax 150", zorv::testing::pythonTar({{.name = name150, .content = "x"}}, TarFormat::Pax),
       name150},
      {"python ustar prefix 150",
       zorv::testing::pythonTar({{.name = name150, .content = "x"}}, TarFormat::Ustar), name150},
      {"python gnu 150", zorv::testing::pythonTar({{.name = name150, .content = "x"}}, TarFormat::Gnu),
       name150},
      {"gnu tar posix 201", zorv::testing::gnuTar({{.name = name201, .content = "x"}}, "--format=posix"),
       name201},
      {"gnu tar gnu 201", zorv::testing::gnuTar({{.name = name201, .content = "x"}}, "--format=gnu"),
       name201},
      {"gnu tar ustar 150", zorv::testing::gnuTar({{.name = name150, .content = "x"}}, "--format=ustar"),
       name150},
  };
  for (const Case& c : cases) {
    Read r = walk(c.archive);
    EXPECT_EQ(r.error, "EOF") << c.what;
    ASSERT_EQ(r.headers.size(), 1u) << c.what;
    EXPECT_EQ(r.headers[0].name, c.name) << c.what;
    EXPECT_EQ(r.headers[0].size, 1) << c.what;
    EXPECT_EQ(r.contents[0], "x") << c.what;
  }
}

TEST(TarReader, HandsOnEveryTypeWithItsByteAndSkipsUnreadContent) {
  // The 'g' record "15 comment=hey\n" is exactly 15 bytes long; the reader returns it as an
  // ordinary entry.
  std::string archive = zorv::testing::pythonTar(
      {
          {.name = "global", .content = "15 comment=hey\n", .type = 'g'},
          {.name = "a.txt", .content = std::string(700, 'a')},
          {.name = "old", .content = "old style", .type = '\0'},
          {.name = "link", .type = '2', .linkName = "a.txt"},
          {.name = "hard", .type = '1', .linkName = "a.txt"},
          {.name = "dir/", .type = '5'},
          {.name = "b.txt", .content = "bee"},
      },
      TarFormat::Pax);
  // Both passes must see the same headers, which shows that skipping the 700-byte content and its
  // 324 padding bytes lands on the next header.
  for (bool readContent : {true, false}) {
    Read r = walk(archive, readContent);
    EXPECT_EQ(r.error, "EOF");
    ASSERT_EQ(r.headers.size(), 7u);
    std::string types;
    for (const auto& h : r.headers) types += h.type;
    // The literal is split after "\0" so that "\0" and "2" do not merge into one octal escape; the
    // explicit length 7 keeps the NUL.
    EXPECT_EQ(types, std::string("g0\0"
                                 "215"
                                 "0",
                                 7));
    EXPECT_EQ(r.headers[3].linkName, "a.txt");
    EXPECT_EQ(r.headers[4].linkName, "a.txt");
    EXPECT_EQ(r.headers[1].size, 700);
    if (readContent) {
      EXPECT_EQ(r.contents[1], std::string(700, 'a'));
      EXPECT_EQ(r.contents[2], "old style");
      EXPECT_EQ(r.contents[6], "bee");
    }
  }
}

// 8 GiB is 2^33, one more than eleven octal digits can hold, so the writer must switch to
// base-256.
TEST(TarReader, Base256SizeAndSignedChecksum) {
  const std::int64_t eightGiB = std::int64_t{8} << 30;
  std::string header = zorv::testing::pythonTarHeader("huge", eightGiB, TarFormat::Gnu);
  ASSERT_EQ(static_cast<unsigned char>(header[124]) & 0x80, 0x80) << "tarfile wrote an octal size";
  io::BytesReader in(header);
  TarReader tar(in);
  auto h = tar.next();
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->size, eightGiB);

  // A writer that sums the header bytes as signed chars: python rewrites the
  // checksum of a header whose name has bytes above 0x7f.
  std::string signedSum = zorv::testing::runPython(R"(
import sys, tarfile
ti = tarfile.TarInfo("caf\u00e9.txt")
ti.size = 2
b = bytearray(ti.tobuf(tarfile.USTAR_FORMAT, "utf-8", "strict"))
b[148:156] = b" " * 8
s = sum(x - 256 if x > 127 else x for x in b)
assert s != sum(b)
b[148:156] = b"%06o\0 " % s
sys.stdout.buffer.write(bytes(b) + b"hi" + b"\0" * 510 + b"\0" * 1024)
)",
                                                   "");
  // The "é" in UTF-8 (0xc3 0xa9) makes the signed and unsigned sums differ, so only the signed-sum
  // path can accept this header.
  Read r = walk(signedSum);
  EXPECT_EQ(r.error, "EOF");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "caf\xc3\xa9.txt");
  EXPECT_EQ(r.contents[0], "hi");
}

TEST(TarReader, CutsAndDamage) {
  std::string archive = zorv::testing::pythonTar(
      {{.name = std::string(120, 'n'), .content = std::string(600, 'c')}, {.name = "next", .content = "z"}},
      TarFormat::Pax);
  // PAX header block, its records block, the entry header, 2 content blocks.
  const std::size_t content = 3 * 512;
  struct Cut {
    std::string what;
    std::size_t at;
  };
  // The offsets fall in the first header (100), the PAX record block (532), the entry header
  // (1324), 10 bytes into the content, and 5 bytes into the padding after the 600 content bytes.
  // Each must give "unexpected EOF" whether read() or skipRest() hits the cut.
  for (const Cut& c : std::vector<Cut>{{"in the pax header", 100},
                                       {"in the pax records", 512 + 20},
                                       {"in the entry header", 2 * 512 + 300},
                                       {"in the content", content + 10},
                                       {"in the padding", content + 600 + 5}}) {
    for (bool readContent : {true, false}) {
      Read r = walk(archive.substr(0, c.at), readContent);
      EXPECT_EQ(r.error, "unexpected EOF") << c.what << " " << readContent;
    }
  }

  // Overwrites bytes of a copy of the archive and returns the error that ends a walk over it.
  auto damaged = [&](std::size_t offset, std::string_view bytes) {
    std::string d = archive;
    d.replace(offset, bytes.size(), bytes);
    return walk(d).error;
  };
  const std::size_t entry = 2 * 512;
  // A changed name byte shifts the sum, so the checksum no longer matches.
  EXPECT_EQ(damaged(entry + 10, "X"), "invalid tar header") << "checksum";
  // A size field that is not octal; the checksum is made to match it.
  std::string badNumber = archive;
  // The checksum is recomputed as an unsigned sum, so only the octal parse of the size can fail.
  badNumber.replace(entry + 124, 1, "9");
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(badNumber[entry + i]);
  }
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  // Six digits and a NUL replace seven bytes; byte 155 keeps its space.
  badNumber.replace(entry + 148, 7, std::string(field, 6) + '\0');
  EXPECT_EQ(walk(badNumber).error, "invalid tar header");
}

TEST(TarReader, PaxRecordsAreCheckedAndExtendedHeadersBounded) {
  struct Case {
    std::string records;
    std::string error;
  };
  // The failing records cover a negative size, a non-numeric size, a length past the data, a
  // missing newline, a missing '=' and a non-numeric length. The last record's unknown key is
  // ignored, so its walk ends cleanly.
  for (const Case& c : std::vector<Case>{
           {"11 size=-5\n", "invalid tar header"},
           {"12 size=abc\n", "invalid tar header"},
           {"99 path=x\n", "invalid tar header"},
           {"10 path=x!", "invalid tar header"},
           {"11 novalue\n", "invalid tar header"},
           {"x path=y\n", "invalid tar header"},
           {"19 comment=ignored\n", "EOF"},
       }) {
    std::string archive = zorv::testing::pythonTar(
        {{.name = "pax", .content = c.records, .type = 'x'}, {.name = "f", .content = "1"}},
        TarFormat::Ustar);
    EXPECT_EQ(walk(archive).error, c.error) << c.records;
  }

  // The content of an oversized extension header is never read.
  for (char type : {'x', 'L', 'K'}) {
    // The expected count of 512 is one header block, showing the refusal comes before any of the
    // oversized content is read.
    std::string header = zorv::testing::pythonTarHeader("ext", (1 << 20) + 1, TarFormat::Ustar, type);
    zorv::testing::SegmentReader source({{.bytes = header}, {.repeat = (1 << 20) + 1, .fill = 'a'}});
    zorv::testing::CountingReader counted(source);
    Read r = walk(counted);
    EXPECT_EQ(r.error, "tar extended header too long") << type;
    EXPECT_EQ(counted.count, 512u) << type;
  }
  // 7 length digits, a space, "comment=", 1048559 x's and a newline total 1048576 bytes, right at
  // the inclusive limit.
  std::string exact = zorv::testing::pythonTar(
      {{.name = "pax", .content = "1048576 comment=" + std::string(1048559, 'x') + "\n", .type = 'x'},
       {.name = "f", .content = "1"}},
      TarFormat::Ustar);
  EXPECT_EQ(walk(exact).error, "EOF") << "an extended header of exactly 1 MiB";
}

TEST(TarReader, EndOfArchive) {
  std::string one = zorv::testing::pythonTar({{.name = "f", .content = "1"}}, TarFormat::Ustar);
  // The first 1024 bytes hold the header and the one padded content block of "f".
  std::string entry = one.substr(0, 1024);
  const std::string zero(512, '\0');
  std::string nonZero = one.substr(0, 512);
  struct Case {
    std::string what;
    std::string tail;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"two zero blocks", zero + zero, "EOF"},
           {"no marker", "", "EOF"},
           {"one zero block", zero, "EOF"},
           {"zero then data", zero + nonZero, "invalid tar header"},
           {"zero then a cut block", zero + zero.substr(0, 100), "unexpected EOF"},
       }) {
    Read r = walk(entry + c.tail);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.headers.size(), 1u) << c.what;
  }
  // The reader stops at the marker and leaves what follows to its caller.
  std::string after = entry + zero + zero + "rest";
  io::BytesReader in(after);
  TarReader tar(in);
  ASSERT_TRUE(tar.next());
  EXPECT_EQ(tar.next().error().text(), "EOF");
  EXPECT_EQ(tar.next().error().text(), "EOF");
  auto rest = io::readAll(in, 100);
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "rest");
}

}  // namespace
}  // namespace zorv::archive
