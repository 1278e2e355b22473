#pragma once

// Test-only: a Windows native executable linked by ld whose `.zorvbr` bridge
// and `.zorvabi` word layout agree with each other and with the identity a
// manifest would name. The word layout is typed here from its description,
// from the structures the metadata builder writes.

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "tests/support/native_binaries.hpp"
#include "tests/support/native_metadata_builder.hpp"

namespace zorv::testing {

inline std::string sha256Hex(std::string_view content) {
  return encoding::hexEncode(crypto::sha256(content));
}

// The `.zorvabi` words: "ZABI", 1, protocol, byte-order marker, 8, 8, the
// structure count, then per structure its size, member count and each
// member's offset and size.
inline std::string abiWords(const std::vector<native::testing::StructLayout>& structs,
                            std::uint32_t protocol) {
  std::vector<std::uint32_t> w = {
      0x5A414249, 1, protocol, 0x01020304, 8, 8, static_cast<std::uint32_t>(structs.size())};
  for (const auto& s : structs) {
    w.push_back(static_cast<std::uint32_t>(s.size()));
    w.push_back(static_cast<std::uint32_t>(s.members.size()));
    for (const auto& [name, ob] : s.members) {
      w.push_back(static_cast<std::uint32_t>(ob.first));
      w.push_back(static_cast<std::uint32_t>(ob.second));
    }
  }
  std::string out(4 * w.size(), '\0');
  for (std::size_t i = 0; i < w.size(); ++i) putLE(out, 4 * i, w[i], 4);
  return out;
}

struct WindowsNativeBinary {
  std::string projectId = "plant-project";
  std::string engineId = std::string(64, '8');
  std::string compilerWitness = std::string(64, 'b');
  native::testing::Profile profile{
      34,
      native::testing::Capacity::none,
      {native::testing::Family::windowsAlias, native::testing::Family::telemetryMonitoring}};
  // The bridge document, its raw `abi` member and their digests.
  native::testing::Node doc;
  std::string abiText;
  std::string abiId;
  std::string words;

  WindowsNativeBinary() : WindowsNativeBinary(native::testing::Profile{}) {}
  // Another bridge profile; an empty one is the agreeing default.
  explicit WindowsNativeBinary(const native::testing::Profile& other) {
    if (!other.families.empty()) profile = other;
    native::testing::NativeMetadataBuilder builder(profile);
    doc = builder.build();
    abiText = doc.find("abi")->dump();
    abiId = sha256Hex(abiText);
    if (native::testing::Node* binding = doc.find("telemetryMonitoring")) {
      binding->set("engineId", engineId);
      binding->set("abiId", abiId);
      binding->set("compilerWitnessSHA256", compilerWitness);
    }
    words = abiWords(builder.structures(), static_cast<std::uint32_t>(profile.protocol));
  }

  [[nodiscard]] std::string metadata() const { return doc.dump(); }
  [[nodiscard]] std::string bridgeSha256() const { return sha256Hex(metadata()); }
  // The executable carrying `bridge` and `abi` (by default the agreeing pair).
  [[nodiscard]] std::string exe(PeKind kind = PeKind::Gui) const {
    return peBinary({{".zorvbr", metadata()}, {".zorvabi", words}}, kind);
  }
  [[nodiscard]] static std::string exeWith(const std::string& bridge, const std::string& abi,
                                           PeKind kind = PeKind::Gui) {
    return peBinary({{".zorvbr", bridge}, {".zorvabi", abi}}, kind);
  }
};

// Byte offsets of the PE headers of an executable, read by hand from the
// format's description.
struct PeOffsets {
  explicit PeOffsets(const std::string& exe)
      : pe(getLE(exe, 60, 4)),
        optional(pe + 24),
        sections(optional + getLE(exe, pe + 20, 2)),
        count(getLE(exe, pe + 6, 2)) {}
  std::size_t pe;
  std::size_t optional;
  std::size_t sections;
  std::size_t count;

  // The section header of that name (eight bytes, zero padded).
  [[nodiscard]] std::size_t section(const std::string& exe, std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = sections + 40 * i;
      std::string raw = exe.substr(at, 8);
      if (raw.substr(0, raw.find('\0')) == name) return at;
    }
    return std::string::npos;
  }
};

}  // namespace zorv::testing
