#pragma once

// Test-only: native files made at test time by Debian's own toolchain (gcc,
// objcopy, ld), so that the readers and checks see what a real compiler
// writes. Results are remembered per process: the same inputs build once.

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::testing {

struct AddedSection {
  std::string name{};
  std::string content{};
};

enum class ElfKind {
  SharedObject,  // gcc -shared -fPIC
  Executable,    // gcc -no-pie: ET_EXEC
  Elf32,         // gcc -m32 -shared -nostdlib
};

// An x86-64 (or 32-bit x86) ELF file with the sections added by objcopy in order.
std::string elfBinary(const std::vector<AddedSection>& sections, ElfKind kind = ElfKind::SharedObject);

enum class PeKind {
  Gui,      // --subsystem windows
  Console,  // --subsystem console
  Dll,      // --dll --subsystem windows
};

// A PE32+ AMD64 image linked by ld from an object compiled with -fno-ident,
// with each section added to the ELF object as read-only data before its
// conversion to pe-x86-64 (sections added afterwards are padded, which would
// change their bytes).
std::string peBinary(const std::vector<AddedSection>& sections, PeKind kind = PeKind::Gui);

// Little-endian fixed-width patches of a byte string at an offset.
void putLE(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t width);
std::uint64_t getLE(const std::string& bytes, std::size_t offset, std::size_t width);

}  // namespace zorv::testing
