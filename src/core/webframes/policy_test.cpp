/*
 * Checks Parse against the policy rules: accepted texts with their canonical origin lists, the
 * entry-count bound, and refusals with their exact error texts. Each table names a policy text and
 * its expected outcome, and a loop runs Parse on every row. The byte-count cases sit exactly at or
 * one past the 8192, 512 and 253 byte bounds.
 */
#include "core/webframes/policy.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zorv::webframes {
namespace {

using namespace std::string_literals;
using Origins = std::vector<std::string>;

std::string origins(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += fmt::format("https://h{}.example ", i);
  return text;
}

std::string label(char c, std::size_t n) { return std::string(n, c); }

TEST(FramePolicyTest, CanonicalOrigins) {
  // 63+1+63+1+63+1+61 = 253 bytes, exactly the host name bound.
  const std::string name253 =
      label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 61);
  const struct {
    std::string policy;
    Origins want;
  } cases[] = {
      {"", {}},
      {" \t\n\r\v\f", {}},
      {"\u00a0\u3000\u2028", {}},
      {"https://EXAMPLE.com:0443", {"https://example.com"}},
      {"http://[::1]:8080", {"http://[::1]:8080"}},
      {"HTTP://Example.COM:80", {"http://example.com"}},
      {"HtTpS://a.example", {"https://a.example"}},
      {"https://Example.com https://example.com:443\thttps://EXAMPLE.COM", {"https://example.com"}},
      {"http://a.example https://a.example", {"http://a.example", "https://a.example"}},
      {"http://a.example:443 https://a.example:80", {"http://a.example:443", "https://a.example:80"}},
      {"http://a.example:00080 http://a.example:008080", {"http://a.example", "http://a.example:8080"}},
      {"https://a.example:65535", {"https://a.example:65535"}},
      {"https://10.0.0.1:8443 http://0.0.0.0", {"https://10.0.0.1:8443", "http://0.0.0.0"}},
      {"https://[2001:DB8:0:0:0:0:0:1]", {"https://[2001:db8::1]"}},
      {"https://[::1.2.3.4]", {"https://[::102:304]"}},
      {"https://[::1] https://[0:0::1]:443", {"https://[::1]"}},
      {"https://hmi-01.plant7.example https://xn--bcher-kva.example",
       {"https://hmi-01.plant7.example", "https://xn--bcher-kva.example"}},
      // Separated by Unicode white space, runs of it included.
      {"https://a.example\u00a0https://b.example\u3000\u2029 https://c.example\u0085",
       {"https://a.example", "https://b.example", "https://c.example"}},
      // A last label that is not a whole number in any base.
      {"https://a.0x https://a.1x https://a.0b2", {"https://a.0x", "https://a.1x", "https://a.0b2"}},
      {"https://" + name253, {"https://" + name253}},
      {"https://a.example" + std::string(8192 - 17, ' '), {"https://a.example"}},
      {"https://a.example:" + std::string(512 - 18 - 1, '0') + "1", {"https://a.example:1"}},
  };
  // ASSERT stops at the first rejected row, printing its policy and error text.
  for (const auto& c : cases) {
    auto got = Parse(c.policy);
    ASSERT_TRUE(got) << c.policy << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.policy;
  }
}

TEST(FramePolicyTest, CountBound) {
  // 32 distinct entries, the largest count accepted.
  auto thirtyTwo = Parse(origins(32));
  ASSERT_TRUE(thirtyTwo);
  EXPECT_EQ(thirtyTwo->size(), 32u);
  EXPECT_EQ(Parse(origins(33)).error().text(), "too many frame origins");
  // Entries are counted before duplicates are dropped.
  std::string same;
  // 33 copies of one origin, which would collapse to a single origin after deduplication.
  for (int i = 0; i < 33; ++i) same += "https://a.example ";
  EXPECT_EQ(Parse(same).error().text(), "too many frame origins");
}

// Message texts shared by the refusal rows; each must match the string in policy.cpp exactly.
constexpr const char* kExact = "exact HTTP or HTTPS frame origins required";
constexpr const char* kHostname = "invalid frame hostname";
constexpr const char* kAmbiguous = "ambiguous frame IP address";
constexpr const char* kPort = "invalid frame origin port";
constexpr const char* kIPv6 = "invalid IPv6 frame origin";
constexpr const char* kScoped = "scoped frame IP addresses are not permitted";

