/*
 * Checks LinuxProvisionFiles against golden files for a plain request and a MySQL plus remote-web
 * request, and checks that a second derivation is byte-identical. It also checks the order in
 * which bad accounts and requests are refused, that exactly one database setting is chosen, and
 * that systemd-analyze, desktop-file-validate, visudo and systemd-tmpfiles accept the texts. The
 * refusal tests change one field of otherwise valid fixture accounts at a time, so each expected
 * message points to a single rule.
 */
#include "runtime/manager/provisioning/provision_files.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/provisioning/provision_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::sourcePath;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::backendAccount;
using testing::kExecutable;
using testing::operatorAccount;
using testing::rendererAccount;
using testing::sampleRequest;

constexpr const char* kAccounts =
    "enrolled dedicated backend and existing operator/desktop accounts required";
constexpr const char* kNonRoot = "non-root account identities required";

// Success maps to "", so a success case and a refusal compare in the same EXPECT_EQ.
std::string errorOf(const Result<ProvisionFiles>& r) { return r ? "" : r.error().text(); }

Result<ProvisionFiles> derive(const ProvisionRequest& r) {
  return LinuxProvisionFiles(r, backendAccount(), operatorAccount(), rendererAccount(), "linux-amd64",
                             kExecutable);
}

// The seven members as the installer writes them.
std::vector<std::pair<std::string, std::string>> members(const ProvisionFiles& f) {
  // The JSON members are encoded indented with a trailing line feed, as provisionJSON writes them.
  // The first string of each pair is the golden file's name.
  return {{"enrollment.json", json::encode(f.config, true) + "\n"},
          {"private.json", json::encode(f.privateSettings, true) + "\n"},
          {"viewer.json", json::encode(f.viewer, true) + "\n"},
          {"zorv-runtime-manager.service", f.unit},
          {"sudoers", f.sudoers},
          {"tmpfiles.conf", f.tmpfiles},
          {"zorv-runtime.desktop", f.desktop}};
}

// The golden files were read against the derivation's rules line by line.
TEST(LinuxProvisionFilesTest, DerivesTheSevenMembersExactly) {
  // Setting mysql and remoteWeb covers the optional fields that the plain request leaves out.
  ProvisionRequest full = sampleRequest();
  full.mysql = testing::sampleMySQL();
  full.remoteWeb = testing::sampleRemoteWeb();
  for (const auto& [dir, request] : {std::pair{"plain", sampleRequest()}, std::pair{"mysql-remote", full}}) {
    auto files = derive(request);
    ASSERT_TRUE(files) << files.error().text();
    // A second derivation from the same request must match the first byte for byte.
    auto again = derive(request);
    ASSERT_TRUE(again);
    for (const auto& [name, bytes] : members(*files)) {
      const std::string golden =
          sourcePath(std::string("src/runtime/manager/provisioning/testdata/") + dir + "/" + name);
      EXPECT_EQ(bytes, slurp(golden)) << dir << "/" << name;
    }
    EXPECT_EQ(members(*again), members(*files)) << "a second derivation is byte-identical";
  }
}

TEST(LinuxProvisionFilesTest, RefusesAccountsInStepOrder) {
  using Accounts = std::function<void(SystemAccount & backend, SystemAccount & op, SystemAccount & renderer)>;
  struct Case {
    std::string name;
    Accounts change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"backend name", [](auto& b, auto&, auto&) { b.name = "zorv"; }, kAccounts},
      {"backend home", [](auto& b, auto&, auto&) { b.home = "/var/lib/zorv-runtime/project"; }, kAccounts},
      {"operator name", [](auto&, auto& o, auto&) { o.name = "other"; }, kAccounts},
      {"renderer name", [](auto&, auto&, auto& r) { r.name = "ops"; }, kAccounts},
      {"operator is the backend uid", [](auto& b, auto& o, auto&) { o.uid = b.uid; }, kAccounts},
      {"renderer is the backend uid", [](auto& b, auto&, auto& r) { r.uid = b.uid; }, kAccounts},
      {"operator home relative", [](auto&, auto& o, auto&) { o.home = "home/ops"; }, kAccounts},
      {"operator home unclean", [](auto&, auto& o, auto&) { o.home = "/home/ops/"; }, kAccounts},
      {"operator home dot-dot", [](auto&, auto& o, auto&) { o.home = "/home/../ops"; }, kAccounts},
      {"operator home root", [](auto&, auto& o, auto&) { o.home = "/"; }, kAccounts},
      {"operator home line feed", [](auto&, auto& o, auto&) { o.home = "/home/o\nps"; }, kAccounts},
      {"renderer home is not checked here", [](auto&, auto&, auto& r) { r.home = "/"; }, ""},
      {"backend uid 0", [](auto& b, auto&, auto&) { b.uid = 0; }, kNonRoot},
      {"backend gid max", [](auto& b, auto&, auto&) { b.gid = 4294967295U; }, kNonRoot},
      {"operator gid 0", [](auto&, auto& o, auto&) { o.gid = 0; }, kNonRoot},
      {"renderer uid max", [](auto&, auto&, auto& r) { r.uid = 4294967295U; }, kNonRoot},
      {"renderer gid 0", [](auto&, auto&, auto& r) { r.gid = 0; }, kNonRoot},
      {"names before identities",
       [](auto&, auto& o, auto& r) {
         // Alone, uid 0 would give kNonRoot, but the name change must win, which proves names are
         // checked before identities.
         r.uid = 0;
         o.name = "other";
       },
       kAccounts},
  };
  for (const auto& c : cases) {
    // Fresh fixture accounts for each case, so one case's change never leaks into the next.
    SystemAccount b = backendAccount(), o = operatorAccount(), r = rendererAccount();
    c.change(b, o, r);
    auto got = LinuxProvisionFiles(sampleRequest(), b, o, r, "linux-amd64", kExecutable);
    EXPECT_EQ(errorOf(got), c.want) << c.name;
  }
  // Port 80 makes the request invalid and uid 0 makes the operator invalid. The request's message
  // must win, which shows the request is validated before the accounts.
  ProvisionRequest invalid = sampleRequest();
  invalid.port = 80;
  SystemAccount rootOperator = operatorAccount();
  rootOperator.uid = 0;
  auto first = LinuxProvisionFiles(invalid, backendAccount(), rootOperator, rendererAccount(), "linux-amd64",
                                   kExecutable);
  EXPECT_EQ(errorOf(first), "explicit project/profile/operator/desktop and unprivileged port required")
      << "the request is validated again before the accounts";
  auto platform = LinuxProvisionFiles(sampleRequest(), backendAccount(), operatorAccount(), rendererAccount(),
                                      "windows-amd64", kExecutable);
  EXPECT_EQ(errorOf(platform), "manager enrollment platform differs from this executable");
}

