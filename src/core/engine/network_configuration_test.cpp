/*
 * Pins the decode hook's behaviour through strict decoding. A table of inputs maps each one to its
 * re-encoded value or its error text, fixing the defaults, the trimming and the order in which
 * checks refuse. Further tests cover a configuration nested in a strict document, a target left
 * unchanged by failed decodes, and the key order used by the required-member helpers.
 */
#include "core/engine/network_configuration.hpp"

#include <gtest/gtest.h>

namespace zorv::engine {
namespace {

// Nests a configuration as a member, so the hook runs for a field rather than for the whole
// document.
struct Holder {
  NetworkConfiguration configuration;
};

constexpr auto jsonFields(json::Tag<Holder>) {
  return json::record<Holder>("Holder", json::field("configuration", &Holder::configuration));
}

// The outcome of decoding `in` into a configuration: its encoding or the error.
std::string decoded(std::string_view in) {
  NetworkConfiguration c;
  // The error text stands in place of an encoding, so one string comparison covers success and
  // failure alike.
  if (auto st = json::decodeStrict(in, c); !st) return st.error().text();
  return json::encode(c);
}

TEST(NetworkConfiguration, DecodesDefaultsTrimsAndRefusesInOrder) {
  // The defaults are written in field order, whatever order the input used.
  const std::string kDefaults =
      R"({"method":"auto","address":"","prefix":24,"gateway":"","dns":[],"defaultRoute":true,"autoconnect":true})";
  const std::string kWrongMode = "Indirizzo IPv4 non valido per la modalita scelta";
  const std::string kInvalid = "Configurazione IPv4 non valida";
  // The cases show that "PREFIX" still sets prefix, that unknown "x" is ignored, and that a null
  // prefix keeps 24. "Method" fails because the required-key check compares exactly.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"method":"auto"})", kDefaults},
      {"{}", "Campo richiesto: method"},
      {"null", "Campo richiesto: method"},
      {R"({"Method":"auto"})", "Campo richiesto: method"},
      {R"({"method":null})", "Campo non valido: method"},
      {R"({"method": null })", "Campo non valido: method"},
      {R"({"method":"auto","PREFIX":16,"x":1})",
       R"({"method":"auto","address":"","prefix":16,"gateway":"","dns":[],"defaultRoute":true,"autoconnect":true})"},
      {R"({"method":"auto","prefix":null})", kDefaults},
      {R"({"method":"auto","dns":null})",
       R"({"method":"auto","address":"","prefix":24,"gateway":"","dns":null,"defaultRoute":true,"autoconnect":true})"},
      {R"({"method":"manual","address":" 192.168.1.5 ","gateway":"192.168.1.1","dns":[" 8.8.8.8 "],)"
       R"("defaultRoute":false,"autoconnect":false,"prefix":0})",
       R"({"method":"manual","address":"192.168.1.5","prefix":0,"gateway":"192.168.1.1","dns":["8.8.8.8"],)"
       R"("defaultRoute":false,"autoconnect":false})"},
      {R"({"method":"auto","gateway":"10.0.0.1","prefix":32})",
       R"({"method":"auto","address":"","prefix":32,"gateway":"10.0.0.1","dns":[],"defaultRoute":true,"autoconnect":true})"},
      // The method is checked before the address.
      {R"({"method":"Auto","address":"x"})", kInvalid},
      {R"({"method":"auto","prefix":33})", kInvalid},
      {R"({"method":"auto","prefix":-1})", kInvalid},
      {R"({"method":"auto","dns":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5"]})", kInvalid},
      {R"({"method":"manual"})", kWrongMode},
      {R"({"method":"manual","address":"  "})", kWrongMode},
      {R"({"method":"auto","address":"10.0.0.5"})", kWrongMode},
      {R"({"method":"auto","dns":["1.1.1.1"," "]})", "DNS IPv4 non valido"},
      {R"({"method":"auto","dns":["fe80::1"]})", "DNS IPv4 non valido"},
      {R"({"method":"auto","prefix":"24"})",
       "json: cannot unmarshal string into NetworkConfiguration.prefix of type int"},
      {R"({"method":"auto","dns":"1.1.1.1"})",
       "json: cannot unmarshal string into NetworkConfiguration.dns of type []string"},
      {"[]", "json: cannot unmarshal array into value of type map[string]json.RawMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decoded(c.in), c.want);
  }
  // parseIPv4 refuses each of these: a leading zero, a part over 255, too few parts, hex, too many
  // parts, a suffix, and IPv6 forms. A bad gateway gives the same mode message because one
  // condition covers both.
  for (std::string bad : {"192.168.01.1", "256.1.1.1", "10.1", "0x7f.0.0.1", "1.2.3.4.5", "1.2.3.4/24",
                          "1.2.3.4%eth0", "::ffff:10.0.0.1", "fe80::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decoded(R"({"method":"manual","address":")" + bad + R"("})"), kWrongMode);
    EXPECT_EQ(decoded(R"({"method":"manual","address":"10.0.0.2","gateway":")" + bad + R"("})"), kWrongMode);
  }
}

TEST(NetworkConfiguration, StrictDocumentsStillIgnoreItsUnknownMembers) {
  Holder h;
  // The outer document is strict, yet the unknown "extra" inside the configuration is ignored
  // because the hook decodes plainly.
  ASSERT_TRUE(json::decodeStrict(R"({"configuration":{"method":"auto","extra":{"a":1}}})", h));
  EXPECT_EQ(h.configuration.method, "auto");
  // A null configuration still reaches the hook, which finds no method.
  auto st = json::decodeStrict(R"({"configuration":null})", h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Campo richiesto: method");
}

TEST(NetworkConfiguration, FailedDecodeLeavesTheTarget) {
  NetworkConfiguration c;
  ASSERT_TRUE(json::decodeStrict(R"({"method":"manual","address":"10.0.0.5","prefix":8})", c));
  const NetworkConfiguration before = c;
  // The three inputs fail at different stages: the mode check, a decoder type error, and the DNS
  // check.
  for (std::string bad : {R"({"method":"auto","address":"10.0.0.5"})", R"({"method":"auto","prefix":"8"})",
                          R"({"method":"manual","address":"10.0.0.6","dns":["x"]})"}) {
    EXPECT_FALSE(json::decodeStrict(bad, c));
    EXPECT_EQ(c, before);
  }
}

TEST(NetworkConfiguration, RequiredMembersAreCheckedInListOrder) {
  // Without the non-null check, a null member is kept as the raw text "null".
  auto members = requireJSONMembers(R"({"b":null,"a":1})", {"a", "b"});
  ASSERT_TRUE(members);
  EXPECT_EQ(members->at("b").bytes(), "null");
  EXPECT_EQ(requireJSONMembers(R"({"c":1})", {"a", "b"}).error().text(), "Campo richiesto: a");
  // The list order, not the document order, decides which key is reported, so b comes first.
  EXPECT_EQ(requireJSONNonNullMembers(R"({"a":null,"b":null})", {"b", "a"}).error().text(),
            "Campo non valido: b");
  // Key a passes, so the missing key b gives the required-field message, not the null one.
  EXPECT_EQ(requireJSONNonNullMembers(R"({"a":1})", {"a", "b"}).error().text(), "Campo richiesto: b");
}

}  // namespace
}  // namespace zorv::engine
