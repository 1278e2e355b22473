/*
 * Tests verifyPackage and writeNewFile against streams from helpers. SmallPackage holds three
 * artifacts signed by its own signer and packs them plain or gzipped. PackageTest::verify checks
 * after every failure that the cache holds nothing, so each failing case also tests cleanup. Cases
 * cover stream framing, entry order and shape, signature and inventory errors, every PackageLimits
 * field, injected filesystem faults, cancellation and single-byte corruption.
 */
#include "runtime/manager/releases/package.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/archive_tools.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using testing::packageBytes;
using testing::SmallPackage;
using zorv::testing::Segment;
using zorv::testing::SegmentReader;
using zorv::testing::TarEntry;
using zorv::testing::TarFormat;

// All twelve mode bits from lstat; a missing path gives 0, so a comparison fails instead of
// throwing.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted names so listings compare as vectors.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class PackageTest : public ::testing::Test {
 protected:
  Result<VerifiedPackage> verify(io::Reader& raw, const PackageLimits& limits = {},
                                 const Context& ctx = Context::background()) {
    auto r =
        detail::verifyPackage(ctx, raw, cache.path(), pkg.signer.trustedKeys(), "plant-7", "line.a", limits);
    // Any failure must leave the cache empty, which is the guard's removal of the verification
    // directory.
    if (!r) {
      EXPECT_TRUE(entriesOf(cache.path()).empty()) << "a failure left the verification directory";
    }
    return r;
  }
  Result<VerifiedPackage> verify(const std::string& bytes, const PackageLimits& limits = {}) {
    io::BytesReader raw(bytes);
    return verify(raw, limits);
  }
  // Removes an accepted directory, so the next case starts with an empty cache.
  std::string errorOf(const std::string& bytes, const PackageLimits& limits = {}) {
    auto r = verify(bytes, limits);
    if (r) std::filesystem::remove_all(r->directory);
    return r ? "" : r.error().text();
  }
  // Keeps the signed manifest and replaces only the artifact entries, so each variant is judged
  // against the same inventory.
  std::string withArtifacts(std::vector<TarEntry> artifacts, bool gzip = false) {
    return packageBytes(pkg.signer,
                        {.manifest = pkg.manifest, .artifacts = std::move(artifacts), .gzip = gzip});
  }

  TestTree cache;
  SmallPackage pkg;
};

TEST_F(PackageTest, PlainAndGzipGiveTheSameVerifiedPackage) {
  std::vector<VerifiedPackage> got;
  for (bool gzip : {false, true}) {
    auto r = verify(pkg.bytes(gzip));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rawManifest, pkg.manifest);
    // An Ed25519 signature is 64 bytes.
    EXPECT_EQ(r->signature.size(), 64u);
    EXPECT_TRUE(r->directory.starts_with(cache.path() + "/.package-"));
    EXPECT_EQ(modeOf(r->directory), 0700u);
    // Three artifacts and the two metadata files, nothing else.
    EXPECT_EQ(entriesOf(r->directory), (std::vector<std::string>{"api.tar", "gateway.tar", "manifest.json",
                                                                 "manifest.sig", "web.tar"}));
    for (const auto& a : pkg.artifacts) {
      EXPECT_EQ(slurp(r->directory + "/" + a.name), a.content);
      EXPECT_EQ(modeOf(r->directory + "/" + a.name), 0600u);
    }
    EXPECT_EQ(slurp(r->directory + "/manifest.json"), pkg.manifest);
    EXPECT_EQ(slurp(r->directory + "/manifest.sig"), r->signature);
    EXPECT_EQ(modeOf(r->directory + "/manifest.sig"), 0600u);
    // Copied before its directory is removed; the manifest and signature strings survive.
    got.push_back(*r);
    std::filesystem::remove_all(r->directory);
  }
  EXPECT_EQ(got[0].manifest.hashes, got[1].manifest.hashes);
  EXPECT_EQ(got[0].rawManifest, got[1].rawManifest);
  EXPECT_EQ(got[0].signature, got[1].signature);
}

