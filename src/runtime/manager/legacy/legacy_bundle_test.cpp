/*
 * Exercises the three checks table by table. Each case changes one field or file state from a
 * passing baseline and compares the error text with a fixed sentence, where an empty text means
 * success. Bounds are tested on both sides for bundle size, protocol length, key count, key text
 * size and backup size. The backup cases use the open hook to replace the file between examination
 * and opening, and clear the hook afterwards.
 */
#include "runtime/manager/legacy/legacy_bundle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/releases/manifest.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

// Every refusing case expects the same sentence, because validate folds all its conditions into
// one refusal.
TEST(OriginalBundleReference, Validate) {
  const std::string refused = "exact scoped encrypted original-backup reference required";
  const struct {
    const char* name;
    std::function<void(OriginalBundleReference&)> change;
    std::string want;
  } cases[] = {
      {"the reference", [](OriginalBundleReference&) {}, ""},
      {"exactly 33 GiB", [](OriginalBundleReference& r) { r.bytes = 35433480192; }, ""},
      {"a braced id", [](OriginalBundleReference& r) { r.id = "{" + r.id + "}"; }, ""},
      {"a protocol of 32 bytes", [](OriginalBundleReference& r) { r.protocolVersion = std::string(32, '3'); },
       ""},
      {"format 2", [](OriginalBundleReference& r) { r.formatVersion = 2; }, refused},
      {"project not an identifier", [](OriginalBundleReference& r) { r.projectId = "plant 7"; }, refused},
      {"profile empty", [](OriginalBundleReference& r) { r.profileId = ""; }, refused},
      {"build not an identifier", [](OriginalBundleReference& r) { r.buildId = ".b1"; }, refused},
      {"id not a UUID", [](OriginalBundleReference& r) { r.id = "capture-1"; }, refused},
      {"no protocol", [](OriginalBundleReference& r) { r.protocolVersion = ""; }, refused},
      {"a protocol of 33 bytes", [](OriginalBundleReference& r) { r.protocolVersion = std::string(33, '3'); },
       refused},
      {"0 bytes", [](OriginalBundleReference& r) { r.bytes = 0; }, refused},
      {"one byte over 33 GiB", [](OriginalBundleReference& r) { r.bytes = 35433480193; }, refused},
      {"upper-case digest", [](OriginalBundleReference& r) { r.sha256 = std::string(64, 'A'); }, refused},
  };
  for (const auto& c : cases) {
    // A fresh baseline is built for each case, so edits never accumulate; unchanged, it passes, as
    // the first case shows.
    OriginalBundleReference r{.formatVersion = 1,
                              .projectId = "plant-7",
                              .profileId = "line.a",
                              .id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",
                              .buildId = "legacy-4.2",
                              .protocolVersion = "3",
                              .bytes = 1,
                              .sha256 = std::string(64, 'a')};
    c.change(r);
    EXPECT_EQ(errorText(validate(r)), c.want) << c.name;
  }
}

TEST(OriginalTrust, BoundsAndKeyForm) {
  const std::string key = testing::ed25519Pem();
  const std::string rsa = testing::publicKeyPem("-algorithm rsa -pkeyopt rsa_keygen_bits:2048");
  std::map<std::string, std::string> many;
  // Thirty-three copies of one key under distinct ids are one over the limit, and erasing key-0
  // leaves exactly 32.
  for (int n = 0; n < 33; ++n) many["key-" + std::to_string(n)] = key;
  std::map<std::string, std::string> thirtyTwo = many;
  thirtyTwo.erase("key-0");

  const std::string count = "separately retained original project signing keys required";
  const std::string bounded = "bounded original signing key identity required";
  const struct {
    const char* name;
    std::map<std::string, std::string> keys;
    std::string want;
  } cases[] = {
      {"one key", {{"company-2026", key}}, ""},
      {"32 keys", thirtyTwo, ""},
      {"no key", {}, count},
      {"33 keys", many, count},
      {"an id that is no identifier", {{"company 2026", key}}, bounded},
      {"a key text of 4097 bytes", {{"company-2026", key + std::string(4097 - key.size(), '\n')}}, bounded},
      {"an RSA key", {{"company-2026", rsa}}, errorText(publicKey(rsa))},
      {"text that is no key", {{"company-2026", "key"}}, errorText(publicKey("key"))},
  };
  // Parse failures are compared with publicKey's own text, so this test does not pin that wording.
  for (const auto& c : cases) EXPECT_EQ(errorText(originalTrust(c.keys)), c.want) << c.name;
  // This guards the RSA case: if publicKey accepted RSA, the expected text would be empty and that
  // case would pass without testing a refusal.
  EXPECT_NE(errorText(publicKey(rsa)), "");
}

