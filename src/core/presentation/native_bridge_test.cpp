/*
 * Drives the native bridge checks through tables of one-change cases. Each case starts from a
 * valid fixture and expects either one exact refusal sentence or "ok". Descriptors are re-encoded
 * from edited DescriptorFields or patched as bytes, and modules are patched at ELF header offsets
 * found with sectionHeader. Models come from NativeMetadataBuilder or are edited after parsing to
 * reach steps the parser would refuse first. NativeDirectory writes a whole presentation directory
 * for InspectNative, and the last test tries openVerifiedArtifact on a file, a FIFO, a link, a
 * directory and an absent name.
 */
#include "core/presentation/native_bridge.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/binfmt/elf.hpp"
#include "base/io/reader_at.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/native_fixture.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/native_metadata_builder_impl.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::presentation {
namespace {

using testing::bytesOf;
using testing::DescriptorFields;
using testing::encodeDescriptor;
using testing::NativeFixture;
using testing::outcome;

using zorv::testing::AddedSection;
using zorv::testing::elfBinary;
using zorv::testing::ElfKind;
using zorv::testing::getLE;
using zorv::testing::putLE;

TEST(NativeDescriptorTest, ChecksHeaderProfilesCountsAndTexts) {
  NativeFixture fx;
  ASSERT_EQ(outcome(validateNativeDescriptor(bytesOf(fx.descriptor()), fx.manifest)), "ok");
  const std::string header = "native compiled descriptor header differs";
  const std::string counts = "native compiled descriptor ABI/counts differ";
  const std::string identity = "native compiled descriptor identity differs";
  // Base-profile capacities with a chosen widget capacity; only a power of two from 256 to 4096
  // passes.
  auto base = [](std::uint32_t widgets) {
    return [widgets](DescriptorFields& f) { f.signalCap = 512, f.fieldCap = 1024, f.widgetCap = widgets; };
  };
  struct Case {
    const char* name;
    std::function<void(DescriptorFields&)> fields;
    std::function<void(std::string&)> bytes;
    std::string want;
  };
  // Byte 6 is a magic character and byte 7 the magic's final zero. "record size" edits the word at
  // 12 and "fixed word" edits the constant 8 at 20. Offset 450 + 128 is the last byte of the
  // project-id field, and 579 is the first byte of the profile id.
  const std::vector<Case> cases = {
      {"707 bytes", nullptr, [](std::string& b) { b.pop_back(); }, header},
      {"709 bytes", nullptr, [](std::string& b) { b.push_back('\0'); }, header},
      {"magic", nullptr, [](std::string& b) { b[6] = '2'; }, header},
      {"magic's zero byte", nullptr, [](std::string& b) { b[7] = ' '; }, header},
      {"ABI version", [](DescriptorFields& f) { f.abi = 1; }, nullptr, counts},
      {"record size", [](DescriptorFields& f) { f.size = 709; }, nullptr, counts},
      {"protocol", [](DescriptorFields& f) { f.protocol = 33; }, nullptr, counts},
      {"fixed word", [](DescriptorFields& f) { f.fixedWord = 4; }, nullptr, counts},
      {"base widgets 256", base(256), nullptr, "ok"},
      {"base widgets 4096", base(4096), nullptr, "ok"},
      {"base widgets 384", base(384), nullptr, counts},
      {"base widgets 8192", base(8192), nullptr, counts},
      {"base widgets 128", base(128), nullptr, counts},
      {"extended with ABI 1", [](DescriptorFields& f) { f.signalCap = 8192, f.abi = 1; }, nullptr, counts},
      {"signals over capacity", [](DescriptorFields& f) { f.counts[0] = 4097; }, nullptr, counts},
      {"4097 pages", [](DescriptorFields& f) { f.counts[3] = 4097; }, nullptr, counts},
      {"4096 pages", [](DescriptorFields& f) { f.counts[3] = 4096; }, nullptr, "ok"},
      {"65 machines", [](DescriptorFields& f) { f.counts[4] = 65; }, nullptr, counts},
      {"65 connections", [](DescriptorFields& f) { f.counts[5] = 65; }, nullptr, counts},
      {"count read unsigned", [](DescriptorFields& f) { f.counts[4] = 0xffffffff; }, nullptr, counts},
      {"engine id differs", [](DescriptorFields& f) { f.texts[0][0] = 'x'; }, nullptr, identity},
      {"empty profile id", [](DescriptorFields& f) { f.texts[7].clear(); }, nullptr, identity},
      {"field full, no zero", nullptr, [](std::string& b) { std::memset(b.data() + 60, 'a', 65); }, identity},
      {"byte after the zero", nullptr, [](std::string& b) { b[450 + 128] = 'x'; }, identity},
      {"invalid UTF-8", nullptr, [](std::string& b) { b[579] = '\xff'; }, identity},
  };
  // Each case applies its field edit before encoding and its byte edit after, so byte edits can
  // break what the encoder would keep well formed.
  for (const Case& c : cases) {
    DescriptorFields f = fx.fields;
    if (c.fields) c.fields(f);
    std::string bytes = encodeDescriptor(f);
    if (c.bytes) c.bytes(bytes);
    EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(bytes), fx.manifest)), c.want) << c.name;
  }
  Manifest web = testing::webManifest();
  // A manifest without a native part fails at the header check even for a good descriptor.
  EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(fx.descriptor()), web)), header);

  // Fixed profile values need protocol 32 or more.
  Manifest p31 = fx.manifest;
  p31.native->protocol = 31;
  DescriptorFields f31 = fx.fields;
  f31.protocol = 31;
  // Protocol 31 leaves the 4096 capacities matching no profile, so the refusal is the ABI/counts
  // one rather than a text one.
  EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(encodeDescriptor(f31)), p31)), counts);

  // A project id of 128 characters fits its 129-byte field; 129 do not.
  for (std::size_t n : {128u, 129u}) {
    Manifest m = fx.manifest;
    m.identity.projectId = std::string(n, 'p');
    DescriptorFields f = fx.fields;
    // With 129 characters the field is full and no zero byte is left, which textField refuses.
    f.texts[6] = std::string(std::min<std::size_t>(n, 129), 'p');
    EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(encodeDescriptor(f)), m)), n == 128 ? "ok" : identity)
        << n;
  }
}

