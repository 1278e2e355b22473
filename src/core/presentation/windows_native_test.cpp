/*
 * Tests the Windows native bridge checks against executables built in memory by
 * WindowsNativeBinary. The checks covered are InspectWindowsNativeBridge, readWindowsNativeSection
 * on section headers patched one field at a time, checkWindowsNativeWireLayout and
 * orderedNativeLayout on hand-written ABI texts with little-endian word strings, and the two
 * artifact verifiers on a manifest sealed around the built executable. Almost every case compares
 * `outcome`'s text ("ok" on success, else the error text) with an exact sentence, so rewording any
 * error message breaks these tests. Fixtures are rebuilt per case so that one patch never reaches
 * the next case.
 */
#include "core/presentation/windows_native.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/binfmt/pe.hpp"
#include "base/io/reader.hpp"
#include "base/io/reader_at.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/native_fixture.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/windows_native_binary.hpp"

namespace zorv::presentation {
namespace {

namespace pe = binfmt::pe;
using testing::outcome;
using zorv::testing::getLE;
using zorv::testing::PeKind;
using zorv::testing::PeOffsets;
using zorv::testing::putLE;
using zorv::testing::WindowsNativeBinary;
namespace nt = native::testing;

// Every refused image kind in RefusesAnythingButA64BitGuiExecutable must yield this one sentence,
// whichever header field broke the rule.
constexpr std::string_view kGui = "Windows AMD64 GUI executable required for the native bridge";
constexpr std::string_view kDiffers =
    "embedded Windows native bridge differs from the expected witness or project";
constexpr std::string_view kAbiIdentity = "embedded Windows native ABI identity differs";

// The identity that matches `b` field for field, so a case that changes one field sees only that
// field's effect.
WindowsNativeBridgeIdentity identityOf(const WindowsNativeBinary& b) {
  return {.projectId = b.projectId,
          .bridgeSha256 = b.bridgeSha256(),
          .engineId = b.engineId,
          .abiId = b.abiId,
          .compilerWitnessSha256 = b.compilerWitness};
}

// Wraps the executable bytes in an in-memory ReaderAt and reduces the result to "ok" or the error
// text.
std::string inspect(const std::string& exe, const WindowsNativeBridgeIdentity& id) {
  io::BytesReaderAt r(exe);
  return outcome(InspectWindowsNativeBridge(r, id));
}

// The bridge built from `b` with one change, its identity following it
// except where the case says otherwise.
std::string inspectBridge(WindowsNativeBinary b, const std::function<void(nt::Node&)>& change) {
  // Taken before the change so that project, engine, ABI and witness still describe the unchanged
  // binary.
  WindowsNativeBridgeIdentity id = identityOf(b);
  change(b.doc);
  // The bridge digest is recomputed after the change so the checksum comparison passes and the
  // case reaches the check it is aimed at.
  id.bridgeSha256 = b.bridgeSha256();
  return inspect(b.exe(), id);
}

TEST(WindowsNativeBridgeTest, ReturnsTheBridgeOfALinkedGuiExecutable) {
  WindowsNativeBinary b;
  std::string exe = b.exe();
  io::BytesReaderAt r(exe);
  auto bridge = InspectWindowsNativeBridge(r, identityOf(b));
  ASSERT_TRUE(bridge) << bridge.error().text();
  EXPECT_EQ(std::string(bridge->raw.begin(), bridge->raw.end()), b.metadata());
  EXPECT_EQ(bridge->model.projectId, b.projectId);
  EXPECT_EQ(bridge->model.protocol, 34);
}

TEST(WindowsNativeBridgeTest, RefusesAnythingButA64BitGuiExecutable) {
  WindowsNativeBinary b;
  const std::string gui = b.exe();
  PeOffsets at(gui);
  struct Case {
    const char* name;
    std::string exe;
  };
  // Returns a copy of the valid GUI image with one little-endian field of `width` bytes
  // overwritten, so each case breaks exactly one rule.
  auto patched = [&](std::size_t offset, std::uint64_t value, std::size_t width) {
    std::string e = gui;
    putLE(e, offset, value, width);
    return e;
  };
  const std::vector<Case> cases = {
      {"DLL", b.exe(PeKind::Dll)},
      {"console", b.exe(PeKind::Console)},
      {"PE32 optional header", patched(at.optional, pe::kMagicPE32, 2)},
      {"i386 machine", patched(at.pe + 4, 0x14c, 2)},
      {"97 sections", patched(at.pe + 6, 97, 2)},
      {"not an executable image", patched(at.pe + 22, getLE(gui, at.pe + 22, 2) & ~0x2ULL, 2)},
  };
  // The unpatched image must pass first; otherwise a failing case could come from the fixture
  // rather than from its patch.
  ASSERT_EQ(inspect(gui, identityOf(b)), "ok");
  for (const Case& c : cases) EXPECT_EQ(inspect(c.exe, identityOf(b)), kGui) << c.name;
}

TEST(WindowsNativeBridgeTest, ShowsEverySentenceOfTheBridgeIdentity) {
  WindowsNativeBinary b;
  const std::string exe = b.exe();
  struct Case {
    const char* name;
    std::function<void(WindowsNativeBridgeIdentity&)> change;
    std::string_view want;
  };
  // Malformed identity values are refused with format sentences before any comparison. A wrong
  // bridge digest gets its own checksum sentence, and every other mismatch shares kDiffers.
  const std::vector<Case> cases = {
      {"project id breaks the identifier rule", [](auto& id) { id.projectId = "plant project"; },
       "exact Windows native project identity required"},
      {"witness is no digest", [](auto& id) { id.compilerWitnessSha256 = 'b'; },
       "exact Windows native bridge and witness digests required"},
      {"upper-case bridge digest",
       [](auto& id) {
         // Digests must be lower-case hex, so an upper-cased copy of the correct digest is refused
         // as malformed rather than as different.
         for (char& c : id.bridgeSha256) c = static_cast<char>(std::toupper(c));
       },
       "exact Windows native bridge and witness digests required"},
      {"another bridge digest", [](auto& id) { id.bridgeSha256 = testing::digest('f'); },
       "embedded Windows native bridge checksum differs"},
      {"another project", [](auto& id) { id.projectId = "other-project"; }, kDiffers},
      {"another engine", [](auto& id) { id.engineId = testing::digest('e'); }, kDiffers},
      {"another ABI id", [](auto& id) { id.abiId = testing::digest('e'); }, kDiffers},
      {"another compiler witness", [](auto& id) { id.compilerWitnessSha256 = testing::digest('e'); },
       kDiffers},
  };
  for (const Case& c : cases) {
    WindowsNativeBridgeIdentity id = identityOf(b);
    c.change(id);
    EXPECT_EQ(inspect(exe, id), c.want) << c.name;
  }
}

TEST(WindowsNativeBridgeTest, TheBridgeMustBeAProtocol34AliasedMonitoredOne) {
  using nt::Family;
  struct Case {
    const char* name;
    nt::Profile profile;
  };
  const std::vector<Case> cases = {
      // The metadata rules allow a monitoring binding only at protocol 34.
      {"protocol 33", {33, nt::Capacity::none, {Family::windowsAlias}}},
      {"no network alias", {34, nt::Capacity::none, {Family::telemetryMonitoring}}},
      {"no monitoring binding", {34, nt::Capacity::none, {Family::windowsAlias}}},
  };
  for (const Case& c : cases) {
    // Each profile builds a complete binary whose identity matches it, so the refusal comes from
    // the bridge's content and not from a digest mismatch.
    WindowsNativeBinary b(c.profile);
    EXPECT_EQ(inspect(b.exe(), identityOf(b)), kDiffers) << c.name;
  }
  // A bridge that ParseMetadata refuses is refused with its error.
  WindowsNativeBinary b;
  // The protocol is changed inside the metadata document and the digest follows it, so the error
  // seen is the metadata parser's own sentence rather than kDiffers.
  EXPECT_EQ(inspectBridge(b, [](nt::Node& d) { d.set("protocol", 33); }),
            "native chart extensions require explicit future protocol34");
}

TEST(WindowsNativeBridgeTest, HashesTheRawAbiTextAndRefusesASecondOne) {
  WindowsNativeBinary b;
  // Rewrites the ABI as raw text with a space after the opening brace. The JSON value is unchanged
  // but its text differs from what abiId was computed over, so the ABI identity check refuses it.
  auto reindented = [](nt::Node& d) {
    nt::Node& abi = *d.find("abi");
    abi = nt::Node::rawText("{ " + abi.dump().substr(1));
  };
  EXPECT_EQ(inspectBridge(b, reindented), kAbiIdentity);

  // The metadata model merges the structures of two ABI members, the wire
  // check could walk only one: a bridge names its ABI once, in any case.
  const std::string decoy = R"({"formatVersion":1,"protocol":34,"endian":"little","structs":{}})";
  // The second member's key differs only in case, which shows that ABI member names are matched
  // without regard to case.
  auto same = [&](nt::Node& d) { d.members.emplace_back("ABI", *d.find("abi")); };
  auto decoyFirst = [&](nt::Node& d) {
    nt::Node real = *d.find("abi");
    *d.find("abi") = nt::Node::rawText(decoy);
    d.members.emplace_back("ABI", real);
  };
  // A second, lower-case `abi` member placed after the real one is refused as well, so the check
  // is not decided by which member comes first.
  auto decoySecond = [&](nt::Node& d) { d.members.emplace_back("abi", nt::Node::rawText(decoy)); };
  EXPECT_EQ(inspectBridge(b, same), kAbiIdentity);
  EXPECT_EQ(inspectBridge(b, decoyFirst), kAbiIdentity);
  EXPECT_EQ(inspectBridge(b, decoySecond), kAbiIdentity);
}

// The structures split over two `structs` members: the metadata model would
// merge them, the wire check would walk the second alone, and the first
// one's structure would be checked against no word of the section.
TEST(WindowsNativeBridgeTest, AStructsMemberGivenTwiceIsRefused) {
  // Both spellings are tried because member names are matched without regard to case, so "Structs"
  // counts as a second `structs`.
  for (const char* key : {"structs", "Structs"}) {
    WindowsNativeBinary b;
    const std::vector<nt::StructLayout> all = nt::NativeMetadataBuilder(b.profile).structures();
    ASSERT_GE(all.size(), 2U);
    nt::Node first = nt::Node::object();
    first.set(all[0].name, all[0].node());
    nt::Node rest = nt::Node::object();
    for (std::size_t i = 1; i < all.size(); ++i) rest.set(all[i].name, all[i].node());
    nt::Node& abi = *b.doc.find("abi");
    *abi.find("structs") = rest;
    // The first structure goes into its own member, inserted just before the ABI's last member.
    abi.members.insert(abi.members.end() - 1, {key, first});
    // abiId, the monitoring binding's copy of it and the section words are all brought in line
    // with the split ABI, so that the repeated key is the only remaining fault.
    b.abiId = testing::hexOf(abi.dump());
    b.doc.find("telemetryMonitoring")->set("abiId", b.abiId);
    b.words = zorv::testing::abiWords({all.begin() + 1, all.end()}, 34);
    EXPECT_EQ(inspect(b.exe(), identityOf(b)), "duplicate JSON property") << key;
  }
}

// The parsed headers of a linked executable, to break one field at a time.
struct SectionFixture {
  WindowsNativeBinary b;
  std::string exe = b.exe();
  pe::File file;

