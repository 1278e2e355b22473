#pragma once

// The ELF file header and section table, of both classes and byte orders.
// Every offset, size and count that locates the section table and the name
// table is checked against the input before it is used; a section's own data
// range is checked only when that section is read, so that a caller can name
// that failure in its own words. Errors read "invalid ELF file: <reason>".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::io {
class ReaderAt;
}

namespace zorv::binfmt::elf {

inline constexpr std::uint8_t kClass32 = 1;
inline constexpr std::uint8_t kClass64 = 2;
inline constexpr std::uint8_t kDataLittle = 1;
inline constexpr std::uint8_t kDataBig = 2;
inline constexpr std::uint16_t kTypeExec = 2;
inline constexpr std::uint16_t kTypeDyn = 3;
inline constexpr std::uint16_t kMachineX8664 = 62;
inline constexpr std::uint32_t kSectionProgbits = 1;
inline constexpr std::uint32_t kSectionNobits = 8;
inline constexpr std::uint64_t kFlagCompressed = 0x800;

struct Header {
  std::uint8_t fileClass = 0;
  std::uint8_t data = 0;
  std::uint8_t identVersion = 0;
  std::uint8_t osAbi = 0;
  std::uint8_t abiVersion = 0;
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint32_t version = 0;
  std::uint64_t entry = 0;
  std::uint64_t phoff = 0;
  std::uint64_t shoff = 0;
  std::uint32_t flags = 0;
  std::uint16_t ehsize = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  // As stored: 0 with an extended count in section 0's size, and 0xffff
  // with the name table's index in section 0's link.
  std::uint16_t shnum = 0;
  std::uint16_t shstrndx = 0;
};

struct Section {
  std::string name{};
  std::uint32_t nameOffset = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t addr = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;
};

struct File {
  Header header{};
  std::vector<Section> sections{};
  // The effective count and name-table index, extended forms resolved.
  std::uint64_t sectionCount = 0;
  std::uint64_t nameTableIndex = 0;

  // The first section of that name, or null.
  [[nodiscard]] const Section* section(std::string_view name) const;
};

Result<File> parse(io::ReaderAt& r);

// Up to `limit` bytes of the section's data; fewer when the file ends first
// (the caller compares the length with the section's size). A NOBITS section
// has no data in the file and reads as empty.
Result<std::vector<std::uint8_t>> readSection(io::ReaderAt& r, const Section& s, std::uint64_t limit);

}  // namespace zorv::binfmt::elf