// The offset of a section's header in a 64-bit little-endian ELF file.
std::size_t sectionHeader(const std::string& elf, std::string_view name) {
  io::BytesReaderAt r(elf);
  auto f = binfmt::elf::parse(r).value();
  for (std::size_t i = 0; i < f.sections.size(); ++i) {
    // In a 64-bit file, section header i sits at e_shoff + 64 × i.
    if (f.sections[i].name == name) return f.header.shoff + 64 * i;
  }
  ADD_FAILURE() << name;
  return 0;
}

// Writes a 64-bit big-endian ELF shared object for x86-64 with a null section, the bridge at
// offset 64, and a name table whose headers start at the next multiple of 8, so only the byte
// order is wrong.
constexpr const char* kBigEndianModule = R"PY(
import struct, sys
bridge = sys.stdin.buffer.read()
names = b'\0.zorv.native\0.shstrtab\0'
names_off = 64 + len(bridge)
shoff = (names_off + len(names) + 7) & ~7
body = b'\x7fELF' + bytes([2, 2, 1, 0]) + bytes(8)
body += struct.pack('>HHIQQQIHHHHHH', 3, 62, 1, 0, 0, shoff, 0, 64, 0, 0, 64, 3, 2)
body += bridge + names
body += bytes(shoff - len(body))
sec = lambda *v: struct.pack('>IIQQQQIIQQ', *v)
body += sec(0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
body += sec(1, 1, 0, 0, 64, len(bridge), 0, 0, 1, 0)
body += sec(14, 3, 0, 0, names_off, len(names), 0, 0, 1, 0)
sys.stdout.buffer.write(body)
)PY";

