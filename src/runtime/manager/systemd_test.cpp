/*
 * Tests the unit builders and their two path checks. Goldens renders a full service (host control,
 * native socket, software check), a plain service and the recovery unit, and compares each with a
 * hand-written file in testdata. The table tests pin the exact error text of every refusal, with
 * "" standing for success. A changed message in systemd.cpp therefore needs the constants here
 * changed with it.
 */
#include "runtime/manager/systemd.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

// Copies of the refusal texts in systemd.cpp; the tables compare error text, not error kind.
constexpr const char* kServicePaths = "absolute normalized service paths required";
constexpr const char* kSocketBounds = "bounded absolute native socket directory required";
constexpr const char* kSocketShared =
    "shared native socket must not expose protected state, releases or inbox";

// Turns success into "" so that one EXPECT_EQ per case covers both passing and failing calls.
std::string textOf(const Status& s) { return s ? "" : s.error().text(); }
template <class T>
std::string textOf(const Result<T>& r) {
  return r ? "" : r.error().text();
}

// The golden files were written by hand from the unit's line tables.
std::string golden(const std::string& name) {
  std::string p = fs::testing::sourcePath("src/runtime/manager/testdata/" + name);
  std::string text = fs::testing::slurp(p);
  // An empty read is flagged with its path, so a missing golden file does not show up only as a
  // long text mismatch.
  EXPECT_FALSE(text.empty()) << p;
  return text;
}

// Only the mode is changed. Goldens succeeding shows that validConfig's platform already starts
// with "linux-" and passes Validate.
Config productionConfig() {
  Config c = testing::validConfig();
  c.mode = "production";
  return c;
}

constexpr const char* kConfigPath = "/etc/zorv-runtime-manager/enrollment.json";
constexpr const char* kPrivatePath = "/etc/zorv-runtime-manager/private.json";
constexpr const char* kRecovery = "/opt/zorv-runtime-manager/bootstrap/zorv-runtime-manager";

TEST(SystemdUnitTest, Goldens) {
  Config c = productionConfig();
  // Host control adds the host-control root as one more ReadWritePaths word in the bootstrap
  // golden.
  c.hostControl = true;
  auto bootstrap = SystemdUnit(c, "/usr/local/libexec/zorv-runtime-daemon", kConfigPath, kPrivatePath,
                               "/run/zorv-runtime-manager/native", kRecovery);
  ASSERT_TRUE(bootstrap) << bootstrap.error().text();
  EXPECT_EQ(*bootstrap, golden("zorv-runtime-manager-bootstrap.service"));

  // Empty socket and check arguments leave out the socket word, the Requires/After lines and
  // ExecStartPost.
  auto plain = SystemdUnit(productionConfig(), "/usr/local/bin/zorv-runtime-manager", kConfigPath,
                           kPrivatePath, "", "");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, golden("zorv-runtime-manager-plain.service"));

  auto recovery = SoftwareRecoverySystemdUnit(kRecovery, productionConfig());
  ASSERT_TRUE(recovery) << recovery.error().text();
  EXPECT_EQ(*recovery, golden("zorv-runtime-manager-recovery.service"));
}

TEST(SystemdUnitTest, Refusals) {
  Config development = productionConfig();
  development.mode = "development";
  Config invalid = productionConfig();
  // A zero backupDays makes Validate fail, and its message comes back unchanged ahead of the
  // production check.
  invalid.backupDays = 0;
  const std::string exe = "/usr/local/bin/zorv-runtime-manager";
  struct Case {
    std::string name;
    Result<std::string> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"invalid enrollment", SystemdUnit(invalid, exe, kConfigPath, kPrivatePath, "", ""),
       "explicit supported protocols and bounded backup retention required"},
      {"development", SystemdUnit(development, exe, kConfigPath, kPrivatePath, "", ""),
       "enrolled production Linux service required"},
      {"relative executable",
       SystemdUnit(productionConfig(), "zorv-runtime-manager", kConfigPath, kPrivatePath, "", ""),
       kServicePaths},
      {"unclean config path",
       SystemdUnit(productionConfig(), exe, "/etc//enrollment.json", kPrivatePath, "", ""), kServicePaths},
      {"private path with $",
       SystemdUnit(productionConfig(), exe, kConfigPath, "/etc/$X/private.json", "", ""), kServicePaths},
      {"native socket is /", SystemdUnit(productionConfig(), exe, kConfigPath, kPrivatePath, "/", ""),
       kSocketBounds},
      {"native socket in state",
       SystemdUnit(productionConfig(), exe, kConfigPath, kPrivatePath, "/var/lib/zorv-runtime-manager/native",
                   ""),
       kSocketShared},
      {"check executable relative",
       SystemdUnit(productionConfig(), exe, kConfigPath, kPrivatePath, "", "bin/x"), kServicePaths},
      {"recovery invalid", SoftwareRecoverySystemdUnit(kRecovery, invalid),
       "explicit supported protocols and bounded backup retention required"},
      {"recovery development", SoftwareRecoverySystemdUnit(kRecovery, development),
       "production Linux software recovery enrollment required"},
      {"recovery relative", SoftwareRecoverySystemdUnit("zorv-runtime-manager", productionConfig()),
       kServicePaths},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.got), c.want) << c.name;
}

TEST(UnitPathTest, QuotingAndRefusals) {
  struct Case {
    std::string path;
    std::string want;  // the quoted word, or the error
  };
  const std::vector<Case> cases = {
      {"/opt/zorv runtime/bin", R"("/opt/zorv runtime/bin")"},
      {"/opt/100%/x", R"("/opt/100%%/x")"},
      {"/opt/a\"b", R"("/opt/a\"b")"},
      {"/opt/a\\b", R"("/opt/a\\b")"},
      {"/", R"("/")"},
      {"/opt/caf\u00e9", "\"/opt/caf\u00e9\""},
      {"", kServicePaths},
      {"relative/x", kServicePaths},
      {"/usr/local/bin/", kServicePaths},
      {"/opt//x", kServicePaths},
      {"/opt/./x", kServicePaths},
      {"/opt/../x", kServicePaths},
      {"/opt/a\nb", kServicePaths},
      {"/opt/a\rb", kServicePaths},
      {std::string("/opt/a\0b", 8), kServicePaths},
      {"/opt/$HOME", kServicePaths},
      {"/opt/${HOME}", kServicePaths},
  };
  for (const auto& c : cases) {
    auto got = unitPath(c.path);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.path;
  }
}

TEST(NativeSocketPathTest, BoundsAndOverlaps) {
  // "/run/" + n bytes + "/core.sock" is n + 15 bytes.
  const std::string fits = "/run/" + std::string(92, 's');
  const std::string tooLong = "/run/" + std::string(93, 's');
  ASSERT_EQ((fits + "/core.sock").size(), 107U);
  struct Case {
    std::string dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/run/zorv-runtime-manager/native", ""},
      {fits, ""},
      {tooLong, kSocketBounds},
      {"/", kSocketBounds},
      {"", kSocketBounds},
      {"run/native", kSocketBounds},
      {"/run/native/", kSocketBounds},
      {"/run/na\ntive", kSocketBounds},
      {"/var/lib/zorv-runtime", kSocketShared},  // contains the Runtime data root
      {"/var/lib/zorv-runtime-manager", kSocketShared},
      {"/var/lib/zorv-runtime-manager-inbox/native", kSocketShared},
      {"/opt/zorv-runtime/releases/x", kSocketShared},
      {"/var/lib/zorv-runtime-manager2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(nativeSocketPath(c.dir, productionConfig())), c.want) << c.dir;
}

}  // namespace
}  // namespace zorv::manager
