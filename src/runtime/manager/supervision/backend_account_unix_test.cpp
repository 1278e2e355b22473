/*
 * Tests the backend account rules, both as the root test process and in a forked child that drops
 * to 1000:1000. It also checks configureProcessAccount without an account, then launches the fake
 * runtime under 1000:1000 and compares the account, groups, process group, directory and
 * environment that the fake reports.
 */
#include "runtime/manager/supervision/backend_account_unix.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

constexpr const char* kIncomplete = "complete explicit non-root backend UID/GID required";
constexpr const char* kForeign = "backend identity requires root or the current development account";

Config withMode(const char* mode) {
  Config c = testing::validConfig();
  c.mode = mode;
  return c;
}

TEST(BackendAccount, RulesUnderARootManager) {
  ASSERT_EQ(::geteuid(), 0U) << "tests run as root";
  struct Case {
    const char* mode;
    std::uint32_t uid, gid;
    const char* want;
  };
  // For example, development 1000:0 fails because only the full 0:0 pair skips the checks, and
  // production 0:0 fails outright; 4294967295 is the uint32 maximum the code rejects.
  const Case cases[] = {
      {"development", 0, 0, ""},
      {"development", 1000, 0, kIncomplete},
      {"development", 0, 1000, kIncomplete},
      {"development", 1000, 1000, ""},
      {"production", 0, 0, kIncomplete},
      {"production", 4294967295U, 1000, kIncomplete},
      {"production", 1000, 4294967295U, kIncomplete},
      {"production", 1000, 1000, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(validateBackendAccount(c.uid, c.gid, withMode(c.mode))), c.want)
        << c.mode << " " << c.uid << ":" << c.gid;
  }
}

// A non-root development Manager may only run the backend as itself; a
// production Manager must be root. Checked in a child that drops its
// effective ids.
TEST(BackendAccount, RulesUnderANonRootManager) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The ids are dropped in a child so that the parent test process keeps root.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The effective gid is set first because, once the effective uid is no longer root, changing
    // the gid would be refused.
    if (::setegid(1000) != 0 || ::seteuid(1000) != 0) ::_exit(2);
    // Five results are joined by bars: its own account passes, the next three are foreign, and
    // development 0:0 passes because it returns before the root check.
    std::string out = errorText(validateBackendAccount(1000, 1000, withMode("development"))) + "|" +
                      errorText(validateBackendAccount(1000, 1001, withMode("development"))) + "|" +
                      errorText(validateBackendAccount(1001, 1000, withMode("development"))) + "|" +
                      errorText(validateBackendAccount(1000, 1000, withMode("production"))) + "|" +
                      errorText(validateBackendAccount(0, 0, withMode("development")));
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until EOF, which comes once the child exits and its write end closes.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit 0 shows the id change and the full write both succeeded, and not only that the child ran.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, std::string("|") + kForeign + "|" + kForeign + "|" + kForeign + "|");
}

TEST(ConfigureProcessAccount, DevelopmentWithoutAccountKeepsTheManagers) {
  process::Command cmd;
  ProcessOptions o;
  ASSERT_TRUE(configureProcessAccount(cmd, withMode("development"), o));
  EXPECT_FALSE(cmd.credential);
  EXPECT_FALSE(cmd.ownProcessGroup);

  o.UID = 1000;
  EXPECT_EQ(errorText(configureProcessAccount(cmd, withMode("development"), o)), kIncomplete);
  o.GID = 1000;
  o.WindowsRendererSID = "S-1-5-21";
  EXPECT_EQ(errorText(configureProcessAccount(cmd, withMode("development"), o)),
            "Windows desktop SID is not a Unix account override");
}

// The stand-in backend, started as the configured command, reports the
// account, the groups, the process group and exactly the environment given.
TEST(ConfigureProcessAccount, BackendRunsUnderItsAccountInItsOwnGroup) {
  fs::testing::TestTree tree;
  // Lets account 1000 traverse the root-owned test tree.
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  std::string dataRoot = tree / "data-root";
  std::filesystem::create_directories(dataRoot + "/data");
  // The data root and its data directory belong to 1000, so the backend running as that account
  // can write under them.
  ASSERT_EQ(::chown(dataRoot.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((dataRoot + "/data").c_str(), 1000, 1000), 0);
  ::setenv("ZORV_LEAK_PROBE", "manager-only", 1);

  ProcessOptions o;
  o.UID = 1000;
  o.GID = 1000;
  int port = fakes::freeLoopbackPort();
  process::Command cmd{.program = fakes::installFakeRuntime(tree / "release"),
                       .args = fakes::fakeRuntimeArgs(dataRoot, port),
                       .env = processEnvironment({{"ZORV_GO_SQLITE_FILE", "/a.db"}}, dataRoot),
                       .dir = tree / "release"};
  // Added after processEnvironment and still expected verbatim in the child.
  cmd.env.push_back("ZORV_GO_MANAGER_SECRET=" + std::string(64, 's'));
  ASSERT_TRUE(configureProcessAccount(cmd, withMode("production"), o));
  auto child = process::start(cmd);
  ASSERT_TRUE(child) << child.error().text();
  fakes::FakeReport report = fakes::waitListening(dataRoot);
  ::kill(child->pid(), SIGTERM);
  (void)child->wait(Context::background());

  EXPECT_EQ(report.uid, 1000U);
  EXPECT_EQ(report.gid, 1000U);
  // A root Manager sets the supplementary groups to the empty list it was given.
  EXPECT_TRUE(report.groups.empty());
  // A process group id equal to the pid shows the backend leads its own group.
  EXPECT_EQ(report.pgid, report.pid);
  EXPECT_EQ(report.cwd, tree / "release");
  EXPECT_EQ(report.environment, cmd.env);
  ::unsetenv("ZORV_LEAK_PROBE");
}

}  // namespace
}  // namespace zorv::manager
