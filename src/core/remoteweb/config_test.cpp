/*
 * Tests the listener and origin rules with tables. Each case builds a Config with fixed
 * certificate and key paths and checks Authorities, then runs Validate on a Setup with the same
 * version, address and origins and expects exactly the same text. The first test arranges its
 * cases by which rule fails first: listener checks, then origin form and port, then lowercase,
 * then IPv6 spelling. The second test runs one origin at a time through the host grammar for
 * names, dotted IPv4 and bracketed IPv6, including the single accepted spelling of an IPv6
 * address.
 */
#include "core/remoteweb/config.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::remoteweb {
namespace {

// The cases compare Error::text() to these strings for exact equality, so any change of wording in
// the checked code must be copied here.
constexpr const char* kListener =
    "remote Web requires schema 1, literal bind IP, unprivileged port and explicit HTTPS origins";
constexpr const char* kOrigins = "unique exact HTTPS origins on the remote Web listener port required";
constexpr const char* kLower = "canonical lowercase remote Web origin required";
constexpr const char* kIPv6 = "canonical IPv6 remote Web origin required";

std::vector<std::string> many(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("https://h" + std::to_string(i) + ".local:9443");
  return out;
}

TEST(Authorities, ListenerAndOriginRulesInStepOrder) {
  struct Case {
    const char* name;
    json::Int formatVersion;
    std::string address;
    std::vector<std::string> origins;
    std::string want;  // "ok" or the error
    // Checked only when it is not empty, so cases that leave it out compare just the ok or error
    // text.
    std::set<std::string> authorities{};
  };
  const std::vector<std::string> one = {"https://plant.local:9443"};
  // Two cases show the order of the checks. In "bad second origin first", the upper-case first
  // origin would give kLower, but the port 1 of the second gives kOrigins, so form and port are
  // checked on every origin before case is. In "case before IPv6 spelling", kLower beats a
  // non-canonical IPv6 that comes earlier, so case is checked on all origins before IPv6 spelling.
  const std::vector<Case> cases = {
      {"IPv4 any",
       1,
       "0.0.0.0:9443",
       {"https://plant.local:9443", "https://10.0.0.5:9443"},
       "ok",
       {"plant.local:9443", "10.0.0.5:9443"}},
      {"IPv6 loopback", 1, "[::1]:9443", {"https://[::1]:9443"}, "ok", {"[::1]:9443"}},
      {"sixteen origins", 1, "0.0.0.0:9443", many(16), "ok"},
      {"highest port", 1, "127.0.0.1:65535", {"https://a.local:65535"}, "ok", {"a.local:65535"}},
      {"schema 2", 2, "0.0.0.0:9443", one, kListener},
      {"host name", 1, "plant.local:9443", one, kListener},
      {"no port", 1, "0.0.0.0", one, kListener},
      {"unbracketed IPv6", 1, "::1:9443", one, kListener},
      {"zone", 1, "[fe80::1%eth0]:9443", one, kListener},
      {"port 1023", 1, "0.0.0.0:1023", {"https://plant.local:1023"}, kListener},
      {"port 65536", 1, "0.0.0.0:65536", {"https://plant.local:65536"}, kListener},
      {"leading zero", 1, "0.0.0.0:09443", {"https://plant.local:09443"}, kListener},
      {"signed port", 1, "0.0.0.0:+9443", one, kListener},
      {"no origin", 1, "0.0.0.0:9443", {}, kListener},
      {"seventeen origins", 1, "0.0.0.0:9443", many(17), kListener},
      {"trailing slash", 1, "0.0.0.0:9443", {"https://plant.local:9443/"}, kOrigins},
      {"empty query", 1, "0.0.0.0:9443", {"https://plant.local:9443?"}, kOrigins},
      {"no port in the origin", 1, "0.0.0.0:9443", {"https://plant.local"}, kOrigins},
      {"another port", 1, "0.0.0.0:9443", {"https://plant.local:9444"}, kOrigins},
      {"user information", 1, "0.0.0.0:9443", {"https://op@plant.local:9443"}, kOrigins},
      {"fragment", 1, "0.0.0.0:9443", {"https://plant.local:9443#x"}, kOrigins},
      {"wildcard", 1, "0.0.0.0:9443", {"https://*.local:9443"}, kOrigins},
      {"percent", 1, "0.0.0.0:9443", {"https://pl%61nt.local:9443"}, kOrigins},
      {"plain HTTP", 1, "0.0.0.0:9443", {"http://plant.local:9443"}, kOrigins},
      {"upper-case scheme", 1, "0.0.0.0:9443", {"HTTPS://plant.local:9443"}, kOrigins},
      {"repeated", 1, "0.0.0.0:9443", {"https://plant.local:9443", "https://plant.local:9443"}, kOrigins},
      {"bad second origin first", 1, "0.0.0.0:9443", {"https://Plant.local:9443", "https://x:1"}, kOrigins},
      {"upper-case host", 1, "0.0.0.0:9443", {"https://Plant.local:9443"}, kLower},
      {"case before IPv6 spelling",
       1,
       "[::1]:9443",
       {"https://[0::1]:9443", "https://Plant.local:9443"},
       kLower},
      {"IPv6 spelling", 1, "[::1]:9443", {"https://[::1]:9443", "https://[0::1]:9443"}, kIPv6},
  };
  for (const auto& c : cases) {
    // The certificate and key paths are the same for every case; only the version, address and
    // origins vary.
    Config config{c.formatVersion, c.address, c.origins, "remote-web-x/certificate.pem",
                  "remote-web-x/private-key.pem"};
    auto got = Authorities(config);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.name;
    if (got && !c.authorities.empty()) {
      EXPECT_EQ(*got, c.authorities) << c.name;
    }
    // The request-side Validate must agree with Authorities on every case, so the two entry points
    // enforce one rule set.
    Status request = Validate(remoteweb::Setup{c.formatVersion, c.address, c.origins});
    EXPECT_EQ(request ? "ok" : request.error().text(), c.want) << c.name << " (request)";
  }
}

// What a browser sends as an origin's host: a bracketed IPv6 address, a
// dotted IPv4 address, or a name of LDH labels in ASCII. Anything else would
// end up as a name in the certificate that no browser ever asks for.
TEST(Authorities, OriginHostsFollowTheUrlHostGrammar) {
  // A label of exactly 63 characters is accepted; label63 + "a" makes a 64-character label, which
  // is refused.
  const std::string label63(63, 'a');
  // Three 63-character labels plus a 61-character one, joined by three dots: 189 + 61 + 3 = 253
  // characters, which is accepted. Adding "b" makes 254, which is refused.
  const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string origin;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://plant.local:9443", "ok"},
      {"https://localhost:9443", "ok"},
      {"https://a-b.9c.example:9443", "ok"},
      {"https://xn--bcher-kva.example:9443", "ok"},
      {"https://10.0.0.5:9443", "ok"},
      {"https://[::1]:9443", "ok"},
      {"https://[fe80::1:2]:9443", "ok"},
      {"https://" + label63 + ".example:9443", "ok"},
      {"https://" + long253 + ":9443", "ok"},
      {"https://a b:9443", kOrigins},
      {"https://b\303\274cher.example:9443", kOrigins},
      {"https://a\342\200\250b:9443", kOrigins},
      {"https://a.example:9443:9443", kOrigins},
      {"https://::1:9443", kOrigins},
      {"https://[1.2.3.4]:9443", kOrigins},
      {"https://[plant.local]:9443", kOrigins},
      {"https://a_b.example:9443", kOrigins},
      {"https://a!b.example:9443", kOrigins},
      {"https://a=b.example:9443", kOrigins},
      {"https://-a.example:9443", kOrigins},
      {"https://a-.example:9443", kOrigins},
      {"https://a..example:9443", kOrigins},
      {"https://.a.example:9443", kOrigins},
      {"https://a.example.:9443", kOrigins},
      {"https://" + label63 + "a.example:9443", kOrigins},
      {"https://" + long253 + "b:9443", kOrigins},
      {"https://1.2.3:9443", kOrigins},
      {"https://010.0.0.5:9443", kOrigins},
      {"https://256.0.0.1:9443", kOrigins},
      {"https://plant.0x1f:9443", kOrigins},
      {"https://XN--bcher-kva.example:9443", kLower},
      // An IPv6 host only in the one text a browser writes for it.
      {"https://[::]:9443", "ok"},
      {"https://[::ffff:7f00:1]:9443", "ok"},
      {"https://[::7f00:1]:9443", "ok"},
      {"https://[2001:db8::1:0:0:1]:9443", "ok"},
      {"https://[2001:db8:0:1:1:1:1:1]:9443", "ok"},
      {"https://[0:0:0:0:0:0:0:1]:9443", kIPv6},
      {"https://[::ffff:127.0.0.1]:9443", kIPv6},
      {"https://[::127.0.0.1]:9443", kIPv6},
      {"https://[::0001]:9443", kIPv6},
      {"https://[2001:db8:0:0:1::1]:9443", kIPv6},
      {"https://[2001:db8::1:1:1:1:1]:9443", kIPv6},
      {"https://[::FFFF:7f00:1]:9443", kLower},
      {"https://[::FFFF:127.0.0.1]:9443", kLower},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> origins = {c.origin};
    Config config{1, "0.0.0.0:9443", origins, "remote-web-x/certificate.pem", "remote-web-x/private-key.pem"};
    auto got = Authorities(config);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want) << c.origin;
    Status request = Validate(remoteweb::Setup{1, "0.0.0.0:9443", origins});
    EXPECT_EQ(request ? "ok" : request.error().text(), c.want) << c.origin << " (request)";
  }
}

}  // namespace
}  // namespace zorv::remoteweb
