/*
 * Tests inventoryRetainedReleases, which lists the release root, authenticates each retained
 * release against the enrollment's signing keys, and measures each release's bytes, entry count
 * and modification time. The fixture lays signed compiled releases through the test support,
 * caches the keys before any files are planted, and calls the inventory with optional limits.
 * Refusal tests pass each result through refusalOf, which reduces it to the blocked code's message
 * and its cause text. They also compare the release root's tree state before and after, to show
 * that a refused inventory changes nothing. A last test covers the rules of RetainedReferences.
 */
#include "runtime/manager/compiled/compiled_retention_inventory.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using fs::testing::writeFile;
using testing::GraphKind;

constexpr std::string_view kTransferA = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
constexpr std::string_view kTransferB = "0b1a6a56-1f61-4d4e-8d1b-2f1c1f4d0a01";

// The refusal's message and, when it has one, the text of its cause.
struct Refusal {
  std::string message;
  std::optional<std::string> cause;
};

template <class T>
Refusal refusalOf(const Result<T>& r) {
  // A success reads as "ok". An error without the compiled_retention_blocked operation code reads
  // as "uncoded: " plus its text, so a case expecting a blocked refusal fails on the message
  // instead of matching.
  if (r) return {"ok", std::nullopt};
  const auto op = r.error().operationError();
  if (!op || op->code != "compiled_retention_blocked") return {"uncoded: " + r.error().text(), std::nullopt};
  const auto& cause = r.error().cause();
  return {op->message, cause ? std::optional<std::string>(cause->text()) : std::nullopt};
}

