#include <gtest/gtest.h>

#include "runtime/hostcontrol/network.hpp"
#include "runtime/hostcontrol/network_fixture_test.hpp"

namespace zorv::hostcontrol::testing {
namespace {

using zorv::testing::NetworkStandIn;

// A non-empty wantError selects the failure branch; when it is set, the error text must match
// exactly.
TEST(NetworkReadout, SplitEscapedLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
    std::string wantError;
  } cases[] = {
      {"IP4.ADDRESS[1]:192.168.10.5/24", {"IP4.ADDRESS[1]", "192.168.10.5/24"}, ""},
      {R"(GENERAL.CONNECTION:a\:b\\c)", {"GENERAL.CONNECTION", R"(a:b\c)"}, ""},
      {"a::b:", {"a", "", "b", ""}, ""},
      {"plain", {"plain"}, ""},
      {"caf\xc3\xa9:x", {"caf\xc3\xa9", "x"}, ""},
      {R"(X:a\q)", {}, "invalid nmcli escape"},
      {"X:a\\", {}, "incomplete nmcli escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = splitEscaped(c.line);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantError);
    }
  }
}

// The table mixes numbered, bare and longer keys, "--" and empty values, and comma-separated
// servers, so values, firstValue, addressParts and dnsValues are all checked against one table.
TEST(NetworkReadout, ValuesAddressesAndServers) {
  FieldTable t = {{"IP4.ADDRESS[2]", {"b"}},
                  {"IP4.ADDRESS[10]", {"c", "--"}},
                  {"IP4.ADDRESS[1]", {"a", ""}},
                  {"IP4.ADDRESSES", {"x"}},
                  {"IP4.ADDRESS", {"z"}},
                  {"GENERAL.STATE", {"--", "1"}},
                  {"ipv4.dns", {"1.1.1.1, 8.8.8.8"}},
                  {"v6", {"fe80::1"}},
                  {"mapped", {"::ffff:1.1.1.1"}}};
  // The bare "z" comes first, then [1], [10] and [2] by index text. The "x" under IP4.ADDRESSES is
  // not collected, and the "" and "--" entries are dropped.
  EXPECT_EQ(values(t, "IP4.ADDRESS"), (std::vector<std::string>{"z", "a", "c", "b"}));
  // The "--" first value hides the "1" after it.
  EXPECT_EQ(firstValue(t, "GENERAL.STATE"), "");
  EXPECT_EQ(firstValue(t, "absent"), "");

  // A leading zero in an octet, an IPv6 address, prefix 33 and "08" all fall back to an empty
  // address with prefix 24.
  struct Addr {
    std::string text;
    std::string address;
    int prefix;
  } addrs[] = {
      {"10.0.0.5/8,x", "10.0.0.5", 8},
      {" 192.168.1.7/32 ", "192.168.1.7", 32},
      {"10.0.0.5", "", 24},
      {"010.0.0.5/24", "", 24},
      {"::1/64", "", 24},
      {"10.0.0.5/33", "", 24},
      {"10.0.0.5/08", "", 24},
      {"", "", 24},
  };
  for (const auto& a : addrs) {
    EXPECT_EQ(addressParts(a.text), std::make_pair(a.address, a.prefix)) << a.text;
  }

  auto dns = dnsValues(t, "ipv4.dns");
  ASSERT_TRUE(dns);
  EXPECT_EQ(*dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  // Both a plain IPv6 server and the IPv4-mapped IPv6 form are refused with the response-invalid
  // code.
  for (std::string name : {"v6", "mapped"}) {
    auto bad = dnsValues(t, name);
    ASSERT_FALSE(bad);
    EXPECT_EQ(findHostError(bad.error()),
              (Error{"network_response_invalid", "Server DNS del profilo NetworkManager non valido"}));
  }
}

class Readout : public NetworkFixture {
 protected:
  // The "list" result's single interface, or the error.
  std::string listOne(std::string iface = "eth0") {
    // The inventory holds just one interface with a carrier, so each case's JSON lists only that
    // entry.
    inventory = {{iface, true}};
    return outcome(exec("list"));
  }
};

TEST_F(Readout, InterfaceStateFollowsProfileOrDevice) {
  const std::string profileUuid = "dddddddd-0000-4000-8000-000000000004";
  struct Case {
    std::string name;
    std::function<void(NetworkStandIn&)> setUp;
    std::string want;
  } cases[] = {
      {"no profile, no address",
       [](NetworkStandIn& s) {
         // With no address, gateway or DNS left, there is nothing to infer: the result is auto,
         // prefix 24 and no default route.
         auto& d = *s.device("eth0");
         d.addresses.clear();
         d.gateway.clear();
         d.dns.clear();
       },
       R"({"interfaces":[{"name":"eth0","macAddress":"52:54:00:aa:bb:01","state":"connected","carrier":true,)"
       R"("connectionName":"","connectionUuid":"","addresses":[],"gateway":"","dns":[],)"
       R"("configuration":{"method":"auto","address":"","prefix":24,"gateway":"","dns":[],"defaultRoute":false,)"
       R"("autoconnect":true}}]})"},
      {"device address only",
       [](NetworkStandIn& s) {
         // Only the first address feeds the configuration, and the empty state is shown as
         // "unknown".
         s.device("eth0")->addresses = {"10.0.0.5/8", "10.0.0.6/8"};
         s.device("eth0")->gateway = "10.0.0.1";
         s.device("eth0")->state = "";
       },
       R"({"interfaces":[{"name":"eth0","macAddress":"52:54:00:aa:bb:01","state":"unknown","carrier":true,)"
       R"("connectionName":"","connectionUuid":"","addresses":["10.0.0.5/8","10.0.0.6/8"],"gateway":"10.0.0.1",)"
       R"("dns":["192.168.1.1"],"configuration":{"method":"manual","address":"10.0.0.5","prefix":8,)"
       R"("gateway":"10.0.0.1","dns":["192.168.1.1"],"defaultRoute":true,"autoconnect":true}}]})"},
      {"active profile read as it is",
       [&](NetworkStandIn& s) {
         // The device keeps its own addresses and DNS, while the configuration comes from the
         // profile: neverDefault "yes" turns the default route off and autoconnect "no" reads as
         // false.
         s.profiles.push_back({.uuid = profileUuid,
                               .name = "Wired: one",
                               .ifname = "eth0",
                               .autoconnect = "no",
                               .method = "manual",
                               .addresses = "192.168.1.20/24",
                               .gateway = "192.168.1.1",
                               .dns = "1.1.1.1,8.8.8.8",
                               .neverDefault = "yes"});
         s.device("eth0")->activeUuid = profileUuid;
       },
       R"({"interfaces":[{"name":"eth0","macAddress":"52:54:00:aa:bb:01","state":"connected","carrier":true,)"
       R"("connectionName":"Wired: one","connectionUuid":"dddddddd-0000-4000-8000-000000000004",)"
       R"("addresses":["192.168.1.20/24"],"gateway":"192.168.1.1","dns":["192.168.1.1"],)"
       R"("configuration":{"method":"manual","address":"192.168.1.20","prefix":24,"gateway":"192.168.1.1",)"
       R"("dns":["1.1.1.1","8.8.8.8"],"defaultRoute":false,"autoconnect":false}}]})"},
      {"five servers",
       [&](NetworkStandIn& s) {
         // All five servers parse, so the refusal comes from normalizeConfiguration and not from
         // dnsValues.
         s.profiles.push_back({.uuid = profileUuid,
                               .name = "w",
                               .ifname = "eth0",
                               .dns = "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5"});
         s.device("eth0")->activeUuid = profileUuid;
       },
       "network_response_invalid: Configurazione del profilo NetworkManager non rappresentabile"},
      {"an IPv6 server",
       [&](NetworkStandIn& s) {
         // The IPv6 server fails inside dnsValues, before the configuration check is reached.
         s.profiles.push_back({.uuid = profileUuid, .name = "w", .ifname = "eth0", .dns = "fe80::1"});
         s.device("eth0")->activeUuid = profileUuid;
       },
       "network_response_invalid: Server DNS del profilo NetworkManager non valido"},
      {"device profile id not canonical", [](NetworkStandIn& s) { s.device("eth0")->activeUuid = "{x}"; },
       "network_response_invalid: Identita profilo NetworkManager non valida"},
      {"two own-named profiles bound to the interface",
       [](NetworkStandIn& s) {
         // With no active profile and no owned entry, the catalog search finds two own-named
         // profiles bound to eth0 and reports ambiguity.
         s.profiles.push_back(
             {.uuid = "eeeeeeee-0000-4000-8000-000000000005", .name = "zorv-runtime-eth0", .ifname = "eth0"});
         s.profiles.push_back(
             {.uuid = "ffffffff-0000-4000-8000-000000000006", .name = "zorv-runtime-eth0", .ifname = "eth0"});
       },
       "network_profile_ambiguous: Piu profili configurati per la stessa scheda; verificare NetworkManager"},
      {"named but of another type or interface",
       [](NetworkStandIn& s) {
         // One profile is wireless and the other is bound to eth1, so neither counts. With the
         // addresses cleared the device branch gives auto, but the remaining gateway keeps the
         // default route on.
         s.profiles.push_back({.uuid = "eeeeeeee-0000-4000-8000-000000000005",
                               .name = "zorv-runtime-eth0",
                               .type = "802-11-wireless",
                               .ifname = "eth0"});
         s.profiles.push_back(
             {.uuid = "ffffffff-0000-4000-8000-000000000006", .name = "zorv-runtime-eth0", .ifname = "eth1"});
         s.device("eth0")->addresses.clear();
       },
       R"({"interfaces":[{"name":"eth0","macAddress":"52:54:00:aa:bb:01","state":"connected","carrier":true,)"
       R"("connectionName":"","connectionUuid":"","addresses":[],"gateway":"192.168.1.1","dns":["192.168.1.1"],)"
       R"("configuration":{"method":"auto","address":"","prefix":24,"gateway":"192.168.1.1","dns":["192.168.1.1"],)"
       R"("defaultRoute":true,"autoconnect":true}}]})"},
      {"escaped connection name",
       [](NetworkStandIn& s) {
         // This reply replaces the device reading: the escaped name decodes to a:b\c, shown
         // JSON-escaped, and with no HWADDR line the MAC stays empty.
         s.replies["device-show"] = {"GENERAL.CONNECTION:a\\:b\\\\c\nGENERAL.STATE:--\n", "", 0};
       },
       R"({"interfaces":[{"name":"eth0","macAddress":"","state":"unknown","carrier":true,"connectionName":"a:b\\c",)"
       R"("connectionUuid":"","addresses":[],"gateway":"","dns":[],"configuration":{"method":"auto","address":"",)"
       R"("prefix":24,"gateway":"","dns":[],"defaultRoute":false,"autoconnect":true}}]})"},
      {"bad escape",
       [](NetworkStandIn& s) {
         // This case and the next two malformed replies all give the same fields error, whatever
         // splitEscaped reported.
         s.replies["device-show"] = {"GENERAL.STATE:ok\nX:a\\q\n", "", 0};
       },
       "network_response_invalid: Campi NetworkManager non validi"},
      {"final backslash",
       [](NetworkStandIn& s) {
         s.replies["device-show"] = {"X:a\\", "", 0};
       },
       "network_response_invalid: Campi NetworkManager non validi"},
      {"line without a colon",
       [](NetworkStandIn& s) {
         s.replies["device-show"] = {"GENERAL.STATE\n", "", 0};
       },
       "network_response_invalid: Campi NetworkManager non validi"},
      {"zero byte",
       [](NetworkStandIn& s) {
         // The length is given explicitly so that the NUL byte stays in the reply; command refuses
         // it before any parsing.
         s.replies["device-show"] = {std::string("X:a\0b", 5), "", 0};
       },
       "network_response_invalid: Risposta NetworkManager non valida"},
      {"catalog line of two fields",
       [](NetworkStandIn& s) {
         // Clearing the active UUID forces the catalog search, which then meets a line of only two
         // fields.
         s.device("eth0")->activeUuid = "";
         s.replies["catalog"] = {"x:y\n", "", 0};
       },
       "network_response_invalid: Catalogo connessioni NetworkManager non valido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nm = NetworkStandIn();
    nm.devices = {{.name = "eth0",
                   .index = 3,
                   .hwaddr = "52:54:00:aa:bb:01",
                   .addresses = {"192.168.1.20/24"},
                   .gateway = "192.168.1.1",
                   .dns = {"192.168.1.1"}}};
    c.setUp(nm);
    EXPECT_EQ(listOne(), c.want);
  }
}

TEST_F(Readout, ListSortsTheInventoryAndUsesOwnedProfiles) {
  const std::string own = "dddddddd-0000-4000-8000-000000000004";
  // eth1's profile is recorded as owned in the state file, so its readout uses that UUID, not a
  // catalog search.
  nm.profiles.push_back({.uuid = own,
                         .name = "zorv-runtime-eth1",
                         .ifname = "eth1",
                         .method = "manual",
                         .addresses = "10.1.0.2/16"});
  NetworkState s;
  s.owned["eth1"] = own;
  fs::testing::writeFile(statePath, json::encode(s), 0600);
  // The inventory is given out of order, and the output must still list eth0 before eth1.
  inventory = {{"eth1", false}, {"eth0", true}};
  auto r = exec("list");
  ASSERT_TRUE(r) << outcome(r);
  std::string got(r->bytes());
  EXPECT_LT(got.find(R"("name":"eth0")"), got.find(R"("name":"eth1")"));
  EXPECT_NE(got.find(R"("connectionName":"zorv-runtime-eth1","connectionUuid":")" + own + "\""),
            std::string::npos);
  EXPECT_NE(got.find(R"("method":"manual","address":"10.1.0.2","prefix":16)"), std::string::npos);

  inventory = {};
  // An empty inventory gives an empty list, not an error.
  EXPECT_EQ(outcome(exec("list")), R"({"interfaces":[]})");
  inventory = {{"eth 0", true}};
  EXPECT_EQ(outcome(exec("list")), "plain: invalid physical interface name");
  // An inventory of 257 entries is refused as a whole.
  inventory.assign(257, Ethernet{"eth0", true});
  EXPECT_EQ(outcome(exec("list")), "plain: bounded physical interface inventory required");
}

}  // namespace
}  // namespace zorv::hostcontrol::testing
