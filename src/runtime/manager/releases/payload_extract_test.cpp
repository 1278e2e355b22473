/*
 * Tests the step that turns a verified package into an immutable release directory under the
 * release root: what it publishes, with which modes, and which payloads, reports and manifests it
 * refuses, with which message. The ExtractTest fixture builds signed packages through the payload
 * builder, stages them as VerifyPackage would leave them via verified(), and runs the extraction
 * with chosen PayloadLimits; errorOf turns a case into its error text and asserts that a refusal
 * leaves the root empty. Table tests list cases in the order the checks run, so an input breaking
 * two rules shows which one wins. Crash-table tests inject a fault at every filesystem step to pin
 * down the flush and rename order of publication.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/payload_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using testing::managedManifest;
using testing::managedPackage;
using testing::ManagedPackage;
using testing::PayloadSpec;
using testing::reportEntry;
using zorv::testing::TarEntry;
using zorv::testing::TarFormat;

// Error texts shared by several tests, compared verbatim.
constexpr const char* kUnsafe = "unsafe, unexpected or excessive managed payload entry";
constexpr const char* kUnchanged = "managed Go activation requires unchanged format-4 package";
constexpr const char* kIdentity = "managed report identity/platform/contracts mismatch";
constexpr const char* kListed = "managed report artifact checksum/size mismatch";

// Permission bits only, setuid, setgid and sticky included; lstat reports a link's own mode. 0
// when lstat fails, which matches none of the expected modes.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorted, so comparisons against a vector ignore directory order; directory_iterator throws if dir
// is missing.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256Hex(const std::string& s) {
  return encoding::hexEncode(crypto::sha256(std::string_view(s)));
}

// Every payload file of the report with its size and digest, the manifest
// and signature bytes, and the modes of a published release; nothing else.
void expectCompleteRelease(const std::string& dir, const ManagedPackage& pkg, const BuildReport& report) {
  EXPECT_EQ(modeOf(dir), 0755u);
  // The report does not list the three metadata files, so they are expected beside its artifacts.
  std::vector<std::string> want = {"build-report.json", "manifest.json", "manifest.sig"};
  for (const auto& a : report.artifacts) {
    std::string path = dir + "/" + a.file;
    std::string content = slurp(path);
    EXPECT_EQ(content.size(), static_cast<std::size_t>(a.bytes)) << a.file;
    EXPECT_EQ(sha256Hex(content), a.sha256) << a.file;
    // Files under bin/ must be executable and all others 0644, whatever umask the extraction ran
    // under.
    EXPECT_EQ(modeOf(path), a.file.starts_with("bin/") ? 0755u : 0644u) << a.file;
    want.push_back(a.file);
  }
  EXPECT_EQ(slurp(dir + "/manifest.json"), pkg.rawManifest);
  EXPECT_EQ(slurp(dir + "/manifest.sig"), pkg.signature);
  // The report is checked by its digest in the signed manifest, not against the report object
  // passed in.
  EXPECT_EQ(sha256Hex(slurp(dir + "/build-report.json")), pkg.manifest.payloadReportSha256);
  for (const char* name : {"manifest.json", "manifest.sig", "build-report.json"}) {
    EXPECT_EQ(modeOf(dir + "/" + name), 0644u) << name;
  }
  std::vector<std::string> found;
  // Every directory at any depth must be 0755; every other entry is collected so the final
  // comparison rejects any file beyond the expected list.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir);
    if (e.is_directory()) {
      EXPECT_EQ(modeOf(e.path()), 0755u) << rel;
    } else {
      found.push_back(rel);
    }
  }
  std::sort(want.begin(), want.end());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, want);
}

class ExtractTest : public ::testing::Test {
 protected:
  // The parent defaults to /tmp; ExtractManyTest passes /dev/shm.
  explicit ExtractTest(const std::string& parent = "/tmp") : tree(parent) {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(cache);
  }

  // The package as VerifyPackage leaves it: the payload in a private
  // directory beside the exact metadata bytes.
  VerifiedPackage verified(const ManagedPackage& pkg) {
    // Each call gets a fresh .package-N directory; the static counter keeps counting across tests
    // too.
    static int count = 0;
    std::string dir = cache + fmt::format("/.package-{}", ++count);
    std::filesystem::create_directory(dir);
    fs::testing::writeFile(dir + "/runtime-dist.tar.gz", pkg.payload, 0600);
    fs::testing::writeFile(dir + "/manifest.json", pkg.rawManifest, 0600);
    fs::testing::writeFile(dir + "/manifest.sig", pkg.signature, 0600);
    return {.manifest = pkg.manifest,
            .directory = dir,
            .rawManifest = pkg.rawManifest,
            .signature = pkg.signature};
  }

  Result<Release> extract(const VerifiedPackage& v, const PayloadLimits& limits = {},
                          const Context& ctx = Context::background()) {
    // Goes through the detail entry point because it takes limits.
    return detail::extractManagedRelease(ctx, v, root, signer.trustedKeys(), "plant-7", "line.a", limits);
  }

  // The error of extracting a package; a failure must leave the release
  // root as it was.
  std::string errorOf(const ManagedPackage& pkg, const PayloadLimits& limits = {}) {
    auto r = extract(verified(pkg), limits);
    // Success yields an empty string and removes the release, so the next case starts from an
    // empty root.
    if (r) {
      std::filesystem::remove_all(root + "/" + r->name);
      return "";
    }
    // Every refusal must leave the release root empty; the error text is attached if it does not.
    EXPECT_TRUE(entriesOf(root).empty()) << r.error().text();
    return r.error().text();
  }

  // The required files, their report last, with the report edited.
  ManagedPackage withReport(const Manifest& m, const std::function<void(BuildReport&)>& edit,
                            std::vector<TarEntry> files = {}) {
    // The report is edited after being built from the files, so it may disagree with the payload;
    // it is signed as edited, so its checksum passes and the checks on its contents are reached.
    if (files.empty()) files = testing::requiredPayloadFiles(m);
    BuildReport report = testing::buildReportFor(m, files);
    edit(report);
    std::string bytes = json::encode(report);
    files.push_back(reportEntry(bytes));
    return managedPackage(signer, m, {.entries = files, .signedReport = bytes});
  }

  // The package with another payload, signed again.
  ManagedPackage withPayload(ManagedPackage pkg, const std::string& payload) {
    // The manifest hash and signature follow the new payload, so only the payload's own contents
    // differ from a valid package.
    pkg.payload = payload;
    pkg.manifest.hashes["runtime-dist.tar.gz"] = sha256Hex(payload);
    pkg.rawManifest = json::encode(pkg.manifest);
    pkg.signature = testing::signEd25519(signer, pkg.rawManifest);
    return pkg;
  }

  // The files given and their own report, report first.
  ManagedPackage withFiles(const Manifest& m, const std::vector<TarEntry>& files,
                           TarFormat format = TarFormat::Pax) {
    // Report first, so in limit tests it is the first entry counted.
    std::string report = json::encode(testing::buildReportFor(m, files));
    std::vector<TarEntry> entries = {reportEntry(report)};
    entries.insert(entries.end(), files.begin(), files.end());
    return managedPackage(signer, m, {.entries = entries, .signedReport = report, .format = format});
  }

  // Declaration order matters: root and cache are built from tree, and manifest from the signer's
  // key id.
  TestTree tree;
  std::string root = tree / "releases";
  std::string cache = tree / "cache";
  testing::PackageSigner signer = testing::newPackageSigner();
  Manifest manifest = managedManifest(signer.keyId);
};

TEST_F(ExtractTest, PublishesTheReleaseWithExactModesWhateverTheUmask) {
  std::vector<TarEntry> files = testing::requiredPayloadFiles(manifest);
  files.push_back({.name = "web/assets/css/site.css", .content = "body{}"});
  files.push_back({.name = "licenses/LICENSE.txt", .content = "licence text"});
  files.push_back({.name = "lib/libzorv.so.1", .content = std::string(5000, 'l')});
  // Under a 077 umask and under none the published modes must be the same; each round gets its own
  // buildId, so the two releases have different names and both stay.
  for (mode_t mask : {077, 000}) {
    manifest.buildId = fmt::format("build-{}", mask);
    ManagedPackage pkg = withFiles(manifest, files);
    // Through the package reader, as an upload goes.
    std::string stream = pkg.bytes(signer);
    io::BytesReader raw(stream);
    auto v = VerifyPackage(Context::background(), raw, cache, signer.trustedKeys(), "plant-7", "line.a");
    ASSERT_TRUE(v) << v.error().text();
    // The umask is set only around the extraction and restored before any assertion can return.
    mode_t old = ::umask(mask);
    auto r =
        ExtractManagedRelease(Context::background(), *v, root, signer.trustedKeys(), "plant-7", "line.a");
    ::umask(old);
    ASSERT_TRUE(r) << r.error().text();
    const std::string digest = manifestDigest(pkg.rawManifest);
    // The name is the buildId, a dash and the first 16 hex digits of the manifest digest.
    EXPECT_EQ(r->name, manifest.buildId + "-" + digest.substr(0, 16));
    EXPECT_EQ(r->manifest, pkg.manifest);
    EXPECT_EQ(r->manifestSha256, digest);
    expectCompleteRelease(root + "/" + r->name, pkg, testing::buildReportFor(manifest, files));
    // Frees the staged package from the cache; the release stays.
    std::filesystem::remove_all(v->directory);
  }
  // Exactly the two releases: a leftover temporary directory would make three.
  EXPECT_EQ(entriesOf(root).size(), 2u) << "no temporary directory may remain";
}

TEST_F(ExtractTest, AnExistingReleaseIsNeverTouched) {
  ManagedPackage pkg = managedPackage(signer, manifest);
  VerifiedPackage v = verified(pkg);
  auto first = extract(v);
  ASSERT_TRUE(first) << first.error().text();
  const std::string dir = root + "/" + first->name;
  ::chmod((dir + "/manifest.sig").c_str(), 0600);
  auto second = extract(v);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "immutable release destination already exists or is inaccessible");
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{first->name});
  EXPECT_EQ(modeOf(dir + "/manifest.sig"), 0600u);

  // A link under the final name is examined, not followed.
  std::filesystem::remove_all(dir);
  // The link points at a path that does not exist; the name is still refused and the link stays
  // the only entry.
  std::filesystem::create_directory_symlink(tree / "elsewhere", dir);
  auto linked = extract(v);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "immutable release destination already exists or is inaccessible");
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{first->name});
}

TEST_F(ExtractTest, IdentityIsSettledBeforeAnythingIsCreated) {
  ManagedPackage pkg = managedPackage(signer, manifest);

  // A format-5 manifest that is validly signed and strictly parsed, so only the format rule can
  // refuse it.
  Manifest compiled = manifest;
  compiled.formatVersion = 5;
  compiled.artifacts[0].name = "compiled-presentation.json";
  compiled.runtime->requiredManagerFeatures = std::vector<std::string>{"compiled-presentation-v1"};
  ManagedPackage format5;
  format5.rawManifest = json::encode([&] {
    Manifest m = compiled;
    m.hashes = {{"compiled-presentation.json", std::string(64, 'c')}};
    return m;
  }());
  format5.signature = testing::signEd25519(signer, format5.rawManifest);
  format5.payload = pkg.payload;
  ASSERT_TRUE(strictJSON(format5.rawManifest, format5.manifest));
  ASSERT_TRUE(VerifyManifest(format5.rawManifest, encoding::bytesOf(format5.signature), signer.trustedKeys(),
                             "plant-7", "line.a"));

  // Edits only the parsed manifest: raw bytes and signature stay the original ones, so parsed and
  // signed manifests disagree.
  auto edited = [&](std::function<void(Manifest&)> edit) {
    ManagedPackage p = pkg;
    edit(p.manifest);
    return p;
  };
  struct Case {
    std::string what;
    ManagedPackage pkg;
    std::map<std::string, std::string> keys;
    std::string error;
  };
  // The last case keeps the signer's public key but under another id, so the key the manifest
  // names is not found.
  const auto keys = signer.trustedKeys();
  const std::vector<Case> cases = {
      {"format 5", format5, keys, kUnchanged},
      {"recorded revision edited", edited([](Manifest& m) { m.projectRevision = 7; }), keys, kUnchanged},
      {"recorded contract edited", edited([](Manifest& m) { m.runtime->schemaVersion = 2; }), keys,
       kUnchanged},
      {"recorded catalog added", edited([](Manifest& m) {
         // Adding even an empty catalog counts as a change.
         m.initialization = runtimecatalog::Catalog{.formatVersion = 1, .lines = {}, .machines = {}};
       }),
       keys, kUnchanged},
      {"[] recorded where the manifest has no list",
       edited([](Manifest& m) { m.runtime->requiredManagerFeatures.emplace(); }), keys, kUnchanged},
      {"keys without the signing key",
       pkg,
       {{"other-key", signer.publicPem}},
       "unknown signing key; explicit company key enrollment required"},
  };
  // Every case is refused before the release root gets an entry.
  for (const Case& c : cases) {
    auto r = detail::extractManagedRelease(Context::background(), verified(c.pkg), root, c.keys, "plant-7",
                                           "line.a", {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_TRUE(entriesOf(root).empty()) << c.what;
  }
}

TEST_F(ExtractTest, BuildIdLengthAndTheReleaseName) {
  // 184 + 1 + 16 = 201 characters: the longest name accepted.
  manifest.buildId = std::string(184, 'b');
  ManagedPackage longest = managedPackage(signer, manifest);
  auto r = extract(verified(longest));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->name.size(), 201u);
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{r->name});

  // 185 gives 202 characters and is refused, leaving the first release alone.
  manifest.buildId = std::string(185, 'b');
  ManagedPackage tooLong = managedPackage(signer, manifest);
  auto refused = extract(verified(tooLong));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid immutable release name");
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{r->name});
}

TEST_F(ExtractTest, EntryChecksInTheirOrder) {
  const auto required = testing::requiredPayloadFiles(manifest);
  auto plus = [&](std::vector<TarEntry> more) {
    std::vector<TarEntry> files = required;
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  auto file = [](std::string name, std::size_t size, char type = '0', std::string link = "") {
    return TarEntry{.name = std::move(name),
                    .content = std::string(size, 'p'),
                    .type = type,
                    .linkName = std::move(link)};
  };
  // 1 MiB of headroom, so only the entry rules decide.
  constexpr std::int64_t kRoomy = 1 << 20;
  // A reserve of 2^62 bytes, which no filesystem can meet.
  constexpr std::uint64_t kNoSpace = std::uint64_t{1} << 62;
  struct Case {
    std::string what;
    std::vector<TarEntry> files;
    std::string error;
    // The total limit relative to the payload's own total, report included.
    std::int64_t totalDelta = kRoomy;
    std::uint64_t spaceReserve = 0;
    // When set, the total limit itself: the first entry passes it.
    std::int64_t smallTotal = 0;
  };
  // The required files are three, so with the report: 3 + 2 added + 1 = 6 entries meets entries =
  // 6, and a third added file makes 7. In "a repeated name over the count" the repeat is the 7th
  // entry, so the count check fires before the duplicate check.
  const std::vector<Case> cases = {
      {"a name outside the four directories", plus({file("etc/a", 100)}), kUnsafe},
      {"a directory entry", plus({file("lib/d", 0, '5')}), kUnsafe},
      {"a symbolic link", plus({file("lib/a", 0, '2', "../bin/zorv-runtime")}), kUnsafe},
      {"a hard link", plus({file("lib/a", 0, '1', "bin/zorv-runtime")}), kUnsafe},
      {"an empty file", plus({file("lib/a", 0)}), kUnsafe},
      {"a file over the entry size", plus({file("lib/a", 4097)}), kUnsafe},
      {"a file at the entry size", plus({file("lib/a", 4096)}), ""},
      {"entries at the count, report included", plus({file("lib/a", 50), file("lib/b", 50)}), ""},
      {"one entry over the count", plus({file("lib/a", 30), file("lib/b", 30), file("lib/c", 30)}), kUnsafe},
      {"a repeated name", plus({file("lib/a", 50), file("lib/a", 50)}), "duplicate managed payload entry"},
      {"a repeated name over the count", plus({file("lib/a", 30), file("lib/b", 30), file("lib/a", 30)}),
       kUnsafe},
      {"the total at its limit", plus({file("lib/a", 100)}), "", 0},
      {"one byte over the total", plus({file("lib/a", 100)}), "managed payload exceeds 512 MiB", -1},
      {"a repeat that passes the total", plus({file("lib/a", 100), file("lib/a", 100)}),
       "duplicate managed payload entry", -1},
      {"past the total and the space", plus({file("lib/a", 100)}), "managed payload exceeds 512 MiB", 0,
       kNoSpace, 1},
      {"no space for the reserve", plus({file("lib/a", 1)}),
       "insufficient space for verified release and recovery reserve", kRoomy, kNoSpace},
  };
  // In "a repeat that passes the total" the limit is one byte under both copies' sum, yet the
  // duplicate is named: names are checked before the bytes count.
  for (const Case& c : cases) {
    // The payload's own total, as withFiles builds it: report bytes plus every file's content; the
    // case's delta places the limit around it, e.g. -1 puts it one byte under.
    std::int64_t total =
        static_cast<std::int64_t>(json::encode(testing::buildReportFor(manifest, c.files)).size());
    for (const auto& f : c.files) total += static_cast<std::int64_t>(f.content.size());
    // With smallTotal 1 even the first entry passes the total, and the total error is named
    // although the reserve fails too.
    const PayloadLimits limits{.entrySize = 4096,
                               .total = c.smallTotal != 0 ? c.smallTotal : total + c.totalDelta,
                               .entries = 6,
                               .spaceReserve = c.spaceReserve};
    EXPECT_EQ(errorOf(withFiles(manifest, c.files), limits), c.error) << c.what;
  }
}

TEST_F(ExtractTest, PathsInThePayload) {
  const auto required = testing::requiredPayloadFiles(manifest);
  auto plus = [&](std::vector<TarEntry> more) {
    std::vector<TarEntry> files = required;
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  // 150 bytes: beyond the plain USTAR name field, within prefix and name.
  const std::string deep = "web/" + std::string(60, 'd') + "/" + std::string(80, 'f') + ".html";
  ASSERT_EQ(deep.size(), 150u);
  for (TarFormat format : {TarFormat::Pax, TarFormat::Ustar, TarFormat::Gnu}) {
    auto r = extract(verified(withFiles(manifest, plus({{.name = deep, .content = "deep"}}), format)));
    ASSERT_TRUE(r) << static_cast<int>(format) << ": " << r.error().text();
    EXPECT_EQ(slurp(root + "/" + r->name + "/" + deep), "deep");
    std::filesystem::remove_all(root + "/" + r->name);
  }
  // A file and then a path through it: the error names the conflict inside a temporary .release-
  // directory under root, which is gone afterwards.
  auto r = extract(verified(withFiles(manifest, plus({{.name = "lib/x", .content = "file"},
                                                      {.name = "lib/x/y", .content = "below a file"}}))));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("directory required: " + root + "/.release-")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with("/lib/x")) << r.error().text();
  EXPECT_TRUE(entriesOf(root).empty());
}

TEST_F(ExtractTest, AHeaderOverTheEntrySizeIsRefusedBeforeItsContent) {
  // A plain tar cut right after the header: reading any content would end
  // in "unexpected EOF".
  std::string report = json::encode(testing::buildReportFor(manifest, {}));
  std::string payload = zorv::testing::pythonTar({reportEntry(report)}, TarFormat::Ustar);
  // Keeps the report entry and drops the end marker, rounding back up to a block boundary.
  payload.resize(payload.find(std::string(1024, '\0'), 512));
  payload.resize((payload.size() + 511) / 512 * 512);
  // A header announcing 256 MiB + 1 bytes with no content after it: kUnsafe rather than unexpected
  // EOF shows the size is judged from the header.
  payload += zorv::testing::pythonTarHeader("lib/huge", (std::int64_t{256} << 20) + 1, TarFormat::Ustar);
  // No entries of its own; withPayload puts in the hand-built payload and signs it.
  ManagedPackage pkg = managedPackage(signer, manifest, {.entries = {}, .signedReport = report});
  EXPECT_EQ(errorOf(withPayload(pkg, payload)), kUnsafe);
}

TEST_F(ExtractTest, WhatFollowsTheArchive) {
  const auto files = testing::requiredPayloadFiles(manifest);
  std::string report = json::encode(testing::buildReportFor(manifest, files));
  std::vector<TarEntry> entries = files;
  entries.push_back(reportEntry(report));
  // The same entries and report as plain tar and as gzip; each case puts its payload under the
  // plain package's manifest, re-hashed and re-signed.
  ManagedPackage plain =
      managedPackage(signer, manifest, {.entries = entries, .signedReport = report, .gzip = false});
  ManagedPackage gz = managedPackage(signer, manifest, {.entries = entries, .signedReport = report});
  struct Case {
    std::string what;
    std::string payload;
    std::string error;
  };
  // A second gzip member, even of empty input, a byte past the end marker and an archive cut at
  // 1,000 bytes are each refused.
  const std::vector<Case> cases = {
      {"a plain tar", plain.payload, ""},
      {"one gzip member", gz.payload, ""},
      {"a second gzip member", gz.payload + zorv::testing::gzipTool(""),
       "trailing compressed package stream"},
      {"a byte after the end marker", plain.payload + "x", "trailing or excessive tar content"},
      {"a cut archive", plain.payload.substr(0, 1000), "unexpected EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(withPayload(plain, c.payload)), c.error) << c.what;
}

TEST_F(ExtractTest, ReportChecksInTheirOrder) {
  const auto files = testing::requiredPayloadFiles(manifest);
  auto edit = [&](std::function<void(BuildReport&)> e) { return withReport(manifest, e); };
  // A package whose report is exactly these bytes, signed as such, so only their content is
  // judged.
  auto raw = [&](const std::string& bytes) {
    std::vector<TarEntry> entries = files;
    entries.push_back(reportEntry(bytes));
    return managedPackage(signer, manifest, {.entries = entries, .signedReport = bytes});
  };
  const std::string good = json::encode(testing::buildReportFor(manifest, files));
  // Our writer leaves an empty list out: the manifest's [] is written by hand.
  ManagedPackage emptyList = managedPackage(signer, manifest);
  const std::string member = R"("managerProtocol":1,)";
  ASSERT_NE(emptyList.rawManifest.find(member), std::string::npos);
  emptyList.rawManifest.insert(emptyList.rawManifest.find(member) + member.size(),
                               R"("requiredManagerFeatures":[],)");
  emptyList.signature = testing::signEd25519(signer, emptyList.rawManifest);
  ASSERT_TRUE(strictJSON(emptyList.rawManifest, emptyList.manifest));
  ASSERT_TRUE(emptyList.manifest.runtime->requiredManagerFeatures.has_value());
  // The same report padded with white space inside its object.
  auto padded = [&](std::size_t size) {
    std::string bytes = good;
    bytes.insert(bytes.size() - 1, std::string(size - good.size(), ' '));
    return bytes;
  };

  struct Case {
    std::string what;
    ManagedPackage pkg;
    std::string error;
  };
  // A report missing or differing from the signed digest fails on its checksum; past that come
  // size, strict JSON, the feature a catalog needs, the identity fields and then the artifact
  // list.
  const std::vector<Case> cases = {
      {"no report", managedPackage(signer, manifest, {.entries = files, .signedReport = good}),
       "managed payload report checksum mismatch"},
      {"another report than the signed one",
       [&] {
         std::vector<TarEntry> entries = files;
         entries.push_back(reportEntry(good + " "));
         return managedPackage(signer, manifest, {.entries = entries, .signedReport = good});
       }(),
       "managed payload report checksum mismatch"},
      {"a report over 1 MiB", raw(padded(1048577)), "build report oversized"},
      {"a report of exactly 1 MiB", raw(padded(1048576)), ""},
      {"an unknown member", raw(R"({"formatVersion":1,"extra":true})"),
       "managed build report: json: unknown field \"extra\""},
      {"trailing content", raw(good + "{}"), "managed build report: trailing JSON content"},
      {"a catalog without the feature", edit([](BuildReport& r) {
         r.initialization = runtimecatalog::Catalog{.formatVersion = 1, .lines = {}, .machines = {}};
       }),
       "Zorv Runtime Manager non compatibile: manca runtime-initialization-v1. Aggiornare il Manager prima "
       "del "
       "progetto."},
      {"format 2", edit([](BuildReport& r) { r.formatVersion = 2; }), kIdentity},
      {"another project", edit([](BuildReport& r) { r.projectId = "plant-8"; }), kIdentity},
      {"another profile", edit([](BuildReport& r) { r.profileId = "line.b"; }), kIdentity},
      {"another build", edit([](BuildReport& r) { r.buildId = "build-2"; }), kIdentity},
      {"another toolchain", edit([](BuildReport& r) { r.toolchainDigest = std::string(64, 'b'); }),
       kIdentity},
      {"another protocol", edit([](BuildReport& r) { r.protocolVersion = "2"; }), kIdentity},
      {"another os", edit([](BuildReport& r) { r.host.os = "windows"; }), kIdentity},
      {"another arch", edit([](BuildReport& r) { r.host.arch = "arm64"; }), kIdentity},
      {"another contract", edit([](BuildReport& r) {
         r.runtime.readableSchemas = {1, 2};
       }),
       kIdentity},
      {"no feature list against []", emptyList, kIdentity},
      {"one artifact unlisted", edit([](BuildReport& r) { r.artifacts.pop_back(); }),
       "managed report artifact inventory mismatch"},
      {"one artifact more", edit([](BuildReport& r) { r.artifacts.push_back(r.artifacts[0]); }),
       "managed report artifact inventory mismatch"},
      {"in reverse archive order",
       edit([](BuildReport& r) { std::reverse(r.artifacts.begin(), r.artifacts.end()); }), ""},
      {"a file listed twice", edit([](BuildReport& r) { r.artifacts.back() = r.artifacts.front(); }),
       kListed},
      {"the report listed", edit([](BuildReport& r) { r.artifacts.back().file = "build-report.json"; }),
       kListed},
      {"another size", edit([](BuildReport& r) { r.artifacts[1].bytes += 1; }), kListed},
      {"another digest", edit([](BuildReport& r) { r.artifacts[1].sha256 = std::string(64, '0'); }), kListed},
  };
  // Here a wrong artifact count gives the inventory error, the same count with a wrong entry gives
  // kListed, and listing in reverse order is accepted.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.pkg), c.error) << c.what;
}

TEST_F(ExtractTest, ExecutablesTheReleaseMustAndMustNotCarry) {
  // Windows web, Linux native, and both renderers with native as default.
  Manifest windows = managedManifest(signer.keyId, "web-windows-amd64");
  Manifest native = managedManifest(signer.keyId, "native-linux-amd64");
  native.runtime->renderers = {"native"};
  native.runtime->defaultRenderer = "native";
  native.runtime->nativeProtocol = 1;
  Manifest both = managedManifest(signer.keyId, "both-linux-amd64");
  both.runtime->renderers = {"native", "web"};
  both.runtime->defaultRenderer = "native";
  both.runtime->nativeProtocol = 1;

  auto without = [](const Manifest& m, const std::string& name) {
    std::vector<TarEntry> files = testing::requiredPayloadFiles(m);
    std::erase_if(files, [&](const TarEntry& f) { return f.name == name; });
    return files;
  };
  auto with = [](const Manifest& m, const std::string& name) {
    std::vector<TarEntry> files = testing::requiredPayloadFiles(m);
    files.push_back({.name = name, .content = "engine"});
    return files;
  };
  const std::string backend = "managed backend/native renderer missing";
  const std::string forbidden = "second PLC/authentication engine forbidden in managed release";
  struct Case {
    std::string what;
    const Manifest& manifest;
    std::vector<TarEntry> files;
    std::string error;
  };
  // Windows needs the .exe names, and a Linux backend alone does not count; native needs
  // bin/zorv-hmi and no Web host; a renderer list with web needs web/index.html; core and auth
  // engines are refused with or without .exe.
  const std::vector<Case> cases = {
      {"linux web: all there", manifest, testing::requiredPayloadFiles(manifest), ""},
      {"linux: no backend", manifest, without(manifest, "bin/zorv-runtime"), backend},
      {"linux: no Web host", manifest, without(manifest, "bin/zorv-webview"),
       "selected internal Web host missing"},
      {"linux: no Web renderer", manifest, without(manifest, "web/index.html"),
       "compiled Web renderer missing"},
      {"linux: core", manifest, with(manifest, "bin/zorv-core"), forbidden},
      {"linux: core.exe", manifest, with(manifest, "bin/zorv-core.exe"), forbidden},
      {"linux: auth", manifest, with(manifest, "bin/zorv-auth"), forbidden},
      {"linux native: no native renderer", native, without(native, "bin/zorv-hmi"), backend},
      {"linux native: no Web host needed", native, testing::requiredPayloadFiles(native), ""},
      {"both: no Web renderer", both, without(both, "web/index.html"), "compiled Web renderer missing"},
      {"windows: all there", windows, testing::requiredPayloadFiles(windows), ""},
      {"windows: no backend", windows, without(windows, "bin/zorv-runtime.exe"), backend},
      {"windows: Linux backend only", windows,
       [&] {
         auto files = without(windows, "bin/zorv-runtime.exe");
         files.push_back({.name = "bin/zorv-runtime", .content = "linux"});
         return files;
       }(),
       backend},
      {"windows: no Web host", windows, without(windows, "bin/zorv-webview.exe"),
       "selected internal Web host missing"},
      {"windows: auth.exe", windows, with(windows, "bin/zorv-auth.exe"), forbidden},
      {"windows: core", windows, with(windows, "bin/zorv-core"), forbidden},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(withFiles(c.manifest, c.files)), c.error) << c.what;
}

TEST_F(ExtractTest, APayloadChangedAfterVerification) {
  ManagedPackage pkg = managedPackage(signer, manifest);
  VerifiedPackage v = verified(pkg);
  std::string changed = pkg.payload;
  // Flips the low bit of the last byte after staging, as if the cached file changed between
  // verification and extraction; the payload is rechecked before anything is created.
  changed.back() = static_cast<char>(changed.back() ^ 1);
  fs::testing::writeFile(v.directory + "/runtime-dist.tar.gz", changed, 0600);
  auto r = extract(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "managed payload changed after verification");
  EXPECT_TRUE(entriesOf(root).empty());
}

TEST_F(ExtractTest, CancellationLeavesNothing) {
  auto [ctx, cancel] = Context::background().withCancel();
  // Canceled before the call: the error is the context's and the root stays empty.
  cancel();
  auto r = extract(verified(managedPackage(signer, manifest)), {}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(entriesOf(root).empty());
}

TEST_F(ExtractTest, PublicationSurvivesAFaultAtEveryStep) {
  ManagedPackage pkg = managedPackage(signer, manifest);
  VerifiedPackage v = verified(pkg);
  const BuildReport report = testing::buildReportFor(manifest, testing::requiredPayloadFiles(manifest));
  const std::string name = manifest.buildId + "-" + manifestDigest(pkg.rawManifest).substr(0, 16);
  const std::string target = root + "/" + name;

  // Both fault actions run through every step under root; prepare empties the root before each
  // run.
  for (auto action : {fs::fault::Action::fail, fs::fault::Action::exit}) {
    auto steps = fs::testing::runCrashTable({
        .action = action,
        .prefix = root,
        .prepare =
            [&] {
              std::filesystem::remove_all(root);
              std::filesystem::create_directory(root);
            },
        .operation = [&]() -> Status {
          ZORV_TRY(extract(v));
          return ok();
        },
        .recover = nullptr,
        .check =
            [&](const fs::testing::CrashRun& run) {
              SCOPED_TRACE(fmt::format("action {} step {}", static_cast<int>(action), run.n));
              // When the step was never reached, the operation ran through: the release is
              // complete and alone.
              if (!run.reached) {
                expectCompleteRelease(target, pkg, report);
                EXPECT_EQ(entriesOf(root), std::vector<std::string>{name});
              } else if (action == fs::fault::Action::fail) {
                EXPECT_TRUE(run.error.has_value());
                EXPECT_TRUE(entriesOf(root).empty());
              } else if (std::filesystem::exists(target)) {
                expectCompleteRelease(target, pkg, report);
              }
            },
    });
    ASSERT_TRUE(steps) << steps.error().text();

    // Every file and directory flushed before the rename, the root after it.
    // The directories inside are placed whole, each with a rename of its
    // own, before the release's.
    using fs::fault::Step;
    // The publishing rename moves a temporary directory onto the target; its source path is that
    // directory.
    auto rename = std::find_if(steps->begin(), steps->end(),
                               [&](const auto& s) { return s.step == Step::rename && s.other == target; });
    ASSERT_NE(rename, steps->end());
    const std::string temporary = rename->path;
    std::set<std::string> written;
    std::set<std::string> flushed;
    std::set<std::string> dirsFlushed;
    for (auto it = steps->begin(); it != rename; ++it) {
      if (it->step == Step::write) written.insert(it->path);
      if (it->step == Step::flush) flushed.insert(it->path);
      if (it->step == Step::dirFlush) dirsFlushed.insert(it->path);
    }
    // Each file written before the rename is flushed: the artifacts plus manifest.json,
    // manifest.sig and build-report.json.
    EXPECT_EQ(flushed, written);
    EXPECT_EQ(flushed.size(), report.artifacts.size() + 3);
    for (const std::string& dir : {temporary, temporary + "/bin", temporary + "/web"}) {
      EXPECT_TRUE(dirsFlushed.contains(dir)) << dir;
    }
    // After the rename only one step remains: flushing the root, so the new name is durable.
    ASSERT_EQ(std::distance(rename, steps->end()), 2);
    EXPECT_EQ((rename + 1)->step, Step::dirFlush);
    EXPECT_EQ((rename + 1)->path, root);
  }
}

TEST_F(ExtractTest, TheSpaceReserveIsCheckedBeforeAByteIsWritten) {
  VerifiedPackage v = verified(managedPackage(signer, manifest));
  auto steps = fs::testing::runCrashTable({
      .action = fs::fault::Action::fail,
      .prefix = root,
      .prepare = nullptr,
      .operation = [&]() -> Status {
        // A reserve of 2^62 bytes cannot be met, so every run fails, with or without an injected
        // fault.
        ZORV_TRY(extract(v, {.spaceReserve = std::uint64_t{1} << 62}));
        return ok();
      },
      .recover = nullptr,
      .check =
          [&](const fs::testing::CrashRun& run) {
            EXPECT_TRUE(run.error.has_value());
            // A failed removal is the one failure that may leave some of it.
            if (!run.reached || run.steps[run.n - 1].step != fs::fault::Step::unlink) {
              EXPECT_TRUE(entriesOf(root).empty()) << run.n;
            }
            // Leftovers are cleared so the next run starts from an empty root.
            for (const auto& e : entriesOf(root)) std::filesystem::remove_all(root + "/" + e);
          },
  });
  ASSERT_TRUE(steps) << steps.error().text();
  // No write step in any run: the space check comes before every file write.
  for (const auto& s : *steps) EXPECT_NE(s.step, fs::fault::Step::write) << s.path;
}

// Thousands of small files, each flushed: on tmpfs.
class ExtractManyTest : public ExtractTest {
 protected:
  ExtractManyTest() : ExtractTest("/dev/shm") {}
};

TEST_F(ExtractManyTest, AtMost4096EntriesReportIncluded) {
  std::vector<TarEntry> files = testing::requiredPayloadFiles(manifest);
  // Indices continue from the required files: 4,095 payload files plus the report make 4,096
  // entries, accepted under the default limits.
  for (int i = static_cast<int>(files.size()); i < 4095; ++i) {
    files.push_back({.name = fmt::format("lib/f{:04}", i), .content = "x"});
  }
  auto r = extract(verified(withFiles(manifest, files)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(root + "/" + r->name + "/lib/f4094"), "x");
  std::filesystem::remove_all(root + "/" + r->name);

  // One more file makes 4,097 entries and is refused.
  files.push_back({.name = "lib/f4095", .content = "x"});
  EXPECT_EQ(errorOf(withFiles(manifest, files)), kUnsafe);
}

}  // namespace
}  // namespace zorv::manager
