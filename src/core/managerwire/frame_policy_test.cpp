/*
 * Tests the frame policy checks with a table of policies and the exact error each should give,
 * then the sorted canonical form, the equality rule and the JSON forms of absent and empty origin
 * lists. Each table case runs both the free Validate on an optional and the member Validate, which
 * must give the same text.
 */
#include "core/managerwire/frame_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/managerwire/wire_test_support.hpp"

namespace zorv::managerwire {
namespace {

using Origins = std::vector<std::string>;

const std::string kFormat = "frame policy format 1 with an explicit bounded origins list required";
const std::string kEntry = "each frame policy entry must be one exact origin";

FramePolicy policy(Origins origins) { return FramePolicy{1, std::move(origins)}; }

// n distinct valid origins, used to sit exactly at the 32-entry limit.
Origins numbered(int n) {
  Origins o;
  for (int i = 0; i < n; ++i) o.push_back("https://h" + std::to_string(i) + ".example");
  return o;
}

TEST(FramePolicyValidate, Table) {
  struct Case {
    std::string name;
    std::optional<FramePolicy> policy;
    std::string want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"empty list", policy({}), ""},
      {"origins missing or null", FramePolicy{1, std::nullopt}, kFormat},
      {"format 2", FramePolicy{2, Origins{}}, kFormat},
      {"32 entries", policy(numbered(32)), ""},
      // The count is refused before any entry is looked at.
      {"33 invalid entries", policy(Origins(33, " ")), kFormat},
      {"empty entry", policy({"https://a.example", ""}), kEntry},
      {"inner blank", policy({"https://a.example https://b.example"}), kEntry},
      {"tab", policy({"https://a.example\t"}), kEntry},
      {"leading line feed", policy({"\nhttps://a.example"}), kEntry},
      {"no-break space", policy({"https://a.example\u00a0"}), kEntry},
      {"ideographic space", policy({"\u3000"}), kEntry},
      // Not white space, so the parser decides.
      {"zero-width space", policy({"https://a.example\u200b"}), "invalid frame hostname"},
      {"parser error unchanged", policy({"ftp://a.example"}), "exact HTTP or HTTPS frame origins required"},
      {"invalid UTF-8 is no space", policy({"https://a.example\xff"}), "invalid frame hostname"},
  };
  // The member check runs only for present policies, since an absent one has no object to call it
  // on.
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(Validate(c.policy)), c.want) << c.name;
    if (c.policy) {
      EXPECT_EQ(errorText(c.policy->Validate()), c.want) << c.name;
    }
  }
}

TEST(FramePolicyCanonicalOrigins, SortedParserForms) {
  auto absent = CanonicalOrigins(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto empty = CanonicalOrigins(policy({}));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // Shows the parser's canonical form: scheme and host lowered and the default HTTPS port dropped,
  // then sorted by bytes so the http origin comes first.
  auto list =
      CanonicalOrigins(policy({"https://b.example", "HTTPS://A.Example:443", "http://10.0.0.1:8080"}));
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(**list, (Origins{"http://10.0.0.1:8080", "https://a.example", "https://b.example"}));
}

TEST(FramePolicyEqual, Table) {
  const FramePolicy ab = policy({"https://a.example", "https://b.example"});
  // Differs from ab only in case, order and an explicit default port, all removed by
  // canonicalization, so the two compare equal.
  const FramePolicy ba = policy({"https://b.example:443", "https://A.example"});
  const FramePolicy bad = policy({"ftp://a.example"});
  EXPECT_TRUE(Equal(std::nullopt, std::nullopt));
  EXPECT_TRUE(Equal(ab, ba));
  EXPECT_TRUE(Equal(policy({}), policy({})));
  EXPECT_FALSE(Equal(std::nullopt, policy({})));
  EXPECT_FALSE(Equal(policy({}), std::nullopt));
  EXPECT_FALSE(Equal(ab, policy({"https://a.example"})));
  // An invalid policy is unequal even to itself, because Equal needs both sides to canonicalize.
  EXPECT_FALSE(Equal(bad, bad));
}

// null and [] both round-trip unchanged but mean different things: no list, which Validate
// refuses, and a list that no origin may use.
TEST(FramePolicyJson, NullWhenAbsentEmptyListWhenEmpty) {
  testing::roundTrip<FramePolicy>(R"({"formatVersion":1,"origins":null})");
  FramePolicy empty = testing::roundTrip<FramePolicy>(R"({"formatVersion":1,"origins":[]})");
  EXPECT_TRUE(empty.origins.has_value());
  testing::roundTrip<FramePolicy>(R"({"formatVersion":1,"origins":["https://a.example"]})");

  FramePolicy missing;
  // A missing origins field decodes like null, so it cannot be told apart from an explicit null.
  ASSERT_TRUE(json::decodeStrict(R"({"formatVersion":1})", missing));
  EXPECT_FALSE(missing.origins.has_value());
  EXPECT_EQ(errorText(missing.Validate()), kFormat);
}

}  // namespace
}  // namespace zorv::managerwire