// A backup file in a private tree; each case changes it, or replaces it
// between the examination and the opening.
class PrivateBackupFile : public ::testing::Test {
 protected:
  fs::testing::TestTree tree;
  std::string path = tree / "backup.bin";

  // Mode 0600 makes the baseline file private to the test's user.
  void SetUp() override { fs::testing::writeFile(path, "sealed", 0600); }
  // The hook is process-wide, so clearing it here keeps a failed case from leaking it into later
  // tests.
  void TearDown() override { detail::setBackupOpenHook(nullptr); }
};

TEST_F(PrivateBackupFile, OnlyTheExaminedPrivateFileOpens) {
  const std::string bounded = "regular bounded private backup file required";
  const std::string changed = "unchanged current-user private backup inode required";
  const std::string other = tree / "other.bin";
  const struct {
    const char* name;
    std::function<void()> before;  // changes the file before the call
    std::function<void()> swap;    // runs between examination and opening
    std::string want;
  } cases[] = {
      {"the private file", [] {}, nullptr, ""},
      {"8 GiB", [&] { ASSERT_EQ(::truncate(path.c_str(), 8589934592), 0); }, nullptr, ""},
      {"empty", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, nullptr, bounded},
      {"one byte over 8 GiB", [&] { ASSERT_EQ(::truncate(path.c_str(), 8589934593), 0); }, nullptr, bounded},
      {"missing", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, nullptr, bounded},
      {"a directory",
       [&] {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       nullptr, bounded},
      {"a link to a private file",
       [&] {
         fs::testing::writeFile(other, "sealed", 0600);
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
       },
       nullptr, bounded},
      {"mode 0640", [&] { ASSERT_EQ(::chmod(path.c_str(), 0640), 0); }, nullptr, changed},
      {"another owner", [&] { ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0); }, nullptr, changed},
      {"replaced by another file", [] {},
       [&] {
         // rename puts a new inode at the path, which the device and inode comparison catches.
         fs::testing::writeFile(other, "sealed", 0600);
         ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
       },
       changed},
      {"replaced by a link", [] {},
       [&] {
         fs::testing::writeFile(other, "sealed", 0600);
         ASSERT_EQ(::unlink(path.c_str()), 0);
         // Because the hook runs after lstat, this link reaches the O_NOFOLLOW open and gets the
         // changed sentence, not the regular-file one.
         ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
       },
       changed},
      {"replaced by a pipe nobody writes", [] {},
       [&] {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         // O_NONBLOCK lets a read-only open of a FIFO with no writer return at once, and the
         // FIFO's inode then differs from the examined file.
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       changed},
  };
  // Each case starts from a newly written private file, and other is removed first so the swap and
  // link cases can create it again.
  for (const auto& c : cases) {
    ::unlink(other.c_str());
    // std::remove also deletes the empty directory left by the directory case, which unlink would
    // not.
    std::remove(path.c_str());
    fs::testing::writeFile(path, "sealed", 0600);
    c.before();
    // A null swap leaves the hook empty, so only the replacement cases act between lstat and open.
    detail::setBackupOpenHook(c.swap);
    auto f = openPrivateBackupFile(path);
    detail::setBackupOpenHook(nullptr);
    EXPECT_EQ(errorText(f), c.want) << c.name;
    // Content is read only for the baseline, which shows that the handle reads the file that was
    // written.
    if (f && std::string(c.name) == "the private file") {
      EXPECT_EQ(*f->readAtMost(64), "sealed");
    }
  }
}

}  // namespace
}  // namespace zorv::manager
