/*
 * Tests the request checks, the id conversion, the activation code and the credential digest
 * through the public functions. Refusals are table-driven: each case compares the whole
 * ManagementError found on the error and also the error's text. Accepted requests are compared
 * against the exact value map that should come back, which shows dropped keys and converted ids.
 * Activation and digest tests check format and the link between the plain code and its stored
 * hash, since the code itself is random.
 */
#include "core/security/mutation.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::security {
namespace {

// Concatenates n copies of s, and a count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateMutationTest, Refusals) {
  // Thirty-three copies are 66 units, two over the username limit of 64, while the same number of
  // bytes would be far longer.
  const std::string twoUnits = "\xF0\x9F\x8F\xAD";  // U+1F3ED: two UTF-16 units
  // Covers each early exit: an unknown collection, an action in the wrong case, and ids of 0 or
  // below on update or delete. It also covers a missing required field on create, an integer where
  // a bool is needed, an empty required name on update, a non-string name, an over-long username
  // and a fractional id.
  const struct {
    std::string collection;
    Mutation m;
    ManagementError want;
  } cases[] = {
      {"roles", {"create", 0, {}}, {404, "not_found", "Risorsa auth non trovata"}},
      {"users", {"patch", 1, {}}, {400, "validation_error", "Operazione auth non valida"}},
      {"users", {"Create", 0, {}}, {400, "validation_error", "Operazione auth non valida"}},
      {"users", {"update", 0, {}}, {400, "validation_error", "Identificatore auth non valido"}},
      {"groups", {"delete", 0, {}}, {400, "validation_error", "Identificatore auth non valido"}},
      {"groups", {"delete", -3, {}}, {400, "validation_error", "Identificatore auth non valido"}},
      {"users",
       {"create",
        0,
        {{"name", std::string("n")}, {"groupId", std::int64_t{1}}, {"password", std::string("p")}}},
       {400, "validation_error", "Campo richiesto: username"}},
      {"group-permissions",
       {"create",
        0,
        {{"groupId", std::int64_t{1}}, {"permissionId", std::int64_t{2}}, {"value", std::int64_t{1}}}},
       {400, "validation_error", "Campo non valido: value"}},
      {"groups",
       {"update", 4, {{"name", std::string()}}},
       {400, "validation_error", "Campo non valido: name"}},
      {"groups", {"update", 4, {{"name", true}}}, {400, "validation_error", "Campo non valido: name"}},
      {"users",
       {"update", 4, {{"username", repeat(twoUnits, 33)}}},
       {400, "validation_error", "Campo non valido: username"}},
      {"users", {"update", 4, {{"groupId", 3.5}}}, {400, "validation_error", "Campo non valido: groupId"}},
      // The first failing field in table order ends the check.
      {"users",
       {"update", 4, {{"password", std::string()}, {"email", std::int64_t{5}}}},
       {400, "validation_error", "Campo non valido: email"}},
  };
  for (const auto& c : cases) {
    auto got = ValidateMutation(c.collection, c.m);
    // The streamed message is printed only when the assertion fails, naming the case.
    ASSERT_FALSE(got) << c.want.Message;
    auto me = findAttached<ManagementError>(got.error());
    ASSERT_TRUE(me) << got.error().text();
    EXPECT_EQ(*me, c.want);
    // The error's own text must equal the message with nothing added, matching how managementError
    // builds it.
    EXPECT_EQ(got.error().text(), c.want.Message);
  }
}

