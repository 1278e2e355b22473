// self-test, verify and stage through the built executable: the documents an
// operator or a probing Manager reads, and the package checks at the door.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/manager/releases/project_feature_catalog.hpp"
#include "tests/cli/cli_run.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/payload_builder.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::cli {
namespace {

using fs::testing::TestTree;
using testing::envelope;
using testing::Outcome;
using testing::run;
namespace sfs = std::filesystem;

// The exact document self-test must print, compared byte for byte with the trailing newline, so
// the order of every list, the protocol, the schema and the version here must match what the
// executable emits.
constexpr const char* kSelfTest =
    R"({"application":"Zorv Runtime Manager","features":["software-update-v1","software-boot-recovery-v1"],)"
    R"("managerProtocol":1,"plcContacted":false,"projectFeatures":["compiled-presentation-abi2-v1",)"
    R"("compiled-presentation-v1","external-conversion-tool-v1","fenced-runtime-admission-v1",)"
    R"("immutable-staging-v1","initial-candidate-check-v1","initial-migration-v2","initial-owner-receipt-v1",)"
    R"("initial-recovery-copy-v1","legacy-source-preflight-v1","managed-host-control-v1",)"
    R"("manager-native-compatibility-refresh-v1","manager-native-numeric-compatibility-v1",)"
    R"("mysql-shadow-state-v1","native-protocol-32-v1","native-protocol-33-v1","online-automatic-backup-v1",)"
    R"("operator-abnormal-runtime-recovery-v1","original-host-attributes-v2",)"
    R"("original-host-materialization-v1","original-recovery-gate-v1","original-source-enrollment-v1",)"
    R"("original-unmanaged-compose-v1","project-replacement-v1","project-signing-trust-v1",)"
    R"("recovery-bootstrap-v1","runtime-initialization-v1","service-template-v1","sql-archive-sequences-v2",)"
    R"("typed-list-catalog-bindings-v1","typed-list-sources-v1","unmanaged-owner-readback-v1"],)"
    R"("servicesStarted":false,"stateSchema":1,"version":"0.47.32"})"
    "\n";

// Self-test prints the same document with or without an isolated data root and never creates that
// root. Catalog versions 2 and 3 must equal what the library computes for the same executable.
// Every bad argument is refused with code 1, empty standard output and one error envelope on
// standard error.
TEST(SelfTest, DocumentsAndRefusals) {
  TestTree t;
  EXPECT_EQ(run({"self-test"}).out, kSelfTest);
  const std::string isolated = t / "isolated";
  Outcome o = run({"self-test", "--data-root", isolated});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, kSelfTest);
  // The data root given to self-test is only judged, never created, so the directory must still be
  // absent after a successful run.
  EXPECT_FALSE(sfs::exists(isolated));

  // The catalogs are bound to the bytes of the executable that prints them.
  auto v2 = manager::projectFeatureCatalogForExecutable(Context::background(), "0.47.32", "linux", "amd64",
                                                        testing::kExecutable);
  ASSERT_TRUE(v2.status) << v2.status.error().text();
  auto v3 =
      manager::projectFeatureCatalogV3ForExecutable(Context::background(), "0.47.32", testing::kExecutable);
  ASSERT_TRUE(v3.status) << v3.status.error().text();
  // Each explicit catalog version prints its catalog encoded as JSON plus a newline, so the
  // command line and the library result computed above must agree for this executable.
  EXPECT_EQ(run({"self-test", "--feature-catalog-version", "2"}).out, json::encode(v2.catalog) + "\n");
  EXPECT_EQ(run({"self-test", "--feature-catalog-version", "3"}).out, json::encode(v3.catalog) + "\n");