TEST(FramePolicyTest, Refusals) {
  // 63+1+63+1+63+1+62 = 254 bytes, one past the host name bound.
  const std::string longName =
      label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 62);
  const struct {
    std::string policy;
    std::string message;
  } cases[] = {
      {"https://a.example" + std::string(8192 - 16, ' '), "frame origin policy exceeds its bound"},
      // Not an exact origin.
      {"https://a.example/", kExact},
      {"https://a.example/x", kExact},
      {"https://*.example", kExact},
      {"https://user@a.example", kExact},
      {"https://@a.example", kExact},
      {"https://u:p@a.example", kExact},
      {"ftp://a.example", kExact},
      {"wss://a.example", kExact},
      {"1https://a.example", kExact},
      {"https:a.example", kExact},
      {"https:/a.example", kExact},
      {"https:///a.example", kExact},
      {"a.example", kExact},
      {"//a.example", kExact},
      {"https://", kExact},
      {"https://:443", kExact},
      {"https://[]", kExact},
      {"https://[]:443", kExact},
      {"https://a.example?", kExact},
      {"https://a.example#", kExact},
      {"https://a.example%2e", kExact},
      {"https://[::1%25eth0]", kExact},
      {"https://a\\b", kExact},
      {"https://a\"b", kExact},
      {"https://a'b", kExact},
      {"https://a<b", kExact},
      {"https://a>b", kExact},
      {"https://a\0b"s, kExact},
      {"https://a\x01"
       "b",
       kExact},
      {"https://a\x7f"
       "b",
       kExact},
      {"https://a{b", kExact},
      {"https://a}b", kExact},
      {"https://a|b", kExact},
      {"https://a^b", kExact},
      {"https://a`b", kExact},
      {"https://a.example:", kExact},
      {"https://[::1]:", kExact},
      {"https://a.example:8o", kExact},
      {"https://a.example:+1", kExact},
      {"https://a.example:-1", kExact},
      {"https://a.example:\xd9\xa1", kExact},
      {"https://[::1", kExact},
      {"https://[::1]x", kExact},
      {"https://[::1]:80x", kExact},
      {"https://a.example\u200bhttps://b.example", kExact},
      // 513 bytes; 512 pass.
      {"https://a.example:" + std::string(513 - 18 - 1, '0') + "1", kExact},
      // Host names.
      {"https://" + longName, "frame hostname exceeds its bound"},
      {"https://a..example", kHostname},
      {"https://.a.example", kHostname},
      {"https://a.example.", kHostname},
      {"https://-a.example", kHostname},
      {"https://a-.example", kHostname},
      {"https://a_b.example", kHostname},
      {"https://" + label('a', 64) + ".example", kHostname},
      {"https://caf\xc3\xa9.example", kHostname},
      {"https://a]b", kHostname},
      {"https://a.example:8080:90", kHostname},
      // An IPv6 address must be written in brackets.
      {"https://1::2:3", kHostname},
      // Numbers that some readers take for IPv4 addresses.
      {"https://127.1", kAmbiguous},
      {"https://a.0x10", kAmbiguous},
      {"https://a.0X1F", kAmbiguous},
      {"https://1.2.3.04", kAmbiguous},
      {"https://256.1.1.1", kAmbiguous},
      {"https://1.2.3", kAmbiguous},
      {"https://a.0b101", kAmbiguous},
      {"https://a.0o17", kAmbiguous},
      {"https://a.010", kAmbiguous},
      {"https://example.99999999999999999999999", kAmbiguous},
      {"https://127.1:0", kAmbiguous},
      // Brackets hold an IPv6 address and nothing else.
      {"https://[a.example]", kIPv6},
      {"https://[1.2.3.4]", kIPv6},
      {"https://[::1]]", kIPv6},
      {"https://[1::2::3]:443", kIPv6},
      {"https://[::ffff:1.2.3.4]", kScoped},
      {"https://[::FFFF:102:304]:0", kScoped},
      // Ports.
      {"https://a.example:0", kPort},
      {"https://a.example:00000", kPort},
      {"https://a.example:65536", kPort},
      {"https://a.example:99999999999", kPort},
      {"http://[::1]:0", kPort},
      // The first bad entry refuses the whole text.
      {"https://a.example ftp://b.example https://c.example", kExact},
  };
  // Every row must fail, and with exactly the expected message, so a row refused for some other
  // reason also shows up as a failure.
  for (const auto& c : cases) {
    auto got = Parse(c.policy);
    ASSERT_FALSE(got) << c.policy;
    EXPECT_EQ(got.error().text(), c.message) << c.policy;
  }
}

}  // namespace
}  // namespace zorv::webframes
