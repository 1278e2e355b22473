/*
 * Tests userDirectory, which makes or accepts a private directory for an account, and
 * ReadPrivateSettings, which reads an owner-only JSON settings file. Each test builds its inputs
 * in a fresh TestTree, makes the call and compares the error text with an exact string, so any
 * change to a message's wording fails these tests. The swap test installs a tree hook that runs
 * after the directory is created and before its owner changes, and clears the hook right after the
 * call.
 */
#include "runtime/manager/provision.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/fs/tree.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

// The two refusals ReadPrivateSettings is expected to give: kOwnerOnly for a file of the wrong
// kind, mode or size, kStrict for content that does not parse strictly.
constexpr const char* kOwnerOnly = "owner-only private settings required";
constexpr const char* kStrict = "strict bounded private settings required";

// chmod runs after the write, so the file ends with exactly mode whatever the umask is. An ASSERT
// failure here returns only from this helper, not from the calling test.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(UserDirectoryTest, CreatesOrAcceptsOnlyPrivateDirectories) {
  TestTree t;
  const std::string kRequired = "private enrolled user directory required: ";
  const std::string fresh = t / "fresh";
  // Owner and group ids differ, so the checks below can tell a swapped uid and gid apart.
  ASSERT_TRUE(userDirectory(fresh, 65534, 65533));
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_EQ(st.st_uid, 65534U);
  EXPECT_EQ(st.st_gid, 65533U);
  // An existing directory is accepted with gid 0 because only its type, its uid and the 0077 mode
  // bits are checked.
  EXPECT_TRUE(userDirectory(fresh, 65534, 0)) << "the group of an existing directory is not checked";

  // Each entry fails one rule: "group" has group bits (0750), "foreign" keeps the test's own owner
  // rather than 65534, "file" is not a directory, and "link" is seen through lstat as a link, even
  // though its target "fresh" would pass.
  ASSERT_EQ(::mkdir((t / "group").c_str(), 0750), 0);
  ASSERT_EQ(::chown((t / "group").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::mkdir((t / "foreign").c_str(), 0700), 0);
  writeFile(t / "file", "x", 0600);
  ASSERT_EQ(::symlink("fresh", (t / "link").c_str()), 0);
  for (const char* rel : {"group", "foreign", "file", "link"}) {
    auto s = userDirectory(t / rel, 65534, 65534);
    EXPECT_EQ(s ? "" : s.error().text(), kRequired + (t / rel)) << rel;
  }
  // The refused 0750 directory must still be 0750 afterwards, because userDirectory never repairs
  // an existing directory.
  ASSERT_EQ(::lstat((t / "group").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750U) << "an existing directory is not repaired";

  // When the parent is missing, the create fails on opening the parent. The error is reported as
  // mkdir of the full path with ENOENT.
  auto s = userDirectory(t / "missing/child", 65534, 65534);
  EXPECT_EQ(s ? "" : s.error().text(), "mkdir " + (t / "missing/child") + ": no such file or directory");
}

// The backend account can write the parent: it swaps the new directory for
// a link to a file of root's between the create and the change of owner.
TEST(UserDirectoryTest, ADirectorySwappedForALinkNeverPassesRootsOwnership) {
  TestTree t;
  const std::string victim = t / "victim";
  writeFile(victim, "root's", 0600);
  ASSERT_EQ(::mkdir((t / "data").c_str(), 0700), 0);
  ASSERT_EQ(::chown((t / "data").c_str(), 65534, 65534), 0);
  const std::string made = t / "data/requests";
  int swapped = 0;
  // The hook fires once, at directoryCreated. It removes the new directory and puts a symlink to
  // the root-owned victim in its place, so any chown that follows the path would land on the
  // victim.
  fs::setTreeHook([&](fs::TreeStep step, const std::string& path) {
    if (step != fs::TreeStep::directoryCreated) return;
    ++swapped;
    ASSERT_EQ(path, made);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  });
  Status s = userDirectory(made, 65534, 65534);
  fs::setTreeHook(nullptr);
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(s ? "" : s.error().text(), "directory replaced while it was created: " + made);
  struct stat st {};
  // stat follows the link to the victim. Its owner, group and mode must be exactly as written,
  // proving the swap changed nothing.
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U);
  EXPECT_EQ(st.st_gid, 0U);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST(ReadPrivateSettingsTest, ReadsOwnerOnlyStrictFiles) {
  TestTree t;
  writeFile(t / "private.json",
            R"({"port":8080,"environment":{"LANG":"C.UTF-8"},"backupPassphrase":"p","uid":5})", 0600);
  auto got = ReadPrivateSettings(t / "private.json");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->port, 8080);
  EXPECT_EQ(got->environment, (std::map<std::string, std::string>{{"LANG", "C.UTF-8"}}));
  EXPECT_EQ(got->uid, 5U);
  // An empty renderer SID still reads successfully; checking the values is left to the caller.
  EXPECT_EQ(got->windowsRendererSid, "") << "fields are not validated here";

  // {"port":1} is 10 bytes, so 65526 spaces make exactly 65536, the largest size accepted. The
  // case that adds one more byte must be refused.
  const std::string padded = R"({"port":1})" + std::string(65536 - 10, ' ');
  ASSERT_EQ(padded.size(), 65536U);
  // A FIFO is not a regular file, so it must be refused with kOwnerOnly like a directory or a
  // link.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"65536 bytes", [&](const std::string& p) { writeFile(p, padded, 0600); }, ""},
      {"65537 bytes", [&](const std::string& p) { writeFile(p, padded + " ", 0600); }, kOwnerOnly},
      {"empty", [](const std::string& p) { writeFile(p, "", 0600); }, kOwnerOnly},
      {"mode 0640", [](const std::string& p) { writeFile(p, "{}", 0640); }, kOwnerOnly},
      {"mode 0604", [](const std::string& p) { writeFile(p, "{}", 0604); }, kOwnerOnly},
      {"link",
       [&](const std::string& p) { ASSERT_EQ(::symlink((t / "private.json").c_str(), p.c_str()), 0); },
       kOwnerOnly},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, kOwnerOnly},
      {"unknown key", [](const std::string& p) { writeFile(p, R"({"port":1,"extra":2})", 0600); }, kStrict},
      {"nested unknown key", [](const std::string& p) { writeFile(p, R"({"environment":{"A":{}}})", 0600); },
       kStrict},
      {"trailing content", [](const std::string& p) { writeFile(p, "{} {}", 0600); }, kStrict},
      {"port out of range", [](const std::string& p) { writeFile(p, R"({"port":1e3})", 0600); }, kStrict},
  };
  // n gives each case its own path, so no case sees a file left by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = t / ("case-" + std::to_string(n++));
    c.make(path);
    auto r = ReadPrivateSettings(path);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
  }
  auto fifo = ReadPrivateSettings(t / "fifo");
  EXPECT_EQ(fifo ? "" : fifo.error().text(), kOwnerOnly);
  // A missing file is reported by the lstat that fails and is marked not-found, so a caller can
  // tell absence apart from refusal.
  auto missing = ReadPrivateSettings(t / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lstat " + (t / "missing.json") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotFound());
}

}  // namespace
}  // namespace zorv::manager
