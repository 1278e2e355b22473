/*
 * Tests UserPaths' choice of root and its refusals under controlled environment variables. Also
 * checks that Initialize creates the whole tree and narrows an existing root to 0700. EnvGuard
 * saves each variable and puts it back on scope exit. This keeps one case's settings out of the
 * next and out of later tests.
 */
#include "core/platform/application.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::platform {
namespace {

using fs::testing::TestTree;

// Sets or unsets one variable for the test's duration.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a std::string because the pointer getenv returns may no longer be valid after
    // setenv or unsetenv.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// An empty text on success lets the table below use "" as the expected result for a case that
// succeeds.
std::string errText(const Result<Paths>& r) { return r ? "" : r.error().text(); }

// The inner scope unsets XDG_STATE_HOME for the $HOME fallback only. The outer guard then sets it
// with a trailing slash, which the cleaned root drops.
TEST(UserPathsTest, RootFromTheEnvironment) {
  EnvGuard home("HOME", "/home/operator");
  EnvGuard tmp("TMPDIR", std::nullopt);
  {
    EnvGuard xdg("XDG_STATE_HOME", std::nullopt);
    auto p = UserPaths("Runtime");
    ASSERT_TRUE(p) << errText(p);
    EXPECT_EQ(p->Root, "/home/operator/.local/state/zorv-runtime");
    EXPECT_EQ(p->Data, "/home/operator/.local/state/zorv-runtime/data");
    EXPECT_EQ(p->Logs, "/home/operator/.local/state/zorv-runtime/logs");
    EXPECT_EQ(p->Cache, "/home/operator/.local/state/zorv-runtime/cache");
    EXPECT_EQ(p->Releases, "/home/operator/.local/state/zorv-runtime/releases");
    EXPECT_EQ(p->Backups, "/home/operator/.local/state/zorv-runtime/backups");
  }
  EnvGuard xdg("XDG_STATE_HOME", "/var/state/");
  EXPECT_EQ(UserPaths("Connector")->Root, "/var/state/zorv-connector");
  // An override wins over $XDG_STATE_HOME and is cleaned the same way.
  EXPECT_EQ(UserPaths("Studio", "/srv//studio/")->Root, "/srv/studio");
  auto cwd = fs::getcwd().value();
  EXPECT_EQ(UserPaths("Studio", "rel/dir")->Root, cwd + "/rel/dir");
}

// XDG_STATE_HOME is unset throughout, so every root comes from $HOME or from the override.
TEST(UserPathsTest, Refusals) {
  EnvGuard xdg("XDG_STATE_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    std::string component;
    std::string override;
    std::string want;
  };
  // The "/home/u/" case shows $HOME is cleaned before the comparison. The last three rows must
  // succeed, shown by an empty expected text.
  const std::vector<Case> cases = {
      {"/home/u", std::nullopt, "runtime", "", "invalid component"},
      {"/home/u", std::nullopt, "Runtime ", "/srv/x", "invalid component"},
      {std::nullopt, std::nullopt, "Runtime", "", "$HOME is not defined"},
      {"", std::nullopt, "Runtime", "", "$HOME is not defined"},
      {"/home/u", std::nullopt, "Runtime", "/", "filesystem root is not an application data directory"},
      {"/home/u", std::nullopt, "Runtime", "/..", "filesystem root is not an application data directory"},
      {"/home/u", std::nullopt, "Runtime", "/home/u", "home itself is not an application data directory"},
      {"/home/u/", std::nullopt, "Runtime", "/home/u", "home itself is not an application data directory"},
      {"/home/u", std::nullopt, "Runtime", "/tmp",
       "shared temporary root is not an application data directory"},
      {"/home/u", "/var/tmp", "Runtime", "/var/tmp",
       "shared temporary root is not an application data directory"},
      // Without a home the override still works, and only TMPDIR names the shared directory.
      {std::nullopt, std::nullopt, "Runtime", "/srv/runtime", ""},
      {"/home/u", "/var/tmp", "Runtime", "/tmp", ""},
      {"/home/u", std::nullopt, "Runtime", "/tmp/runtime", ""},
  };
  for (const auto& c : cases) {
    // Guards made inside the loop put HOME and TMPDIR back at the end of each iteration.
    EnvGuard home("HOME", c.home);
    EnvGuard tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(errText(UserPaths(c.component, c.override)), c.want) << c.component << " " << c.override;
  }
}

// The root is made beforehand with 0755 to show Initialize narrows an existing root. The
// subdirectories are only checked to exist, since their modes depend on the umask.
TEST(InitializeTest, CreatesTheTreeWithAPrivateRoot) {
  TestTree t;
  auto p = UserPaths("Runtime", t / "state/zorv-runtime");
  ASSERT_TRUE(p);
  std::filesystem::create_directories(p->Root);
  ASSERT_EQ(::chmod(p->Root.c_str(), 0755), 0);
  ASSERT_TRUE(p->Initialize());
  EXPECT_EQ(fs::lstat(p->Root)->perm(), 0700u);
  for (const std::string* d : {&p->Data, &p->Logs, &p->Cache, &p->Releases, &p->Backups}) {
    EXPECT_TRUE(fs::lstat(*d)->isDir()) << *d;
  }
}

}  // namespace
}  // namespace zorv::platform