TEST(ValidateMutationTest, AcceptedRequests) {
  const std::string twoUnits = "\xF0\x9F\x8F\xAD";
  // A delete with stray values comes back with an empty map.
  auto del = ValidateMutation("groups", {"delete", 5, {{"name", std::string("x")}}});
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, (Mutation{"delete", 5, {}}));

  // The unknown key "other" is dropped, and the result holds only the recognised field.
  auto onlyEmail = ValidateMutation("users", {"update", 2, {{"email", std::string("a@b")}, {"other", true}}});
  ASSERT_TRUE(onlyEmail);
  EXPECT_EQ(onlyEmail->values, (Record{{"email", std::string("a@b")}}));

  // A whole double and signed decimal text are both stored back as int64, and a false bool is kept
  // as it is.
  auto grant = ValidateMutation(
      "group-permissions",
      {"create", 0, {{"groupId", 3.0}, {"permissionId", DecimalNumber{"+5"}}, {"value", false}}});
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->values,
            (Record{{"groupId", std::int64_t{3}}, {"permissionId", std::int64_t{5}}, {"value", false}}));

  // Thirty-two four-byte characters are exactly 64 UTF-16 units, the limit for name. email is
  // optional, so its absence passes.
  auto user = ValidateMutation("users", {"create",
                                         0,
                                         {{"name", repeat(twoUnits, 32)},
                                          {"username", std::string("admin")},
                                          {"groupId", std::int64_t{1}},
                                          {"password", std::string("secret password")}}});
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(std::get<std::string>(user->values.at("name")), repeat(twoUnits, 32));
  EXPECT_FALSE(user->values.contains("email"));
  const auto& hash = std::get<std::string>(user->values.at("password"));
  // The salt differs on every call, so only the prefix can be checked, and it shows the cost of
  // 10.
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
}

TEST(NumberIDTest, WholePositiveNumbersOnly) {
  // The int64 path has no upper cap, so one past kMaxExactDouble passes as an integer but fails as
  // a double. "9223372036854775808" is one past the int64 maximum and is refused.
  const struct {
    RecordValue v;
    std::optional<std::int64_t> want;
  } cases[] = {
      {std::int64_t{9007199254740992}, 9007199254740992},
      {std::int64_t{1}, 1},
      {3.0, 3},
      {9007199254740991.0, 9007199254740991},
      {DecimalNumber{"12"}, 12},
      {DecimalNumber{"+5"}, 5},
      {3.5, std::nullopt},
      {std::int64_t{0}, std::nullopt},
      {std::int64_t{-1}, std::nullopt},
      {0.0, std::nullopt},
      {-1.0, std::nullopt},
      {9007199254740992.0, std::nullopt},
      {std::nan(""), std::nullopt},
      {INFINITY, std::nullopt},
      {DecimalNumber{"3.0"}, std::nullopt},
      {DecimalNumber{"0"}, std::nullopt},
      {DecimalNumber{"9223372036854775808"}, std::nullopt},
      {std::string("12"), std::nullopt},
      {true, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(numberID(cases[i].v), cases[i].want) << "case " << i;
}

TEST(ActivationTest, CodeAndItsStoredForm) {
  // The offset is two hours ahead of UTC, so 10:00:00.9 plus 15 minutes must come out as
  // 08:15:00.9Z, keeping the fraction.
  auto now = time::parseRfc3339("2026-03-01T10:00:00.9+02:00");
  ASSERT_TRUE(now);
  auto made = NewActivation("panel-1", 15, *now);
  ASSERT_TRUE(made);
  const auto& [a, code] = *made;
  // Eight characters, all upper-case hex, as formatted from four random bytes.
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
  EXPECT_EQ(a.codeHash, encoding::hexEncode(crypto::sha256(code)));
  EXPECT_EQ(a.codeHash, CredentialHash(code));
  EXPECT_TRUE(wirepatterns::validUUID(a.id));
  EXPECT_EQ(a.panelId, "panel-1");
  EXPECT_EQ(a.createdAt, *now);
  EXPECT_EQ(time::formatRfc3339(a.expiresAt.toUtc()), "2026-03-01T08:15:00.9Z");
  // Each call draws a new UUID, so two activations for the same panel never share an id.
  EXPECT_NE(NewActivation("panel-1", 15, *now)->first.id, a.id);
}

TEST(CredentialHashTest, LowerHexSha256) {
  // The expected digests are fixed lower-case hex, and the empty input is hashed rather than
  // refused.
  EXPECT_EQ(CredentialHash(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(CredentialHash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

}  // namespace
}  // namespace zorv::security
