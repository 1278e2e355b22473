/*
 * Parses an ELF file's identification, file header and section header table from a ReaderAt,
 * checking every offset and count against the input size before reading. parse runs the steps in
 * order: the header, the bounds of the program header table, locating the section table and its
 * extended values in section 0, reading each section header, then resolving names from the name
 * table. Each failure is an "invalid ELF file: " message. readSection reads one section's bytes,
 * clipped to a limit and to the end of the input.
 */
#include "base/binfmt/elf.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/binfmt/words.hpp"
#include "base/io/reader_at.hpp"

namespace zorv::binfmt::elf {

namespace {

constexpr std::uint16_t kSectionIndexExtended = 0xffff;

Error invalid(std::string_view reason) { return Error::msg("invalid ELF file: " + std::string(reason)); }

// A read of a range already checked against the input; a failure here is
// the descriptor's own, kept as the cause.
Status readChecked(io::ReaderAt& r, std::span<std::uint8_t> buf, std::uint64_t offset,
                   std::string_view what) {
  // Callers check the range first, so a failure here is the reader's own and is kept as the cause.
  auto s = io::readFullAt(r, buf, offset);
  if (!s) return fail(Error::withCause("invalid ELF file: reading " + std::string(what), s.error()));
  return ok();
}

Result<Header> parseHeader(io::ReaderAt& r) {
  std::array<std::uint8_t, 64> buf{};
  // Only the first 16 bytes are read at first, because the class they hold decides whether the
  // header is 52 or 64 bytes.
  if (r.size() < 16) return fail(invalid("file shorter than its identification"));
  ZORV_TRY(readChecked(r, std::span(buf).first(16), 0, "identification"));
  if (std::memcmp(buf.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    return fail(invalid("bad magic number"));
  Header h;
  h.fileClass = buf[4];
  h.data = buf[5];
  h.identVersion = buf[6];
  h.osAbi = buf[7];
  h.abiVersion = buf[8];
  if (h.fileClass != kClass32 && h.fileClass != kClass64) return fail(invalid("unknown class"));
  if (h.data != kDataLittle && h.data != kDataBig) return fail(invalid("unknown data encoding"));
  if (h.identVersion != 1) return fail(invalid("unknown version"));
  bool is64 = h.fileClass == kClass64;
  std::size_t headerSize = is64 ? 64 : 52;
  if (r.size() < headerSize) return fail(invalid("file header past end of file"));
  ZORV_TRY(readChecked(r, std::span(buf).first(headerSize), 0, "file header"));
  // Words decodes fields in the byte order named by the data byte.
  Words w{buf, h.data == kDataBig};
  h.type = w.u16(16);
  h.machine = w.u16(18);
  h.version = w.u32(20);
  std::size_t at = 24;
  // Three address-sized fields follow offset 24. The 64-bit class ends them at 48 and the 32-bit
  // class at 36. The last field, shstrndx, then sits at byte 62 of 64 or byte 50 of 52.
  auto addr = [&] {
    std::uint64_t v = is64 ? w.u64(at) : w.u32(at);
    at += is64 ? 8 : 4;
    return v;
  };
  h.entry = addr();
  h.phoff = addr();
  h.shoff = addr();
  h.flags = w.u32(at);
  h.ehsize = w.u16(at + 4);
  h.phentsize = w.u16(at + 6);
  h.phnum = w.u16(at + 8);
  h.shentsize = w.u16(at + 10);
  h.shnum = w.u16(at + 12);
  h.shstrndx = w.u16(at + 14);
  if (h.version != 1) return fail(invalid("unknown version"));
  return h;
}

Status checkProgramTable(const Header& h, std::uint64_t size) {
  if (h.phnum == 0) return ok();
  // Entries must be 56 bytes for the 64-bit class and 32 for the 32-bit class. The table's size is
  // computed in 64 bits, where at most 65535 × 56 cannot overflow.
  if (h.phentsize != (h.fileClass == kClass64 ? 56 : 32))
    return fail(invalid("wrong program header entry size"));
  if (!fits(h.phoff, std::uint64_t{h.phnum} * h.phentsize, size)) {
    return fail(invalid("program header table past end of file"));
  }
  return ok();
}

Section decodeSection(const Words& w, bool is64) {
  Section s;
  s.nameOffset = w.u32(0);
  s.type = w.u32(4);
  // Each field follows the class's layout, and 32-bit values are widened into the same Section
  // fields.
  if (is64) {
    s.flags = w.u64(8);
    s.addr = w.u64(16);
    s.offset = w.u64(24);
    s.size = w.u64(32);
    s.link = w.u32(40);
    s.info = w.u32(44);
    s.addralign = w.u64(48);
    s.entsize = w.u64(56);
  } else {
    s.flags = w.u32(8);
    s.addr = w.u32(12);
    s.offset = w.u32(16);
    s.size = w.u32(20);
    s.link = w.u32(24);
    s.info = w.u32(28);
    s.addralign = w.u32(32);
    s.entsize = w.u32(36);
  }
  return s;
}

// Resolves the extended count and name index of section 0 and checks that
// the whole table lies within the input before any of it is held.
Status locateTable(io::ReaderAt& r, File& f, std::size_t entry) {
  const Header& h = f.header;
  f.sectionCount = h.shnum;
  f.nameTableIndex = h.shstrndx;
  if (h.shoff == 0) {
    // With no table, the count must be 0 and the name index either 0 or the extended marker. The
    // name index is then cleared so that no names are looked up.
    if (h.shnum != 0 || (h.shstrndx != 0 && h.shstrndx != kSectionIndexExtended)) {
      return fail(invalid("section count without a section table"));
    }
    f.nameTableIndex = 0;
    return ok();
  }
  // The entry size is 64 bytes for the 64-bit class and 40 for the 32-bit class, as chosen by
  // parse.
  if (h.shentsize != entry) return fail(invalid("wrong section header entry size"));
  if (!fits(h.shoff, entry, r.size())) return fail(invalid("section table past end of file"));
  // A count of 0 or the 0xffff marker means the real count lies in section 0's size field and the
  // real name index in its link field. Section 0 alone is read for that.
  if (h.shnum == 0 || h.shstrndx == kSectionIndexExtended) {
    std::array<std::uint8_t, 64> buf{};
    ZORV_TRY(readChecked(r, std::span(buf).first(entry), h.shoff, "section 0"));
    Section zero = decodeSection(Words{buf, h.data == kDataBig}, h.fileClass == kClass64);
    if (h.shnum == 0) f.sectionCount = zero.size;
    if (h.shstrndx == kSectionIndexExtended) f.nameTableIndex = zero.link;
  }
  if (f.sectionCount == 0) return fail(invalid("section table without sections"));
  // The check divides instead of multiplying a count that may be huge. For example, a size of
  // 4096, shoff 4000 and 64-byte entries allow 96 / 64 = 1 section.
  if (f.sectionCount > (r.size() - h.shoff) / entry) return fail(invalid("section table past end of file"));
  if (f.nameTableIndex >= f.sectionCount) return fail(invalid("section name table index out of range"));
  return ok();
}

Status readTable(io::ReaderAt& r, File& f, std::size_t entry) {
  // locateTable has already bounded the count, so this buffer is never larger than the input.
  std::vector<std::uint8_t> table(static_cast<std::size_t>(f.sectionCount * entry));
  ZORV_TRY(readChecked(r, table, f.header.shoff, "section table"));
  f.sections.reserve(static_cast<std::size_t>(f.sectionCount));
  for (std::uint64_t i = 0; i < f.sectionCount; ++i) {
    Words w{std::span(table).subspan(static_cast<std::size_t>(i * entry), entry), f.header.data == kDataBig};
    f.sections.push_back(decodeSection(w, f.header.fileClass == kClass64));
  }
  return ok();
}

Status readNames(io::ReaderAt& r, File& f) {
  // Index 0 stands for "no name table": every section is then unnamed.
  if (f.nameTableIndex == 0) return ok();
  const Section& table = f.sections[static_cast<std::size_t>(f.nameTableIndex)];
  // A NOBITS section has no bytes in the file, so it cannot hold names.
  if (table.type == kSectionNobits || !fits(table.offset, table.size, r.size())) {
    return fail(invalid("section name table past end of file"));
  }
  std::vector<std::uint8_t> names(static_cast<std::size_t>(table.size));
  ZORV_TRY(readChecked(r, names, table.offset, "section name table"));
  for (Section& s : f.sections) {
    // Every name offset must fall inside the table, and each name must end with a NUL before the
    // table's end.
    if (s.nameOffset >= names.size()) return fail(invalid("section name offset past name table"));
    auto begin = names.begin() + s.nameOffset;
    auto end = std::find(begin, names.end(), std::uint8_t{0});
    if (end == names.end()) return fail(invalid("unterminated section name"));
    s.name.assign(begin, end);
  }
  return ok();
}

}  // namespace

const Section* File::section(std::string_view name) const {
  // The first section with the name wins when names repeat, and null means none has it.
  for (const Section& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<File> parse(io::ReaderAt& r) {
  File f;
  f.header = ZORV_TRY(parseHeader(r));
  ZORV_TRY(checkProgramTable(f.header, r.size()));
  std::size_t entry = f.header.fileClass == kClass64 ? 64 : 40;
  ZORV_TRY(locateTable(r, f, entry));
  // A count of 0 can only remain when there is no section table, so such a file is returned with
  // no sections.
  if (f.sectionCount == 0) return f;
  ZORV_TRY(readTable(r, f, entry));
  ZORV_TRY(readNames(r, f));
  return f;
}

Result<std::vector<std::uint8_t>> readSection(io::ReaderAt& r, const Section& s, std::uint64_t limit) {
  if (s.type == kSectionNobits) return std::vector<std::uint8_t>{};
  std::uint64_t want = std::min(s.size, limit);
  // A section starting at or past the end of the input yields no bytes rather than an error.
  if (s.offset >= r.size()) return std::vector<std::uint8_t>{};
  want = std::min(want, r.size() - s.offset);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(want));
  // readAt may return fewer bytes than asked, and the vector is cut to what was read.
  std::size_t n = ZORV_TRY(r.readAt(out, s.offset));
  out.resize(n);
  return out;
}

}  // namespace zorv::binfmt::elf
