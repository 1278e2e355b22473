/*
 * Tests the ELF reader against two independent readings of the same bytes and against damaged
 * input. Sample binaries come from the test-support builders and are parsed from memory through
 * BytesReaderAt. Each header and section field is compared with a python struct reading, and the
 * bridge section's place is also checked against readelf's section listing. The other tests write
 * single little-endian fields at ELF64 header offsets (e_phoff 32, e_shoff 40, e_phentsize 54,
 * e_shentsize 58, e_shnum 60, e_shstrndx 62) into a copy of a known-good module, and require
 * either a named refusal or a result.
 */
#include "base/binfmt/elf.hpp"

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io/reader_at.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::binfmt::elf {
namespace {

using testing::AddedSection;
using testing::elfBinary;
using testing::ElfKind;
using testing::putLE;

// The reader lives only for this call; the returned File keeps its names as std::string, so
// nothing in it refers to the reader afterwards.
Result<File> parseBytes(const std::string& bytes) {
  io::BytesReaderAt r(bytes);
  return parse(r);
}

// Every header and section field, one line each, in the oracle's layout.
std::string describe(const File& f) {
  const Header& h = f.header;
  // The order must match the oracle's print: the five identification bytes, then the thirteen
  // header fields in file order.
  std::string out =
      fmt::format("header {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", h.fileClass, h.data,
                  h.identVersion, h.osAbi, h.abiVersion, h.type, h.machine, h.version, h.entry, h.phoff,
                  h.shoff, h.flags, h.ehsize, h.phentsize, h.phnum, h.shentsize, h.shnum, h.shstrndx);
  // An empty name prints as "-", as the oracle does with `or '-'`, so that each line splits into
  // the same number of fields.
  for (const Section& s : f.sections) {
    out +=
        fmt::format("section {} {} {} {} {} {} {} {} {} {} {}\n", s.name.empty() ? "-" : s.name, s.nameOffset,
                    s.type, s.flags, s.addr, s.offset, s.size, s.link, s.info, s.addralign, s.entsize);
  }
  return out;
}

// The same description by python's struct, an independent reading of the layout.
constexpr const char* kStructOracle = R"PY(
import struct, sys
b = sys.stdin.buffer.read()
cls, data, iver, osabi, abiv = b[4], b[5], b[6], b[7], b[8]
e = '<' if data == 1 else '>'
if cls == 2:
    f = struct.unpack_from(e + 'HHIQQQIHHHHHH', b, 16)
else:
    f = struct.unpack_from(e + 'HHIIIIIHHHHHH', b, 16)
typ, mach, ver, entry, phoff, shoff, flags, ehsize, phentsize, phnum, shentsize, shnum, shstrndx = f
print('header', cls, data, iver, osabi, abiv, *f)
fmtsec = e + ('IIQQQQIIQQ' if cls == 2 else 'IIIIIIIIII')
secs = [struct.unpack_from(fmtsec, b, shoff + i * shentsize) for i in range(shnum)]
strtab = secs[shstrndx]
for s in secs:
    if cls == 2:
        name, typ, fl, addr, off, size, link, info, al, es = s
    else:
        name, typ, fl, addr, off, size, link, info, al, es = s
    raw = b[strtab[4 if cls == 2 else 4] + name:]
    n = raw[:raw.index(0)].decode() or '-'
    print('section', n, name, typ, fl, addr, off, size, link, info, al, es)
)PY";

// A big-endian ELF64 shared object for x86-64 written whole by struct: null
// section, .zorv.native and the name table.
constexpr const char* kBigEndianModule = R"PY(
import struct, sys
names = b'\0.zorv.native\0.shstrtab\0'
bridge = b'{"protocol":34}'
data_off = 64
names_off = data_off + len(bridge)
shoff = (names_off + len(names) + 7) & ~7
ident = b'\x7fELF' + bytes([2, 2, 1, 0]) + bytes(8)
hdr = ident + struct.pack('>HHIQQQIHHHHHH', 3, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, 3, 2)
body = hdr + bridge + names
body += bytes(shoff - len(body))
sec = lambda *v: struct.pack('>IIQQQQIIQQ', *v)
body += sec(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
body += sec(1, 1, 0, 0, data_off, len(bridge), 0, 0, 1, 0)
body += sec(14, 3, 0, 0, names_off, len(names), 0, 0, 1, 0)
sys.stdout.buffer.write(body)
)PY";

// Built once and shared by every test; tests that patch it work on a copy. The one added section
// carries the JSON text that later tests read back.
const std::string& module() {
  static const std::string m = elfBinary({{".zorv.native", R"({"protocol":34})"}});
  return m;
}

// The four inputs cover a shared object with an added section, an executable, the 32-bit class and
// the big-endian byte order, so both classes and both encodings go through both readers.
TEST(ElfTest, AgreesWithStructAndReadelfOnEveryField) {
  // The script builds its output itself and reads no input, hence the empty stdin.
  std::string bigEndian = testing::runPython(kBigEndianModule, "");
  for (const std::string& bytes :
       {module(), elfBinary({}, ElfKind::Executable), elfBinary({}, ElfKind::Elf32), bigEndian}) {
    auto f = parseBytes(bytes);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(describe(*f), testing::runPython(kStructOracle, bytes));
  }
  // readelf reads the bridge where we do.
  auto f = parseBytes(module()).value();
  const Section* bridge = f.section(".zorv.native");
  ASSERT_NE(bridge, nullptr);
  fs::testing::TestTree dir;
  std::ofstream(dir / "m.so", std::ios::binary) << module();
  std::string readelf = testing::runTool("/usr/bin/readelf", {"-S", "-W", dir / "m.so"}, "");
  // The expected row has readelf -W's shape: name, type, a 16-digit address, then offset and size
  // in six hex digits. It is searched for as a substring so that other columns and rows may
  // differ.
  EXPECT_NE(readelf.find(fmt::format(".zorv.native      PROGBITS        0000000000000000 {:06x} {:06x}",
                                     bridge->offset, bridge->size)),
            std::string::npos)
      << readelf;
  io::BytesReaderAt r(module());
  // A limit of 1 MiB is far above the section's size, so the whole section is read.
  auto content = readSection(r, *bridge, 1 << 20).value();
  EXPECT_EQ(std::string(content.begin(), content.end()), R"({"protocol":34})");
}

TEST(ElfTest, ResolvesTheExtendedCountAndNameIndexOfSectionZero) {
  std::string bytes = module();
  File plain = parseBytes(bytes).value();
  std::uint64_t zero = plain.header.shoff;
  // e_shnum 0 sends the reader to section 0's sh_size for the count, and e_shstrndx 0xffff sends
  // it to section 0's sh_link for the name-table index.
  putLE(bytes, 60, 0, 2);                             // e_shnum
  putLE(bytes, 62, 0xffff, 2);                        // e_shstrndx
  // In an ELF64 section header sh_size is at byte 32 and sh_link at byte 40.
  putLE(bytes, zero + 32, plain.sections.size(), 8);  // section 0 sh_size
  putLE(bytes, zero + 40, plain.header.shstrndx, 4);  // section 0 sh_link
  auto f = parseBytes(bytes);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->sectionCount, plain.sections.size());
  EXPECT_EQ(f->nameTableIndex, plain.header.shstrndx);
  ASSERT_EQ(f->sections.size(), plain.sections.size());
  // Starting at 1 compares only the named sections. Their names come out right only if the name
  // table was found through sh_link.
  for (std::size_t i = 1; i < f->sections.size(); ++i) EXPECT_EQ(f->sections[i].name, plain.sections[i].name);
}