  SectionFixture() {
    io::BytesReaderAt r(exe);
    // `value()` on a failed parse ends the test at construction; every section case depends on the
    // unmodified headers parsing.
    file = pe::parse(r).value();
  }
  // Returns a reference so a case can edit the parsed header in place; a missing name throws
  // rather than letting a case patch nothing.
  pe::Section& at(std::string_view name) {
    for (pe::Section& s : file.sections) {
      if (s.name() == name) return s;
    }
    throw std::runtime_error("no section " + std::string(name));
  }
  // Reads with the patched `file` headers against the possibly patched `exe` bytes and returns
  // either the error text or the section content as a string.
  std::string read(std::string_view name, std::uint64_t limit = kWindowsAbiLimit) {
    io::BytesReaderAt r(exe);
    auto got = readWindowsNativeSection(r, file, *file.optionalHeader, name, limit);
    if (!got) return got.error().text();
    return std::string(reinterpret_cast<const char*>(got->bytes().data()), got->bytes().size());
  }
};

TEST(WindowsNativeSectionTest, BreaksEachRuleOnce) {
  const std::string bounded = "bounded read-only Windows native section required: .zorvabi";
  const std::string overlap = "Windows native section overlaps another section: .zorvabi";
  const std::string padding = "invalid Windows native section data or padding: .zorvabi";
  // The expected `.zorvabi` content. A successful read returns exactly these bytes, which are the
  // section's first virtual-size bytes.
  const std::string words = SectionFixture().b.words;
  using Patch = std::function<void(SectionFixture&)>;
  // Builds a patch that sets one 32-bit header field, chosen by pointer to member, on the
  // `.zorvabi` section.
  auto set = [](std::uint32_t pe::Section::*field, std::uint32_t value) -> Patch {
    return [=](SectionFixture& f) { f.at(".zorvabi").*field = value; };
  };
  // Builds a patch that clears and then sets bits in the section's characteristics, so one flag
  // rule is broken at a time.
  auto flags = [](std::uint32_t clear, std::uint32_t add) -> Patch {
    return [=](SectionFixture& f) {
      auto& c = f.at(".zorvabi").characteristics;
      c = (c & ~clear) | add;
    };
  };
  // Moves the section's raw data to the end of the file with `extra` bytes
  // of padding, the last of them `last`.
  auto padded = [](std::uint32_t extra, char last) -> Patch {
    // Appends the content with `extra` bytes of padding after it and points the header at this
    // copy, so the raw size exceeds the virtual size by exactly `extra`.
    return [=](SectionFixture& f) {
      pe::Section& s = f.at(".zorvabi");
      std::string content = f.exe.substr(s.pointerToRawData, s.virtualSize);
      s.pointerToRawData = static_cast<std::uint32_t>(f.exe.size());
      s.sizeOfRawData = s.virtualSize + extra;
      f.exe += content + std::string(extra, '\0');
      f.exe.back() = last;
    };
  };
  // The section's virtual size: the "raw size at virtual size" case and the limit checks below
  // rely on it being the word string's length.
  auto vs = static_cast<std::uint32_t>(words.size());
  struct Case {
    const char* name;
    Patch patch;
    std::string want;
  };
  // The cases show that padding past the virtual size may run to 65535 bytes and must be all zero,
  // and that a zero-sized section sharing a place does not count as an overlap.
  const std::vector<Case> cases = {
      {"missing", [](SectionFixture& f) { f.at(".zorvabi").rawName[7] = 'x'; }, bounded},
      {"relocation pointer", set(&pe::Section::pointerToRelocations, 0x100), bounded},
      {"relocations listed", [](SectionFixture& f) { f.at(".zorvabi").numberOfRelocations = 1; }, bounded},
      {"initialized data clear", flags(0x40, 0), bounded},
      {"readable clear", flags(0x40000000, 0), bounded},
      {"code", flags(0, 0x20), bounded},
      {"uninitialized data", flags(0, 0x80), bounded},
      {"executable", flags(0, 0x20000000), bounded},
      {"writable", flags(0, 0x80000000), bounded},
      {"virtual size 0", set(&pe::Section::virtualSize, 0), bounded},
      {"raw size below virtual size", set(&pe::Section::sizeOfRawData, vs - 1), bounded},
      {"raw size at virtual size", set(&pe::Section::sizeOfRawData, vs), words},
      {"padding of 65535 zero bytes", padded(65535, '\0'), words},
      {"padding of 65536 bytes", padded(65536, '\0'), bounded},
      {"non-zero padding byte", padded(16, '\x01'), padding},
      {"raw data below the headers",
       [](SectionFixture& f) {
         f.at(".zorvabi").pointerToRawData = f.file.optionalHeader->sizeOfHeaders - 1;
       },
       bounded},
      {"address below the headers",
       [](SectionFixture& f) { f.at(".zorvabi").virtualAddress = f.file.optionalHeader->sizeOfHeaders - 1; },
       bounded},
      {"ends at the image size",
       [=](SectionFixture& f) { f.at(".zorvabi").virtualAddress = f.file.optionalHeader->sizeOfImage - vs; },
       words},
      {"ends past the image size",
       [=](SectionFixture& f) {
         f.at(".zorvabi").virtualAddress = f.file.optionalHeader->sizeOfImage - vs + 1;
       },
       bounded},
      {"end wraps in 32 bits", set(&pe::Section::virtualAddress, 0xffffffff - vs + 2), bounded},
      {"overlaps .text in the file",
       [](SectionFixture& f) { f.at(".zorvabi").pointerToRawData = f.at(".text").pointerToRawData + 8; },
       overlap},
      {"overlaps .text in memory",
       [](SectionFixture& f) { f.at(".zorvabi").virtualAddress = f.at(".text").virtualAddress + 8; },
       overlap},
      {"an empty section in the same place",
       [](SectionFixture& f) {
         pe::Section& text = f.at(".text");
         text.pointerToRawData = f.at(".zorvabi").pointerToRawData;
         text.sizeOfRawData = 0;
         text.virtualAddress = f.at(".zorvabi").virtualAddress;
         text.virtualSize = 0;
       },
       words},
      {"raw data past the end of the file",
       [](SectionFixture& f) {
         // Only 8 bytes of the section's raw data remain in the file, so the read comes up short
         // and is reported with the data-or-padding sentence.
         f.at(".zorvabi").pointerToRawData = static_cast<std::uint32_t>(f.exe.size() - 8);
       },
       padding},
  };
  for (const Case& c : cases) {
    SectionFixture f;
    c.patch(f);
    EXPECT_EQ(f.read(".zorvabi"), c.want) << c.name;
  }
  SectionFixture f;
  // The limit is inclusive: a virtual size equal to it is read, and one byte over it is refused.
  EXPECT_EQ(f.read(".zorvabi", vs), words) << "virtual size at the limit";
  EXPECT_EQ(f.read(".zorvabi", vs - 1), bounded) << "virtual size over the limit";
  // Renaming `.zorvabi` to `.zorvbr` leaves two sections with the bridge's name, which must be
  // refused rather than resolved by picking one.
  f.at(".zorvabi").rawName = {'.', 'z', 'o', 'r', 'v', 'b', 'r', '\0'};
  EXPECT_EQ(f.read(".zorvbr"), "duplicate Windows native section .zorvbr");
}

// A file-descriptor reader must give the same bytes as the in-memory reader, whether NativeSection
// views the bytes or owns a copy of them.
TEST(WindowsNativeSectionTest, ReadsFromAFileReaderAsFromMemory) {
  SectionFixture f;
  fs::testing::TestTree dir;
  std::string path = dir / "hmi.exe";
  std::ofstream(path, std::ios::binary) << f.exe;
  fs::File file = fs::open(path, O_RDONLY).value();
  io::FdReaderAt r(file.fd(), path, f.exe.size());
  auto got = readWindowsNativeSection(r, f.file, *f.file.optionalHeader, ".zorvabi", kWindowsAbiLimit);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->bytes().data()), got->bytes().size()), f.b.words);
}