// A FIFO with mode 0600, used to plant a non-regular file where the inventory expects a regular
// file or a release entry.
void makeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Creates an empty file and extends it with truncate, so its apparent size is `size` while no data
// is written. The byte-bound test relies on the inventory counting apparent sizes.
void makeSparse(const std::string& path, off_t size) {
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

class RetentionInventoryTest : public ::testing::Test {
 public:
  fs::testing::TestTree tree{"/run"};
  zorv::testing::Ed25519Signer signer;
  Manager m = testing::compiledTestManager(tree.path(), signer);
  Config& config = m.config;
  // Counts laid releases. Each release takes the next value as its projectRevision, so every
  // release has its own manifest and digest.
  int made = 0;

  // Filled on the first call to keys() and reused afterwards.
  std::optional<SigningKeys> cachedKeys;

  // The enrollment's keys, read before a test plants files beside them.
  SigningKeys keys() {
    // Reading once matters: tests later overwrite .signing-trust.json and other files in the
    // release root, and the keys must still be the enrollment's. A failed read is reported, and
    // empty keys are cached in its place.
    if (!cachedKeys) {
      auto got = effectiveSigningKeys(checkTrustedPath, config);
      EXPECT_TRUE(got) << got.error().text();
      cachedKeys = got ? *got : SigningKeys{};
    }
    return *cachedKeys;
  }

  // A compiled release of its own digest, laid out under `root`.
  testing::CompiledRelease compiled(const std::string& root, GraphKind kind = GraphKind::web,
                                    const std::string& createdAt = "2026-12-01T10:00:00Z") {
    // Copies the config so that only this release's root changes; the fixture's own releaseRoot is
    // left as it is.
    Config c = config;
    c.releaseRoot = root;
    fsys::create_directories(root);
    const json::Int revision = ++made;
    return testing::layCompiledRelease(c, signer, {.kind = kind, .editManifest = [&](Manifest& mf) {
                                                     mf.projectRevision = revision;
                                                     mf.createdAt = createdAt;
                                                   }});
  }

  // With no limits given, this passes a default-constructed RetentionLimits, which the byte-bound
  // test reads as the production bounds.
  Result<RetainedReleases> releases(const presentation::RetentionLimits& limits = {}) {
    return inventoryRetainedReleases(Context::background(), config, keys(), limits);
  }
};

TEST_F(RetentionInventoryTest, ReleaseRootOfKnownEntriesIsMeasured) {
  // Reads the keys before the loop below overwrites .signing-trust.json with text that is not a
  // key file.
  keys();
  const auto web = compiled(config.releaseRoot, GraphKind::web, "2030-01-01T00:00:00.5Z");
  const auto packaged = testing::layManagedRelease(config, signer);
  // The garbage area, pointer files, trust files and a viewer close request are entries the
  // inventory accepts without counting them as releases.
  fsys::create_directories(config.releaseRoot + "/.compiled-garbage-v1/left");
  for (const char* name :
       {"current.json", "presentation-current.json", ".signing-trust.json", ".project-admissions.json"}) {
    writeFile(config.releaseRoot + "/" + name, "anything");
  }
  ASSERT_TRUE(requestViewerClose("e1a4b7a2-3c6f-4c53-9a77-3f0f9b1d1c11", config));

  auto got = releases();
  ASSERT_TRUE(got) << got.error().text();
  // Only the two release directories are reported.
  ASSERT_EQ(got->size(), 2u);

  const retainedCompiledRelease& five = got->at(web.release.name);
  EXPECT_EQ(five.release.manifestSha256, web.release.manifestSha256);
  EXPECT_EQ(five.graph, web.graph);
  // The expected byte count is the sum of regular file sizes anywhere under the release directory.
  std::int64_t sum = 0;
  for (const auto& e : fsys::recursive_directory_iterator(web.release.dir)) {
    if (e.is_regular_file()) sum += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_EQ(five.bytes, sum);
  // createdAt lies after the directory's modification time.
  EXPECT_EQ(five.modified, *time::parseRfc3339("2030-01-01T00:00:00.5Z"));
  // The entry is identified by the inode of the directory itself, as lstat reports it.
  EXPECT_EQ(five.info.ino, fs::lstat(web.release.dir)->ino);

  const retainedCompiledRelease& four = got->at(packaged.name);
  // The packaged release has no compiled graph. The test expects it measured at zero bytes and
  // dated by its directory's modification time, in seconds and nanoseconds.
  EXPECT_FALSE(four.graph);
  EXPECT_EQ(four.bytes, 0);
  const fs::FileInfo dir = *fs::lstat(packaged.dir);
  EXPECT_EQ(four.modified, time::Instant::fromUnix(dir.mtimeSec, dir.mtimeNsec));
}

TEST_F(RetentionInventoryTest, ReleaseRootRefusals) {
  struct Case {
    std::string name;
    std::function<void(RetentionInventoryTest&)> setup;
    std::string message;
    std::optional<std::string> cause;
  };
  // Shared message for every case where a compiled release inside the root fails authentication;
  // the cause text tells these cases apart.
  const std::string kUnauthenticated = "Release trattenuta non autenticabile; nessuna raccolta applicata";
  const std::vector<Case> cases = {
      {"root cannot be listed", [](auto& f) { fsys::remove_all(f.config.releaseRoot); },
       "Inventario release non leggibile", "open {root}: no such file or directory"},
      {"4097 entries",
       [](auto& f) {
         // 4097 plain files exceed the listing limit; the expected refusal carries no cause.
         for (int i = 0; i < 4097; ++i) writeFile(f.config.releaseRoot + "/f" + std::to_string(i), "");
       },
       "Inventario release oltre il limite di raccolta", std::nullopt},
      {"current.json a link",
       [](auto& f) { fsys::create_symlink("/etc/hostname", f.config.releaseRoot + "/current.json"); },
       "Link inatteso nelle release; raccolta rifiutata", std::nullopt},
      {"staging workspace",
       [](auto& f) { fsys::create_directories(f.config.releaseRoot + "/.compiled-payload-9/stage"); },
       "Workspace release incerto; recuperare prima della raccolta", std::nullopt},
      {"promotion workspace",
       [](auto& f) { fsys::create_directories(f.config.releaseRoot + "/.compiled-1234"); },
       "Workspace release incerto; recuperare prima della raccolta", std::nullopt},
      {"interrupted atomic write",
       [](auto& f) { writeFile(f.config.releaseRoot + "/.current.json.tmp-77", "{"); },
       "File inatteso nelle release; raccolta rifiutata", std::nullopt},
      {"FIFO", [](auto& f) { makeFifo(f.config.releaseRoot + "/viewer-close.json"); },
       "File inatteso nelle release; raccolta rifiutata", std::nullopt},
      {"broken close request", [](auto& f) { writeFile(f.config.releaseRoot + "/viewer-close.json", "{"); },
       "Richiesta di chiusura Viewer non verificabile; nessuna raccolta applicata", "*"},
      {"renamed by hand",
       [](auto& f) {
         // Moves the release under a name that no longer matches its signed metadata.
         const auto r = f.compiled(f.config.releaseRoot);
         fsys::rename(r.release.dir, f.config.releaseRoot + "/renamed");
       },
       kUnauthenticated, "release name differs from signed metadata"},
      {"missing manifest",
       [](auto& f) { fsys::remove(f.compiled(f.config.releaseRoot).release.dir + "/manifest.json"); },
       kUnauthenticated, "lstat {release}/manifest.json: no such file or directory"},
      {"projectId not a string",
       [](auto& f) {
         const auto r = f.compiled(f.config.releaseRoot);
         std::string raw = r.release.manifestBytes;
         // Replaces the quoted projectId value, 9 characters including its quotes, with a bare
         // number. The manifest still parses, but its identity does not.
         raw.replace(raw.find("\"plant-7\""), 9, "7");
         writeFile(r.release.dir + "/manifest.json", raw);
       },
       kUnauthenticated, "release identity invalid"},
      {"signature of other bytes",
       [](auto& f) {
         const auto r = f.compiled(f.config.releaseRoot);
         // A valid signature over other bytes, so the signing key matches but the manifest does
         // not.
         const auto sig = f.signer.sign("other bytes");
         writeFile(r.release.dir + "/manifest.sig", std::string(sig.begin(), sig.end()));
       },
       kUnauthenticated, "*"},
      {"createdAt unparsable", [](auto& f) { f.compiled(f.config.releaseRoot, GraphKind::web, "yesterday"); },
       kUnauthenticated, "*yesterday*"},
      {"graph signature fails",
       [](auto& f) {
         const auto r = f.compiled(f.config.releaseRoot);
         const auto sig = f.signer.sign("other graph");
         writeFile(r.release.dir + "/compiled-presentation.sig", std::string(sig.begin(), sig.end()));
       },
       kUnauthenticated, "*"},
      {"link in a compiled release",
       [](auto& f) {
         fsys::create_symlink("/etc", f.compiled(f.config.releaseRoot).release.dir + "/payload/etc");
       },
       kUnauthenticated, "unexpected retained release file"},
      {"FIFO in a compiled release",
       [](auto& f) { makeFifo(f.compiled(f.config.releaseRoot).release.dir + "/payload/pipe"); },
       kUnauthenticated, "unexpected retained release file"},
  };
  // Keys are read once, before any case removes or fills the release root.
  keys();
  std::error_code ignored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty release root.
    fsys::remove_all(config.releaseRoot);
    fsys::create_directories(config.releaseRoot);
    c.setup(*this);
    std::string release;
    // The last real directory found, if any, stands in for {release} in the expected cause.
    // Passing `ignored` keeps a root removed by the setup from throwing.
    for (const auto& e :
         fsys::directory_iterator(config.releaseRoot, fsys::directory_options::none, ignored)) {
      if (e.is_directory() && !e.is_symlink()) release = e.path().string();
    }
    // The tree's state before the call; a refusal must leave it unchanged.
    const auto before = zorv::testing::treeState(config.releaseRoot);
    const Refusal got = refusalOf(releases());
    EXPECT_EQ(got.message, c.message);
    // An expected cause is one of four forms: none; "*" for any cause; a text between stars,
    // matched as a substring; or an exact text after {root} and {release} are substituted.
    if (!c.cause) {
      EXPECT_FALSE(got.cause) << *got.cause;
    } else if (*c.cause != "*") {
      ASSERT_TRUE(got.cause);
      std::string want = *c.cause;
      // {root} is 6 characters long and {release} is 9; these are the lengths replaced.
      if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, config.releaseRoot);
      if (auto at = want.find("{release}"); at != std::string::npos) want.replace(at, 9, release);
      // For "*yesterday*" the first and last characters are dropped, and "yesterday" must appear
      // somewhere in the cause.
      if (want.front() == '*') {
        EXPECT_NE(got.cause->find(want.substr(1, want.size() - 2)), std::string::npos) << *got.cause;
      } else {
        EXPECT_EQ(*got.cause, want);
      }
    } else {
      EXPECT_TRUE(got.cause);
    }
    EXPECT_EQ(zorv::testing::treeState(config.releaseRoot), before);
  }
}