  const std::string arguments = "invalid isolated Manager self-test arguments";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A relative data root or an extra positional argument is an argument error. Catalog versions
  // other than 2 and 3, negative ones included, are reported as unsupported.
  const std::vector<Case> refused = {
      {{"self-test", "--data-root", "rel"}, arguments},
      // The arguments are judged before the catalog version is looked at.
      {{"self-test", "--data-root", "rel", "--feature-catalog-version", "9"}, arguments},
      {{"self-test", "extra"}, arguments},
      {{"self-test", "--feature-catalog-version", "1"}, "unsupported Manager feature catalog version"},
      {{"self-test", "--feature-catalog-version", "4"}, "unsupported Manager feature catalog version"},
      {{"self-test", "--feature-catalog-version", "-1"}, "unsupported Manager feature catalog version"},
  };
  for (const auto& c : refused) {
    Outcome r = run(c.args);
    // The last argument labels a failing expectation so the cases can be told apart.
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, envelope(c.message)) << c.args.back();
  }

  // An unknown flag is reported by the flag parser itself, which prints the verb's usage text
  // before the usual envelope, so the flag names and help strings below are pinned exactly.
  Outcome bogus = run({"self-test", "--bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err,
            "flag provided but not defined: -bogus\n"
            "Usage of self-test:\n"
            "  -data-root string\n    \tUnused isolated self-test directory\n"
            "  -feature-catalog-version int\n    \tExplicit opt-in feature catalog version\n" +
                envelope("flag provided but not defined: -bogus"));
}

// Writes an enrollment config that puts state, releases, runtime data and inbox inside a fresh
// test tree and trusts the signer's keys. It also writes a managed package signed by that signer
// to project.zorvpkg. Each test then runs the built executable through verb against these files.
class PackageVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    config = manager::testing::validConfig();
    config.stateRoot = t / "state";
    config.releaseRoot = t / "releases";
    config.runtimeDataRoot = t / "runtime/project";
    config.inbox = t / "inbox";
    config.trustedKeys = signer.trustedKeys();
    testing::writeConfig(enrollment, config);
    pkg = manager::testing::managedPackage(signer, manager::testing::managedManifest(signer.keyId));
    std::ofstream(package, std::ios::binary) << pkg.bytes(signer);
  }
  Outcome verb(const std::string& name, const std::string& path) {
    return run({name, "--config", enrollment, "--package", path});
  }
  // No verification directory outlives a run.
  void expectNoWorkingDirectory(const std::string& what) {
    // Without a cache directory no verification working directory can exist, so there is nothing
    // to check.
    if (!sfs::exists(config.stateRoot + "/cache")) return;
    for (const auto& e : sfs::directory_iterator(config.stateRoot + "/cache")) {
      // Entries named .package-… are per-run working directories; any one still present means a
      // verb did not clean up after success or refusal.
      EXPECT_FALSE(e.path().filename().string().starts_with(".package-")) << what << ": " << e.path();
    }
  }
  // Release directory names in sorted order, empty when the release root was never created, so
  // tests can tell whether stage left anything behind.
  [[nodiscard]] std::vector<std::string> releases() const {
    std::vector<std::string> out;
    if (!sfs::exists(config.releaseRoot)) return out;
    for (const auto& e : sfs::directory_iterator(config.releaseRoot)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first because members are initialized in declaration order and enrollment and package
  // below are built from t.
  TestTree t;
  manager::Config config;
  manager::testing::PackageSigner signer = manager::testing::newPackageSigner("company-2026");
  manager::testing::ManagedPackage pkg;
  const std::string enrollment = t / "enrollment.json";
  const std::string package = t / "project.zorvpkg";
};

// verify reports the checked manifest without writing any release. stage then creates exactly one
// release whose name is read back from the release root. Its document is checked only at both
// ends, around that generated name.
TEST_F(PackageVerbs, VerifyAndStageDocuments) {
  Outcome verified = verb("verify", package);
  ASSERT_EQ(verified.code, 0) << verified.err;
  EXPECT_EQ(verified.out, R"({"innerLayoutVerified":false,"manifest":)" + json::encode(pkg.manifest) +
                              R"(,"servicesStarted":false,"verified":true})"
                              "\n");
  expectNoWorkingDirectory("verify");
  EXPECT_TRUE(releases().empty());

  Outcome staged = verb("stage", package);
  ASSERT_EQ(staged.code, 0) << staged.err;
  const std::vector<std::string> names = releases();
  ASSERT_EQ(names.size(), 1U);
  // Only this prefix is fixed; the rest of the name comes from the run, so it is taken from the
  // directory and then expected inside the stage output.
  EXPECT_TRUE(names[0].starts_with("build-1-")) << names[0];
  EXPECT_TRUE(staged.out.starts_with(R"({"abiVerified":false,"productionReady":false,"release":{"name":")" +
                                     names[0] + "\""))
      << staged.out;
  EXPECT_TRUE(staged.out.ends_with(R"(},"servicesStarted":false,"staged":true})"
                                   "\n"))
      << staged.out;
  expectNoWorkingDirectory("stage");
}

