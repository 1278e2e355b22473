/*
 * Table tests for the payload and build-report rules: which archive member names are accepted,
 * when a report's initialization catalog passes against a manifest, strict decoding of the build
 * report, and the order in which syncTree flushes a directory tree. Each test feeds a case table
 * or a fault-harness run into one function and compares the outcome case by case. Only syncTree
 * touches the disk, inside a temporary test tree.
 */
#include "runtime/manager/releases/payload.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/manager/json.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

TEST(PayloadNameTest, Table) {
  // The name is 4 + 200 + 1 + 35 = 240 characters, the longest accepted case. Appending "c" makes
  // 241, which is refused. "web/" plus 202 letters is only 206 characters yet is also refused, so
  // total length is not the only bound checked.
  const std::string long240 = "web/" + std::string(200, 'a') + "/" + std::string(35, 'b');
  ASSERT_EQ(long240.size(), 240U);
  // The case with an embedded NUL is built with an explicit length of 7, so the zero byte stays
  // inside the string instead of ending it at "bin/x".
  struct Case {
    std::string name;
    bool valid;
  } const cases[] = {
      {"build-report.json", true},
      {"bin/zorv-runtime", true},
      {"licenses/LICENSE.txt", true},
      {"web/assets/img/logo.v2.png", true},
      {"web/app.js", true},
      {"web/build-report.json", true},
      {long240, true},
      {long240 + "c", false},
      {"web/" + std::string(202, 'a'), false},
      {"zorv-runtime", false},
      {"bin", false},
      {"etc/passwd", false},
      {"BIN/zorv-runtime", false},
      {"build-report.json/x", false},
      {"./build-report.json", false},
      {"/bin/zorv-runtime", false},
      {"bin/", false},
      {"bin//x", false},
      {"bin/./x", false},
      {"bin/../x", false},
      {"bin/x/..", false},
      {"bin\\x", false},
      {"bin/a\\x", false},
      {"bin/-x", false},
      {"bin/.hidden", false},
      {std::string("bin/x\0y", 7), false},
      {"bin/run.sh", false},
      {"bin/main.go", false},
      {"bin/tool.ps1", false},
      {"web/app.mjs", false},
      {"web/app.js.map", false},
      {"web/App.vue", false},
      {"web/main.tsx", false},
      {"lib/project.json", false},
      {"lib/toolchain.lock", false},
      {"web/runtime-inventory.json", false},
      {"lib/plant.zorvproject", false},
  };
  // Streaming the name makes a failing expectation report which case it was.
  for (const auto& c : cases) EXPECT_EQ(validPayloadName(c.name), c.valid) << c.name;
}

// The initialization catalog is judged only when the report carries one. A present catalog must
// have format version 1, and the manifest's runtime section must require
// runtime-initialization-v1; otherwise the operation code runtime_manager_upgrade_required is
// returned.
TEST(ReportInitializationTest, CatalogAndFeature) {
  runtimecatalog::Catalog valid{.formatVersion = 1,
                                .lines = std::vector<runtimecatalog::Line>{{"l1", "Line 1", ""}},
                                .machines = std::vector<runtimecatalog::Machine>{}};
  // The invalid catalog differs from the valid one only in formatVersion, so its refusal comes
  // from the schema check alone.
  runtimecatalog::Catalog invalid = valid;
  invalid.formatVersion = 2;
  Manifest with;
  with.runtime.emplace().requiredManagerFeatures = std::vector<std::string>{"runtime-initialization-v1"};
  Manifest without;
  without.runtime.emplace().requiredManagerFeatures = std::vector<std::string>{"online-automatic-backup-v1"};
  // Never emplaces a runtime section, so this manifest has no contract at all.
  Manifest noContract;

  struct Case {
    std::string name;
    std::optional<runtimecatalog::Catalog> catalog;
    const Manifest* manifest;
    std::string want;  // "" passes; a code names an operation error
  } const cases[] = {
      {"no catalog, no contract", std::nullopt, &noContract, ""},
      {"valid catalog, feature required", valid, &with, ""},
      {"invalid catalog", invalid, &with, "bounded schema-1 Runtime archive catalog required"},
      {"feature not required", valid, &without, "runtime_manager_upgrade_required"},
      {"no contract", valid, &noContract, "runtime_manager_upgrade_required"},
  };
  for (const auto& c : cases) {
    BuildReport report;
    report.initialization = c.catalog;
    Status st = validateReportInitialization(report, *c.manifest);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    // When the error wraps an operation error, its code is compared; otherwise the plain error
    // text is. That is why the expected values mix codes and texts.
    auto op = findOperationError(st.error());
    EXPECT_EQ(op ? op->code : st.error().text(), c.want) << c.name;
  }
}