TEST(NativeBridgeTest, ChecksTheModuleAndItsBridgeAgainstDescriptorAndManifest) {
  NativeFixture fx;
  const std::string target = "native presentation ELF target differs";
  const std::string section = "bounded uncompressed native bridge section required";
  const std::string scope = "native compiled descriptor/bridge scope differs";
  std::size_t bridge = sectionHeader(fx.module, ".zorv.native");
  // sh_offset, the 8 bytes at 24 in a section header, gives where the bridge's bytes begin in the
  // file.
  std::uint64_t bridgeOffset = getLE(fx.module, bridge + 24, 8);
  struct Case {
    std::string name;
    std::function<void(std::string&)> module;
    std::function<void(DescriptorFields&)> fields;
    std::string want;
  };
  // e_type is the 2-byte field at 16 and e_machine the one at 18; in the bridge's section header,
  // sh_type is at 4, sh_flags at 8 and sh_size at 32. An offset three bytes before the end makes
  // the read come back short, and flipping one bridge bit keeps the length but breaks the digest.
  std::vector<Case> cases = {
      {"as built", nullptr, nullptr, "ok"},
      {"not ELF", [](std::string& m) { m[0] = 0; }, nullptr, "invalid ELF file: bad magic number"},
      {"ET_EXEC", [](std::string& m) { putLE(m, 16, 2, 2); }, nullptr, target},
      {"other machine", [](std::string& m) { putLE(m, 18, 183, 2); }, nullptr, target},
      {"NOBITS", [&](std::string& m) { putLE(m, bridge + 4, 8, 4); }, nullptr, section},
      {"compressed", [&](std::string& m) { putLE(m, bridge + 8, 0x800, 8); }, nullptr, section},
      {"empty", [&](std::string& m) { putLE(m, bridge + 32, 0, 8); }, nullptr, section},
      {"over 4 MiB", [&](std::string& m) { putLE(m, bridge + 32, 4194305, 8); }, nullptr, section},
      {"data past the end", [&](std::string& m) { putLE(m, bridge + 24, m.size() - 3, 8); }, nullptr,
       "native bridge section changed"},
      {"one bridge byte", [&](std::string& m) { m[bridgeOffset + 1] ^= 1; }, nullptr,
       "native bridge checksum differs"},
  };
  // Raising any one of the six descriptor counts by one leaves a valid descriptor that no longer
  // matches the bridge, so scope refuses.
  for (std::size_t i = 0; i < 6; ++i) {
    cases.push_back({"count " + std::to_string(i) + " plus one", nullptr,
                     [i](DescriptorFields& f) { f.counts[i] += 1; }, scope});
  }
  for (const Case& c : cases) {
    std::string module = fx.module;
    if (c.module) c.module(module);
    DescriptorFields f = fx.fields;
    if (c.fields) c.fields(f);
    std::string descriptor = encodeDescriptor(f);
    const std::string before = descriptor;
    EXPECT_EQ(fx.inspect(descriptor, module), c.want) << c.name;
    // Inspection must leave the caller's descriptor bytes unchanged.
    EXPECT_EQ(descriptor, before) << c.name;
  }
  // A real executable and a real 32-bit module, and a big-endian one whole.
  std::string bigEndian = zorv::testing::runPython(kBigEndianModule, fx.metadata);
  for (const std::string& other : {elfBinary({{".zorv.native", fx.metadata}}, ElfKind::Executable),
                                   elfBinary({{".zorv.native", fx.metadata}}, ElfKind::Elf32), bigEndian}) {
    // An executable, a 32-bit file and a big-endian file each fail the target check, whatever
    // their bridge holds.
    EXPECT_EQ(fx.inspect(fx.descriptor(), other), target);
  }
  // Of two bridge sections the first is read.
  std::string two = elfBinary({{".zorv.native", fx.metadata}, {".zorv.nativf", "{}"}});
  // sh_name is the first 4 bytes of a section header; copying it gives the second section the name
  // ".zorv.native" as well.
  putLE(two, sectionHeader(two, ".zorv.nativf"), getLE(two, sectionHeader(two, ".zorv.native"), 4), 4);
  EXPECT_EQ(fx.inspect(fx.descriptor(), two), "ok");
  std::string secondFirst = elfBinary({{".zorv.nativf", "{}"}, {".zorv.native", fx.metadata}});
  putLE(secondFirst, sectionHeader(secondFirst, ".zorv.nativf"),
        getLE(secondFirst, sectionHeader(secondFirst, ".zorv.native"), 4), 4);
  // With the "{}" section first, that section is the one hashed, so the checksum fails.
  EXPECT_EQ(fx.inspect(fx.descriptor(), secondFirst), "native bridge checksum differs");
}

