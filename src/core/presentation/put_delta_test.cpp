/*
 * Tests Store::PutDelta, readDeltaDictionary and openPresentationAsset. The fixture opens a store
 * inside a temporary tree. Its helpers put a base object, run PutDelta on a patch string, list
 * incoming/ and read a stored object back. Patches come from the zstd tool through zstdPatch or
 * are written by hand. Each refusal case also checks that incoming/ is left empty.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/fs/dir.hpp"
#include "base/io/reader.hpp"
#include "core/presentation/delta.hpp"
#include "core/presentation/delta_fixture.hpp"
#include "core/presentation/store.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::presentation {
namespace {

using fs::testing::TestTree;
using testing::describe;
using testing::hexOf;
using testing::noise;
using testing::zstdPatch;

// Fails the test on any read, proving a call returned before touching its input.
class UntouchedReader final : public io::Reader {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    ADD_FAILURE() << "reader was read";
    return 0;
  }
};

// Path and role are fixed; only size and digest follow the content.
Artifact objectFor(const std::string& content) {
  Artifact a;
  a.path = "bin/x";
  a.role = std::string(role::media);
  a.bytes = static_cast<std::int64_t>(content.size());
  a.sha256 = hexOf(content);
  return a;
}

class PresentationPutDelta : public ::testing::Test {
 protected:
  void SetUp() override { store = NewStore(tree / "store", 1LL << 30).value(); }

  void storeObject(const std::string& content) {
    io::BytesReader r(content);
    ASSERT_TRUE(store.Put(Context::background(), &r, objectFor(content)).has_value());
  }
  Result<bool> putDelta(const std::string& patch, const BinaryDelta& d) {
    io::BytesReader r(patch);
    return store.PutDelta(Context::background(), &r, d);
  }
  std::vector<std::string> incoming() {
    fs::File d = fs::open(store.root + "/incoming", O_RDONLY | O_DIRECTORY).value();
    return fs::readDirNames(d).value();
  }
  std::string stored(const std::string& content) {
    return testing::readFile(store.object(hexOf(content)).value()).value();
  }

  TestTree tree;
  Store store;
};

TEST_F(PresentationPutDelta, AppliesPatchesOfTheRealTool) {
  // The last base makes the tool switch to long mode.
  for (std::size_t size : {std::size_t{6000}, std::size_t{300000}, std::size_t{63} << 20}) {
    std::string base = noise(size, size);
    std::string next = testing::edited(base);
    std::string patch = zstdPatch(tree.path(), base, next).value();
    ASSERT_LT(patch.size(), 65536u) << size;
    storeObject(base);
    EXPECT_EQ(putDelta(patch, describe(base, next, patch)).value(), true) << size;
    std::string path = store.object(hexOf(next)).value();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The stored object is read-only and has one link, so no incoming name still points at it.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(stored(next) == next) << size;
    EXPECT_TRUE(incoming().empty());
    // Already stored: false, and the patch is not read.
    UntouchedReader untouched;
    EXPECT_EQ(store.PutDelta(Context::background(), &untouched, describe(base, next, patch)).value(), false);
  }
}

TEST_F(PresentationPutDelta, BaseIsRawContentEvenWithDictionaryMagic) {
  // The base starts with four fixed bytes yet is still used as raw content: the patch built
  // against it applies and reproduces next.
  std::string base = std::string("\x37\xA4\x30\xEC", 4) + noise(20000, 5);
  std::string next = testing::edited(base);
  std::string patch = zstdPatch(tree.path(), base, next).value();
  storeObject(base);
  EXPECT_EQ(putDelta(patch, describe(base, next, patch)).value(), true);
  EXPECT_TRUE(stored(next) == next);
}

TEST_F(PresentationPutDelta, RefusalsLeaveIncomingAsItWas) {
  std::string base = noise(30000, 1);
  std::string next = testing::edited(base);
  std::string patch = zstdPatch(tree.path(), base, next).value();
  BinaryDelta good = describe(base, next, patch);

  // Without the base: unavailable, nothing written.
  Result<bool> noBase = putDelta(patch, good);
  // Run before the base is stored, so the refusal comes from the missing base.
  ASSERT_FALSE(noBase.has_value());
  EXPECT_TRUE(is(noBase.error(), ErrDeltaUnavailable()));
  storeObject(base);

  const std::string mismatch = "binary delta frame does not match its declared output";
  std::string altered = patch;
  // Flipping a middle byte changes compressed data; flipping the last byte changes the frame's
  // trailing checksum, as the expected zstd message shows.
  altered[altered.size() / 2] ^= 0x55;
  std::string badChecksum = patch;
  badChecksum.back() ^= 1;
  struct Case {
    const char* name;
    std::string patch;
    std::string want;
    std::function<void(BinaryDelta&)> edit = [](BinaryDelta&) {};
  };
  // Frames without a checksum or a content size, or with a declared output one byte off, fail the
  // frame check; a wrong output digest is caught only after decoding.
  const Case cases[] = {
      {"other patch bytes", patch + "x", "binary delta patch checksum/size differs",
       [&](BinaryDelta& d) {
         d.patchSha256 = hexOf(patch);
         d.patchBytes = static_cast<std::int64_t>(patch.size());
       }},
      {"no checksum", zstdPatch(tree.path(), base, next, {"--no-check"}).value(), mismatch},
      {"no content size", zstdPatch(tree.path(), base, next, {"--no-content-size"}).value(), mismatch},
      {"other output size", patch, mismatch, [](BinaryDelta& d) { d.outputBytes += 1; }},
      {"other output digest", patch, "binary delta reconstruction checksum/size differs",
       [](BinaryDelta& d) { d.outputSha256 = testing::digest('e'); }},
      {"altered literals", altered, "zstd: Restored data doesn't match checksum"},
      {"content checksum", badChecksum, "zstd: Restored data doesn't match checksum"},
      {"truncated frame", patch.substr(0, patch.size() - 10), "unexpected EOF"},
      {"too short for a header", patch.substr(0, 3), "invalid binary delta frame: unexpected EOF"},
      {"not a frame", "not a zstd frame", "invalid binary delta frame: zstd: Unknown frame descriptor"},
  };
  for (const Case& c : cases) {
    // The description is rebuilt from each case's own patch before its edit, so only the edited
    // field disagrees.
    BinaryDelta d = describe(base, next, c.patch);
    c.edit(d);
    Result<bool> r = putDelta(c.patch, d);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // Every refusal, at any stage, leaves incoming/ empty and next absent from the store.
    EXPECT_TRUE(incoming().empty()) << c.name;
    EXPECT_FALSE(store.Check(Context::background(), objectFor(next)).has_value()) << c.name;
  }
  EXPECT_EQ(store.PutDelta(Context::background(), nullptr, good).error().text(),
            "binary delta patch input required");
  // A context canceled before the call yields ErrCanceled even with valid input.
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  io::BytesReader r(patch);
  EXPECT_TRUE(is(store.PutDelta(ctx, &r, good).error(), ErrCanceled()));
}

// A frame header written by hand, followed by filler that is never decoded.
std::string frameHeader(std::uint8_t descriptor, std::uint8_t window, std::string rest) {
  // After the four magic bytes comes the descriptor byte. The window byte is written only when the
  // single-segment bit 0x20 is clear, as in the zstd frame format. The 64 zero bytes are filler.
  std::string h("\x28\xB5\x2F\xFD", 4);
  h += static_cast<char>(descriptor);
  if ((descriptor & 0x20) == 0) h += static_cast<char>(window);
  return h + rest + std::string(64, '\0');
}

// Little-endian: 100000 is 0x000186A0, giving bytes A0 86 01 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

TEST_F(PresentationPutDelta, FrameHeaderIsCheckedBeforeDecoding) {
  std::string base = noise(5000, 2);
  storeObject(base);
  const std::uint32_t outputBytes = 100000;
  std::string next = noise(outputBytes, 3);
  // Descriptor bits: content size field 4 bytes (0x80), checksum (0x04),
  // single segment (0x20), dictionary id 1 byte (0x01).
  const std::uint8_t window128MiB = 17 << 3, window64MiB = 16 << 3;
  struct Case {
    const char* name;
    std::string patch;
    std::string want;  // "unavailable" for ErrDeltaUnavailable
  };
  // 0x84 is content size plus checksum; 0x85 adds a one-byte dictionary id; 0x8C also sets
  // reserved bit 0x08. The 128 MiB window is refused as unavailable, while a non-zero dictionary
  // id and a skippable frame fail as not matching the declared output.
  const Case cases[] = {
      {"window of 128 MiB", frameHeader(0x84, window128MiB, le32(outputBytes)), "unavailable"},
      // Accepted headers reach the decoder, which finds the filler too short.
      {"window of 64 MiB", frameHeader(0x84, window64MiB, le32(outputBytes)), "unexpected EOF"},
      {"dictionary id", frameHeader(0x85, window64MiB, "\x07" + le32(outputBytes)),
       "binary delta frame does not match its declared output"},
      {"dictionary id 0", frameHeader(0x85, window64MiB, std::string(1, '\0') + le32(outputBytes)),
       "unexpected EOF"},
      {"skippable", std::string("\x50\x2A\x4D\x18", 4) + le32(100) + std::string(100, 'x'),
       "binary delta frame does not match its declared output"},
      {"reserved descriptor bit", frameHeader(0x8C, window64MiB, le32(outputBytes)),
       "invalid binary delta frame: zstd: Unsupported frame parameter"},
  };
  for (const Case& c : cases) {
    Result<bool> r = putDelta(c.patch, describe(base, next, c.patch));
    ASSERT_FALSE(r.has_value()) << c.name;
    // "unavailable" selects the error-kind check; other expectations are matched as a prefix of
    // the error text.
    if (std::string(c.want) == "unavailable") {
      EXPECT_TRUE(is(r.error(), ErrDeltaUnavailable())) << c.name << ": " << r.error().text();
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
    }
    EXPECT_TRUE(incoming().empty()) << c.name;
  }
}

TEST(PresentationDeltaDictionary, ReadsExactlyTheBase) {
  std::string base = noise(1000, 4);
  io::BytesReader exact(base);
  // An exact-length reader yields the base bytes unchanged; one extra byte is a size error.
  EXPECT_TRUE(readDeltaDictionary(Context::background(), exact, objectFor(base)).value() ==
              std::vector<std::uint8_t>(base.begin(), base.end()));
  std::string longer = base + "x";
  io::BytesReader more(longer);
  EXPECT_EQ(readDeltaDictionary(Context::background(), more, objectFor(base)).error().text(),
            "binary delta base checksum/size differs");
  Artifact tooLarge = objectFor(base);
  // 67108865 is one byte over 64 MiB and is refused as unavailable before anything is read.
  tooLarge.bytes = 67108865;
  EXPECT_TRUE(is(readDeltaDictionary(Context::background(), more, tooLarge).error(), ErrDeltaUnavailable()));
}

TEST(PresentationAsset, OpensOnlyTheExactRegularFile) {
  TestTree tree;
  std::string content = "MZ executable";
  std::string path = tree / "bin/zorv-hmi.exe";
  ASSERT_TRUE(fs::mkdirAll(tree / "bin", 0700).has_value());
  ASSERT_TRUE(testing::writeFile(path, content).has_value());
  Artifact a = objectFor(content);
  fs::File f = openPresentationAsset(path, a).value();
  EXPECT_EQ(f.readAtMost(100).value(), content);

  const std::string required = "absolute content-addressed presentation input required";
  const std::string exact = "exact regular presentation input required";
  ASSERT_EQ(::mkfifo((tree / "bin/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path.c_str(), (tree / "bin/link").c_str()), 0);
  Artifact shorter = a;
  shorter.bytes -= 1;
  Artifact badDigest = a;
  badDigest.sha256 = testing::digest('G');
  struct Case {
    std::string path;
    Artifact artifact;
    std::string want;
  };
  // A relative path and one with .. fail the form check, as does digest('G'). A short declared
  // size, a fifo, a symlink to the real file and a missing name all fail the lstat check.
  const Case cases[] = {
      {"bin/zorv-hmi.exe", a, required}, {tree / "bin/../bin/zorv-hmi.exe", a, required},
      {path, badDigest, required},       {path, shorter, exact},
      {tree / "bin/fifo", a, exact},     {tree / "bin/link", a, exact},
      {tree / "bin/none", a, exact},
  };
  for (const Case& c : cases) {
    Result<fs::File> r = openPresentationAsset(c.path, c.artifact);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace zorv::presentation