TEST(ElfTest, RefusesDamagedHeadersWithTheirReason) {
  const std::string& good = module();
  File f = parseBytes(good).value();
  std::uint64_t shoff = f.header.shoff;
  // The file offset of the name table's own section header, 64 bytes per ELF64 entry.
  std::uint64_t names = shoff + 64 * f.header.shstrndx;
  struct Case {
    const char* name;
    std::function<void(std::string&)> patch;
    const char* error;
  };
  // With a count of 2^60, the table would be 2^60 × 64 = 2^66 bytes, which is 0 modulo 2^64. That
  // case is refused only if the size is never computed by a wrapping multiply. Likewise e_shoff =
  // 2^64 − 9 tests an end offset that wraps.
  const std::vector<Case> cases = {
      {"magic", [](std::string& b) { b[1] = 'X'; }, "bad magic number"},
      {"class", [](std::string& b) { b[4] = 3; }, "unknown class"},
      {"encoding", [](std::string& b) { b[5] = 0; }, "unknown data encoding"},
      {"ident version", [](std::string& b) { b[6] = 2; }, "unknown version"},
      {"short identification", [](std::string& b) { b.resize(15); }, "file shorter than its identification"},
      {"short header", [](std::string& b) { b.resize(63); }, "file header past end of file"},
      {"section table past end", [&](std::string& b) { putLE(b, 40, b.size() - 10, 8); },
       "section table past end of file"},
      {"section table offset wraps", [](std::string& b) { putLE(b, 40, ~std::uint64_t{0} - 8, 8); },
       "section table past end of file"},
      {"section count past end", [](std::string& b) { putLE(b, 60, 0xfffe, 2); },
       "section table past end of file"},
      {"extended count past end",
       [&](std::string& b) {
         // A zero e_shnum makes section 0's sh_size the count.
         putLE(b, 60, 0, 2);
         putLE(b, shoff + 32, std::uint64_t{1} << 60, 8);
       },
       "section table past end of file"},
      {"section entry size", [](std::string& b) { putLE(b, 58, 63, 2); }, "wrong section header entry size"},
      {"program entry size", [](std::string& b) { putLE(b, 54, 55, 2); }, "wrong program header entry size"},
      {"program table past end", [](std::string& b) { putLE(b, 32, b.size(), 8); },
       "program header table past end of file"},
      {"name index", [&](std::string& b) { putLE(b, 62, f.sections.size(), 2); },
       "section name table index out of range"},
      {"name table past end", [&](std::string& b) { putLE(b, names + 24, b.size() - 4, 8); },
       "section name table past end of file"},
      {"name table size wraps", [&](std::string& b) { putLE(b, names + 32, ~std::uint64_t{0}, 8); },
       "section name table past end of file"},
      {"name offset", [&](std::string& b) { putLE(b, shoff + 64, f.sections[f.header.shstrndx].size, 4); },
       "section name offset past name table"},
      {"unterminated name",
       [&](std::string& b) {
         // The last byte of the name table, normally the final name's zero, becomes 'x', so that
         // name runs to the end of the table.
         const Section& t = f.sections[f.header.shstrndx];
         b[t.offset + t.size - 1] = 'x';
       },
       "unterminated section name"},
  };
  // Each case patches a fresh copy of the good bytes, so exactly one defect is present at a time.
  for (const Case& c : cases) {
    std::string bytes = good;
    c.patch(bytes);
    auto got = parseBytes(bytes);
    ASSERT_FALSE(got) << c.name;
    // The whole text is compared, prefix included, so each case must fail for its own reason and
    // not for an earlier one.
    EXPECT_EQ(got.error().text(), std::string("invalid ELF file: ") + c.error) << c.name;
  }
}

