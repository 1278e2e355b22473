/*
 * Tests the PE reader on executables built by the test-support peBinary helper, parsed from
 * memory. Every decoded field, data directory and raw section name is compared with a python
 * reading by pefile with fast_load. Damaged copies then patch one little-endian field at a time to
 * reach each refusal reason. Further tests check that a count of 65,535 sections is accepted when
 * the input holds them, and that every single-byte change of the first 512 bytes parses.
 */
#include "base/binfmt/pe.hpp"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io/reader_at.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/native_binaries.hpp"

namespace zorv::binfmt::pe {
namespace {

using testing::getLE;
using testing::peBinary;
using testing::PeKind;
using testing::putLE;

// The reader lives only for this call; the File it returns owns all its data.
Result<File> parseBytes(const std::string& bytes) {
  io::BytesReaderAt r(bytes);
  return parse(r);
}

// Lines and field order follow the oracle's prints, one line per header, data directory and
// section.
std::string describe(const File& f) {
  const FileHeader& h = f.fileHeader;
  std::string out =
      fmt::format("file {} {} {} {} {} {} {}\n", h.machine, h.numberOfSections, h.timeDateStamp,
                  h.pointerToSymbolTable, h.numberOfSymbols, h.sizeOfOptionalHeader, h.characteristics);
  if (f.optionalHeader) {
    const OptionalHeader& o = *f.optionalHeader;
    out += fmt::format("optional {} {} {} {} {} {} {} {} {}", o.magic, o.majorLinkerVersion,
                       o.minorLinkerVersion, o.sizeOfCode, o.sizeOfInitializedData, o.sizeOfUninitializedData,
                       o.addressOfEntryPoint, o.baseOfCode,
                       o.magic == kMagicPE32 ? std::to_string(o.baseOfData) : "-");
    out += fmt::format(" {} {} {} {} {} {} {} {} {} {}", o.imageBase, o.sectionAlignment, o.fileAlignment,
                       o.majorOperatingSystemVersion, o.minorOperatingSystemVersion, o.majorImageVersion,
                       o.minorImageVersion, o.majorSubsystemVersion, o.minorSubsystemVersion,
                       o.win32VersionValue);
    out += fmt::format(" {} {} {} {} {} {} {} {} {} {} {}\n", o.sizeOfImage, o.sizeOfHeaders, o.checkSum,
                       o.subsystem, o.dllCharacteristics, o.sizeOfStackReserve, o.sizeOfStackCommit,
                       o.sizeOfHeapReserve, o.sizeOfHeapCommit, o.loaderFlags, o.numberOfRvaAndSizes);
    for (const DataDirectory& d : o.dataDirectories)
      out += fmt::format("dir {} {}\n", d.virtualAddress, d.size);
  }
  for (const Section& s : f.sections) {
    std::string hex;
    // The raw name is printed in hex, so names with and without a zero byte compare byte for byte
    // with pefile's Name.hex().
    for (char c : s.rawName) hex += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
    out += fmt::format("section {} {} {} {} {} {} {} {} {} {}\n", hex, s.virtualSize, s.virtualAddress,
                       s.sizeOfRawData, s.pointerToRawData, s.pointerToRelocations, s.pointerToLinenumbers,
                       s.numberOfRelocations, s.numberOfLinenumbers, s.characteristics);
  }
  return out;
}

constexpr const char* kPefileOracle = R"PY(
import sys, pefile
p = pefile.PE(data=sys.stdin.buffer.read(), fast_load=True)
h = p.FILE_HEADER
print('file', h.Machine, h.NumberOfSections, h.TimeDateStamp, h.PointerToSymbolTable, h.NumberOfSymbols,
      h.SizeOfOptionalHeader, h.Characteristics)
o = p.OPTIONAL_HEADER
print('optional', o.Magic, o.MajorLinkerVersion, o.MinorLinkerVersion, o.SizeOfCode, o.SizeOfInitializedData,
      o.SizeOfUninitializedData, o.AddressOfEntryPoint, o.BaseOfCode,
      o.BaseOfData if o.Magic == 0x10b else '-', o.ImageBase, o.SectionAlignment, o.FileAlignment,
      o.MajorOperatingSystemVersion, o.MinorOperatingSystemVersion, o.MajorImageVersion, o.MinorImageVersion,
      o.MajorSubsystemVersion, o.MinorSubsystemVersion, o.Reserved1, o.SizeOfImage, o.SizeOfHeaders, o.CheckSum,
      o.Subsystem, o.DllCharacteristics, o.SizeOfStackReserve, o.SizeOfStackCommit, o.SizeOfHeapReserve,
      o.SizeOfHeapCommit, o.LoaderFlags, o.NumberOfRvaAndSizes)
for d in o.DATA_DIRECTORY:
    print('dir', d.VirtualAddress, d.Size)
for s in p.sections:
    print('section', s.Name.hex(), s.Misc_VirtualSize, s.VirtualAddress, s.SizeOfRawData, s.PointerToRawData,
          s.PointerToRelocations, s.PointerToLinenumbers, s.NumberOfRelocations, s.NumberOfLinenumbers,
          s.Characteristics)
)PY";

const std::string& executable() {
  static const std::string exe = peBinary({{".zorvbr", R"({"protocol":34})"}, {".zorvabi", "IBAZ"}});
  return exe;
}

// e_lfanew plus 4 signature bytes plus the 20-byte file header.
std::size_t optionalAt(const std::string& b) { return getLE(b, 0x3c, 4) + 24; }

TEST(PeTest, AgreesWithPefileOnEveryField) {
  std::string pe32 = executable();
  // The same bytes, with the magic rewritten, are decoded in the PE32 layout, so both readers must
  // agree on that layout as well.
  putLE(pe32, optionalAt(pe32), kMagicPE32, 2);
  for (const std::string& bytes :
       {executable(), peBinary({}, PeKind::Console), peBinary({}, PeKind::Dll), pe32}) {
    auto f = parseBytes(bytes);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(describe(*f), testing::runPython(kPefileOracle, bytes));
  }
  // name() must find both added names in their raw 8-byte fields.
  auto sectioned = parseBytes(executable());
  ASSERT_TRUE(sectioned) << sectioned.error().text();
  std::vector<std::string> names;
  for (const Section& s : sectioned->sections) names.push_back(s.name());
  EXPECT_NE(std::find(names.begin(), names.end(), ".zorvabi"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), ".zorvbr"), names.end());
}

