/*
 * Tests the executable-bound catalogs. They check the refusal of missing, empty, linked,
 * directory, replaced or grown executables; cancellation during the hash; the contents of the v2
 * and v3 documents for a small fixture program, checked against sha256sum and a Python oracle; and
 * that a validator refusal keeps the filled document. Steps are injected through the catalog hook,
 * which the fixture clears after each test.
 */
#include "runtime/manager/releases/project_feature_catalog.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/releases/project_features.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using detail::CatalogStep;
using fs::testing::TestTree;

// Matches the version the catalog code uses for its reviewed provider profile, so the v3 profile's
// managerVersion equals it.
const std::string kVersion = "0.47.32";

void writeFile(const std::string& path, const std::string& content) {
  // The temporary stream truncates, writes and closes within this one statement.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Returns whatever the command printed, or an empty string if popen fails. The callers' size
// checks then catch that failure.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// A small built program in the Manager executable's place; the test
// program itself grows with the code towards the bound it is hashed under.
std::string fixtureExecutable() {
  // Falls back to the current directory when ZORV_BUILD_DIR is unset.
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes/zorv-bench-nothing";
}

class CatalogHook : public ::testing::Test {
 protected:
  // Clears the process-wide hook so that a test's hook cannot fire during the next test.
  void TearDown() override { detail::setCatalogHook(nullptr); }
};

using ExecutableCatalog = CatalogHook;

TEST_F(ExecutableCatalog, RefusesUnboundedOrChangingExecutables) {
  TestTree t;
  const std::string exe = t / "manager";
  const std::string other = t / "other";
  // Builds a hook that, at the chosen step only, writes another file and renames it over the
  // executable path. The path then names a new inode.
  auto replaceAt = [&](CatalogStep at) {
    return [&, at](CatalogStep step) {
      if (step != at) return;
      writeFile(other, "another executable");
      ASSERT_EQ(::rename(other.c_str(), exe.c_str()), 0);
    };
  };
  struct Case {
    std::string label;
    std::function<void()> setUp;
    std::function<void(CatalogStep)> hook;
    std::string want;
  };
  const std::string bounded = "bounded regular Manager executable required for catalog v2";
  // The first four cases fail the initial lstat check. "Replaced before open" is caught by the
  // stat of the opened file. "Replaced while hashed" and "grown while hashed" are caught by the
  // lstat after the read.
  const Case cases[] = {
      {"missing", [] {}, nullptr, bounded},
      {"empty", [&] { writeFile(exe, ""); }, nullptr, bounded},
      {"symlink",
       [&] {
         writeFile(other, "binary");
         ASSERT_EQ(::symlink(other.c_str(), exe.c_str()), 0);
       },
       nullptr, bounded},
      {"directory", [&] { ASSERT_EQ(::mkdir(exe.c_str(), 0700), 0); }, nullptr, bounded},
      {"replaced before open", [&] { writeFile(exe, "binary"); }, replaceAt(CatalogStep::open),
       "Manager executable identity changed before catalog v2"},
      {"replaced while hashed", [&] { writeFile(exe, "binary"); }, replaceAt(CatalogStep::hash),
       "Manager executable identity changed during catalog v2"},
      {"grown while hashed", [&] { writeFile(exe, "binary"); },
       [&](CatalogStep step) {
         // Appending keeps the same inode, so only the size checks catch it. For example, "binary"
         // is 6 bytes and the read limit is 7, so 7 bytes are hashed and 7 differs from 6.
         if (step == CatalogStep::hash) std::ofstream(exe, std::ios::app) << "more";
       },
       "Manager executable identity changed during catalog v2"},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left at either path, whether a file, a link or a
    // directory.
    std::filesystem::remove_all(exe);
    std::filesystem::remove_all(other);
    c.setUp();
    detail::setCatalogHook(c.hook);
    auto got = projectFeatureCatalogForExecutable(Context::background(), kVersion, "linux", "amd64", exe);
    ASSERT_FALSE(got.status.has_value()) << c.label;
    EXPECT_EQ(got.status.error().text(), c.want) << c.label;
    // These refusals all happen before the document is filled, so the catalog must be empty.
    EXPECT_EQ(got.catalog, managerwire::ProjectFeatureCatalogV2{}) << c.label;
  }
}

TEST_F(ExecutableCatalog, CancelledContextStopsTheHash) {
  TestTree t;
  writeFile(t / "manager", "binary");
  auto [ctx, cancel] = Context::background().withCancel();
  // The context is already cancelled before the call, so the context-aware reader fails the hash
  // with ErrCanceled.
  cancel();
  auto got = projectFeatureCatalogForExecutable(ctx, kVersion, "linux", "amd64", t / "manager");
  ASSERT_FALSE(got.status.has_value());
  EXPECT_TRUE(is(got.status.error(), ErrCanceled()));
}

TEST_F(ExecutableCatalog, DocumentsOfAnExecutable) {
  const std::string path = fixtureExecutable();
  // The first 64 characters of sha256sum's output are the hex digest. If the command failed, the
  // size assertion catches it.
  std::string sum = commandOutput("sha256sum '" + path + "'").substr(0, 64);
  ASSERT_EQ(sum.size(), 64u);
  // The oracle for the legacy digest: Debian's python3 on the v1 list.
  std::string legacy = commandOutput(
      "/usr/bin/python3 -c 'import json,hashlib,sys; print(hashlib.sha256(json.dumps(sys.argv[1:], "
      "separators=(\",\",\":\")).encode()).hexdigest())' " +
      [] {
        std::string args;
        for (const auto& f : projectFeaturesForPlatform("linux", "amd64")) args += f + " ";
        return args;
      }());
  EXPECT_EQ(legacy, "d97372dd4d2b1f8d7268ff947ac1eb6e156310f7c2e6336476e20cf89da5ff95\n");

  auto v2 = projectFeatureCatalogForExecutable(Context::background(), kVersion, "linux", "amd64", path);
  ASSERT_TRUE(v2.status.has_value()) << v2.status.error().text();
  EXPECT_EQ(v2.catalog.managerSha256, sum);
  EXPECT_EQ(v2.catalog.legacyCatalogSha256,
            "d97372dd4d2b1f8d7268ff947ac1eb6e156310f7c2e6336476e20cf89da5ff95");
  EXPECT_EQ(v2.catalog.servicesStarted, std::optional<bool>(false));
  EXPECT_EQ(v2.catalog.plcContacted, std::optional<bool>(false));
  EXPECT_EQ(v2.catalog.features, projectFeaturesV2ForPlatform("linux", "amd64"));
  // A v2 document never carries a provider profile.
  EXPECT_FALSE(v2.catalog.providerProfile.has_value());
  EXPECT_TRUE(v2.catalog.Validate("linux-amd64", sum).has_value());
  // In the encoded document, the two false flags come right after the features array and close the
  // object.
  EXPECT_TRUE(json::encode(v2.catalog).ends_with(R"(],"servicesStarted":false,"plcContacted":false})"));

  auto v3 = projectFeatureCatalogV3ForExecutable(Context::background(), kVersion, path);
  ASSERT_TRUE(v3.status.has_value()) << v3.status.error().text();
  EXPECT_EQ(v3.catalog.catalogVersion, 3);
  EXPECT_EQ(v3.catalog.feature, "manager-project-feature-catalog-v3");
  EXPECT_EQ(v3.catalog.managerSha256, sum);
  EXPECT_EQ(v3.catalog.features, projectFeaturesV3ForPlatform("linux", "amd64"));
  ASSERT_TRUE(v3.catalog.providerProfile.has_value());
  EXPECT_EQ(v3.catalog.providerProfile->managerVersion, kVersion);
  EXPECT_EQ(v3.catalog.servicesStarted, std::optional<bool>(false));
  EXPECT_EQ(v3.catalog.plcContacted, std::optional<bool>(false));
  EXPECT_TRUE(v3.catalog.Validate("linux-amd64", sum).has_value());
}

TEST_F(ExecutableCatalog, ValidatorVerdictKeepsTheDocument) {
  // A version the validator does not accept still yields the filled document.
  auto got = projectFeatureCatalogForExecutable(Context::background(), "not-a-version", "linux", "amd64",
                                                fixtureExecutable());
  ASSERT_FALSE(got.status.has_value());
  EXPECT_EQ(got.status.error().text(),
            "explicit Manager catalog v2 binary/platform/protocol identity required");
  EXPECT_EQ(got.catalog.managerVersion, "not-a-version");
  EXPECT_EQ(got.catalog.managerSha256.size(), 64u);
}

}  // namespace
}  // namespace zorv::manager
