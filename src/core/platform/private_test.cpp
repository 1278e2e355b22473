/*
 * Runs checkPrivateHandle over a table of handles, each passing or failing in exactly one way: the
 * kind asked for, a group or other permission bit, or the owner. Every refusal must carry the same
 * message.
 */
#include "core/platform/private_unix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::platform {
namespace {

using fs::testing::TestTree;

TEST(CheckPrivateHandleTest, CurrentUserOnly) {
  TestTree t;
  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::ofstream(t / name) << "x";
    ::chmod((t / name).c_str(), mode);
    ::chown((t / name).c_str(), owner, static_cast<gid_t>(-1));
  };
  make("mine", 0600, ::geteuid());
  make("readable", 0640, ::geteuid());
  make("foreign", 0600, ::geteuid() + 1000);
  // The tree's own directory is the passing directory case, so it is narrowed to 0700 first. The
  // 0755 directory "open" then fails on its mode alone.
  ASSERT_EQ(::chmod(t.path().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "open").c_str(), 0755), 0);

  struct Case {
    std::string name;
    bool wantDir;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"mine", false, true}, {"mine", true, false}, {"readable", false, false}, {"foreign", false, false},
      {"", true, true},      {"", false, false},    {"open", true, false},
  };
  for (const auto& c : cases) {
    auto f = fs::open(c.name.empty() ? t.path() : t / c.name, O_RDONLY);
    ASSERT_TRUE(f);
    auto s = checkPrivateHandle(*f, c.wantDir);
    if (c.passes) {
      EXPECT_TRUE(s) << c.name;
    } else {
      // A handle that passes here is compared as an empty string, so the expectation fails and
      // names the case.
      EXPECT_EQ(s ? "" : s.error().text(), "current-user-only private file/directory required") << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::platform
