#include "core/presentation/native_bridge.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/io/reader_at.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/native_metadata_builder_impl.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::presentation {
namespace {

using zorv::testing::AddedSection;
using zorv::testing::elfBinary;
using zorv::testing::ElfKind;
using zorv::testing::getLE;
using zorv::testing::putLE;

// The compiled descriptor's layout, typed from its description.
struct DescriptorFields {
  std::uint32_t abi = 2, size = 708, protocol = 34, fixedWord = 8;
  std::uint32_t signalCap = 4096, fieldCap = 4096, widgetCap = 4096;
  std::array<std::uint32_t, 6> counts{};
  std::array<std::string, 8>
      texts;  // engine, ABI, contract, presentation, control map, metadata, project, profile
};

std::string encodeDescriptor(const DescriptorFields& f) {
  std::string b(708, '\0');
  std::memcpy(b.data(), "ZRPRES1", 7);
  const std::array<std::uint32_t, 7> head = {f.abi,       f.size,     f.protocol, f.fixedWord,
                                             f.signalCap, f.fieldCap, f.widgetCap};
  for (std::size_t i = 0; i < head.size(); ++i) putLE(b, 8 + 4 * i, head[i], 4);
  for (std::size_t i = 0; i < 6; ++i) putLE(b, 36 + 4 * i, f.counts[i], 4);
  const std::array<std::size_t, 8> at = {60, 125, 190, 255, 320, 385, 450, 579};
  for (std::size_t i = 0; i < 8; ++i) std::memcpy(b.data() + at[i], f.texts[i].data(), f.texts[i].size());
  return b;
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A fixed-capacity protocol 34 presentation: metadata, module, manifest and
// the descriptor that agrees with all three.
struct NativeFixture {
  std::string metadata = native::testing::NativeMetadataBuilder(
                             {.protocol = 34, .capacity = native::testing::Capacity::fixed, .families = {}})
                             .text();
  std::string module = elfBinary({{".zorv.native", metadata}});
  Manifest manifest;
  DescriptorFields fields;

  NativeFixture() {
    manifest = testing::nativeManifest();
    manifest.identity.projectId = "plant-project";
    manifest.native->metadataSha256 = testing::hexOf(metadata);
    auto model = native::ParseMetadata(metadata).value();
    fields.counts = {static_cast<std::uint32_t>(model.signals.size()),
                     static_cast<std::uint32_t>(model.fields.size()),
                     static_cast<std::uint32_t>(model.counts.widgets),
                     static_cast<std::uint32_t>(model.counts.pages),
                     static_cast<std::uint32_t>(model.machines.size()),
                     static_cast<std::uint32_t>(model.counts.connections)};
    const Native& n = *manifest.native;
    fields.texts = {
        n.engineId,     n.abiId,          manifest.controlContractId,  n.presentationId,
        n.controlMapId, n.metadataSha256, manifest.identity.projectId, manifest.identity.profileId};
    setContent(n.modulePath, module);
    setContent(n.metadataPath, descriptor());
  }
  [[nodiscard]] std::string descriptor() const { return encodeDescriptor(fields); }
  void setContent(const std::string& path, const std::string& content) {
    for (Artifact& a : manifest.artifacts) {
      if (a.path == path) {
        a.bytes = static_cast<std::int64_t>(content.size());
        a.sha256 = testing::hexOf(content);
      }
    }
    testing::seal(manifest);
  }
  [[nodiscard]] std::string inspect(const std::string& desc, const std::string& mod) const {
    io::BytesReaderAt r(mod);
    return outcome(inspectNativeBridge(bytesOf(desc), r, manifest));
  }
};

TEST(NativeDescriptorTest, ChecksHeaderProfilesCountsAndTexts) {
  NativeFixture fx;
  ASSERT_EQ(outcome(validateNativeDescriptor(bytesOf(fx.descriptor()), fx.manifest)), "ok");
  const std::string header = "native compiled descriptor header differs";
  const std::string counts = "native compiled descriptor ABI/counts differ";
  const std::string identity = "native compiled descriptor identity differs";
  auto base = [](std::uint32_t widgets) {
    return [widgets](DescriptorFields& f) { f.signalCap = 512, f.fieldCap = 1024, f.widgetCap = widgets; };
  };
  struct Case {
    const char* name;
    std::function<void(DescriptorFields&)> fields;
    std::function<void(std::string&)> bytes;
    std::string want;
  };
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
  for (const Case& c : cases) {
    DescriptorFields f = fx.fields;
    if (c.fields) c.fields(f);
    std::string bytes = encodeDescriptor(f);
    if (c.bytes) c.bytes(bytes);
    EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(bytes), fx.manifest)), c.want) << c.name;
  }
  Manifest web = testing::webManifest();
  EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(fx.descriptor()), web)), header);

  // Fixed profile values need protocol 32 or more.
  Manifest p31 = fx.manifest;
  p31.native->protocol = 31;
  DescriptorFields f31 = fx.fields;
  f31.protocol = 31;
  EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(encodeDescriptor(f31)), p31)), counts);

  // A project id of 128 characters fits its 129-byte field; 129 do not.
  for (std::size_t n : {128u, 129u}) {
    Manifest m = fx.manifest;
    m.identity.projectId = std::string(n, 'p');
    DescriptorFields f = fx.fields;
    f.texts[6] = std::string(std::min<std::size_t>(n, 129), 'p');
    EXPECT_EQ(outcome(validateNativeDescriptor(bytesOf(encodeDescriptor(f)), m)), n == 128 ? "ok" : identity)
        << n;
  }
}

}  // namespace
}  // namespace zorv::presentation
