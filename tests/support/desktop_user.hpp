#pragma once

// Test-only: runs the enclosed code with the effective user and group of an
// unprivileged desktop account (nobody, 65534), as the Viewer runs, and gives
// root back on leaving. glibc applies seteuid/setegid/setgroups to every
// thread of the process, so helper threads change account too.

#include <grp.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace zorv::testing {

inline constexpr uid_t kDesktopUid = 65534;
inline constexpr gid_t kDesktopGid = 65534;

class DesktopUser {
 public:
  DesktopUser() {
    const int n = ::getgroups(0, nullptr);
    groups_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
      EXPECT_EQ(::getgroups(n, groups_.data()), n);
    }
    const gid_t only = kDesktopGid;
    EXPECT_EQ(::setgroups(1, &only), 0);
    EXPECT_EQ(::setegid(kDesktopGid), 0);
    EXPECT_EQ(::seteuid(kDesktopUid), 0);
  }
  ~DesktopUser() {
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
    EXPECT_EQ(::setgroups(groups_.size(), groups_.data()), 0);
  }
  DesktopUser(const DesktopUser&) = delete;
  DesktopUser& operator=(const DesktopUser&) = delete;

 private:
  std::vector<gid_t> groups_;
};

}  // namespace zorv::testing