TEST(NativeBridgeTest, ProtocolAndProjectOfTheBridgeMustBeTheManifests) {
  NativeFixture fx;
  const std::string scope = "native compiled descriptor/bridge scope differs";
  // Builds a fixture whose module carries the given bridge and whose manifest and descriptor carry
  // that bridge's digest, so the checksum passes and only the scope check can refuse.
  auto with = [&](const std::string& metadata) {
    NativeFixture other;
    other.metadata = metadata;
    other.module = elfBinary({{".zorv.native", metadata}});
    other.manifest.native->metadataSha256 = testing::hexOf(metadata);
    other.fields.texts[5] = other.manifest.native->metadataSha256;
    other.setContent(other.manifest.native->modulePath, other.module);
    return other.inspect(other.descriptor(), other.module);
  };
  native::testing::Profile p33{.protocol = 33, .capacity = native::testing::Capacity::fixed, .families = {}};
  std::string project = fx.metadata;
  // The replacement has the same 13 characters' length, so only the project id differs.
  project.replace(project.find("plant-project"), 13, "plant-profect");
  EXPECT_EQ(with(project), scope);
  // A protocol 33 fixed bridge passes the capacity checks, since fixed needs only 32, but does not
  // match the manifest's protocol.
  EXPECT_EQ(with(native::testing::NativeMetadataBuilder(p33).text()), scope);
}

