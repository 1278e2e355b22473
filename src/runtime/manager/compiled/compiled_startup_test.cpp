/*
 * Unit tests of prepareCompiledStartup and compiledStartupEnvironment on releases laid out in a
 * temporary tree under /run and signed by the one configured trusted key. Each test writes a
 * presentation pointer, starts a release and compares the returned selection, the pointer left on
 * disk and the three environment entries with what the selection rules give: generations advancing
 * by one, swapped presentations kept, the control contract enforced, exhaustion refused and a
 * staged activation's base served as planned. Every refused start must leave the pointer file byte
 * for byte as it was.
 */
#include "runtime/manager/compiled/compiled_startup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using testing::GraphKind;

constexpr std::uint64_t kLast = 18446744073709551615ULL;

class CompiledStartupTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree with release a already laid out; the signer's key is the only
  // trusted key, so the trust-checked reads accept the releases this fixture lays.
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.releaseRoot);
    a = testing::layCompiledRelease(config, signer);
  }
  // A second compiled release that differs from a through its web/app.js content.
  testing::CompiledRelease another(GraphKind kind, const std::string& page) {
    return testing::layCompiledRelease(
        config, signer, {.kind = kind, .files = {{"web/app.js", page}}, .editGraph = {}, .editManifest = {}});
  }
  // backend becomes backendReleaseName; passing another release's name models a presentation
  // swapped into that backend.
  static PresentationPointer pointerTo(const testing::CompiledRelease& r, const std::string& backend,
                                       std::uint64_t generation) {
    return {.formatVersion = 1,
            .releaseName = r.release.name,
            .backendReleaseName = backend,
            .manifestSha256 = r.release.manifestSha256,
            .base = {r.release.manifestSha256, r.graph.presentationId, generation}};
  }
  void point(const PresentationPointer& p) {
    ASSERT_TRUE(atomicJSON(presentationPointerPath(config), p, 0444, kMaxPresentationPointerBytes));
  }
  std::string pointerText() const { return fs::testing::slurp(presentationPointerPath(config)); }
  // Fails the test when the pointer cannot be read through the trust check, so a malformed pointer
  // shows up as an error here rather than as a mismatch.
  std::optional<PresentationPointer> pointer() const {
    auto p = readPresentationPointerWithTrust(checkTrustedPath, config);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::nullopt;
  }
  Result<CompiledStartup> start(const Release& r, const Context& ctx = Context::background()) {
    return prepareCompiledStartup(ctx, config, r);
  }
  // The directory entry is the selected release's, which may be a different release from the one
  // being started.
  std::vector<std::string> entries(const testing::CompiledRelease& selected, std::uint64_t generation) const {
    return {"ZORV_PRESENTATION_DIRECTORY=" + selected.release.dir,
            "ZORV_PRESENTATION_MANIFEST_SHA256=" +
                selected.release.manifest.hashes.at("compiled-presentation.json"),
            "ZORV_PRESENTATION_GENERATION=" + std::to_string(generation)};
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  testing::CompiledRelease a;
};

TEST_F(CompiledStartupTest, AManagedReleaseSelectsNothingAndLeavesThePointer) {
  // The managed start must leave this pointer of a byte for byte unchanged.
  point(pointerTo(a, a.release.name, 3));
  const std::string before = pointerText();
  testing::ManagedRelease managed = testing::layManagedRelease(config, signer);
  auto got = start(managed.release());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->selection);
  EXPECT_TRUE(got->environment.empty());
  EXPECT_EQ(pointerText(), before);
}

