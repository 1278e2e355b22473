/*
 * Tests AtomicWrite and AtomicJSON. Covers the final mode under different umasks and the 0700
 * parent directory created on demand. Also covers replacing content, and a refused rename that
 * keeps the destination and leaves no temporary file. Finally checks the exact JSON text.
 */
#include "core/platform/atomic.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::platform {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;

TEST(AtomicWriteTest, ExactModeAndPrivateNewDirectory) {
  // Under mask 077 a file created with 0644 would come out 0600, so getting 0644 under both masks
  // shows the mode is set explicitly.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    TestTree t;
    // Restored right after the call, so the assertions and later tests run with the previous mask.
    mode_t old = ::umask(mask);
    Status s = AtomicWrite(t / "store/config.json", "{}", 0644);
    ::umask(old);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(fs::lstat(t / "store")->perm(), 0700u);
    EXPECT_EQ(fs::lstat(t / "store/config.json")->perm(), 0644u);
    EXPECT_EQ(slurp(t / "store/config.json"), "{}");
  }
}

TEST(AtomicWriteTest, ReplacesAndLeavesNoTemporaryFile) {
  TestTree t;
  ASSERT_TRUE(AtomicWrite(t / "machine.key", "first", 0600));
  ASSERT_TRUE(AtomicWrite(t / "machine.key", "second", 0600));
  EXPECT_EQ(slurp(t / "machine.key"), "second");

  // A destination that cannot be replaced keeps the old content.
  std::filesystem::create_directories(t / "occupied/child");
  auto failed = AtomicWrite(t / "occupied", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("rename " + (t / ".zorv-write-")));
  EXPECT_TRUE(failed.error().text().ends_with(fmt::format(" {}: is a directory", t / "occupied")));

  std::vector<std::string> names;
  // Only the two destinations are left, so the failed write removed its temporary file.
  for (const auto& e : std::filesystem::directory_iterator(t.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"machine.key", "occupied"}));
}

struct StoreDoc {
  std::string name;
  int formatVersion = 0;
};
constexpr auto jsonFields(json::Tag<StoreDoc>) {
  return json::record<StoreDoc>("StoreDoc", json::field("name", &StoreDoc::name),
                                json::field("formatVersion", &StoreDoc::formatVersion));
}

TEST(AtomicJSONTest, IndentedEscapedPrivate) {
  TestTree t;
  mode_t old = ::umask(0);
  Status s = AtomicJSON(t / "config.json", StoreDoc{"a<b>&c", 1});
  ::umask(old);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(slurp(t / "config.json"),
            "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"formatVersion\": 1\n}\n");
  EXPECT_EQ(fs::lstat(t / "config.json")->perm(), 0600u);
}

}  // namespace
}  // namespace zorv::platform
