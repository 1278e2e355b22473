/*
 * Table tests that pin clean, dir, base, join, rel and isAbs to exact strings. They include the
 * "." and "/" answers for empty and root input and the cases where rel gives nullopt.
 */
#include "base/text/paths.hpp"

#include <gtest/gtest.h>

namespace zorv::text {
namespace {

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(TextPaths, Clean) {
  // "..b" is an ordinary name, not "..". "../a/../.." shows a ".." popping a real element but
  // never a leading "..".
  const PathCase cases[] = {
      {"", "."},          {".", "."},          {"/", "/"},           {"//", "/"},
      {"/a/", "/a"},      {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},   {"/../x", "/x"},
      {"/..", "/"},       {"a/..", "."},       {"a/../..", ".."},    {"../../a", "../../a"},
      {"a/b/../../c", "c"}, {"./a/", "a"},     {"a/b/..", "a"},      {"/a/b/c/../../d", "/a/d"},
      {"..b/./c", "..b/c"}, {"../a/../..", "../.."},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << "clean(\"" << c.in << "\")";
}

TEST(TextPaths, DirAndBase) {
  // "/a/b/" gives "/a/b" because only what follows the last slash is dropped. "/a/../b/c" shows
  // that dir cleans what remains.
  const PathCase dirs[] = {
      {"/a", "/"}, {"a", "."}, {"", "."}, {"/", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"a//b", "a"},
      {"/a/../b/c", "/b"},
  };
  for (const auto& c : dirs) EXPECT_EQ(dir(c.in), c.want) << "dir(\"" << c.in << "\")";
  // base does not clean its input, which is why "a/.." gives "..".
  const PathCase bases[] = {
      {"/a/b/", "b"}, {"/", "/"}, {"", "."}, {"///", "/"}, {"a", "a"}, {"/a/b", "b"}, {"a/..", ".."},
  };
  for (const auto& c : bases) EXPECT_EQ(base(c.in), c.want) << "base(\"" << c.in << "\")";
}

TEST(TextPaths, Join) {
  struct Case {
    std::string_view a, b, want;
  };
  // "/a" with "../b" climbs to "/b", and "/" with ".." stays "/" because a ".." at the root is
  // dropped.
  const Case cases[] = {
      {"", "", ""},         {"a", "", "a"},         {"", "b", "b"},        {"/a/", "b/", "/a/b"},
      {"/a", "../b", "/b"}, {"a", "/b", "a/b"},     {"/", "..", "/"},      {"a/.", "./b", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(c.a, c.b), c.want) << "join(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

TEST(TextPaths, Rel) {
  struct Case {
    std::string_view base, target;
    std::optional<std::string> want;
  };
  // "/a/b/" and "/a//b" are equal after cleaning, so the answer is ".". A base beginning with ".."
  // gives nullopt unless the target shares that "..", as "..", "../.." does.
  const Case cases[] = {
      {"/var/lib/a", "/var/lib/ab", "../ab"},
      {"/a", "/a/..b", "..b"},
      {"/a", "/a/b/c", "b/c"},
      {"/a/b/", "/a//b", "."},
      {"/a/b/c", "/a", "../.."},
      {"/", "/x/y", "x/y"},
      {"/x/y", "/", "../.."},
      {"a/b", "a/c", "../c"},
      {".", "a/b", "a/b"},
      {"a", ".", ".."},
      {"../a", "../b", "../b"},
      {"/a", "b", std::nullopt},
      {"a", "/b", std::nullopt},
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
      {"..", "../..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rel(c.base, c.target), c.want) << "rel(\"" << c.base << "\", \"" << c.target << "\")";
  }
}

TEST(TextPaths, IsAbs) {
  EXPECT_TRUE(isAbs("/"));
  EXPECT_TRUE(isAbs("/a"));
  EXPECT_FALSE(isAbs(""));
  EXPECT_FALSE(isAbs("a/"));
  EXPECT_FALSE(isAbs("./a"));
}

}  // namespace
}  // namespace zorv::text
