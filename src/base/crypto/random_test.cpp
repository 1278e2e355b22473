/*
 * Checks that two draws differ and that a zero-length draw succeeds, and checks constantTimeEqual
 * on empty, equal, mismatched and unequal-length spans.
 */
#include "base/crypto/random.hpp"

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"

namespace zorv::crypto {
namespace {

TEST(RandomTest, FillsFreshBytes) {
  auto a = randomBytes(32).value();
  auto b = randomBytes(32).value();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(randomBytes(0).value().empty());
}

TEST(RandomTest, ConstantTimeEqual) {
  using encoding::bytesOf;
  struct Case {
    std::string a, b;
    bool want;
  };
  // The mismatches sit at the last byte, at the first byte and in the length; a length mismatch is
  // caught before any byte is compared.
  for (const Case& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "ab", false}, Case{"", "a", false}, Case{"xbc", "abc", false}}) {
    EXPECT_EQ(constantTimeEqual(bytesOf(c.a), bytesOf(c.b)), c.want) << c.a << "/" << c.b;
  }
}

}  // namespace
}  // namespace zorv::crypto