TEST(NativeDescriptorModelTest, TiesProfilesToTheRequiredFeatures) {
  using native::testing::Capacity;
  using native::testing::NativeMetadataBuilder;
  using native::testing::Profile;
  const std::string feature = "native compiled descriptor/bridge capacity feature differs";
  const std::string numeric = "native presentation ABI/numeric feature differs";
  auto model = [](Profile p) { return native::ParseMetadata(NativeMetadataBuilder(p).text()).value(); };
  native::Metadata fixed = model({.protocol = 34, .capacity = Capacity::fixed, .families = {}});
  native::Metadata extended = model({.protocol = 34, .capacity = Capacity::extended, .families = {}});
  DescriptorFields fixedDesc;
  DescriptorFields extendedDesc;
  extendedDesc.signalCap = 8192;
  auto check = [](const DescriptorFields& f, const native::Metadata& m) {
    return outcome(validateNativeDescriptorModel(bytesOf(encodeDescriptor(f)), m));
  };
  EXPECT_EQ(check(fixedDesc, fixed), "ok");
  EXPECT_EQ(check(extendedDesc, extended), "ok");
  // Each profile named with the wrong descriptor, and the reverse.
  EXPECT_EQ(check(extendedDesc, fixed), feature);
  EXPECT_EQ(check(fixedDesc, extended), feature);
  DescriptorFields abi1 = fixedDesc;
  abi1.abi = 1;
  // The default descriptor is ABI 2, so ABI 1 fails against a model requiring the numeric feature,
  // and passes once that feature is removed.
  EXPECT_EQ(check(abi1, fixed), numeric);
  native::Metadata noNumeric = fixed;
  std::erase(noNumeric.requiredFeatures, "native-numeric-transform-v1");
  EXPECT_EQ(check(fixedDesc, noNumeric), numeric);
  EXPECT_EQ(check(abi1, noNumeric), "ok");
  // Steps that ParseMetadata would refuse first, as direct calls.
  native::Metadata ext33 = extended;
  ext33.protocol = 33;
  EXPECT_EQ(check(extendedDesc, ext33), feature);
  native::Metadata extAdaptive = extended;
  extAdaptive.requiredFeatures.push_back("adaptive-widget-capacity-v1");
  EXPECT_EQ(check(extendedDesc, extAdaptive), feature);
  native::Metadata fixed31 = fixed;
  fixed31.protocol = 31;
  EXPECT_EQ(check(fixedDesc, fixed31), feature);
  // The samples product is taken in 64 bits: 1,048,577 x 4,096 has the low
  // 32 bits 4,096.
  native::Metadata wide = fixed;
  wide.abi.structs["sample"].bytes = 1048577;
  wide.abi.structs["snapshot"].fields["samples"].bytes = 4096;
  EXPECT_EQ(check(fixedDesc, wide), feature);
  native::Metadata noSample = fixed;
  noSample.abi.structs["sample"].bytes = 0;
  // A sample size of 0 is refused outright rather than multiplied.
  EXPECT_EQ(check(fixedDesc, noSample), feature);
  native::Metadata fields = fixed;
  fields.abi.structs["snapshot"].fields["fields"].bytes = 4095;
  // 4095 against a field capacity of 4096 fails the exact-size comparison.
  EXPECT_EQ(check(fixedDesc, fields), feature);
}

// A presentation directory laid out from the fixture's manifest.
struct NativeDirectory {
  NativeFixture fx;
  fs::testing::TestTree tree;
  NativeDirectory() {
    // Writes each artifact at its path, creating parent directories; the module and descriptor get
    // their fixture bytes, and every other file gets its own path as content.
    for (const Artifact& a : fx.manifest.artifacts) write(a.path, contentOf(a.path));
  }
  [[nodiscard]] std::string contentOf(const std::string& path) const {
    if (path == fx.manifest.native->modulePath) return fx.module;
    if (path == fx.manifest.native->metadataPath) return fx.descriptor();
    return path;
  }
  void write(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(tree / path).parent_path());
    std::ofstream(tree / path, std::ios::binary | std::ios::trunc) << content;
  }
  [[nodiscard]] std::string inspect(const Manifest& m) const {
    return outcome(InspectNative(Context::background(), tree.path(), m));
  }
};