TEST_F(RetentionInventoryTest, CompiledReleaseWalkStopsAtItsBounds) {
  const auto r = compiled(config.releaseRoot);
  // Starts at 1 because the bound counts the release directory itself as well as every entry under
  // it.
  std::int64_t entries = 1;
  std::int64_t bytes = 0;
  for (const auto& e : fsys::recursive_directory_iterator(r.release.dir)) {
    ++entries;
    if (e.is_regular_file()) bytes += static_cast<std::int64_t>(e.file_size());
  }
  const auto outcome = [&](std::int64_t entryBound, std::int64_t byteBound) {
    presentation::RetentionLimits limits;
    limits.releaseEntries = entryBound;
    limits.releaseBytes = byteBound;
    auto got = releases(limits);
    return got ? std::string("ok") : got.error().cause()->text();
  };
  // Exactly the measured counts pass; one entry or one byte less than measured trips the matching
  // bound.
  EXPECT_EQ(outcome(entries, bytes), "ok");
  EXPECT_EQ(outcome(entries - 1, bytes), "retained release entry bound exceeded");
  EXPECT_EQ(outcome(entries, bytes - 1), "retained release byte bound exceeded");

  // The production byte bound, reached with a sparse file.
  const presentation::RetentionLimits production;
  // The sparse file raises the apparent total to exactly the production byte bound without writing
  // any data.
  makeSparse(r.release.dir + "/payload/sparse", static_cast<off_t>(production.releaseBytes - bytes));
  auto exact = releases();
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->at(r.release.name).bytes, static_cast<std::int64_t>(production.releaseBytes));
  // One more byte puts the release over the production bound.
  ASSERT_EQ(::truncate((r.release.dir + "/payload/sparse").c_str(),
                       static_cast<off_t>(production.releaseBytes - bytes + 1)),
            0);
  EXPECT_EQ(outcome(production.releaseEntries, production.releaseBytes),
            "retained release byte bound exceeded");
}