// A symlink, directory, FIFO, empty file, socket or a file one byte over 3 GiB all get the same
// refusal from both verbs. In each case nothing is printed on standard output and no working
// directory or release is left.
TEST_F(PackageVerbs, PackageChecksAtTheDoor) {
  const std::string required = "regular signed package of at most 3 GiB required";
  Outcome missing = run({"verify", "--config", enrollment});
  // Without --package the command fails before anything is laid out, which the state root's
  // absence confirms.
  EXPECT_EQ(missing.err, envelope("--package required"));
  // Refused before the layout is prepared.
  EXPECT_FALSE(sfs::exists(config.stateRoot));

  const std::string link = t / "link.zorvpkg";
  // A symlink to the valid package is still refused, so the package path itself must be a regular
  // file.
  ASSERT_EQ(::symlink(package.c_str(), link.c_str()), 0);
  const std::string dir = t / "dir.zorvpkg";
  sfs::create_directory(dir);
  const std::string fifo = t / "fifo.zorvpkg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = t / "empty.zorvpkg";
  std::ofstream(empty).close();
  const std::string largest = t / "largest.zorvpkg";
  const std::string larger = t / "larger.zorvpkg";
  // The comma expression first creates the empty file through a temporary ofstream, then hands its
  // path to truncate, which grows it to 3 × 1024³ = 3221225472 bytes, exactly the limit; larger is
  // one byte past it.
  ASSERT_EQ(::truncate((std::ofstream(largest), largest.c_str()), 3221225472), 0);
  ASSERT_EQ(::truncate((std::ofstream(larger), larger.c_str()), 3221225473), 0);
  const std::string socketPath = t / "s";
  // A bound Unix socket leaves a socket file at this path; the path must fit in sun_path, hence
  // the size assertion.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
  std::copy(socketPath.begin(), socketPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  for (std::string verbName : {"verify", "stage"}) {
    for (const std::string& path : {link, dir, fifo, empty, larger, socketPath}) {
      Outcome o = verb(verbName, path);
      EXPECT_EQ(o.code, 1) << verbName << " " << path;
      EXPECT_EQ(o.err, envelope(required)) << verbName << " " << path;
      EXPECT_EQ(o.out, "");
    }
    // Exactly 3 GiB passes the size check; its zeros are no package.
    Outcome o = verb(verbName, largest);
    EXPECT_EQ(o.code, 1);
    // The failure must come from a check after the door, so its message must differ from the
    // size-and-type refusal.
    EXPECT_NE(o.err, envelope(required)) << o.err;
    Outcome gone = verb(verbName, t / "absent.zorvpkg");
    // A missing path yields the lstat error naming it rather than the generic refusal.
    EXPECT_EQ(gone.err, envelope("lstat " + (t / "absent.zorvpkg") + ": no such file or directory"));
    expectNoWorkingDirectory(verbName);
  }
  ::close(sock);
  EXPECT_TRUE(releases().empty());
}

TEST_F(PackageVerbs, StageRefusesAnIncompatibleManifestBeforeExtracting) {
  // The rewritten enrollment accepts only backend protocol 2. stage must then fail with nothing on
  // standard output, no release and no working directory left.
  config.backendProtocols = std::vector<std::string>{"2"};
  testing::writeConfig(enrollment, config);
  Outcome o = verb("stage", package);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(releases().empty());
  expectNoWorkingDirectory("stage");
  // verify does not judge compatibility.
  EXPECT_EQ(verb("verify", package).code, 0);
}

}  // namespace
}  // namespace zorv::cli
