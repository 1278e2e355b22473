#include "runtime/manager/json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_tree.hpp"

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

struct Pointer {
  std::string releaseName;
  std::uint64_t generation = 0;
  std::vector<Pointer> history;
};
constexpr auto jsonFields(json::Tag<Pointer>) {
  return json::record<Pointer>("Pointer", json::field("releaseName", &Pointer::releaseName),
                               json::field("generation", &Pointer::generation),
                               json::field("history", &Pointer::history, json::omitEmpty));
}

TEST(StrictJSONTest, RefusesWhatTheRecordDoesNotSay) {
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"{\"releaseName\":\"r\",\"generation\":1}\n", ""},
      {"{\"releaseName\":\"r\",\"releaseName\":\"s\"}", "duplicate JSON property"},
      {"{\"history\":[{\"generation\":1,\"generation\":2}]}", "duplicate JSON property"},
      {"{\"history\":[{\"generation\":1},{\"generation\":2}],\"generation\":3}", ""},
      {"{\"history\":[{\"extra\":1}]}", "json: unknown field \"extra\""},
      {"{\"ReleaseName\":\"r\"}", "json: unknown field \"ReleaseName\""},
      {"{} {}", "trailing JSON content"},
      {"{}x", "trailing JSON content"},
      {"", "EOF"},
      {"{\"generation\":1.0}", "json: cannot unmarshal number into Pointer.generation of type uint64"},
      {"{\"generation\":-1}", "json: cannot unmarshal number into Pointer.generation of type uint64"},
  };
  for (const auto& c : cases) {
    Pointer p;
    Status s = strictJSON(c.input, p);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.input << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.input;
      EXPECT_EQ(s.error().text(), c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace zorv::manager
