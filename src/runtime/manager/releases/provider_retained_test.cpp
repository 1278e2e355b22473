/*
 * Checks requiresRetainedProviderProfile against a real journal and signed releases laid out under
 * a test tree. A Manager sharing the test's config, with a fixed clock and the durable writer,
 * saves one journal per case, and each case then reads that journal back through the function
 * under test. The cases set only the current and previous slots, so the candidate slot stays empty
 * throughout. Each case expects either a boolean answer or the exact error text.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/provider_contract.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using testing::layManagedRelease;
using testing::ManagedRelease;

// One edit serves two places: the qualified release's manifest and the runtime section copied into
// its build report.
constexpr auto qualify = testing::qualifyLinuxNative34;

TEST(RetainedProviderProfile, JournalReleasesDecide) {
  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config = testing::validConfig();
  config.stateRoot = t / "state";
  config.releaseRoot = t / "releases";
  config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
  config.nativeProtocols = std::vector<json::Int>{34};
  std::filesystem::create_directories(t / "state/data");
  std::filesystem::create_directories(config.releaseRoot);
  Manager m;
  m.config = config;
  m.now = [] { return time::Instant::fromUnix(1765706400); };
  m.write = writeDocumentDurable;

  // No journal has been saved yet, so the check must still succeed and answer false.
  auto none = requiresRetainedProviderProfile(Context::background(), config);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  const ManagedRelease plain = layManagedRelease(config, signer, {.buildId = "plain"});
  struct Case {
    std::string label;
    std::optional<Release> current;
    std::optional<Release> previous;
    std::string want;  // "true", "false" or the error
  };
  // The report's runtime is taken from a freshly qualified managed manifest, so the build report
  // carries the same qualified runtime section as the signed manifest.
  const ManagedRelease q = layManagedRelease(
      config, signer, {.buildId = "qualified", .editManifest = qualify, .editReport = [](BuildReport& r) {
                         Manifest mm = testing::managedManifest({}, "");
                         qualify(mm);
                         r.runtime = *mm.runtime;
                       }});
  Release edited = plain.release();
  // Flips the first digest character ('a' becomes 'b', anything else becomes 'a'), so the stored
  // digest always differs from the one re-validation computes while every file stays untouched.
  edited.manifestSha256[0] = edited.manifestSha256[0] == 'a' ? 'b' : 'a';
  // Format 5 sends validation to the compiled validator. The listed compiled-presentation.json is
  // never laid out, so the case expects that validator's lstat error.
  const ManagedRelease compiled =
      layManagedRelease(config, signer,
                        {.buildId = "compiled-1",
                         .payload = {{"payload/bin/zorv-runtime", "x"}},
                         .editManifest = [](Manifest& mm) {
                           mm.formatVersion = 5;
                           mm.payloadReportSha256.clear();
                           mm.artifacts = {{.name = "compiled-presentation.json",
                                            .component = "runtime",
                                            .applicationVersion = "",
                                            .image = "",
                                            .imageId = ""}};
                           mm.hashes = {{"compiled-presentation.json", std::string(64, 'f')}};
                           mm.runtime->requiredManagerFeatures = {"compiled-presentation-v1"};
                         }});
  std::vector<Case> cases = {
      {"plain current", plain.release(), std::nullopt, "false"},
      {"qualified current", q.release(), plain.release(), "true"},
      {"qualified previous", plain.release(), q.release(), "true"},
      {"edited digest", edited, std::nullopt,
       "retained signed provider contract changed before Manager replacement"},
      // Its compiled part is validated too, and it has no graph.
      {"compiled release", compiled.release(), std::nullopt,
       "lstat " + compiled.dir + "/compiled-presentation.json: no such file or directory"},
  };
  // Every case saves over the same "active" journal, so no slot carries over from one case to the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Journal j;
    j.operationId = "0f6e1c0a-7a38-4b1e-9a55-1d2c3b4a5f60";
    j.current = c.current;
    j.previous = c.previous;
    ASSERT_TRUE(m.save(j, "active"));
    auto got = requiresRetainedProviderProfile(Context::background(), config);
    // The want string picks the branch: "true" or "false" expects success with that value,
    // anything else is the exact error text.
    if (c.want == "true" || c.want == "false") {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want == "true");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace zorv::manager
