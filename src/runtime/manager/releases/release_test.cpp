/*
 * Tests the immutable release name rule. The test checks which names validReleaseName accepts,
 * that every refusal carries the same sentence, and that releaseName's output respects the
 * 201-character bound.
 */
#include "runtime/manager/releases/release.hpp"

#include <gtest/gtest.h>

namespace zorv::manager {
namespace {

// The length bound is 201: a name of "a" plus 200 b's passes and one more character fails. A
// leading dot or dash, a slash, a space or an embedded NUL each refuses a name.
TEST(ReleaseNameTest, NameRule) {
  struct Case {
    std::string name;
    bool valid;
  } const cases[] = {
      {"a", true},
      {"build-1.2_x-0123456789abcdef", true},
      {"a" + std::string(200, 'b'), true},
      {"a" + std::string(201, 'b'), false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"-flag", false},
      {"a/b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto status = validReleaseName(c.name);
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    if (!status) {
      EXPECT_EQ(status.error().text(), "invalid immutable release name");
    }
  }
}

// The name is the build id, a hyphen and the digest's first 16 hex digits: 184 + 1 + 16 = 201 fits
// exactly, and 185 gives 202, which is refused.
TEST(ReleaseNameTest, BuildIdLengthBound) {
  const std::string digest = "0123456789abcdef" + std::string(48, 'f');
  auto name = releaseName(std::string(184, 'b'), digest);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(name->size(), 201U);
  EXPECT_EQ(name->substr(184), "-0123456789abcdef");

  auto tooLong = releaseName(std::string(185, 'b'), digest);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "invalid immutable release name");
}

}  // namespace
}  // namespace zorv::manager
