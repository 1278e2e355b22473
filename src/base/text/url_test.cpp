/*
 * Tests parseURL, withPath and parseQuery against tables of inputs: the parts each URL yields,
 * which texts are refused and that a refusal never echoes the password, that rebuilding with a new
 * path keeps every other byte, and how query pairs split and decode.
 */
#include "base/text/url.hpp"

#include <gtest/gtest.h>

namespace zorv::text {
namespace {

// Every case holds user information, so the loop asserts rawUserInfo before comparing it; the
// password is optional so that "u@" and "u:@" can be told apart.
TEST(UrlTest, ReadsEveryPart) {
  const struct {
    std::string_view text;
    std::string_view scheme, rawUserInfo, user;
    std::optional<std::string_view> password;
    std::string_view host, port, path, rawQuery;
  } cases[] = {
      {"mysql://u:p@db.example:3307/runtime?tls=true", "mysql", "u:p", "u", "p", "db.example", "3307", "/runtime",
       "tls=true"},
      {"MySQL://u@127.0.0.1/db", "mysql", "u", "u", std::nullopt, "127.0.0.1", "", "/db", ""},
      // Percent-decoded user and password, the raw form kept.
      {"mysql://us%65r:p%40ss%3A@h/db", "mysql", "us%65r:p%40ss%3A", "user", "p@ss:", "h", "", "/db", ""},
      // The first ":" splits; the last "@" ends the user information.
      {"mysql://u:a:b@c@h:1/d", "mysql", "u:a:b@c", "u", "a:b@c", "h", "1", "/d", ""},
      {"mysql://u:@h/d", "mysql", "u:", "u", "", "h", "", "/d", ""},
      {"mysql://u@[::1]:3306/d", "mysql", "u", "u", std::nullopt, "::1", "3306", "/d", ""},
      {"mysql://u@[fe80::1]/d", "mysql", "u", "u", std::nullopt, "fe80::1", "", "/d", ""},
      {"mysql://u@h:/d", "mysql", "u", "u", std::nullopt, "h", "", "/d", ""},
      {"mysql://u@h/a%20b?x=1&tls=", "mysql", "u", "u", std::nullopt, "h", "", "/a b", "x=1&tls="},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.text);
    // A case that fails to parse stops the test and prints its error text.
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    ASSERT_TRUE(u->rawUserInfo) << c.text;
    EXPECT_EQ(*u->rawUserInfo, c.rawUserInfo) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.text;
  }
}

TEST(UrlTest, ShapesWithoutAuthorityOrUser) {
  auto opaque = parseURL("mysql:u@h/db");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "u@h/db");
  EXPECT_FALSE(opaque->hasAuthority);

  auto noUser = parseURL("mysql://h/db");
  ASSERT_TRUE(noUser);
  EXPECT_FALSE(noUser->rawUserInfo);
  EXPECT_EQ(noUser->host, "h");

  auto triple = parseURL("mysql:///db");
  ASSERT_TRUE(triple);
  EXPECT_FALSE(triple->hasAuthority);
  // With no authority, all of "///db" is the path.
  EXPECT_EQ(triple->path, "///db");

  auto frag = parseURL("mysql://u@h/db?tls=true#f%41");
  ASSERT_TRUE(frag);
  EXPECT_TRUE(frag->hasFragment);
  // "%41" in the fragment decodes to "A", and the query ends at the "#".
  EXPECT_EQ(frag->fragment, "fA");
  EXPECT_EQ(frag->rawQuery, "tls=true");

  auto emptyQuery = parseURL("mysql://u@h/db?");
  ASSERT_TRUE(emptyQuery);
  EXPECT_TRUE(emptyQuery->hasQuery);
  EXPECT_EQ(emptyQuery->rawQuery, "");

  auto noScheme = parseURL("/just/a/path");
  ASSERT_TRUE(noScheme);
  EXPECT_EQ(noScheme->scheme, "");
}

TEST(UrlTest, RefusesMalformedTextWithoutQuotingIt) {
  // Every text must fail, and the error must never contain "s3cr", since the URL errors carry
  // fixed text only.
  for (std::string_view bad : {
           "mysql://u:s3cr%zz@h/db",         // bad escape in the password
           "mysql://u:s3cr%4@h/db",          // cut-off escape
           "mysql://u:s3cr et@h/db",         // space in the user information
           "mysql://u:s3cr\xc3\xa9t@h/db",   // raw non-ASCII in the user information
           "mysql://u@h:33a/db",             // port with a letter
           "mysql://u@[::1/db",              // unclosed bracket
           "mysql://u@[::1]x/db",            // junk after the bracket
           "mysql://u@[1.2.3.4]/db",         // brackets around IPv4
           "mysql://u@[fe80::1%25eth0]/db",  // zone
           "mysql://u@h%2f/db",              // escaped ASCII in the host
           "mysql://u@h{x/db",               // a byte a host never holds
           "mysql://u:s3cr\net@h/db",        // control character
           "mysql://u@h/db\x7f",
           ":no-scheme",
           "mysql://u@h/d%g0",
           "mysql://u@h/db#%zz",
       }) {
    auto u = parseURL(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().text().find("s3cr"), std::string::npos) << u.error().text();
  }
  // A leading digit is no scheme, so the colon lands in the first segment.
  EXPECT_FALSE(parseURL("1mysql:x"));
}

// withPath must return the text unchanged except for its path: escaped user information stays
// escaped, brackets and port stay, an empty port ":" and a bare "?" are repeated, and only the
// scheme is lower-cased.
TEST(UrlTest, WithPathKeepsEveryOtherByte) {
  const struct {
    std::string_view text, path, want;
  } cases[] = {
      {"mysql://u%40x:p%2Fw@[::1]:3307/runtime?tls=true", "/shadow_1",
       "mysql://u%40x:p%2Fw@[::1]:3307/shadow_1?tls=true"},
      {"MYSQL://u@h/db", "/other", "mysql://u@h/other"},
      {"mysql://u@h/db?", "/x", "mysql://u@h/x?"},
      {"mysql://u@h:/db?a=1&&b", "/x", "mysql://u@h:/x?a=1&&b"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->withPath(c.path), c.want);
  }
}

// Covers empty input, a missing "=", repeated keys, skipped empty segments, "+" and escapes
// decoded, and an escaped "=" in a key that is not taken as the separator.
TEST(UrlTest, QueryPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string_view raw;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"tls=true", {{"tls", "true"}}},
      {"tls=", {{"tls", ""}}},
      {"tls", {{"tls", ""}}},
      {"tls=true&tls=false", {{"tls", "true"}, {"tls", "false"}}},
      {"&&a=b+c%21&", {{"a", "b c!"}}},
      {"x%3Dy=1=2", {{"x=y", "1=2"}}},
  };
  for (const auto& c : cases) {
    auto q = parseQuery(c.raw);
    ASSERT_TRUE(q) << c.raw;
    EXPECT_EQ(*q, c.want) << c.raw;
  }
  // A ";" fails outright, as does a bad escape in a value and a "%" with no digits in a key.
  for (std::string_view bad : {"tls=true;x=1", "tls=%zz", "%=1"}) EXPECT_FALSE(parseQuery(bad)) << bad;
}

}  // namespace
}  // namespace zorv::text
