/*
 * Checks that LineRecipeTarget encodes and decodes both keys in field order and that strict
 * decoding refuses any other key, naming it in the error.
 */
#include "core/engine/line_recipe_target.hpp"

#include <gtest/gtest.h>

namespace zorv::engine {
namespace {

TEST(LineRecipeTarget, DecodesExactlyItsTwoKeys) {
  LineRecipeTarget t;
  ASSERT_TRUE(json::decodeStrict(R"({"machineId":"m1","recipeId":"r1"})", t));
  EXPECT_EQ(t, (LineRecipeTarget{"m1", "r1"}));
  EXPECT_EQ(json::encode(t), R"({"machineId":"m1","recipeId":"r1"})");

  LineRecipeTarget u;
  auto st = json::decodeStrict(R"({"machineId":"m1","line":1})", u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unknown field \"line\"");
}

}  // namespace
}  // namespace zorv::engine
