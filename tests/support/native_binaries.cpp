/*
 * Builds real ELF and PE binaries at test time by running gcc, objcopy and ld in a temporary
 * TestTree, then returns the file's bytes. elfBinary and peBinary turn the section list and kind
 * into a text key, and remembered runs the matching build only the first time a key is asked for
 * in the process. putLE and getLE then read and patch little-endian integers inside the returned
 * bytes.
 */
#include "tests/support/native_binaries.hpp"

#include <map>
#include <mutex>

#include "tests/support/archive_tools.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

namespace {

using fs::testing::slurp;
using fs::testing::TestTree;

// Binary mode writes the content byte for byte, and the temporary stream closes at the end of the
// statement, so the file is complete before any tool reads it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// objcopy arguments adding each section from a file in dir, with flags when given.
std::vector<std::string> addSectionArgs(const TestTree& dir, const std::vector<AddedSection>& sections,
                                        const std::string& flags) {
  // Each section's bytes go to their own file named by its index, because --add-section takes
  // NAME=FILE. An empty flags string leaves out --set-section-flags entirely.
  std::vector<std::string> args;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::string file = dir / ("section" + std::to_string(i));
    writeFile(file, sections[i].content);
    args.push_back("--add-section");
    args.push_back(sections[i].name + "=" + file);
    if (!flags.empty()) {
      args.push_back("--set-section-flags");
      args.push_back(sections[i].name + "=" + flags);
    }
  }
  return args;
}

std::string cacheKey(const std::vector<AddedSection>& sections, int kind) {
  std::string key = std::to_string(kind);
  for (const AddedSection& s : sections)
    key += "\n" + std::to_string(s.name.size()) + s.name + std::to_string(s.content.size()) + ":" + s.content;
  return key;
}

// Each Build type, and so each caller's lambda, gets its own map and mutex. The build runs while
// the lock is held, so concurrent requests wait instead of building twice, and callers get a copy
// of the cached bytes.
template <class Build>
std::string remembered(const std::string& key, Build build) {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mu);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  return made[key] = build();
}

std::string buildElf(const std::vector<AddedSection>& sections, ElfKind kind) {
  TestTree dir;
  // Defining main lets the -no-pie executable link against gcc's usual start files.
  writeFile(dir / "module.c", "int zorv_module_entry(void) { return 7; }\nint main(void) { return 0; }\n");
  std::vector<std::string> cc;
  switch (kind) {
    case ElfKind::SharedObject:
      cc = {"-shared", "-fPIC"};
      break;
    case ElfKind::Executable:
      cc = {"-no-pie"};
      break;
    case ElfKind::Elf32:
      cc = {"-m32", "-shared", "-nostdlib"};
      break;
  }
  cc.insert(cc.end(), {"-o", dir / "plain", dir / "module.c"});
  runTool("/usr/bin/gcc", cc, "", dir.path());
  // objcopy refuses a second section of a name it already added: one call each.
  std::string current = dir / "plain";
  // Each pass reads the previous output and writes withN, so sections are added in the given
  // order. addSectionArgs sees one section at a time, so it always writes the file section0,
  // replacing the previous pass's copy only after objcopy has read it.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::string next = dir / ("with" + std::to_string(i));
    std::vector<std::string> args = addSectionArgs(dir, {sections[i]}, "");
    args.insert(args.end(), {current, next});
    runTool("/usr/bin/objcopy", args, "", dir.path());
    current = next;
  }
  // With no sections this is the compiler's own output, unchanged.
  return slurp(current);
}

std::string buildPe(const std::vector<AddedSection>& sections, PeKind kind) {
  TestTree dir;
  writeFile(dir / "main.c", "int mainCRTStartup(void) { return 0; }\n");
  // -fno-ident keeps gcc's .comment section out of the object.
  runTool("/usr/bin/gcc", {"-c", "-O2", "-fno-ident", "-o", dir / "main.o", dir / "main.c"}, "", dir.path());
  std::vector<std::string> args = addSectionArgs(dir, sections, "alloc,load,readonly,data");
  args.insert(args.end(), {dir / "main.o", dir / "with.o"});
  runTool("/usr/bin/objcopy", args, "", dir.path());
  // The ELF object, already carrying the sections, becomes a pe-x86-64 object for ld's i386pep
  // emulation.
  runTool("/usr/bin/objcopy", {"-O", "pe-x86-64", dir / "with.o", dir / "main.obj"}, "", dir.path());
  // Only main.obj is linked, so -e names its function as the image's entry point.
  std::vector<std::string> link = {"-m", "i386pep", "-e", "mainCRTStartup"};
  switch (kind) {
    case PeKind::Gui:
      link.insert(link.end(), {"--subsystem", "windows"});
      break;
    case PeKind::Console:
      link.insert(link.end(), {"--subsystem", "console"});
      break;
    case PeKind::Dll:
      link.insert(link.end(), {"--dll", "--subsystem", "windows"});
      break;
  }
  link.insert(link.end(), {"-o", dir / "out.exe", dir / "main.obj"});
  runTool("/usr/bin/ld", link, "", dir.path());
  return slurp(dir / "out.exe");
}

}  // namespace

std::string elfBinary(const std::vector<AddedSection>& sections, ElfKind kind) {
  return remembered(cacheKey(sections, static_cast<int>(kind)), [&] { return buildElf(sections, kind); });
}

std::string peBinary(const std::vector<AddedSection>& sections, PeKind kind) {
  return remembered(cacheKey(sections, 100 + static_cast<int>(kind)),
                    [&] { return buildPe(sections, kind); });
}

// Writes the value's lowest byte first; putLE(b, 4, 0x1234, 2) sets b[4] to 0x34 and b[5] to 0x12.
// at() throws std::out_of_range past the end, and bytes already written stay changed.
void putLE(std::string& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t getLE(const std::string& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  // Reads from the highest byte down, shifting left each time; bytes 0x34 0x12 at offset 4 with
  // width 2 give 0x1234.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
  return v;
}

}  // namespace zorv::testing
