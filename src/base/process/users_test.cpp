/*
 * Checks Users against small passwd and group files written into a test tree, and against the
 * host's own databases for root and for names assumed absent.
 */
#include "base/process/users.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::process {
namespace {

using fs::testing::TestTree;
using fs::testing::writeFile;

TEST(Users, AFileDatabaseFindsAccountsByIdAndByNameAndSkipsMalformedLines) {
  TestTree t;
  Users users{.passwdFile = writeFile(t / "passwd",
                                      "root:x:0:0:root:/root:/bin/bash\n"
                                      "broken:x:notanumber:5:x:/nowhere:/bin/sh\n"
                                      "short:x:7:7\n"
                                      "viewer:x:1001:1002:Viewer,,,:/home/viewer:/bin/bash")};
  EXPECT_EQ(users.byUid(1001).value(),
            (Account{.name = "viewer", .home = "/home/viewer", .uid = 1001, .gid = 1002}));
  EXPECT_EQ(users.byName("root").value(), (Account{.name = "root", .home = "/root", .uid = 0, .gid = 0}));

  // Each is unknown: uid 7 sits on a four-field line, "broken" has a non-numeric uid, the empty
  // name is refused up front, and 4242 is on no line.
  for (auto r : {users.byUid(7), users.byName("broken"), users.byName(""), users.byUid(4242)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrUnknownAccount())) << r.error().text();
  }
  EXPECT_EQ(users.byUid(4242).error().text(), "unknown user account: uid 4242");
  EXPECT_EQ(users.byName("nobody-here").error().text(), "unknown user account: name nobody-here");
}

TEST(Users, ALookupThatCannotBeMadeIsNoUnknownAccount) {
  TestTree t;
  // A passwd file that cannot be opened gives the open's not-found error, not an unknown account.
  auto r = Users{.passwdFile = t / "missing"}.byUid(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(is(r.error(), ErrUnknownAccount()));
  EXPECT_TRUE(r.error().isNotFound()) << r.error().text();
}

TEST(Users, TheHostDatabaseKnowsRootAndNoUnusedId) {
  const Users& users = Users::production();
  EXPECT_EQ(users.byUid(0)->name, "root");
  EXPECT_EQ(users.byName("root")->uid, 0u);
  // Assumes the host assigns no account this uid.
  auto r = users.byUid(3999999999u);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrUnknownAccount())) << r.error().text();
}

TEST(Users, GroupsAreFoundByNameInAFileOrTheHostDatabase) {
  TestTree t;
  // No trailing newline, so the last line is parsed without one.
  const Users users{.groupFile = writeFile(t / "group", "root:x:0:\nbroken:x:9\nstaff:x:50:ops,kiosk")};
  EXPECT_EQ(users.hasGroup("staff").value(), true);
  // "ops" is only a member and "x" only a password field, so neither names a group.
  for (std::string_view name : {"broken", "ops", "", "x"})
    EXPECT_EQ(users.hasGroup(name).value(), false) << name;
  auto missing = Users{.groupFile = t / "missing"}.hasGroup("root");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();

  // Relies on the host having a group named root.
  EXPECT_EQ(Users::production().hasGroup("root").value(), true);
  EXPECT_EQ(Users::production().hasGroup("zorv-no-such-group").value(), false);
}

}  // namespace
}  // namespace zorv::process
