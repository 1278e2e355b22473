/*
 * Checks ReadPrivateSettings against a valid 0600 file, then a table of files whose expected text
 * is empty for success, the owner-only refusal or the strict-parse refusal, and finally a FIFO and
 * a missing path.
 */
#include "runtime/manager/private_settings.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

constexpr const char* kOwnerOnly = "owner-only private settings required";
constexpr const char* kStrict = "strict bounded private settings required";

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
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
  EXPECT_EQ(got->windowsRendererSid, "") << "fields are not validated here";

  // Ten bytes of JSON plus 65526 spaces make exactly the 65536-byte limit, so the next case's one
  // extra space crosses it.
  const std::string padded = R"({"port":1})" + std::string(65536 - 10, ' ');
  ASSERT_EQ(padded.size(), 65536U);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;
  };
  // The 0640 and 0604 files are regular and two bytes long, so boundedRegular passes them and
  // their owner-only refusal comes from checkPrivateSettingsHandle; the last four cases pass every
  // file check and fail only in strictJSON.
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
  // n gives each case a fresh path, so no case sees a file made by an earlier one.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = t / ("case-" + std::to_string(n++));
    c.make(path);
    auto r = ReadPrivateSettings(path);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
  }
  // A FIFO is not a regular file, so the lstat check refuses it before any open.
  auto fifo = ReadPrivateSettings(t / "fifo");
  EXPECT_EQ(fifo ? "" : fifo.error().text(), kOwnerOnly);
  auto missing = ReadPrivateSettings(t / "missing.json");
  ASSERT_FALSE(missing);
  // The lstat error is passed through unchanged, so its text names lstat and the path and
  // isNotFound still holds.
  EXPECT_EQ(missing.error().text(), "lstat " + (t / "missing.json") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotFound());
}

}  // namespace
}  // namespace zorv::manager