TEST_F(RetentionInventoryTest, ReleaseRootInProductionMustBeTrusted) {
  // In production mode the release directory must be trusted. Making it group-writable with 0775
  // turns the same release into an unauthenticated one.
  config.mode = "production";
  const auto r = compiled(config.releaseRoot);
  ASSERT_TRUE(releases());
  ::chmod(r.release.dir.c_str(), 0775);
  const Refusal got = refusalOf(releases());
  EXPECT_EQ(got.message, "Release trattenuta non autenticabile; nessuna raccolta applicata");
  EXPECT_TRUE(got.cause);
}

TEST_F(RetentionInventoryTest, CancellationIsReturnedAsIs) {
  compiled(config.releaseRoot);
  // The context is canceled before the call, so the inventory stops at once.
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto got = inventoryRetainedReleases(ctx, config, keys());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "context canceled");
  // Cancellation comes back as the plain context error, not wrapped in the blocked refusal code.
  EXPECT_FALSE(got.error().operationError());
}

TEST(RetainedReferencesTest, RuleOfTheReferenceMap) {
  // Adding the same name and digest twice is accepted. The same name with another digest
  // conflicts, and a path-like name or upper-case hex is rejected, so only the first entry
  // remains.
  RetainedReferences refs;
  const std::string a(64, 'a');
  EXPECT_TRUE(refs.add("build-1", a));
  EXPECT_TRUE(refs.add("build-1", a));
  EXPECT_EQ(refs.add("build-1", std::string(64, 'b')).error().text(),
            "conflicting retained release reference");
  EXPECT_EQ(refs.add("../x", a).error().text(), "invalid retained release reference");
  EXPECT_EQ(refs.add("build-2", std::string(64, 'A')).error().text(), "invalid retained release reference");
  EXPECT_EQ(refs.entries().size(), 1u);
}

}  // namespace
}  // namespace zorv::manager