TEST(PeTest, RefusesDamagedHeadersWithTheirReason) {
  const std::string& good = executable();
  std::size_t pe = getLE(good, 0x3c, 4);
  // The optional header's start; the cases below patch it at PE32+ offsets, where
  // numberOfRvaAndSizes is at 108.
  std::size_t opt = pe + 24;
  struct Case {
    const char* name;
    std::function<void(std::string&)> patch;
    const char* error;
  };
  // At pe + 20 is sizeOfOptionalHeader and at pe + 6 numberOfSections. A size of 1 fails before
  // the magic is read and 111 is one short of PE32+'s 112. A count of 17 directories needs 136
  // bytes after the fixed part, more than this header holds. Writing 1 at pe + 2 breaks the
  // signature's first zero byte.
  const std::vector<Case> cases = {
      {"short DOS header", [](std::string& b) { b.resize(63); }, "DOS header past end of file"},
      {"no MZ", [](std::string& b) { b[0] = 'N'; }, "DOS signature missing"},
      {"PE offset past end", [](std::string& b) { putLE(b, 0x3c, b.size() - 20, 4); },
       "PE header past end of file"},
      {"PE offset at the top", [](std::string& b) { putLE(b, 0x3c, 0xffffffff, 4); },
       "PE header past end of file"},
      {"no PE signature", [&](std::string& b) { b[pe + 2] = 1; }, "PE signature missing"},
      {"optional header past end", [&](std::string& b) { putLE(b, pe + 20, 0xffff, 2); },
       "optional header past end of file"},
      {"optional header of one byte", [&](std::string& b) { putLE(b, pe + 20, 1, 2); },
       "optional header too short"},
      {"PE32+ header of 111 bytes", [&](std::string& b) { putLE(b, pe + 20, 111, 2); },
       "optional header too short"},
      {"unknown magic", [&](std::string& b) { putLE(b, opt, 0x107, 2); }, "unknown optional header magic"},
      {"data directories", [&](std::string& b) { putLE(b, opt + 108, 17, 4); },
       "data directories past optional header"},
      {"65,535 sections", [&](std::string& b) { putLE(b, pe + 6, 0xffff, 2); },
       "section table past end of file"},
  };
  // Each case patches a fresh copy of the good bytes, so exactly one defect is present at a time.
  for (const Case& c : cases) {
    std::string bytes = good;
    c.patch(bytes);
    auto got = parseBytes(bytes);
    ASSERT_FALSE(got) << c.name;
    // The whole text is compared, prefix included, so each case must fail for its own reason.
    EXPECT_EQ(got.error().text(), std::string("invalid PE file: ") + c.error) << c.name;
  }
}

TEST(PeTest, ReadsAsManySectionsAsTheCountAllowsWithinTheInput) {
  std::string bytes = executable();
  std::size_t pe = getLE(bytes, 0x3c, 4);
  std::size_t count = getLE(bytes, pe + 6, 2);
  std::size_t table = pe + 24 + getLE(bytes, pe + 20, 2);
  // Pads with zeros until 65,535 entries of 40 bytes fit after the table's start; std::max never
  // shrinks the image.
  bytes.resize(std::max(bytes.size(), table + 40 * 65535), '\0');
  putLE(bytes, pe + 6, 65535, 2);
  auto f = parseBytes(bytes);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->sections.size(), 65535u);
  // Entry `count` is the first one past the original table, all zero bytes, so its name is empty.
  EXPECT_EQ(f->sections[count].name(), "");
}

// Only the parse runs: the reader leaves section data to the caller, so the headers are all there
// is to exercise.
TEST(PeTest, EverySingleByteChangeOfTheFirst512BytesIsReadSafely) {
  const std::string& good = executable();
  // There are 512 positions × 255 changed values each, and the copy is made once per position, so
  // only one byte ever differs.
  for (std::size_t at = 0; at < 512; ++at) {
    std::string bytes = good;
    for (int v = 0; v < 256; ++v) {
      if (v == static_cast<std::uint8_t>(good[at])) continue;
      bytes[at] = static_cast<char>(v);
      (void)parseBytes(bytes);
    }
  }
}

}  // namespace
}  // namespace zorv::binfmt::pe