TEST_F(PackageTest, StreamsAndTheirSentences) {
  const std::string plain = pkg.bytes();
  const std::string gz = pkg.bytes(true);
  // The zeros tarfile already writes after the end marker, up to its record size.
  const std::size_t marker = (plain.find_last_not_of('\0') + 1 + 511) / 512 * 512;
  const std::size_t padded = plain.size() - marker - 1024;
  std::string badCrc = gz;
  // gzip's trailer is a CRC-32 then the length, 4 bytes each; this flips a bit of the CRC.
  badCrc[badCrc.size() - 8] ^= 0x01;
  auto entry = [](std::string name, std::string content = "x", char type = '0', std::string link = "") {
    return TarEntry{
        .name = std::move(name), .content = std::move(content), .type = type, .linkName = std::move(link)};
  };
  // PAX-format archives written by a Python tool.
  auto tarOf = [](std::vector<TarEntry> e) { return zorv::testing::pythonTar(e, TarFormat::Pax); };
  const std::string sig = testing::signEd25519(pkg.signer, pkg.manifest);
  const auto& a = pkg.artifacts;
  const std::string metadata = "signed package metadata must be first, regular and bounded";
  const std::string unsafe = "unsafe, duplicate or oversized package artifact";
  struct Case {
    std::string what;
    std::string stream;
    std::string error;
  };
  // A single byte cannot fill the two-byte magic peek. Zeros are added so exactly 1 MiB, and then
  // one byte more, follows the end marker. Each later case breaks one rule of entry order, shape
  // or inventory.
  std::vector<Case> cases = {
      {"one byte", "\x1f", "EOF"},
      {"two gzip members", gz + zorv::testing::gzipTool(""), "trailing compressed package stream"},
      {"a damaged gzip checksum", badCrc, "gzip: invalid checksum"},
      {"1 MiB of zeros after the end", plain + std::string(1048576 - padded, '\0'), ""},
      {"more than 1 MiB of zeros", plain + std::string(1048577 - padded, '\0'),
       "trailing or excessive tar content"},
      {"a non-zero byte after the end", plain + "x", "trailing or excessive tar content"},
      {"signature first", tarOf({entry("manifest.sig", sig), entry("manifest.json", pkg.manifest)}),
       metadata},
      {"empty manifest", tarOf({entry("manifest.json", ""), entry("manifest.sig", sig)}), metadata},
      {"a link first", tarOf({entry("manifest.json", "", '2', "x"), entry("manifest.sig", sig)}), metadata},
      {"bad signature",
       packageBytes(pkg.signer, {.manifest = pkg.manifest, .signature = std::string(64, 's')}),
       "project package signature invalid"},
      {"a directory part", withArtifacts({a[0], a[1], entry("dir/gateway.tar", "gateway")}), unsafe},
      {"a symbolic link", withArtifacts({a[0], a[1], entry("gateway.tar", "", '2', "web.tar")}), unsafe},
      {"an empty artifact", withArtifacts({a[0], a[1], entry("gateway.tar", "")}), unsafe},
      {"a repeated artifact", withArtifacts({a[0], a[1], a[0], a[2]}), unsafe},
      {"a missing artifact", withArtifacts({a[0], a[1]}), "package artifact inventory incomplete"},
      {"an extra artifact", withArtifacts({a[0], a[1], a[2], entry("extra.tar")}),
       "package artifact not present in signed inventory"},
      {"changed content", withArtifacts({a[0], a[1], entry("gateway.tar", "gatewaY")}),
       "package artifact checksum mismatch: gateway.tar"},
  };
  // errorOf also checks the cache is empty after each failure.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.stream), c.error) << c.what;
}