TEST_F(CompiledStartupTest, GenerationsAdvanceOnEveryStart) {
  auto first = start(a.release.release());
  ASSERT_TRUE(first) << first.error().text();
  // With no pointer yet the first start takes generation 1 and writes the pointer with mode 0444.
  EXPECT_EQ(*first->selection, pointerTo(a, a.release.name, 1));
  EXPECT_EQ(first->environment, entries(a, 1));
  EXPECT_EQ(pointer(), pointerTo(a, a.release.name, 1));
  struct stat st {};
  ASSERT_EQ(::stat(presentationPointerPath(config).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444U);

  // Once the pointer belongs to a's backend every start bumps it: 4 gives 5, then 6 and 7, each
  // start reading the pointer the previous one wrote.
  point(pointerTo(a, a.release.name, 4));
  for (std::uint64_t want : {5, 6, 7}) {
    auto again = start(a.release.release());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(pointer(), pointerTo(a, a.release.name, want));
    EXPECT_EQ(again->environment, entries(a, want));
  }

  // Another release's first start carries the older backend's generation
  // plus one, once.
  testing::CompiledRelease b = another(GraphKind::web, "page b");
  // b is not the pointer's backend, so it takes its own presentation at 9 + 1 = 10, with no second
  // bump.
  point(pointerTo(a, a.release.name, 9));
  auto next = start(b.release.release());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(pointer(), pointerTo(b, b.release.name, 10));
}

TEST_F(CompiledStartupTest, ASwappedPresentationStaysSelectedWhileItsContractHolds) {
  testing::CompiledRelease swapped = another(GraphKind::web, "swapped page");
  // The pointer names swapped but has a as its backend, so starting a keeps swapped and bumps 6 to
  // 7.
  point(pointerTo(swapped, a.release.name, 6));
  auto got = start(a.release.release());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(pointer(), pointerTo(swapped, a.release.name, 7));
  // The directory is the swapped presentation's, not the running release's.
  EXPECT_EQ(got->environment, entries(swapped, 7));

  // Each field of the control contract the backend must share with the
  // selected presentation's release.
  const std::vector<std::pair<std::string, std::function<void(Manifest&)>>> fields = {
      {"project", [](Manifest& m) { m.projectId = "plant-8"; }},
      {"profile", [](Manifest& m) { m.profileId = "line.b"; }},
      {"build", [](Manifest& m) { m.buildId = std::string(64, 'e'); }},
      {"target", [](Manifest& m) { m.target = "web-linux-arm64"; }},
  };
  // Each edit changes one contract field of the starting manifest only; the pointer is rewritten
  // first and must be identical afterwards, since the environment check runs before the write.
  for (const auto& [field, edit] : fields) {
    point(pointerTo(swapped, a.release.name, 6));
    const std::string before = pointerText();
    Release backend = a.release.release();
    edit(backend.manifest);
    EXPECT_EQ(start(backend).error().text(),
              "compiled startup selection differs from the backend control contract")
        << field;
    EXPECT_EQ(pointerText(), before) << field;
  }
}

TEST_F(CompiledStartupTest, AnExhaustedGenerationStartsNothing) {
  // Both paths hit the limit: for a's own pointer the restart bump fails, for another backend's
  // pointer the one-past step does.
  for (const std::string& backend : {a.release.name, std::string("older-0123456789abcdef")}) {
    point(pointerTo(a, backend, kLast));
    const std::string before = pointerText();
    EXPECT_EQ(start(a.release.release()).error().text(),
              "presentation generation exhausted; no activation performed")
        << backend;
    EXPECT_EQ(pointerText(), before);
  }
  // A pointer file holding an empty object is refused by the read, with the message expected
  // below.
  fs::testing::writeFile(presentationPointerPath(config), "{}");
  EXPECT_EQ(start(a.release.release()).error().text(), "compiled presentation pointer invalid");
}

TEST_F(CompiledStartupTest, TheEnvironmentNeedsTheReleasesOwnSelection) {
  const std::string required = "compiled backend launch requires its protected presentation selection";
  const Release r = a.release.release();
  // No selection for a format-5 release, then a selection made for another backend.
  EXPECT_EQ(compiledStartupEnvironment(std::nullopt, checkTrustedPath, config, r).error().text(), required);
  EXPECT_EQ(compiledStartupEnvironment(pointerTo(a, "older-0123456789abcdef", 2), checkTrustedPath, config, r)
                .error()
                .text(),
            required);
  // Generation 0 with everything else matching is still refused, so it is the selection's own
  // validity check that rejects it.
  PresentationPointer invalid = pointerTo(a, a.release.name, 0);
  EXPECT_EQ(compiledStartupEnvironment(invalid, checkTrustedPath, config, r).error().text(), required);
  // Format 4 stands for a non-compiled release: with a selection it is refused, without one it
  // gets no entries.
  Release managed = r;
  managed.manifest.formatVersion = 4;
  EXPECT_EQ(compiledStartupEnvironment(pointerTo(a, a.release.name, 2), checkTrustedPath, config, managed)
                .error()
                .text(),
            required);
  auto none = compiledStartupEnvironment(std::nullopt, checkTrustedPath, config, managed);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(CompiledStartupTest, AStagedReleaseUnderItsActivationServesThePlannedBase) {
  const presentation::Base planned{a.release.manifestSha256, a.graph.presentationId, 12};
  // The pointer already holds 12; the staged start skips the restart bump and serves exactly the
  // planned 12.
  point(pointerTo(a, a.release.name, 12));
  Context staged = Context::background().withValue<StagedPresentationKey>(
      StagedPresentation{.releaseName = a.release.name, .base = planned});
  auto got = start(a.release.release(), staged);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(pointer(), pointerTo(a, a.release.name, 12));
  EXPECT_EQ(got->environment, entries(a, 12));

  // Shadowed, as a compensating start does: the ordinary rules again.
  auto compensating = start(a.release.release(), staged.withValue<StagedPresentationKey>(std::nullopt));
  ASSERT_TRUE(compensating) << compensating.error().text();
  // The empty value shadows the staged one, so the pointer rule applies again: a's own pointer at
  // 12 becomes 13.
  EXPECT_EQ(pointer(), pointerTo(a, a.release.name, 13));
  // Another release's start ignores it.
  testing::CompiledRelease b = another(GraphKind::web, "page b");
  // b's name does not match the staged release, so it follows a's pointer at 13 and takes 14.
  ASSERT_TRUE(start(b.release.release(), staged));
  EXPECT_EQ(pointer(), pointerTo(b, b.release.name, 14));
}

}  // namespace
}  // namespace zorv::manager
