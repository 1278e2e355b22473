/*
 * Builds a test presentation whose parts agree: builder metadata, an ELF module carrying it in a
 * .zorv.native section, a manifest naming both, and a 708-byte descriptor encoded from
 * DescriptorFields. The constructor fills the fields from the parsed metadata and the manifest,
 * then records the module and descriptor sizes and digests. Tests then edit fields or bytes and
 * read inspect's outcome.
 */
#pragma once

// Test-only: a fixed-capacity protocol 34 Linux native presentation whose
// metadata, module (built by gcc and objcopy), manifest and compiled
// descriptor agree. The descriptor's layout is typed here from its
// description, never taken from the code under test.

#include <array>
#include <cstring>
#include <span>
#include <string>

#include "base/io/reader_at.hpp"
#include "core/native/metadata.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/native_bridge.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/native_metadata_builder_impl.hpp"

namespace zorv::presentation::testing {

using zorv::testing::elfBinary;
using zorv::testing::putLE;

// The compiled descriptor's layout, typed from its description.
struct DescriptorFields {
  // Fixed header defaults; size equals the buffer length that encodeDescriptor writes.
  std::uint32_t abi = 2, size = 708, protocol = 34, fixedWord = 8;
  std::uint32_t signalCap = 4096, fieldCap = 4096, widgetCap = 4096;
  std::array<std::uint32_t, 6> counts{};
  std::array<std::string, 8>
      texts;  // engine, ABI, contract, presentation, control map, metadata, project, profile
};

// Zero-filled layout: the 7-byte tag at 0, seven little-endian header words from 8, six count
// words from 36, then the texts at fixed offsets. The first six slots are 65 bytes apart; project
// and profile get 129 each (450, 579, 708). Unused slot bytes stay zero.
inline std::string encodeDescriptor(const DescriptorFields& f) {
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

inline std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Turns a status or result into "ok" or its error text, so tests can compare outcomes as strings.
inline std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }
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

  // metadataSha256 and projectId are set before the texts are copied from the manifest, so the
  // descriptor repeats the final values.
  NativeFixture() {
    manifest = nativeManifest();
    manifest.identity.projectId = "plant-project";
    manifest.native->metadataSha256 = hexOf(metadata);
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
  // Updates size and digest of every artifact whose path matches, then calls seal even when no
  // path matched.
  void setContent(const std::string& path, const std::string& content) {
    for (Artifact& a : manifest.artifacts) {
      if (a.path == path) {
        a.bytes = static_cast<std::int64_t>(content.size());
        a.sha256 = hexOf(content);
      }
    }
    seal(manifest);
  }
  // Checks the given descriptor and module bytes against the fixture's manifest, so a test can
  // alter either side alone and read the result as text.
  [[nodiscard]] std::string inspect(const std::string& desc, const std::string& mod) const {
    io::BytesReaderAt r(mod);
    return outcome(inspectNativeBridge(bytesOf(desc), r, manifest));
  }
};

}  // namespace zorv::presentation::testing