// Packs each word as 4 little-endian bytes in order, building the section content that the wire
// check expects.
std::string le(std::initializer_list<std::uint32_t> words) {
  std::string out(4 * words.size(), '\0');
  std::size_t i = 0;
  for (std::uint32_t w : words) putLE(out, 4 * i++, w, 4);
  return out;
}

// Protocol 34 by default, the only protocol the bridge rules accept.
std::string wire(std::string_view abi, const std::string& section, std::int64_t protocol = 34) {
  return outcome(checkWindowsNativeWireLayout(abi, protocol, testing::bytesOf(section)));
}

TEST(WindowsNativeWireLayoutTest, WordsFollowTheAbiTextInDocumentOrder) {
  // Keys inside a structure match in any case (`Bytes`, `FIELDS`, `OFFSET`) and unknown members
  // such as `note` are ignored.
  const std::string abi =
      R"({"structs":{"zeta":{"bytes":16,"fields":{"b":{"offset":8,"bytes":8},"a":{"offset":0,"bytes":8}}},)"
      R"("alpha":{"Bytes":4,"FIELDS":{"x":{"OFFSET":0,"bytes":4,"note":"ignored"}}}}})";
  // After six header words that include protocol 34 come the structure count 2, then zeta (16
  // bytes, 2 fields: b at 8 size 8, a at 0 size 8), then alpha (4 bytes, 1 field: x at 0 size 4).
  // Structures and fields follow document order, not name order.
  const std::string section = le({0x5A414249, 1, 34, 0x01020304, 8, 8, 2, 16, 2, 8, 8, 0, 8, 4, 1, 0, 4});
  // Pins the byte order of the first four header words, so `le` and the checker agree on
  // little-endian output.
  ASSERT_EQ(section.substr(0, 16), std::string("IBAZ\x01\0\0\0\x22\0\0\0\x04\x03\x02\x01", 16));
  EXPECT_EQ(wire(abi, section), "ok");

  const std::string count = "embedded Windows native ABI word count differs";
  const std::string layout = "embedded Windows native ABI layout differs from the bridge";
  const std::string swapped =
      R"({"structs":{"alpha":{"bytes":4,"fields":{"x":{"offset":0,"bytes":4}}},)"
      R"("zeta":{"bytes":16,"fields":{"b":{"offset":8,"bytes":8},"a":{"offset":0,"bytes":8}}}}})";
  struct Case {
    const char* name;
    std::string abi;
    std::string section;
    std::int64_t protocol;
    std::string want;
  };
  // Computed once; the test only requires that an out-of-range size is refused before any word
  // comparison, so the result is neither "ok" nor the layout sentence.
  const std::string uint32Error = wire(R"({"structs":{"s":{"bytes":-1,"fields":{}}}})", section);
  // Too few or too many words give the count sentence, while words of the right count but wrong
  // content give the layout sentence.
  const std::vector<Case> cases = {
      {"one word short", abi, section.substr(0, section.size() - 4), 34, count},
      {"one word more", abi, section + le({0}), 34, count},
      {"structures in another order", swapped, section, 34, layout},
      {"another protocol", abi, section, 33, layout},
      {"repeated structure name", R"({"structs":{"s":{"bytes":4,"fields":{}},"s":{"bytes":4,"fields":{}}}})",
       section, 34, "invalid native ABI member order"},
      {"structs is a list", R"({"structs":[]})", section, 34, "native ABI object required"},
      {"structs missing", R"({})", section, 34, "native ABI object required"},
      {"fields unterminated", R"({"structs":{"s":{"bytes":4,"fields":"x"}}})", section, 34,
       "native ABI object required"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(c.abi, c.section, c.protocol), c.want) << c.name;
  EXPECT_NE(uint32Error, "ok");
  EXPECT_NE(uint32Error, layout);
}

// The two readers of an ABI disagree on a repeated key: the walk keeps the
// last, the metadata model merges. Only the names the walk lists (of the
// structures and of each one's fields) are left to its own refusal.
TEST(WindowsNativeWireLayoutTest, OnlyTheListedNamesMayRepeat) {
  // A header followed by one structure `s` of 4 bytes with one field at offset 0, size 4, which
  // the unmodified ABI below must match.
  const std::string section = le({0x5A414249, 1, 34, 0x01020304, 8, 8, 1, 4, 1, 0, 4});
  const std::string field = R"({"offset":0,"bytes":4})";
  const std::string entry = R"({"bytes":4,"fields":{"x":)" + field + "}}";
  const std::string structs = R"({"s":)" + entry + "}";
  ASSERT_EQ(wire(R"({"structs":)" + structs + "}", section), "ok");
  const std::string duplicate = "duplicate JSON property";
  const std::string order = "invalid native ABI member order";
  struct Case {
    const char* name;
    std::string abi;
    std::string want;
  };
  // Every repeated key anywhere in the ABI, at any depth or in any case, is a duplicate JSON
  // property. Only a repeated structure name or field name gets the walk's own member-order
  // refusal.
  const std::vector<Case> cases = {
      {"structs twice", R"({"structs":{"decoy":)" + entry + R"(},"structs":)" + structs + "}", duplicate},
      {"structs twice in two cases", R"({"structs":)" + structs + R"(,"STRUCTS":{}})", duplicate},
      {"another ABI member twice", R"({"endian":"little","endian":"big","structs":)" + structs + "}",
       duplicate},
      {"bytes twice", R"({"structs":{"s":{"bytes":8,"Bytes":4,"fields":{"x":)" + field + "}}}}", duplicate},
      {"fields twice", R"({"structs":{"s":{"bytes":4,"fields":{},"fields":{"x":)" + field + "}}}}",
       duplicate},
      {"offset twice", R"({"structs":{"s":{"bytes":4,"fields":{"x":{"offset":9,"offset":0,"bytes":4}}}}})",
       duplicate},
      {"a key deeper down",
       R"({"structs":{"s":{"bytes":4,"fields":{"x":{"offset":0,"bytes":4,"n":[{"a":1,"a":2}]}}}}})",
       duplicate},
      {"a structure named fields",
       R"({"structs":{"fields":{"bytes":4,"fields":{},"fields":{"x":)" + field + "}}}}", duplicate},
      {"a structure named twice", R"({"structs":{"s":)" + entry + R"(,"s":)" + entry + "}}", order},
      {"a field named twice",
       R"({"structs":{"s":{"bytes":4,"fields":{"x":)" + field + R"(,"x":)" + field + "}}}}", order},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(c.abi, section), c.want) << c.name;
}

TEST(WindowsNativeWireLayoutTest, OrderedLayoutKeepsRawValuesAndRefusesWhatCannotBeAnObject) {
  // Values keep their raw text, including inner spaces and undecoded escapes, while the whitespace
  // around the object and around each member is dropped.
  auto layout = orderedNativeLayout(R"( {"b" : [1, {"x":2}] ,"a":"t\u0041","c":{ }} )");
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(*layout,
            (std::vector<nativeLayoutEntry>{{"b", R"([1, {"x":2}])"}, {"a", R"("t\u0041")"}, {"c", "{ }"}}));
  EXPECT_EQ(outcome(orderedNativeLayout("{}")), "ok");
  // The two names are the same once the escape is read, so a repeat is found on decoded names and
  // not on raw text.
  EXPECT_EQ(outcome(orderedNativeLayout(R"({"a\u0062":1,"ab":2})")), "invalid native ABI member order");
  struct Case {
    const char* text;
    const char* want;
  };
  // Anything that is not an object gives one sentence; an object that stops early, lacks a comma
  // or has a non-string key gives the unterminated sentence.
  const std::vector<Case> cases = {
      {"[]", "native ABI object required"},
      {"", "native ABI object required"},
      {"1", "native ABI object required"},
      {R"({"a":1)", "unterminated native ABI object"},
      {R"({"a":1 "b":2})", "unterminated native ABI object"},
      {R"({"a":1,)", "unterminated native ABI object"},
      {"{1:2}", "unterminated native ABI object"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(orderedNativeLayout(c.text)), c.want) << c.text;
  // A malformed value gives the tokenizer's own error.
  EXPECT_EQ(outcome(orderedNativeLayout(R"({"a":tru})")),
            "invalid character '}' in literal true (expecting 'e')");
}

TEST(WindowsNativeWireLayoutTest, NumbersOutsideUnsigned32BitsGiveTheJsonReadersError) {
  // Negative, fractional and 2^32 sizes are all refused with the JSON reader's unmarshal error
  // rather than a layout error.
  for (const char* bytes : {"-1", "1.5", "4294967296"}) {
    const std::string abi = std::string(R"({"structs":{"s":{"bytes":)") + bytes + R"(,"fields":{}}}})";
    std::string got = wire(abi, le({0x5A414249, 1, 34, 0x01020304, 8, 8, 1, 0, 0}));
    EXPECT_TRUE(got.starts_with("json: cannot unmarshal number")) << bytes << ": " << got;
  }
  // 4294967295 is the largest accepted size and must appear in the section as the word 0xffffffff.
  EXPECT_EQ(wire(R"({"structs":{"s":{"bytes":4294967295,"fields":{}}}})",
                 le({0x5A414249, 1, 34, 0x01020304, 8, 8, 1, 0xffffffff, 0})),
            "ok");
}

// Stands for the opened executable: counts what is read and can cancel the
// operation after its first read.
class CountingReader final : public io::Reader {
 public:
  // With a cancel function given, it is called before every read. The first read still returns
  // data, so the verifier must notice the cancellation before asking for more.
  CountingReader(std::string_view data, CancelFunc* cancelAfterFirst = nullptr)
      : inner_(data), cancel_(cancelAfterFirst) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ++reads;
    if (cancel_ != nullptr) (*cancel_)();
    auto n = inner_.read(buf);
    if (n) bytes += *n;
    return n;
  }
  std::size_t reads = 0;
  std::uint64_t bytes = 0;

 private:
  io::BytesReader inner_;
  CancelFunc* cancel_;
};

// Seals a manifest whose bridge identity and native executable artifact describe the built
// executable exactly; `artifact` is a copy of that manifest entry.
struct ArtifactFixture {
  WindowsNativeBinary b;
  std::string exe = b.exe();
  Manifest manifest = testing::windowsNativeManifest();
  Artifact artifact;

  ArtifactFixture() {
    manifest.identity.projectId = b.projectId;
    manifest.windowsNative->engineId = b.engineId;
    manifest.windowsNative->abiId = b.abiId;
    manifest.windowsNative->metadataSha256 = b.bridgeSha256();
    manifest.windowsNative->compilerWitnessSha256 = b.compilerWitness;
    for (Artifact& a : manifest.artifacts) {
      if (a.role == role::nativeExecutable) {
        a.bytes = static_cast<std::int64_t>(exe.size());
        a.sha256 = testing::hexOf(exe);
        artifact = a;
      }
    }
    // Called after every field is set, so the sealed manifest carries the final values.
    testing::seal(manifest);
  }
};

TEST(WindowsNativeArtifactTest, ReadsTheExecutableOnceAndChecksItsDigestAndSize) {
  ArtifactFixture f;
  // A size callback that always reports `n`, standing in for the file system's size after reading.
  auto sizeIs = [](std::uint64_t n) { return [n]() -> Result<std::uint64_t> { return n; }; };
  CountingReader once(f.exe);
  auto got =
      verifyWindowsNativeContent(Context::background(), once, sizeIs(f.exe.size()), f.artifact, f.manifest);
  ASSERT_TRUE(got) << got.error().text();
  // The whole executable is consumed through the one reader, showing it is read once rather than
  // reopened for each check.
  EXPECT_EQ(once.bytes, f.exe.size());
  EXPECT_EQ(got->model.projectId, f.b.projectId);

  const std::string differs = "Windows native executable checksum/size differs";
  std::string changed = f.exe;
  // One flipped bit keeps the size but changes the digest.
  changed[changed.size() / 2] ^= 1;
  CountingReader changedReader(changed);
  EXPECT_EQ(outcome(verifyWindowsNativeContent(Context::background(), changedReader, sizeIs(f.exe.size()),
                                               f.artifact, f.manifest)),
            differs);
  CountingReader grown(f.exe);
  // A larger size reported after reading is refused with the same sentence as changed content.
  EXPECT_EQ(outcome(verifyWindowsNativeContent(Context::background(), grown, sizeIs(f.exe.size() + 1),
                                               f.artifact, f.manifest)),
            differs);
  // Content one byte short of the artifact size fails as an EOF on the read itself, before any
  // digest comparison.
  CountingReader shorter(std::string_view(f.exe).substr(0, f.exe.size() - 1));
  EXPECT_EQ(outcome(verifyWindowsNativeContent(Context::background(), shorter, sizeIs(f.exe.size()),
                                               f.artifact, f.manifest)),
            "unexpected EOF");
}

TEST(WindowsNativeArtifactTest, CancellationMidReadReturnsTheContextsError) {
  ArtifactFixture f;
  // Large enough to take more than one read.
  f.exe += std::string(3 << 20, '\0');
  f.artifact.bytes = static_cast<std::int64_t>(f.exe.size());
  auto [ctx, cancel] = Context::background().withCancel();
  CountingReader r(f.exe, &cancel);
  auto got = verifyWindowsNativeContent(
      ctx, r, [&]() -> Result<std::uint64_t> { return f.exe.size(); }, f.artifact, f.manifest);
  EXPECT_EQ(outcome(got), "context canceled");
  // Exactly one read shows cancellation is checked between reads, not only at the end.
  EXPECT_EQ(r.reads, 1U);
}

TEST(WindowsNativeArtifactTest, VerifiesTheFileInPlace) {
  ArtifactFixture f;
  fs::testing::TestTree dir("/run");
  std::string path = dir / "zorv-hmi.exe";
  std::ofstream(path, std::ios::binary) << f.exe;
  auto got = verifyWindowsNativeArtifact(Context::background(), path, f.artifact, f.manifest);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->raw.begin(), got->raw.end()), f.b.metadata());

  Artifact other = f.artifact;
  other.bytes += 1;
  // A size mismatch found when the file is opened gets the input sentence, before any content is
  // read or hashed.
  EXPECT_EQ(outcome(verifyWindowsNativeArtifact(Context::background(), path, other, f.manifest)),
            "exact regular presentation input required");
  std::string changed = f.exe;
  changed[changed.size() / 2] ^= 1;
  // The file is rewritten in place with one flipped bit, so the same path now fails the checksum
  // instead of the size.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
  EXPECT_EQ(outcome(verifyWindowsNativeArtifact(Context::background(), path, f.artifact, f.manifest)),
            "Windows native executable checksum/size differs");
}

}  // namespace
}  // namespace zorv::presentation
