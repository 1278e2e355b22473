/*
 * Checks IPv4 and IPv6 parsing against accepted and refused texts, that formatting a parsed IPv6
 * address gives its canonical form, and which addresses count as IPv4-mapped.
 */
#include "base/text/ip.hpp"

#include <gtest/gtest.h>

namespace zorv::text {
namespace {

TEST(IpTest, IPv4DottedDecimalOnly) {
  for (std::string_view ok : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "192.168.100.20"}) {
    auto addr = parseIPv4(ok);
    ASSERT_TRUE(addr) << ok;
    EXPECT_EQ(formatIPv4(*addr), ok);
  }
  for (std::string_view bad : {"", "256.0.0.1", "01.2.3.4", "1.2.3.00", "1.2.3", "1.2.3.4.5", "1..2.3",
                               "1.2.3.4.", ".1.2.3", "1.2.3.0x4", "1234.1.1.1", "+1.2.3.4", "1.2.3.4 "}) {
    EXPECT_FALSE(parseIPv4(bad)) << bad;
  }
}

TEST(IpTest, IPv6CanonicalForm) {
  const struct {
    std::string_view text;
    std::string_view canonical;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:DB8::A", "2001:db8::a"},
      // The longest run of zero groups is shortened; the first on a tie.
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      // A single zero group is kept.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2::3", "1:0:0:2::3"},
      {"0:0:1::", "0:0:1::"},
      // Every group in hex, a dotted tail included.
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::8", "1::8"},
  };
  // Each case must parse and then format back to its canonical text, so parseIPv6 and formatIPv6
  // are checked together.
  for (const auto& c : cases) {
    auto addr = parseIPv6(c.text);
    ASSERT_TRUE(addr) << c.text;
    EXPECT_EQ(formatIPv6(*addr), c.canonical) << c.text;
  }
}

TEST(IpTest, IPv6Refused) {
  for (std::string_view bad : {"",
                               ":",
                               ":::",
                               "1:::2",
                               "1::2::3",
                               ":1",
                               "1:",
                               "1:2:3:4:5:6:7",
                               "1:2:3:4:5:6:7:8:9",
                               "1:2:3:4:5:6:7:8::",
                               "::1:2:3:4:5:6:7:8",
                               "1:2:3:4::5:6:7:8",
                               "12345::",
                               "g::",
                               "::1.2.3",
                               "::1.2.3.04",
                               "::1.2.3.4:5",
                               "1:2:3:4:5:1.2.3.4",
                               "1:2:3:4:5:6:7:1.2.3.4",
                               "1.2.3.4",
                               "fe80::1%eth0",
                               "::1 ",
                               "[::1]"}) {
    EXPECT_FALSE(parseIPv6(bad)) << bad;
  }
}

TEST(IpTest, MappedAddresses) {
  const struct {
    std::string_view text;
    bool mapped;
  } cases[] = {
      {"::ffff:1.2.3.4", true},  {"::ffff:102:304", true},   {"::ffff:0:0", true}, {"::1.2.3.4", false},
      {"::fffe:1.2.3.4", false}, {"1::ffff:1.2.3.4", false}, {"::ffff", false},
  };
  for (const auto& c : cases) {
    auto addr = parseIPv6(c.text);
    ASSERT_TRUE(addr) << c.text;
    EXPECT_EQ(isIPv4Mapped(*addr), c.mapped) << c.text;
  }
}

}  // namespace
}  // namespace zorv::text