// A section whose data lies past the end must still parse; only readSection meets the short data,
// and it returns what is there.
TEST(ElfTest, SectionDataIsCheckedOnlyWhenRead) {
  std::string bytes = module();
  File f = parseBytes(bytes).value();
  // The section's index is recovered by pointer difference, which is valid because section()
  // returns a pointer into the sections vector.
  std::size_t index = static_cast<std::size_t>(f.section(".zorv.native") - f.sections.data());
  // Moves that section's sh_offset (byte 24 of its header) to five bytes before the end of the
  // file.
  putLE(bytes, f.header.shoff + 64 * index + 24, bytes.size() - 5, 8);
  io::BytesReaderAt r(bytes);
  File moved = parse(r).value();
  // Only the five bytes that exist are returned, not an error; the caller is left to compare this
  // length with the section's size.
  EXPECT_EQ(readSection(r, *moved.section(".zorv.native"), 1 << 20).value().size(), 5u);
  Section far = *moved.section(".zorv.native");
  // An offset of 2^64 − 3 would wrap if added to the size; the read must come back empty.
  far.offset = ~std::uint64_t{0} - 2;
  EXPECT_TRUE(readSection(r, far, 1 << 20).value().empty());
  // The limit caps the read: three bytes of a longer section.
  EXPECT_EQ(readSection(r, *f.section(".zorv.native"), 3).value().size(), 3u);
}

// A single changed byte anywhere in the headers gives a result or an error;
// under AddressSanitizer any read outside the input would stop the test.
TEST(ElfTest, EverySingleByteChangeOfTheFirst512BytesIsReadSafely) {
  const std::string& good = module();
  // There are 512 positions × 255 values, so 130,560 parses.
  for (std::size_t at = 0; at < 512; ++at) {
    // Copied once per position: each value overwrites the same byte, so the input never differs
    // from the good one in more than one place.
    std::string bytes = good;
    for (int v = 0; v < 256; ++v) {
      // Skips the original value, so every parse sees a changed byte.
      if (v == static_cast<std::uint8_t>(good[at])) continue;
      bytes[at] = static_cast<char>(v);
      io::BytesReaderAt r(bytes);
      auto f = parse(r);
      if (!f) continue;
      // The bridge is also read when it is still found, so the data path is exercised as well as
      // the headers.
      if (const Section* s = f->section(".zorv.native")) (void)readSection(r, *s, 4096);
    }
  }
}

}  // namespace
}  // namespace zorv::binfmt::elf