TEST(LinuxProvisionFilesTest, SelectsExactlyOneDatabaseSetting) {
  auto sqlite = derive(sampleRequest());
  ProvisionRequest withMySQL = sampleRequest();
  withMySQL.mysql = testing::sampleMySQL();
  auto mysql = derive(withMySQL);
  ASSERT_TRUE(sqlite);
  ASSERT_TRUE(mysql);
  // environment is optional, so it is dereferenced only after both derivations succeeded.
  const auto& a = *sqlite->privateSettings.environment;
  const auto& b = *mysql->privateSettings.environment;
  // The SQLite path is data/archive.sqlite below the production runtime data root.
  EXPECT_EQ(a.at("ZORV_GO_SQLITE_FILE"), "/var/lib/zorv-runtime/project/data/archive.sqlite");
  EXPECT_FALSE(a.contains("ZORV_GO_DATABASE_URL"));
  EXPECT_EQ(sqlite->privateSettings.mysqlAdminUrl, "");
  EXPECT_EQ(b.at("ZORV_GO_DATABASE_URL"), withMySQL.mysql->runtimeUrl);
  EXPECT_FALSE(b.contains("ZORV_GO_SQLITE_FILE"));
  EXPECT_EQ(mysql->privateSettings.mysqlAdminUrl, withMySQL.mysql->adminUrl);
}

// Discards both output streams and returns system's raw status; only 0 counts as success.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The texts as the host's own tools read them: systemd, the desktop entry
// validator, sudo and systemd-tmpfiles applying the fragment.
TEST(LinuxProvisionFilesTest, TheHostToolsAcceptTheTexts) {
  TestTree t("/var/lib");
  const std::string executable = t / "opt/releases/0.50.0-0123456789abcdef/zorv-runtime-manager";
  std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
  // A runnable script at the path the unit will start.
  writeFile(executable, "#!/bin/sh\nexit 0\n", 0755);
  auto files = LinuxProvisionFiles(sampleRequest(), backendAccount(), operatorAccount(), rendererAccount(),
                                   "linux-amd64", executable);
  ASSERT_TRUE(files) << files.error().text();
  const std::string unit = writeFile(t / "zorv-runtime-manager.service", files->unit);
  // Errors go to verify.log. The log must be empty as well as the exit status being 0, so logged
  // errors fail the test even when the tool exits 0.
  const std::string verify = "SYSTEMD_LOG_LEVEL=err systemd-analyze verify --man=no " + unit;
  EXPECT_EQ(std::system((verify + " 2>" + (t / "verify.log")).c_str()), 0) << slurp(t / "verify.log");
  EXPECT_EQ(slurp(t / "verify.log"), "");
  const std::string desktop = writeFile(t / "zorv-runtime.desktop", files->desktop);
  EXPECT_EQ(run("desktop-file-validate " + desktop), 0);
  // Mode 0440 is set before visudo -c -f checks the rule file.
  const std::string sudoers = writeFile(t / "sudoers", files->sudoers, 0440);
  EXPECT_EQ(run("/usr/sbin/visudo -c -f " + sudoers), 0);

  const std::string conf = t / "etc/tmpfiles.d/zorv-runtime-manager.conf";
  std::filesystem::create_directories(t / "etc/tmpfiles.d");
  writeFile(conf, files->tmpfiles);
  // --root applies the fragment inside the tree, so its /run paths are made below t.
  ASSERT_EQ(run("systemd-tmpfiles --create --root=" + t.path() + " " + conf), 0);
  struct stat runDir {
  }, native{};
  ASSERT_EQ(::lstat((t / "run/zorv-runtime-manager").c_str(), &runDir), 0);
  ASSERT_EQ(::lstat((t / "run/zorv-runtime-manager/native").c_str(), &native), 0);
  EXPECT_EQ(runDir.st_mode & 07777, 0755U);
  EXPECT_EQ(runDir.st_uid, 0U);
  EXPECT_EQ(runDir.st_gid, 0U);
  // 02710 here and the renderer's group below are the values the tmpfiles line in
  // provision_files.cpp writes for the native socket directory.
  EXPECT_EQ(native.st_mode & 07777, 02710U);
  EXPECT_EQ(native.st_uid, backendAccount().uid);
  EXPECT_EQ(native.st_gid, rendererAccount().gid) << "the renderer's group, not the backend's";
}

}  // namespace
}  // namespace zorv::manager
