#pragma once

// The PE headers and section table: DOS header, signature, COFF file header,
// the PE32 or PE32+ optional header and up to 65,535 sections with their raw
// 8-byte names. Every offset, size and count of the headers and the section
// table is checked against the input before use; section data is left to the
// caller. Errors read "invalid PE file: <reason>".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::io {
class ReaderAt;
}

namespace zorv::binfmt::pe {

inline constexpr std::uint16_t kMagicPE32 = 0x10b;
inline constexpr std::uint16_t kMagicPE32Plus = 0x20b;
inline constexpr std::uint16_t kMachineAmd64 = 0x8664;

struct FileHeader {
  std::uint16_t machine = 0;
  std::uint16_t numberOfSections = 0;
  std::uint32_t timeDateStamp = 0;
  std::uint32_t pointerToSymbolTable = 0;
  std::uint32_t numberOfSymbols = 0;
  std::uint16_t sizeOfOptionalHeader = 0;
  std::uint16_t characteristics = 0;
};

struct DataDirectory {
  std::uint32_t virtualAddress = 0;
  std::uint32_t size = 0;
};

// Both forms in one record: PE32 has baseOfData and 32-bit fields where
// PE32+ has 64-bit ones.
struct OptionalHeader {
  std::uint16_t magic = 0;
  std::uint8_t majorLinkerVersion = 0;
  std::uint8_t minorLinkerVersion = 0;
  std::uint32_t sizeOfCode = 0;
  std::uint32_t sizeOfInitializedData = 0;
  std::uint32_t sizeOfUninitializedData = 0;
  std::uint32_t addressOfEntryPoint = 0;
  std::uint32_t baseOfCode = 0;
  std::uint32_t baseOfData = 0;
  std::uint64_t imageBase = 0;
  std::uint32_t sectionAlignment = 0;
  std::uint32_t fileAlignment = 0;
  std::uint16_t majorOperatingSystemVersion = 0;
  std::uint16_t minorOperatingSystemVersion = 0;
  std::uint16_t majorImageVersion = 0;
  std::uint16_t minorImageVersion = 0;
  std::uint16_t majorSubsystemVersion = 0;
  std::uint16_t minorSubsystemVersion = 0;
  std::uint32_t win32VersionValue = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t checkSum = 0;
  std::uint16_t subsystem = 0;
  std::uint16_t dllCharacteristics = 0;
  std::uint64_t sizeOfStackReserve = 0;
  std::uint64_t sizeOfStackCommit = 0;
  std::uint64_t sizeOfHeapReserve = 0;
  std::uint64_t sizeOfHeapCommit = 0;
  std::uint32_t loaderFlags = 0;
  std::uint32_t numberOfRvaAndSizes = 0;
  std::vector<DataDirectory> dataDirectories{};
};

struct Section {
  // As stored: a name of eight characters fills the field with no zero byte.
  std::array<char, 8> rawName{};
  std::uint32_t virtualSize = 0;
  std::uint32_t virtualAddress = 0;
  std::uint32_t sizeOfRawData = 0;
  std::uint32_t pointerToRawData = 0;
  std::uint32_t pointerToRelocations = 0;
  std::uint32_t pointerToLinenumbers = 0;
  std::uint16_t numberOfRelocations = 0;
  std::uint16_t numberOfLinenumbers = 0;
  std::uint32_t characteristics = 0;

  // The raw name up to its first zero byte.
  [[nodiscard]] std::string name() const;
};

struct File {
  std::uint32_t peOffset = 0;
  FileHeader fileHeader{};
  std::optional<OptionalHeader> optionalHeader{};
  std::vector<Section> sections{};
};

Result<File> parse(io::ReaderAt& r);

}  // namespace zorv::binfmt::pe