TEST_F(PackageTest, AnArtifactNamedLikeMetadataCannotReplaceIt) {
  std::vector<TarEntry> artifacts = {
      {.name = "manifest.json", .content = "not the manifest"}, pkg.artifacts[1], pkg.artifacts[2]};
  // A legacy manifest that signs the impostor entry, so the only fault is the name collision on
  // the file already written.
  std::string manifest = json::encode(testing::legacyWebManifest(artifacts, pkg.signer.keyId));
  auto r = verify(packageBytes(pkg.signer, {.manifest = manifest, .artifacts = artifacts}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with("/manifest.json: file exists")) << r.error().text();
}

// A bad signature is found before the 200000-byte artifact is read.
TEST_F(PackageTest, ABadSignatureStopsTheReadAfterTheMetadata) {
  std::string manifest = pkg.manifest;
  std::string bytes =
      packageBytes(pkg.signer, {.manifest = manifest,
                                .signature = std::string(64, 's'),
                                .artifacts = {{.name = "web.tar", .content = std::string(200000, 'w')}},
                                .format = TarFormat::Ustar});
  io::BytesReader inner(bytes);
  zorv::testing::CountingReader counted(inner);
  EXPECT_EQ(errorOf(bytes), "project package signature invalid");
  ASSERT_FALSE(verify(counted));
  // Manifest header, manifest blocks, signature header and one block for 64 bytes; a 700-byte
  // manifest gives 512 + 1024 + 512 + 512 = 2560. The 4096 allows for one buffer fill.
  const std::size_t metadataEnd = 512 + (manifest.size() + 511) / 512 * 512 + 512 + 512;
  EXPECT_LE(counted.count, metadataEnd + 4096);
}

// The artifact header declares a huge size while SegmentReader yields its content on demand; the
// refusal comes from the header alone, so under 1 MiB is read.
TEST_F(PackageTest, BoundsFromHeadersOverStreamedSources) {
  const std::int64_t gib = std::int64_t{1} << 30;
  auto streamed = [&](const std::string& name, std::int64_t size) {
    std::string head = packageBytes(pkg.signer, {.manifest = pkg.manifest, .format = TarFormat::Ustar});
    // Cuts at the first 1024 zero bytes past offset 1536, then rounds up to a block so the
    // appended header starts on a 512 boundary.
    head.resize(head.find(std::string(1024, '\0'), 1024 + 512));  // drop the end marker
    head.resize((head.size() + 511) / 512 * 512);
    return std::vector<Segment>{{.bytes = head},
                                {.bytes = zorv::testing::pythonTarHeader(name, size, TarFormat::Ustar)},
                                {.repeat = static_cast<std::uint64_t>(size), .fill = 'z'}};
  };
  {
    // One byte over the 1 GiB entrySize.
    SegmentReader raw(streamed("web.tar", gib + 1));
    zorv::testing::CountingReader counted(raw);
    auto r = verify(counted);
    EXPECT_EQ(r.error().text(), "unsafe, duplicate or oversized package artifact");
    EXPECT_LT(counted.count, 1u << 20);
  }
  {
    // Exactly entrySize, but the name is not in the inventory.
    SegmentReader raw(streamed("other.tar", gib));
    zorv::testing::CountingReader counted(raw);
    auto r = verify(counted);
    EXPECT_EQ(r.error().text(), "package artifact not present in signed inventory");
    EXPECT_LT(counted.count, 1u << 20);
  }
}

TEST_F(PackageTest, SmallLimits) {
  const std::string plain = pkg.bytes();
  // The three artifact sizes: 716 passes exactly, 715 fails on the last artifact.
  const std::int64_t total = 9 + 700 + 7;
  PackageLimits atTotal{.total = total};
  EXPECT_EQ(errorOf(plain, atTotal), "");
  EXPECT_EQ(errorOf(plain, {.total = total - 1}), "package uncompressed size limit exceeded");
  // A budget smaller than the archive fails whether it is plain or gzipped.
  EXPECT_EQ(errorOf(plain, {.budget = 4096}), "archive uncompressed size limit exceeded");
  EXPECT_EQ(errorOf(pkg.bytes(true), {.budget = 4096}), "archive uncompressed size limit exceeded");
  // The whole archive fits, but the check of what follows it asks for more.
  EXPECT_EQ(errorOf(plain, {.budget = static_cast<std::int64_t>(plain.size())}),
            "archive uncompressed size limit exceeded");
  // One byte more lets finish's read see the end of the stream.
  EXPECT_EQ(errorOf(plain, {.budget = static_cast<std::int64_t>(plain.size()) + 1}), "");
  // The stream is cut at 2500 bytes, inside the archive, so the tar reader meets an early end.
  EXPECT_EQ(errorOf(plain, {.rawLimit = 2500}), "unexpected EOF");
  // Below the 700-byte artifact.
  EXPECT_EQ(errorOf(plain, {.entrySize = 699}), "unsafe, duplicate or oversized package artifact");
  // A 2^62-byte reserve can never be met.
  EXPECT_EQ(errorOf(plain, {.spaceReserve = std::uint64_t{1} << 62}),
            "insufficient space for verified release and recovery reserve");
}

// A fault at any durable step of the verification leaves nothing of the
// directory, and the space reserve is refused before the artifact's first byte.
TEST_F(PackageTest, AFaultAtAnyStepLeavesNothing) {
  const std::string bytes = pkg.bytes();
  struct Case {
    std::string what;
    PackageLimits limits;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"accepted", {}, ""},
           {"no space for the reserve",
            {.spaceReserve = std::uint64_t{1} << 62},
            "insufficient space for verified release and recovery reserve"},
       }) {
    // Repeats the operation, failing each successive filesystem step under the cache in turn, and
    // calls check after every run.
    auto steps = fs::testing::runCrashTable({
        .action = fs::fault::Action::fail,
        .prefix = cache.path(),
        .prepare = nullptr,
        .operation = [&]() -> Status {
          io::BytesReader raw(bytes);
          auto r = detail::verifyPackage(Context::background(), raw, cache.path(), pkg.signer.trustedKeys(),
                                         "plant-7", "line.a", c.limits);
          if (!r) return fail(r.error());
          return ok();
        },
        .recover = nullptr,
        .check =
            [&](const fs::testing::CrashRun& run) {
              // A failed removal is the one failure that may leave some of it.
              const bool removalFailed = run.reached && run.steps[run.n - 1].step == fs::fault::Step::unlink;
              // When a fault was injected or the case expects an error, an error must come back;
              // without injection it must be the expected text.
              if (run.reached || !c.error.empty()) {
                ASSERT_TRUE(run.error.has_value()) << c.what << " " << run.n;
                if (!run.reached) {
                  EXPECT_EQ(*run.error, c.error) << c.what;
                }
                if (!removalFailed) {
                  EXPECT_TRUE(entriesOf(cache.path()).empty()) << c.what << " " << run.n;
                }
              }
              // Clears leftovers so the next run starts empty.
              for (const auto& e : entriesOf(cache.path())) std::filesystem::remove_all(cache / e);
            },
    });
    ASSERT_TRUE(steps) << c.what << ": " << steps.error().text();
    if (!c.error.empty()) {
      // In the failing case, no recorded step touches web.tar.
      for (const auto& s : *steps) {
        EXPECT_FALSE(s.path.ends_with("/web.tar")) << c.what << ": " << fs::fault::stepName(s.step);
      }
    }
  }
}

