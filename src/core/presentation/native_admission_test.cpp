/*
 * Checks the admission encoder byte for byte against a layout that Python's struct module computes
 * independently, for ABIs 1 and 2 and for both entry points. It then drives each refusal: a bad
 * release digest, a manifest that no longer validates, a short descriptor, a descriptor that is
 * not the declared artifact, and a manifest without a native part.
 */
#include "core/presentation/native_admission.hpp"

#include <gtest/gtest.h>

#include "core/presentation/native_fixture.hpp"
#include "tests/support/archive_tools.hpp"

namespace zorv::presentation {
namespace {

using testing::bytesOf;
using testing::NativeFixture;

// The record as python's struct lays it out from the table: magic, version,
// size, four 65-byte digest slots, the descriptor.
constexpr const char* kStructOracle = R"PY(
import struct, sys
lines = sys.stdin.buffer.read().split(b'\n', 5)
version = int(lines[0])
digests = lines[1:5]
descriptor = lines[5]
sys.stdout.buffer.write(struct.pack('<8sII65s65s65s65s708s', b'ZRADM01\0', version, 984, *digests, descriptor))
)PY";

// Feeds the oracle one line for the version and one for each of the four digests, then the
// descriptor; splitting at most five times keeps any newline inside the descriptor as part of it.
std::string oracle(std::int64_t version, const Manifest& m, const std::string& release,
                   const std::string& desc) {
  // An absent artifact yields an empty digest, which struct's 65s pads with zero bytes.
  auto digestOf = [&](const std::string& path) {
    for (const Artifact& a : m.artifacts) {
      if (a.path == path) return a.sha256;
    }
    return std::string();
  };
  const Native& n = *m.native;
  std::string input = std::to_string(version) + "\n" + digestOf(n.enginePath) + "\n" +
                      digestOf(n.modulePath) + "\n" + digestOf(n.metadataPath) + "\n" + release + "\n" + desc;
  return zorv::testing::runPython(kStructOracle, input);
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(NativeAdmissionTest, RecordsEqualTheTableLaidOutByStruct) {
  const std::string release = testing::digest('e');
  for (std::int64_t abi : {1, 2}) {
    NativeFixture fx;
    fx.manifest.native->abi = abi;
    fx.fields.abi = static_cast<std::uint32_t>(abi);
    // ABI 1 goes with protocols 31 and 32.
    fx.manifest.native->protocol = abi == 1 ? 32 : 34;
    fx.fields.protocol = static_cast<std::uint32_t>(fx.manifest.native->protocol);
    std::string desc = fx.descriptor();
    // The encoder refuses unless the metadata artifact has the descriptor's size and digest, so
    // the rebuilt descriptor is made that artifact's content.
    fx.setContent(fx.manifest.native->metadataPath, desc);
    // Version word 1 here, against the manifest's ABI in the viewer record, so the two records can
    // differ only when abi is 2.
    auto own = encodeNativeAdmission(bytesOf(desc), release, 1, fx.manifest);
    auto viewer = EncodeNativeViewerAdmission(bytesOf(desc), release, fx.manifest);
    ASSERT_TRUE(own) << own.error().text();
    ASSERT_TRUE(viewer) << viewer.error().text();
    EXPECT_EQ(text(*own), oracle(1, fx.manifest, release, desc));
    EXPECT_EQ(text(*viewer), oracle(abi, fx.manifest, release, desc));
    // ABI 1 records are equal; ABI 2 records differ only in the version word.
    std::string a = text(*own);
    std::string b = text(*viewer);
    // Bytes 8 to 11 hold the version word; cutting them from both records compares everything
    // else.
    EXPECT_EQ(a.substr(0, 8) + a.substr(12), b.substr(0, 8) + b.substr(12)) << abi;
    EXPECT_EQ(a == b, abi == 1);
  }
}

TEST(NativeAdmissionTest, RefusesWhatItCannotBind) {
  NativeFixture fx;
  std::string desc = fx.descriptor();
  const std::string release = testing::digest('e');
  auto outcomeOf = [&](std::span<const std::uint8_t> d, std::string_view r, const Manifest& m) {
    return testing::outcome(encodeNativeAdmission(d, r, 1, m));
  };
  const std::string scope = "validated presentation and release SHA256 required";
  // An uppercase digest fails the lowercase check with the same sentence as a manifest that does
  // not validate.
  EXPECT_EQ(outcomeOf(bytesOf(desc), testing::digest('E'), fx.manifest), scope);
  // A 63-character digest fails the length check.
  EXPECT_EQ(outcomeOf(bytesOf(desc), release.substr(1), fx.manifest), scope);
  Manifest unsealed = fx.manifest;
  // Changing the identity without calling testing::seal again makes Validate refuse.
  unsealed.identity.profileId = "line.B";
  EXPECT_EQ(outcomeOf(bytesOf(desc), release, unsealed), scope);
  // A 707-byte descriptor gets past the encoder's own first checks and is refused inside
  // validateNativeDescriptor.
  EXPECT_EQ(outcomeOf(bytesOf(desc.substr(1)), release, fx.manifest),
            "native compiled descriptor header differs");
  // A descriptor that validates but is not the declared artifact.
  Manifest other = fx.manifest;
  for (Artifact& a : other.artifacts) {
    // Only the artifact digest changes; the native metadataSha256 that the descriptor text repeats
    // stays as it was, so the descriptor still validates.
    if (a.path == other.native->metadataPath) a.sha256 = testing::digest('a');
  }
  testing::seal(other);
  EXPECT_EQ(outcomeOf(bytesOf(desc), release, other), "native admission descriptor checksum differs");
  // A web manifest has no native part, so the viewer wrapper refuses before it encodes anything.
  EXPECT_EQ(testing::outcome(EncodeNativeViewerAdmission(bytesOf(desc), release, testing::webManifest())),
            "native presentation manifest required");
}

}  // namespace
}  // namespace zorv::presentation