// The report's keys as the build tool writes them; a misspelt key in the
// field table would refuse it.
TEST(BuildReportTest, StrictDecoding) {
  // The artifact size 4294967296 is 2^32, which checks that sizes past the 32-bit range decode
  // intact.
  const std::string doc = R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a",)"
                          R"("buildId":"b1","toolchainDigest":"aa","protocolVersion":"1",)"
                          R"("host":{"os":"linux","arch":"amd64"},)"
                          R"("runtime":{"managerProtocol":1,"engine":"go","schemaVersion":1,)"
                          R"("readableSchemas":[1],"storageProvider":"sqlite","renderers":["web"],)"
                          R"("defaultRenderer":"web","remoteWeb":false},)"
                          R"("artifacts":[{"file":"bin/zorv-runtime","bytes":4294967296,"sha256":"ab"}],)"
                          R"("initialization":{"formatVersion":1,"lines":[],"machines":[]}})";
  BuildReport report;
  ASSERT_TRUE(strictJSON(doc, report));
  EXPECT_EQ(report.host, (BuildHost{"linux", "amd64"}));
  ASSERT_EQ(report.artifacts.size(), 1U);
  EXPECT_EQ(report.artifacts[0], (PayloadArtifact{"bin/zorv-runtime", 4294967296, "ab"}));
  ASSERT_TRUE(report.initialization);

  BuildReport extra;
  // A key that is absent from the field table fails the whole decode with this exact message.
  auto st = strictJSON(R"({"formatVersion":1,"sources":[]})", extra);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unknown field \"sources\"");
}

// Builds nested directories plus a file and a symlink, then records every filesystem step syncTree
// takes under the root.
TEST(SyncTreeTest, EachDirectoryAfterAllBelowItRootLast) {
  fs::testing::TestTree tree;
  const std::string root = tree / "t";
  for (const char* dir : {"t/b", "t/a/y", "t/a/x/deep", "t/c"})
    std::filesystem::create_directories(tree / dir);
  fs::testing::writeFile(tree / "t/a/file", "f");
  // A link to a directory is not a directory of the tree.
  std::filesystem::create_directory_symlink(tree / "t/b", tree / "t/a/link");
  // The harness replays the operation against the given prefix and returns the steps it met. No
  // prepare, recover or check hooks are needed, because only the order of steps is asserted.
  auto steps = fs::testing::runCrashTable({
      .action = fs::fault::Action::exit,
      .prefix = root,
      .prepare = nullptr,
      .operation = [&] { return syncTree(root); },
      .recover = nullptr,
      .check = nullptr,
  });
  ASSERT_TRUE(steps) << steps.error().text();
  std::vector<std::string> flushed;
  for (const auto& s : *steps) {
    EXPECT_EQ(s.step, fs::fault::Step::dirFlush) << s.path;
    // Stripping the root prefix leaves relative paths, so the root itself shows up as the empty
    // string.
    flushed.push_back(s.path.substr(root.size()));
  }
  // Siblings come in reverse name order (c, b, a), and each directory comes after everything below
  // it. The root is last. The regular file and the directory symlink are never flushed.
  EXPECT_EQ(flushed, (std::vector<std::string>{"/c", "/b", "/a/y", "/a/x/deep", "/a/x", "/a", ""}));

  // A missing root fails at its first open, and the error text carries the full path.
  Status missing = syncTree(tree / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + tree / "absent" + ": no such file or directory");
}

}  // namespace
}  // namespace zorv::manager
