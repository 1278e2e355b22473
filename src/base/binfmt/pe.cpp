/*
 * Reads PE headers in file order. The DOS header gives, at 0x3c, the offset of the "PE\0\0"
 * signature, which is followed by the 20-byte COFF file header. Next come an optional header of
 * the size the file header states and a table of numberOfSections 40-byte section headers. Each
 * step checks its range with fits against r.size() before allocating or reading. It then reads the
 * bytes into a buffer and decodes them with little-endian Words. Every failure text starts
 * "invalid PE file: "; a failed read also keeps the reader's error as its cause.
 */
#include "base/binfmt/pe.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/binfmt/words.hpp"
#include "base/io/reader_at.hpp"

namespace zorv::binfmt::pe {

namespace {

constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
// The optional header's fixed part ends after numberOfRvaAndSizes. PE32: 32 bytes up to imageBase
// + 40 + 4 × 4 + 8 = 96. PE32+: 32 + 40 + 4 × 8 + 8 = 112.
constexpr std::size_t kFixedPE32 = 96;
constexpr std::size_t kFixedPE32Plus = 112;

Error invalid(std::string_view reason) { return Error::msg("invalid PE file: " + std::string(reason)); }

// Ranges are checked before this is called, so a failure here is the reader's own; it is wrapped
// with the name of what was being read.
Status readChecked(io::ReaderAt& r, std::span<std::uint8_t> buf, std::uint64_t offset,
                   std::string_view what) {
  auto s = io::readFullAt(r, buf, offset);
  if (!s) return fail(Error::withCause("invalid PE file: reading " + std::string(what), s.error()));
  return ok();
}

Result<std::uint32_t> parseDosHeader(io::ReaderAt& r) {
  // Checked before reading, so a short file gets this reason rather than a read error.
  if (r.size() < kDosHeaderSize) return fail(invalid("DOS header past end of file"));
  std::array<std::uint8_t, kDosHeaderSize> dos{};
  ZORV_TRY(readChecked(r, dos, 0, "DOS header"));
  if (dos[0] != 'M' || dos[1] != 'Z') return fail(invalid("DOS signature missing"));
  // e_lfanew is returned unchecked; parseFileHeader checks the range it points to.
  return Words{dos}.u32(0x3c);
}

Result<FileHeader> parseFileHeader(io::ReaderAt& r, std::uint64_t peOffset) {
  // The offset is 64-bit, so 0xffffffff + 24 does not wrap; any offset past the input fails fits.
  if (!fits(peOffset, 4 + kFileHeaderSize, r.size())) return fail(invalid("PE header past end of file"));
  std::array<std::uint8_t, 4 + kFileHeaderSize> buf{};
  ZORV_TRY(readChecked(r, buf, peOffset, "PE header"));
  // The literal has a fifth zero as terminator; only the first four bytes are compared.
  if (std::memcmp(buf.data(), "PE\0\0", 4) != 0) return fail(invalid("PE signature missing"));
  // The view starts after the signature, so the offsets below are those of the COFF header itself.
  Words w{std::span(buf).subspan(4)};
  return FileHeader{.machine = w.u16(0),
                    .numberOfSections = w.u16(2),
                    .timeDateStamp = w.u32(4),
                    .pointerToSymbolTable = w.u32(8),
                    .numberOfSymbols = w.u32(12),
                    .sizeOfOptionalHeader = w.u16(16),
                    .characteristics = w.u16(18)};
}

// The fields from SectionAlignment on, whose widths differ only in the four
// sizes of stack and heap.
void decodeWindowsFields(const Words& w, std::size_t at, bool plus, OptionalHeader& h) {
  std::size_t wide = plus ? 8 : 4;
  h.sectionAlignment = w.u32(at);
  h.fileAlignment = w.u32(at + 4);
  h.majorOperatingSystemVersion = w.u16(at + 8);
  h.minorOperatingSystemVersion = w.u16(at + 10);
  h.majorImageVersion = w.u16(at + 12);
  h.minorImageVersion = w.u16(at + 14);
  h.majorSubsystemVersion = w.u16(at + 16);
  h.minorSubsystemVersion = w.u16(at + 18);
  h.win32VersionValue = w.u32(at + 20);
  h.sizeOfImage = w.u32(at + 24);
  h.sizeOfHeaders = w.u32(at + 28);
  h.checkSum = w.u32(at + 32);
  h.subsystem = w.u16(at + 36);
  h.dllCharacteristics = w.u16(at + 38);
  // Both forms reach the stack and heap sizes at 32 + 40 = 72.
  at += 40;
  h.sizeOfStackReserve = w.get(at, wide);
  h.sizeOfStackCommit = w.get(at + wide, wide);
  h.sizeOfHeapReserve = w.get(at + 2 * wide, wide);
  h.sizeOfHeapCommit = w.get(at + 3 * wide, wide);
  // PE32 ends the sizes at 72 + 16 = 88 and PE32+ at 72 + 32 = 104, so loaderFlags and the count
  // fill the last 8 bytes of the 96 or 112.
  at += 4 * wide;
  h.loaderFlags = w.u32(at);
  h.numberOfRvaAndSizes = w.u32(at + 4);
}

Result<OptionalHeader> decodeOptionalHeader(std::span<const std::uint8_t> bytes) {
  // The magic needs two bytes before the form, and with it the fixed size, is known; a shorter
  // header gets the same reason as below.
  if (bytes.size() < 2) return fail(invalid("optional header too short"));
  Words w{bytes};
  OptionalHeader h;
  h.magic = w.u16(0);
  if (h.magic != kMagicPE32 && h.magic != kMagicPE32Plus)
    return fail(invalid("unknown optional header magic"));
  bool plus = h.magic == kMagicPE32Plus;
  std::size_t fixed = plus ? kFixedPE32Plus : kFixedPE32;
  if (bytes.size() < fixed) return fail(invalid("optional header too short"));
  h.majorLinkerVersion = w.u8(2);
  h.minorLinkerVersion = w.u8(3);
  h.sizeOfCode = w.u32(4);
  h.sizeOfInitializedData = w.u32(8);
  h.sizeOfUninitializedData = w.u32(12);
  h.addressOfEntryPoint = w.u32(16);
  h.baseOfCode = w.u32(20);
  if (plus) {
    h.imageBase = w.u64(24);
  } else {
    h.baseOfData = w.u32(24);
    h.imageBase = w.u32(28);
  }
  decodeWindowsFields(w, 32, plus, h);
  // Dividing the room instead of multiplying the count keeps a count near 2^32 from overflowing.
  // bytes.size() ≥ fixed here, so the subtraction cannot wrap. Example: 240 bytes of PE32+ leave
  // (240 − 112) / 8 = 16 entries.
  if (h.numberOfRvaAndSizes > (bytes.size() - fixed) / 8) {
    return fail(invalid("data directories past optional header"));
  }
  // Each entry is 8 bytes: the address, then the size.
  for (std::size_t i = 0; i < h.numberOfRvaAndSizes; ++i) {
    h.dataDirectories.push_back({w.u32(fixed + 8 * i), w.u32(fixed + 8 * i + 4)});
  }
  return h;
}

Section decodeSection(const Words& w) {
  Section s;
  // All eight bytes are copied as stored, with no terminator added.
  std::memcpy(s.rawName.data(), w.bytes.data(), 8);
  s.virtualSize = w.u32(8);
  s.virtualAddress = w.u32(12);
  s.sizeOfRawData = w.u32(16);
  s.pointerToRawData = w.u32(20);
  s.pointerToRelocations = w.u32(24);
  s.pointerToLinenumbers = w.u32(28);
  s.numberOfRelocations = w.u16(32);
  s.numberOfLinenumbers = w.u16(34);
  s.characteristics = w.u32(36);
  return s;
}

}  // namespace

std::string Section::name() const {
  // An eight-character name has no zero, so find stops at the end of the array.
  auto end = std::find(rawName.begin(), rawName.end(), '\0');
  return std::string(rawName.begin(), end);
}

Result<File> parse(io::ReaderAt& r) {
  File f;
  f.peOffset = ZORV_TRY(parseDosHeader(r));
  f.fileHeader = ZORV_TRY(parseFileHeader(r, f.peOffset));
  // Widened before adding, so a peOffset near 2^32 does not wrap in 32 bits.
  std::uint64_t optionalAt = std::uint64_t{f.peOffset} + 4 + kFileHeaderSize;
  std::uint64_t optionalSize = f.fileHeader.sizeOfOptionalHeader;
  if (!fits(optionalAt, optionalSize, r.size())) return fail(invalid("optional header past end of file"));
  // A size of 0 leaves optionalHeader empty, and the section table then follows the file header
  // directly.
  if (optionalSize > 0) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(optionalSize));
    ZORV_TRY(readChecked(r, buf, optionalAt, "optional header"));
    f.optionalHeader = ZORV_TRY(decodeOptionalHeader(buf));
  }
  std::uint64_t tableAt = optionalAt + optionalSize;
  // At most 65,535 × 40 = 2,621,400 bytes; the product is formed in 64 bits.
  std::uint64_t tableSize = std::uint64_t{f.fileHeader.numberOfSections} * kSectionHeaderSize;
  if (!fits(tableAt, tableSize, r.size())) return fail(invalid("section table past end of file"));
  std::vector<std::uint8_t> table(static_cast<std::size_t>(tableSize));
  ZORV_TRY(readChecked(r, table, tableAt, "section table"));
  f.sections.reserve(f.fileHeader.numberOfSections);
  // The table was read whole, so each 40-byte subspan lies within it.
  for (std::size_t i = 0; i < f.fileHeader.numberOfSections; ++i) {
    f.sections.push_back(
        decodeSection(Words{std::span(table).subspan(i * kSectionHeaderSize, kSectionHeaderSize)}));
  }
  return f;
}

}  // namespace zorv::binfmt::pe
