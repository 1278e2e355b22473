#include "runtime/manager/json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

TEST(ReadBoundedFileTest, MissingPathTestsAsAbsent) {
  TestTree t;
  auto r = readBoundedFile(t / "enrollment.json", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lstat " + (t / "enrollment.json") + ": no such file or directory");
  EXPECT_TRUE(r.error().wrap("reading enrollment").wrap("boot").isNotFound());
}

TEST(ReadBoundedFileTest, OnlyRegularFilesWithinTheBound) {
  TestTree t;
  writeFile(t / "exact", "1234");
  writeFile(t / "over", "12345");
  writeFile(t / "empty", "");
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("exact", (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(readBoundedFile(t / "exact", 4).value(), "1234");
  for (std::string name : {"over", "empty", "dir", "link", "fifo"}) {
    auto r = readBoundedFile(t / name, 4);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "regular bounded file required: " + name);
  }
}

TEST(ReadPrivateManagerReceiptTest, OwnerOnlyAndBounded) {
  TestTree t;
  writeFile(t / "ok", "{}");
  writeFile(t / "shared", "{}", 0640);
  writeFile(t / "empty", "");
  writeFile(t / "big", "12345");

  EXPECT_EQ(readPrivateManagerReceipt(t / "ok", 4).value(), "{}");
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"shared", "owner-only private settings required"},
      {"empty", "bounded private Manager receipt required"},
      {"big", "bounded private Manager receipt required"},
      {"missing", "open " + (t / "missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = readPrivateManagerReceipt(t / c.name, 4);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace zorv::manager