TEST_F(PackageTest, CancellationLeavesNothing) {
  // Cancelled before the call; the first read through the context reader fails, and verify checks
  // the directory is gone.
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  std::string bytes = pkg.bytes();
  io::BytesReader raw(bytes);
  auto r = verify(raw, {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

// Plain and gzip packages apart: each verifies thousands of variants.
class PackageByteChanges : public PackageTest, public ::testing::WithParamInterface<bool> {};

// Flips one byte at each position up to 4096. A variant may be refused, but an accepted one must
// give the original manifest and artifacts byte for byte.
TEST_P(PackageByteChanges, SingleByteChangesAreRefusedOrHarmless) {
  const std::string good = pkg.bytes(GetParam());
  // One change per position, its kind varying from one position to the next.
  const std::uint8_t flips[] = {0x01, 0x80, 0xff, 0x20};
  for (std::size_t i = 0; i < std::min<std::size_t>(good.size(), 4096); ++i) {
    std::string bytes = good;
    // i % 4 picks the mask, so neighbouring positions get different changes.
    bytes[i] = static_cast<char>(bytes[i] ^ flips[i % 4]);
    auto r = verify(bytes);
    if (!r) continue;
    EXPECT_EQ(r->rawManifest, pkg.manifest) << i;
    for (const auto& a : pkg.artifacts) EXPECT_EQ(slurp(r->directory + "/" + a.name), a.content) << i;
    std::filesystem::remove_all(r->directory);
  }
}

// Names the two instances Gzip and Plain.
INSTANTIATE_TEST_SUITE_P(PackageTest, PackageByteChanges, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Gzip" : "Plain");
                         });

class WriteNewFileTest : public ::testing::Test {
 protected:
  TestTree tree;
};

TEST_F(WriteNewFileTest, ExactSizeAndModeWhateverTheUmask) {
  // Under both umasks the file ends at 0644, because writeNewFile reapplies the mode after
  // writing.
  for (mode_t mask : {077, 000}) {
    mode_t old = ::umask(mask);
    std::string path = tree / fmt::format("f{}", mask);
    io::BytesReader r("hello");
    auto st = writeNewFile(path, r, 5, 0644);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(slurp(path), "hello");
    EXPECT_EQ(modeOf(path), 0644u);
  }
}

TEST_F(WriteNewFileTest, ACountMismatchOrReadErrorRemovesTheFile) {
  struct FailingReader final : io::Reader {
    Result<std::size_t> read(std::span<std::uint8_t>) override { return fail("read broke"); }
  };
  struct Case {
    std::string what;
    std::uint64_t size;
    std::string error;
  };
  // Asking for 6 of 5 bytes comes up short; asking for 4 sees the fifth byte through the size + 1
  // limit. A reader error is returned as it is, and in every case the file is gone.
  for (const Case& c : std::vector<Case>{{"one short", 6, "artifact byte count mismatch"},
                                         {"one over", 4, "artifact byte count mismatch"},
                                         {"reader error", 5, "read broke"}}) {
    io::BytesReader bytes("hello");
    FailingReader broken;
    io::Reader& r = c.what == "reader error" ? static_cast<io::Reader&>(broken) : bytes;
    std::string path = tree / "f";
    auto st = writeNewFile(path, r, c.size, 0600);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }
}

// A failed write of any chunk or a failed flush removes the new file.
TEST_F(WriteNewFileTest, AFaultAtAnyStepRemovesTheFile) {
  // 600 KiB over 256 KiB chunks gives three writes before the flush.
  const std::string content(600 * 1024, 'c');
  const std::string path = tree / "new";
  auto steps = fs::testing::runCrashTable({
      .action = fs::fault::Action::fail,
      .prefix = path,
      .prepare = [&] { std::filesystem::remove(path); },
      .operation = [&]() -> Status {
        io::BytesReader r(content);
        return writeNewFile(path, r, content.size(), 0640);
      },
      .recover = nullptr,
      .check =
          [&](const fs::testing::CrashRun& run) {
            if (run.reached) {
              EXPECT_TRUE(run.error.has_value()) << run.n;
              EXPECT_FALSE(std::filesystem::exists(path)) << run.n;
            } else {
              EXPECT_EQ(slurp(path), content);
              EXPECT_EQ(modeOf(path), 0640u);
            }
          },
  });
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_FALSE(steps->empty());
  // The flush is the last step faulted; the close is not among the recorded steps.
  EXPECT_EQ(steps->back().step, fs::fault::Step::flush);
  EXPECT_GE(steps->size(), 3u) << "the copy is written in more than one step";
}

TEST_F(WriteNewFileTest, AnExistingFileKeepsItsBytesAndMode) {
  std::string path = tree / "taken";
  // The temporary reader lives until the end of the full expression, long enough for the call.
  ASSERT_TRUE(writeNewFile(path, *std::make_unique<io::BytesReader>("old"), 3, 0640));
  io::BytesReader r("new!");
  // The exclusive open fails; the old bytes and mode 0640 stay, and the error names the path.
  auto st = writeNewFile(path, r, 4, 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + path + ": file exists");
  EXPECT_EQ(slurp(path), "old");
  EXPECT_EQ(modeOf(path), 0640u);
}

}  // namespace
}  // namespace zorv::manager
