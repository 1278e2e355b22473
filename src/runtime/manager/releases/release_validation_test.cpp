/*
 * Tests ValidateRelease and its variants against releases laid and signed in a temporary tree. The
 * fixture makes its signer the only trusted key, and layManagedRelease builds valid releases that
 * individual tests then damage on disk or re-sign with edited reports. One table test shows each
 * refusal and its exact sentence. Other tests cover errors passed through unchanged, FIFO and
 * swapped-file handling in hashInstalledArtifact, and identity and admission rules. Further tests
 * cover the order in which the trust check sees paths, and the routing of compiled releases to an
 * injected check.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::layManagedRelease;
using testing::ManagedRelease;
using testing::ManagedReleaseSpec;

// Each test gets a fresh tree under /run, with its release root already created.
class ReleaseValidationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::validConfig();
    config.stateRoot = t / "state";
    config.releaseRoot = t / "releases";
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.releaseRoot);
  }
  // With the default spec this lays a valid managed release whose name, directory and bytes come
  // back in ManagedRelease.
  ManagedRelease lay(const ManagedReleaseSpec& spec = {}) { return layManagedRelease(config, signer, spec); }
  Result<Release> validate(std::string_view name, const Context& ctx = Context::background()) {
    return ValidateRelease(ctx, name, config);
  }
  // A manifest re-signed over a report edited after the layout.
  ManagedRelease withReport(const std::function<void(BuildReport&)>& edit) {
    // The edited report is re-signed through the manifest, so the signature and checksum stay
    // valid and later checks see the edit.
    return lay({.editReport = edit});
  }

  TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
};

// A valid release round-trips: the same name, the manifest digest, and a manifest that re-encodes
// to the exact bytes laid.
TEST_F(ReleaseValidationTest, AValidManagedRelease) {
  ManagedRelease r = lay();
  auto got = validate(r.name);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->name, r.name);
  EXPECT_EQ(got->manifestSha256, r.manifestSha256);
  EXPECT_EQ(json::encode(got->manifest), r.manifestBytes);
}

// Each fault once, in the order of the checks, with the sentence it shows.
TEST_F(ReleaseValidationTest, EveryRefusalInOrder) {
  // Each lay lambda builds one fault and returns the name to validate, and want is the exact error
  // text expected.
  struct Case {
    std::string label;
    // Lays the release and returns the name to validate.
    std::function<std::string()> lay;
    std::string want;
  };
  // Several faults share one of these three sentences, so the cases below reuse them.
  const std::string metadata = "installed artifact metadata invalid";
  const std::string inventory = "installed artifact inventory invalid";
  const std::string typeSize = "installed artifact type/size mismatch";
  std::vector<Case> cases = {
      {"202-character name", [&] { return std::string(202, 'a'); }, "invalid immutable release name"},
      {"dot", [&] { return std::string("."); }, "invalid immutable release name"},
      {"moved directory",
       [&] {
         // The directory is renamed with its contents untouched, so only the name's 16-digit
         // suffix stops matching.
         ManagedRelease r = lay();
         std::filesystem::rename(r.dir, config.releaseRoot + "/build-1-ffffffffffffffff");
         return std::string("build-1-ffffffffffffffff");
       },
       "immutable release name/content mismatch"},
      {"changed manifest byte",
       [&] {
         ManagedRelease r = lay();
         std::string bytes = r.manifestBytes;
         // Changes one byte inside the first "studio" in the manifest, and the result is reported
         // as a signature failure.
         bytes[bytes.find("studio")] = 'S';
         writeFile(r.dir + "/manifest.json", bytes);
         return r.name;
       },
       "project package signature invalid"},
      {"changed report",
       [&] {
         ManagedRelease r = lay();
         // Appending one space changes the report's digest, which no longer matches the value the
         // signed manifest records.
         writeFile(r.dir + "/build-report.json", r.reportBytes + " ");
         return r.name;
       },
       "signed build report checksum mismatch"},
      {"report of another build",
       [&] { return withReport([](BuildReport& b) { b.buildId = "build-2"; }).name; },
       "installed managed report identity mismatch"},
      {"report for another host",
       [&] { return withReport([](BuildReport& b) { b.host.arch = "arm64"; }).name; },
       "installed managed report identity mismatch"},
      {"report with another contract",
       [&] {
         // Changing the readable schemas counts as an identity mismatch, just as a changed build
         // id or host architecture does.
         return withReport([](BuildReport& b) { b.runtime.readableSchemas = {1, 2}; }).name;
       },
       "installed managed report identity mismatch"},
      {"no artifacts", [&] { return withReport([](BuildReport& b) { b.artifacts.clear(); }).name; },
       inventory},
      {"4,097 artifacts",
       [&] {
         // Copies the first entry until there are 4,097, which is refused as an inventory fault,
         // like an empty list.
         return withReport([](BuildReport& b) {
                  while (b.artifacts.size() < 4097) b.artifacts.push_back(b.artifacts[0]);
                })
             .name;
       },
       inventory},
      {"report listed",
       [&] {
         return withReport([](BuildReport& b) {
                  // Listing the report file itself is a metadata fault, as are a duplicate entry,
                  // a zero size, an upper-case digest and a path that leaves the payload.
                  b.artifacts.push_back(
                      {.file = "build-report.json", .bytes = 1, .sha256 = std::string(64, 'a')});
                })
             .name;
       },
       metadata},
      {"file listed twice",
       [&] { return withReport([](BuildReport& b) { b.artifacts.push_back(b.artifacts[0]); }).name; },
       metadata},
      {"zero bytes", [&] { return withReport([](BuildReport& b) { b.artifacts[0].bytes = 0; }).name; },
       metadata},
      {"upper-case digest",
       [&] { return withReport([](BuildReport& b) { b.artifacts[0].sha256 = std::string(64, 'A'); }).name; },
       metadata},
      {"name outside the payload",
       [&] { return withReport([](BuildReport& b) { b.artifacts[0].file = "../bin/zorv-runtime"; }).name; },
       metadata},
      {"listed directory",
       [&] {
         ManagedRelease r = lay();
         // A directory put where a listed file was is caught by the type check.
         std::filesystem::remove(r.dir + "/web/index.html");
         std::filesystem::create_directory(r.dir + "/web/index.html");
         return r.name;
       },
       typeSize},
      {"listed pipe",
       [&] {
         ManagedRelease r = lay();
         std::filesystem::remove(r.dir + "/web/index.html");
         // Asserts that the FIFO was created, so the case really tests a pipe at the listed path.
         EXPECT_EQ(::mkfifo((r.dir + "/web/index.html").c_str(), 0644), 0);
         return r.name;
       },
       typeSize},
      {"listed file of another size",
       [&] {
         ManagedRelease r = lay();
         // "<html>" is 6 bytes where 13 are listed, so the size check fails before any hashing.
         writeFile(r.dir + "/web/index.html", "<html>");
         return r.name;
       },
       typeSize},
      {"listed link to an identical file",
       [&] {
         ManagedRelease r = lay();
         writeFile(t / "copy.html", "<html></html>");
         std::filesystem::remove(r.dir + "/web/index.html");
         // Even a link to identical content is refused by the trusted-path check.
         std::filesystem::create_symlink(t / "copy.html", r.dir + "/web/index.html");
         return r.name;
       },
       "symlink in manager trusted path"},
      {"changed payload byte",
       [&] {
         ManagedRelease r = lay();
         // Same 13-byte length with one changed byte: the type and size checks pass, and only the
         // checksum fails.
         writeFile(r.dir + "/web/index.html", "<html></htm!>");
         return r.name;
       },
       "installed artifact checksum mismatch"},
      {"unlisted link",
       [&] {
         ManagedRelease r = lay();
         // A link that is not listed is refused while walking the release.
         std::filesystem::create_symlink(r.dir + "/manifest.json", r.dir + "/web/extra");
         return r.name;
       },
       "symlink in installed release"},
      {"extra file",
       [&] {
         ManagedRelease r = lay();
         // A regular file that is not listed is refused as well.
         writeFile(r.dir + "/web/extra.js", "x");
         return r.name;
       },
       "unexpected installed release file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from an empty release root, so a release laid in an earlier case cannot
    // affect this one.
    std::filesystem::remove_all(config.releaseRoot);
    std::filesystem::create_directories(config.releaseRoot);
    std::string name = c.lay();
    auto got = validate(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Shows what is accepted and which errors come back exactly as their source produced them.
TEST_F(ReleaseValidationTest, WhatPassesAndWhatComesBackUnwrapped) {
  ManagedRelease r = lay();
  // An empty directory that is not listed does not fail validation.
  std::filesystem::create_directories(r.dir + "/lib/empty");
  EXPECT_TRUE(validate(r.name)) << "an empty extra directory is accepted";

  // A report that does not decode strictly: the decoder's own error.
  std::filesystem::remove_all(config.releaseRoot);
  // Lays the release through the report-editing path with an edit that changes nothing.
  ManagedRelease odd = lay({.editReport = [](BuildReport&) {}});
  // Replaces the closing brace to add an unknown member, which the strict decoder refuses, as the
  // next assertion confirms.
  std::string report = odd.reportBytes.substr(0, odd.reportBytes.size() - 1) + R"(,"extra":1})";
  BuildReport probe;
  auto decodeError = json::decodeStrict(report, probe);
  ASSERT_FALSE(decodeError);
  writeFile(odd.dir + "/build-report.json", report);
  Manifest m = odd.manifest;
  // Updates the report digest, re-encodes the manifest, moves the directory to the name that
  // matches the new manifest digest and re-signs it. This way the earlier checks pass and only
  // strict decoding fails.
  m.payloadReportSha256 = testing::hexSha256(report);
  std::string bytes = json::encode(m);
  std::filesystem::rename(odd.dir,
                          config.releaseRoot + "/build-1-" + testing::hexSha256(bytes).substr(0, 16));
  const std::string dir = config.releaseRoot + "/build-1-" + testing::hexSha256(bytes).substr(0, 16);
  writeFile(dir + "/manifest.json", bytes);
  auto sig = signer.sign(bytes);
  writeFile(dir + "/manifest.sig", std::string(sig.begin(), sig.end()));
  auto got = validate("build-1-" + testing::hexSha256(bytes).substr(0, 16));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), decodeError.error().text());

  // Cancelled while hashing: the context's error.
  std::filesystem::remove_all(config.releaseRoot);
  // An 8 MiB payload, validated with a context cancelled before the call begins.
  ManagedRelease big = lay({.payload = {{"bin/zorv-runtime", std::string(8 << 20, 'x')}}});
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto cancelled = validate(big.name, ctx);
  ASSERT_FALSE(cancelled);
  // The failure must match ErrCanceled through is(), not just carry some text.
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled())) << cancelled.error().text();
}

// hashInstalledArtifact gets an lstat result and an expected size of 13. The five-second bound
// shows that a FIFO at the path is refused without waiting for a writer.
TEST_F(ReleaseValidationTest, HashingAPipeFailsAtOnce) {
  ManagedRelease r = lay();
  const std::string path = r.dir + "/web/index.html";
  auto seen = fs::lstat(path);
  ASSERT_TRUE(seen);
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  auto got = hashInstalledArtifact(Context::background(), path, *seen, 13);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "installed artifact type/size mismatch");

  // Another regular file of the same size swapped in is refused too; the
  // first stays, so that its inode is not reused.
  std::filesystem::remove(path);
  writeFile(t / "first.html", "<html></html>");
  // The expected stat comes from a different file of the same 13 bytes, so the file at path
  // differs in identity though not in size.
  seen = fs::lstat(t / "first.html");
  writeFile(path, "<html></html>");
  auto swapped = hashInstalledArtifact(Context::background(), path, *seen, 13);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text(), "installed artifact type/size mismatch");
  // A fresh lstat of the path itself matches, and the result is the SHA-256 hex of its content.
  auto same = fs::lstat(path);
  EXPECT_EQ(*hashInstalledArtifact(Context::background(), path, *same, 13),
            testing::hexSha256("<html></html>"));
}

TEST_F(ReleaseValidationTest, IdentityAndAdmission) {
  // Without an expected identity the plain reader runs first.
  ManagedRelease r = lay();
  // A manifest that is not even JSON gets the plain decoder's error, shown by decoding the same
  // "{" directly.
  writeFile(r.dir + "/manifest.json", "{");
  auto plain = validate(r.name);
  ASSERT_FALSE(plain);
  Manifest probe;
  EXPECT_EQ(plain.error().text(), json::decodePlain("{", probe).error().text());

  // Another project's release is refused before its signature is looked at.
  std::filesystem::remove_all(config.releaseRoot);
  ManagedRelease other = lay({.identity = Identity{"proj2", "panel-2"}});
  // The signature is replaced with 64 zero bytes, yet the error carries the project-replacement
  // code, so the identity check ran first.
  writeFile(other.dir + "/manifest.sig", std::string(64, '\0'));
  auto refused = validate(other.name);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(findOperationError(refused.error()));
  EXPECT_EQ(findOperationError(refused.error())->code, "runtime_project_replacement_required");

  // With an expected identity no admissions document is read.
  writeFile(projectAdmissionsPath(config), "broken");
  other = lay({.identity = Identity{"proj2", "panel-2"}});
  const Identity expected{"proj2", "panel-2"};
  // A compatibility check that accepts every manifest.
  auto compatible = [this](const Manifest&) { return ok(); };
  auto got =
      validateReleaseExpectedForPurpose(Context::background(), other.name, checkTrustedPath, compatible,
                                        &expected, releaseValidationPurpose::purposeDevice, config, {});
  EXPECT_TRUE(got) << got.error().text();
  // Validation without an expected identity still refuses this release.
  EXPECT_FALSE(validate(other.name));

  auto purpose =
      validateReleaseExpectedForPurpose(Context::background(), other.name, checkTrustedPath, compatible,
                                        &expected, static_cast<releaseValidationPurpose>(2), config, {});
  EXPECT_EQ(purpose.error().text(), "invalid release validation purpose");
}

TEST_F(ReleaseValidationTest, TrustCheckSeesTheDirectoryAndEveryListedFile) {
  // Three listed files, so the order in which the trust check sees paths can be compared exactly.
  ManagedRelease r = lay({.payload = {{"bin/zorv-runtime", "a"}, {"lib/x.so", "b"}, {"web/i.html", "c"}}});
  std::vector<std::string> seen;
  // Records every path handed to the trust check and accepts all of them.
  TrustCheck recording = [&](std::string_view path, bool) {
    seen.emplace_back(path);
    return ok();
  };
  auto got = validateReleaseWithPolicy(
      Context::background(), r.name, recording, [](const Manifest&) { return ok(); }, config);
  ASSERT_TRUE(got) << got.error().text();
  // The release directory comes first, then each listed file in this order.
  EXPECT_EQ(seen, (std::vector<std::string>{r.dir, r.dir + "/bin/zorv-runtime", r.dir + "/lib/x.so",
                                            r.dir + "/web/i.html"}));
  seen.clear();
  // A 202-character name is refused before the trust check is called at all.
  auto early = validateReleaseWithPolicy(
      Context::background(), std::string(202, 'a'), recording, [](const Manifest&) { return ok(); }, config);
  EXPECT_FALSE(early);
  EXPECT_TRUE(seen.empty());
  auto policy = validateReleaseWithPolicy(
      Context::background(), r.name, recording,
      [](const Manifest&) -> Status { return fail("not for this device"); }, config);
  EXPECT_EQ(policy.error().text(), "not for this device");
}

// A compiled release this enrollment accepts, signed at test time.
ManagedRelease layCompiled(const Config& config, const zorv::testing::Ed25519Signer& signer) {
  // Lays a format-5 release with no report digest, one runtime artifact named
  // compiled-presentation.json with a hash of 64 f's, and a required compiled-presentation
  // feature. That file is not among the laid payload.
  return layManagedRelease(config, signer,
                           {.buildId = "compiled-1",
                            .payload = {{"payload/bin/zorv-runtime", "x"}},
                            .editManifest = [](Manifest& m) {
                              m.formatVersion = 5;
                              m.payloadReportSha256.clear();
                              m.artifacts = {{.name = "compiled-presentation.json",
                                              .component = "runtime",
                                              .applicationVersion = "",
                                              .image = "",
                                              .imageId = ""}};
                              m.hashes = {{"compiled-presentation.json", std::string(64, 'f')}};
                              m.runtime->requiredManagerFeatures = {"compiled-presentation-v1"};
                            }});
}

// Compiled releases go to the injected slot, which receives the name, manifest bytes, keys, trust
// check, release root, decoded manifest and purpose.
TEST_F(ReleaseValidationTest, CompiledReleasesGoToTheCompiledCheck) {
  ManagedRelease r = layCompiled(config, signer);
  auto log = std::make_shared<testing::CallLog>();
  testing::RecordingNeighbours neighbours(log);
  // Forwards to the recording double, which stores the check it received and returns
  // compiledAnswer.
  auto slot = [&](const Context& ctx, const CompiledReleaseCheck& check) {
    return neighbours.validateCompiledReleaseForPurpose(ctx, check);
  };
  const Identity expected = config.identity;
  auto got = validateReleaseExpectedForPurpose(
      Context::background(), r.name, checkTrustedPath, [](const Manifest&) { return ok(); }, &expected,
      releaseValidationPurpose::purposeCollection, config, slot);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(neighbours.compiledSeen);
  EXPECT_EQ(neighbours.compiledSeen->name, r.name);
  EXPECT_EQ(neighbours.compiledSeen->manifestBytes, r.manifestBytes);
  EXPECT_EQ(neighbours.compiledSeen->keys, *config.trustedKeys);
  EXPECT_TRUE(neighbours.compiledSeen->trust);
  EXPECT_EQ(neighbours.compiledSeen->releaseRoot, config.releaseRoot);
  EXPECT_EQ(json::encode(neighbours.compiledSeen->manifest), r.manifestBytes);
  EXPECT_EQ(neighbours.compiledSeen->purpose, releaseValidationPurpose::purposeCollection);

  // An operation error from the slot reaches the caller with its code intact.
  neighbours.compiledAnswer = Result<Release>(std::unexpected(Error::operation("compiled_code", "refused")));
  auto refused = validateReleaseExpectedForPurpose(
      Context::background(), r.name, checkTrustedPath, [](const Manifest&) { return ok(); }, &expected,
      releaseValidationPurpose::purposeDevice, config, slot);
  ASSERT_FALSE(refused);
  EXPECT_EQ(findOperationError(refused.error())->code, "compiled_code");

  // The free validation uses the production body, which reads the graph
  // this release lacks.
  auto production = validate(r.name);
  ASSERT_FALSE(production);
  // Without a slot, the production body reports a not-found error naming the missing
  // compiled-presentation.json.
  EXPECT_TRUE(production.error().isNotFound()) << production.error().text();
  EXPECT_NE(production.error().text().find("compiled-presentation.json"), std::string::npos);
  // validateReleaseCollection on the same release fails with the identical text.
  auto collected = validateReleaseCollection(Context::background(), r.release(), config);
  EXPECT_EQ(collected.error().text(), production.error().text());
}

TEST_F(ReleaseValidationTest, CollectionRefusesManagedReleasesWithoutReading) {
  // A format-4 release whose directory does not exist: the refusal is the candidate sentence, not
  // a not-found error.
  Release managed;
  managed.name = "not-there-0123456789abcdef";
  managed.manifest.formatVersion = 4;
  auto got = validateReleaseCollection(Context::background(), managed, config);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "compiled collection candidate required");
}

}  // namespace
}  // namespace zorv::manager