TEST(InspectNativeTest, VerifiesTheFilesThenInspectsTheBridge) {
  NativeDirectory dir;
  // Gives the manifest the path-as-content digests of the other files, matching what the
  // constructor wrote.
  for (const Artifact& a : dir.fx.manifest.artifacts) {
    if (a.path != dir.fx.manifest.native->modulePath && a.path != dir.fx.manifest.native->metadataPath) {
      dir.fx.setContent(a.path, a.path);
    }
  }
  const Manifest& m = dir.fx.manifest;
  auto got = InspectNative(Context::background(), dir.tree.path(), m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->raw.begin(), got->raw.end()), dir.fx.metadata);
  EXPECT_EQ(got->model.projectId, "plant-project");

  Manifest arm = m;
  arm.platform = "linux-arm64";
  EXPECT_EQ(dir.inspect(arm), "qualified Linux native presentation manifest required");
  Manifest unsealed = m;
  unsealed.identity.profileId = "line.B";
  EXPECT_EQ(dir.inspect(unsealed), "qualified Linux native presentation manifest required");

  // Engine, launcher, module, descriptor, then each library, in that order:
  // the two kinds of verifyObject failure tell which file was reached.
  const std::string wrongSize = "presentation object is not an exact regular file";
  const std::string wrongDigest = "presentation object checksum mismatch";
  // Each planted fault is either a wrong length or the right length with other bytes, since every
  // sound file holds its own path.
  dir.write(m.native->libraries[1], "x");
  dir.write(m.native->libraries[0], std::string(m.native->libraries[0].size(), 'x'));
  dir.write(m.native->launcherPath, std::string(m.native->launcherPath.size(), 'x'));
  dir.write(m.native->enginePath, "x");
  // The engine is checked first, so its wrong size is reported although three other files are also
  // bad.
  EXPECT_EQ(dir.inspect(m), wrongSize);
  dir.write(m.native->enginePath, m.native->enginePath);
  EXPECT_EQ(dir.inspect(m), wrongDigest);
  dir.write(m.native->launcherPath, m.native->launcherPath);
  // The launcher comes before the library faults, and the module and descriptor are sound.
  EXPECT_EQ(dir.inspect(m), wrongDigest);
  dir.write(m.native->libraries[0], m.native->libraries[0]);
  // Library 1's wrong size shows only once library 0 is right.
  EXPECT_EQ(dir.inspect(m), wrongSize);
  dir.write(m.native->libraries[1], m.native->libraries[1]);

  auto [ctx, cancel] = Context::background().withCancel();
  // A canceled context is refused even though every file is now right; the same files then pass
  // under the background context.
  cancel();
  EXPECT_EQ(outcome(InspectNative(ctx, dir.tree.path(), m)), "context canceled");
  EXPECT_EQ(dir.inspect(m), "ok");
}

TEST(InspectNativeTest, ADescriptorDeclaredAtAnotherSizeIsRefused) {
  NativeDirectory dir;
  for (const Artifact& a : dir.fx.manifest.artifacts) {
    if (a.path != dir.fx.manifest.native->modulePath && a.path != dir.fx.manifest.native->metadataPath) {
      dir.fx.setContent(a.path, a.path);
    }
  }
  Manifest m = dir.fx.manifest;
  // A descriptor artifact declared at another size never reaches the read.
  std::string longer = dir.fx.descriptor() + "x";
  dir.write(m.native->metadataPath, longer);
  // The file and its declared artifact agree at 709 bytes, so verifyObject passes and the
  // descriptor size check is what refuses.
  dir.fx.setContent(m.native->metadataPath, longer);
  EXPECT_EQ(dir.inspect(dir.fx.manifest), "native compiled descriptor size differs");
}

// The descriptor and the module are opened again after their verification;
// what may have been swapped in by then is refused with the caller's sentence,
// and a FIFO neither blocks nor is read.
TEST(OpenVerifiedArtifactTest, RefusesAnythingButTheRegularFileOfTheVerifiedSize) {
  fs::testing::TestTree tree;
  const std::string refusal = "bounded native compiled descriptor required";
  std::ofstream(tree / "file", std::ios::binary) << "0123456789";
  // The FIFO has no writer, so a blocking open would hang.
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(tree / "file", tree / "link");
  std::filesystem::create_directory(tree / "dir");
  EXPECT_TRUE(openVerifiedArtifact(tree / "file", 10, refusal));
  // Sizes off by one in either direction, a FIFO, a link to the good file, a directory and a
  // missing name all get the caller's sentence.
  for (const auto& [name, bytes] : {std::pair{"file", 9}, std::pair{"file", 11}, std::pair{"fifo", 0},
                                    std::pair{"link", 10}, std::pair{"dir", 0}, std::pair{"absent", 0}}) {
    auto got = openVerifiedArtifact(tree / name, bytes, refusal);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().text(), refusal) << name;
  }
}

}  // namespace
}  // namespace zorv::presentation
