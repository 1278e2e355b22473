#include "runtime/manager/provisioning/provision_request.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "runtime/manager/provisioning/provision_fixture.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using testing::sampleMySQL;
using testing::sampleRemoteWeb;
using testing::sampleRequest;

constexpr const char* kStrict = "strict bounded provisioning request required";
constexpr const char* kIdentity = "explicit project/profile/operator/desktop and unprivileged port required";
constexpr const char* kSecrets = "private authentication and off-device recovery secrets required";
constexpr const char* kInventory = "supported protocol inventory required";
constexpr const char* kSetting = "unsupported backend environment setting";

std::string errorOf(const Result<ProvisionRequest>& r) { return r ? "" : r.error().text(); }

std::string encodeRequest(const ProvisionRequest& r) { return json::encode(r); }

template <class T>
std::string neighbourError(const std::expected<T, Error>& r) {
  return r ? "(accepted)" : r.error().text();
}

TEST(DecodeProvisionRequestTest, RefusesEachBrokenRuleWithItsSentence) {
  const std::string mysqlAccounts = [] {
    BackendEnvironment env{{"ZORV_GO_DATABASE_URL", "mysql://same:x@127.0.0.1/zorv"}};
    auto r = mysqlURLs(env, "mysql://same:y@127.0.0.1/zorv");
    return r ? "(accepted)" : r.error().text();
  }();
  const std::string badPem = neighbourError(publicKey("not a key"));
  const std::string badWeb = [] {
    remoteweb::Config c;
    c.formatVersion = 2;
    c.address = "192.0.2.10:8443";
    c.origins = {"https://192.0.2.10:8443"};
    return neighbourError(remoteweb::Authorities(c));
  }();
  ASSERT_NE(mysqlAccounts, "(accepted)");
  ASSERT_NE(badPem, "(accepted)");
  ASSERT_NE(badWeb, "(accepted)");

  // The backend's environment holds the runtime URL and bounds each setting;
  // the admin URL is held to the same bound. The other URL is the sample's.
  const auto longUrl = [](const std::string& account, std::size_t size) {
    const std::string head = "mysql://" + account + ":";
    const std::string tail = "@127.0.0.1:3306/zorv?tls=true";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  using Change = std::function<void(ProvisionRequest&)>;
  struct Case {
    std::string name;
    Change change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](ProvisionRequest&) {}, ""},
      {"format 2", [](ProvisionRequest& r) { r.formatVersion = 2; }, kIdentity},
      {"project", [](ProvisionRequest& r) { r.projectId = "-plant"; }, kIdentity},
      {"profile", [](ProvisionRequest& r) { r.profileId = ""; }, kIdentity},
      {"operator pattern", [](ProvisionRequest& r) { r.operatorAccount = "9ops"; }, kIdentity},
      {"operator 65 bytes", [](ProvisionRequest& r) { r.operatorAccount = std::string(65, 'o'); }, kIdentity},
      {"operator 64 bytes", [](ProvisionRequest& r) { r.operatorAccount = std::string(64, 'o'); }, ""},
      {"operator backend", [](ProvisionRequest& r) { r.operatorAccount = "zorv-runtime"; }, kIdentity},
      {"renderer backend", [](ProvisionRequest& r) { r.renderer = "zorv-runtime"; }, kIdentity},
      {"renderer pattern", [](ProvisionRequest& r) { r.renderer = "kiosk user"; }, kIdentity},
      {"operator a sudoers keyword", [](ProvisionRequest& r) { r.operatorAccount = "Defaults"; }, kIdentity},
      {"operator an alias name", [](ProvisionRequest& r) { r.operatorAccount = "OPS_TEAM"; }, kIdentity},
      {"port 1023", [](ProvisionRequest& r) { r.port = 1023; }, kIdentity},
      {"port 65536", [](ProvisionRequest& r) { r.port = 65536; }, kIdentity},
      {"port 1024", [](ProvisionRequest& r) { r.port = 1024; }, ""},
      {"port 65535", [](ProvisionRequest& r) { r.port = 65535; }, ""},
      {"secret 31", [](ProvisionRequest& r) { r.authSecret = std::string(31, 's'); }, kSecrets},
      {"secret 32", [](ProvisionRequest& r) { r.authSecret = std::string(32, 's'); }, ""},
      {"secret 4096", [](ProvisionRequest& r) { r.authSecret = std::string(4096, 's'); }, ""},
      {"secret 4097", [](ProvisionRequest& r) { r.authSecret = std::string(4097, 's'); }, kSecrets},
      {"secret line feed", [](ProvisionRequest& r) { r.authSecret.assign(40, 's').push_back('\n'); },
       kSecrets},
      {"passphrase NUL", [](ProvisionRequest& r) { r.backupPassphrase.assign(40, 'p').push_back('\0'); },
       kSecrets},
      {"passphrase CR", [](ProvisionRequest& r) { r.backupPassphrase.assign(40, 'p').push_back('\r'); },
       kSecrets},
      {"remote web valid", [](ProvisionRequest& r) { r.remoteWeb = sampleRemoteWeb(); }, ""},
      {"remote web schema",
       [](ProvisionRequest& r) {
         r.remoteWeb = sampleRemoteWeb();
         r.remoteWeb->formatVersion = 2;
       },
       badWeb},
      {"remote web on the control port",
       [](ProvisionRequest& r) {
         r.remoteWeb = sampleRemoteWeb();
         r.port = 8443;
       },
       "remote HTTPS and local control ports must be distinct"},
      {"mysql valid", [](ProvisionRequest& r) { r.mysql = sampleMySQL(); }, ""},
      {"mysql one account",
       [](ProvisionRequest& r) {
         r.mysql = MySQLProvision{.runtimeUrl = "mysql://same:x@127.0.0.1/zorv",
                                  .adminUrl = "mysql://same:y@127.0.0.1/zorv"};
       },
       mysqlAccounts},
      {"mysql runtime URL of 8192 bytes",
       [&](ProvisionRequest& r) {
         r.mysql = sampleMySQL();
         r.mysql->runtimeUrl = longUrl("runtime", 8192);
       },
       ""},
      {"mysql runtime URL of 8193 bytes",
       [&](ProvisionRequest& r) {
         r.mysql = sampleMySQL();
         r.mysql->runtimeUrl = longUrl("runtime", 8193);
       },
       kSetting},
      {"mysql admin URL of 8192 bytes",
       [&](ProvisionRequest& r) {
         r.mysql = sampleMySQL();
         r.mysql->adminUrl = longUrl("admin", 8192);
       },
       ""},
      {"mysql admin URL of 8193 bytes",
       [&](ProvisionRequest& r) {
         r.mysql = sampleMySQL();
         r.mysql->adminUrl = longUrl("admin", 8193);
       },
       kSetting},
      {"no backend protocol", [](ProvisionRequest& r) { r.backendProtocols.clear(); }, kInventory},
      {"17 backend protocols", [](ProvisionRequest& r) { r.backendProtocols.assign(17, "p"); }, kInventory},
      {"16 backend protocols", [](ProvisionRequest& r) { r.backendProtocols.assign(16, "p"); }, ""},
      {"17 native protocols", [](ProvisionRequest& r) { r.nativeProtocols.emplace(17, 1); }, kInventory},
      {"no native protocols", [](ProvisionRequest& r) { r.nativeProtocols.reset(); }, ""},
      {"empty native protocols", [](ProvisionRequest& r) { r.nativeProtocols.emplace(); }, ""},
      {"empty backend protocol", [](ProvisionRequest& r) { r.backendProtocols = {""}; },
       "invalid backend protocol"},
      {"backend protocol 65 bytes", [](ProvisionRequest& r) { r.backendProtocols = {std::string(65, 'p')}; },
       "invalid backend protocol"},
      {"backend protocol 64 bytes", [](ProvisionRequest& r) { r.backendProtocols = {std::string(64, 'p')}; },
       ""},
      {"backend protocol line feed", [](ProvisionRequest& r) { r.backendProtocols = {"p\n"}; },
       "invalid backend protocol"},
      {"native 0", [](ProvisionRequest& r) { r.nativeProtocols = std::vector<json::Int>{0}; },
       "invalid native protocol"},
      {"native 65536", [](ProvisionRequest& r) { r.nativeProtocols = std::vector<json::Int>{65536}; },
       "invalid native protocol"},
      {"no key", [](ProvisionRequest& r) { r.trustedKeys.clear(); }, "company signing enrollment required"},
      {"33 keys",
       [](ProvisionRequest& r) {
         for (int i = 0; i < 31; ++i) r.trustedKeys[fmt::format("k{}", i)] = testing::kKeyA;
       },
       "company signing enrollment required"},
      {"32 keys",
       [](ProvisionRequest& r) {
         for (int i = 0; i < 30; ++i) r.trustedKeys[fmt::format("k{}", i)] = testing::kKeyA;
       },
       ""},
      {"key id", [](ProvisionRequest& r) { r.trustedKeys["bad id"] = testing::kKeyA; },
       "invalid signing key identity"},
      {"key text", [](ProvisionRequest& r) { r.trustedKeys["company-2026"] = "not a key"; }, badPem},
      // Byte order puts "A" before "bad id": the first refusal is repeatable.
      {"first key in byte order",
       [](ProvisionRequest& r) {
         r.trustedKeys["z id"] = testing::kKeyA;
         r.trustedKeys["A"] = "not a key";
       },
       badPem},
      {"secrets before protocols",
       [](ProvisionRequest& r) {
         r.authSecret = "short";
         r.backendProtocols.clear();
       },
       kSecrets},
      {"protocols before keys",
       [](ProvisionRequest& r) {
         r.backendProtocols.clear();
         r.trustedKeys.clear();
       },
       kInventory},
  };
  for (const auto& c : cases) {
    ProvisionRequest r = sampleRequest();
    c.change(r);
    EXPECT_EQ(neighbourError(Validate(r)), c.want.empty() ? "(accepted)" : c.want) << c.name;
    auto decoded = DecodeProvisionRequest(encodeRequest(r));
    EXPECT_EQ(errorOf(decoded), c.want) << c.name;
  }
}

TEST(DecodeProvisionRequestTest, BoundsTheBytesAndDecodesStrictly) {
  const std::string valid = encodeRequest(sampleRequest());
  const std::string padded = valid + std::string(kProvisionRequestLimit - valid.size(), ' ');
  ASSERT_EQ(padded.size(), kProvisionRequestLimit);
  const std::string unknown = valid.substr(0, valid.size() - 1) + R"(,"extra":1})";
  const std::string nestedUnknown = [] {
    ProvisionRequest r = sampleRequest();
    r.mysql = sampleMySQL();
    std::string s = encodeRequest(r);
    return s.substr(0, s.size() - 2) + R"(,"tls":true}})";
  }();
  const std::string duplicate = R"({"port":8080,)" + valid.substr(1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", padded, ""},
      {"one byte more", padded + " ", kStrict},
      {"empty", "", kStrict},
      {"second value", valid + "{}", kStrict},
      {"unknown key", unknown, kStrict},
      {"unknown key in mysql", nestedUnknown, kStrict},
      {"duplicate key", duplicate, kStrict},
      {"port as text", R"({"port":"8080"})", kStrict},
      {"not an object", "[]", kStrict},
      {"nativeProtocols absent", R"({"formatVersion":1})", kIdentity},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(DecodeProvisionRequest(c.bytes)), c.want) << c.name;
  }
  auto got = DecodeProvisionRequest(padded);
  ASSERT_TRUE(got);
  EXPECT_EQ(encodeRequest(*got), valid) << "the decoded request is the one encoded";
}

// The digest's rules, written apart from the encoder: keys in the request's
// declared order, optional members left out, map keys sorted and the three
// HTML characters and the two line separators escaped.
std::string pythonDigest(const std::string& file) {
  static const char* kScript = R"PY(
import hashlib, json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
order = ["formatVersion", "projectId", "profileId", "operator", "renderer", "port", "trustedKeys",
         "backendProtocols", "nativeProtocols", "authSecret", "backupPassphrase", "remoteWeb", "mysql"]
inner = {"remoteWeb": ["formatVersion", "address", "origins"], "mysql": ["runtimeUrl", "adminUrl"]}
def enc(v):
    s = json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                 ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s
parts = []
for k in order:
    if k in inner and k not in r:
        continue
    v = r.get(k)
    if k == "trustedKeys":
        v = {kk: v[kk] for kk in sorted(v, key=lambda x: x.encode())}
    if k in inner:
        v = {kk: v[kk] for kk in inner[k]}
    parts.append(enc(k) + ":" + enc(v))
print(hashlib.sha256(("{" + ",".join(parts) + "}").encode()).hexdigest())
)PY";
  fs::testing::TestTree t;
  const std::string script = fs::testing::writeFile(t / "digest.py", kScript, 0600);
  std::string out = zorv::testing::shellOutput("/usr/bin/python3 " + script + " " + file);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ProvisionRequestDigestTest, IsTheDigestOfTheDecodedContent) {
  // A file laid out apart from our encoder: other key order, white space,
  // escapes the encoder does not write, and characters it must escape.
  const auto pem = [](std::string text) {
    for (std::size_t i = 0; (i = text.find('\n', i)) != std::string::npos; i += 2) text.replace(i, 1, "\\n");
    return text;
  };
  const std::string layout = R"({
    "mysql": {"adminUrl": "mysql://admin:a-secret@127.0.0.1:3306/zorv?tls=true",
              "runtimeUrl": "mysql://runtime:r-secret@127.0.0.1:3306/zorv?tls=true"},
    "remoteWeb": {"origins": ["https://192.0.2.10:8443"], "address": "192.0.2.10:8443", "formatVersion": 1},
    "trustedKeys": {"company-2026": ")" +
                             pem(testing::kKeyA) + R"(", "Backup": ")" + pem(testing::kKeyB) +
                             R"("},
    "formatVersion": 1, "projectId": "plant-7", "profileId": "line.a", "operator": "ops",
    "renderer": "kiosk", "port": 8080, "backendProtocols": ["p\u002f1", "<b>&"],
    "nativeProtocols": [34, 1],
    "authSecret": "tab\there, \u00e9t\u00e9 \u2028 and <&> over thirty-two bytes",
    "backupPassphrase": "\u0001 control and DEL \u007f, long enough to pass"
  })";
  fs::testing::TestTree t;
  const std::string file = fs::testing::writeFile(t / "request.json", layout, 0600);
  auto decoded = DecodeProvisionRequest(layout);
  ASSERT_TRUE(decoded) << decoded.error().text();
  const std::string digest = provisionRequestDigest(*decoded);
  EXPECT_EQ(digest, pythonDigest(file));

  auto again = DecodeProvisionRequest(json::encode(*decoded, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(provisionRequestDigest(*again), digest) << "another layout of the same content";

  ProvisionRequest plain = sampleRequest();
  const std::string base = provisionRequestDigest(plain);
  EXPECT_EQ(base, "0ed959f40517a12f11f2034fde424d7433329091f259c5f214c41d6c6537083b");
  EXPECT_EQ(base, pythonDigest(fs::testing::writeFile(t / "plain.json", encodeRequest(plain), 0600)));
  using Change = std::function<void(ProvisionRequest&)>;
  const std::vector<std::pair<std::string, Change>> changes = {
      {"formatVersion", [](auto& r) { r.formatVersion = 2; }},
      {"projectId", [](auto& r) { r.projectId += "x"; }},
      {"profileId", [](auto& r) { r.profileId += "x"; }},
      {"operator", [](auto& r) { r.operatorAccount += "x"; }},
      {"renderer", [](auto& r) { r.renderer += "x"; }},
      {"port", [](auto& r) { r.port += 1; }},
      {"trustedKeys", [](auto& r) { r.trustedKeys.erase("backup.2027"); }},
      {"backendProtocols", [](auto& r) { r.backendProtocols.pop_back(); }},
      {"nativeProtocols", [](auto& r) { r.nativeProtocols->push_back(35); }},
      {"nativeProtocols empty", [](auto& r) { r.nativeProtocols->clear(); }},
      {"authSecret", [](auto& r) { r.authSecret += "x"; }},
      {"backupPassphrase", [](auto& r) { r.backupPassphrase += "x"; }},
      {"remoteWeb", [](auto& r) { r.remoteWeb = sampleRemoteWeb(); }},
      {"mysql", [](auto& r) { r.mysql = sampleMySQL(); }},
  };
  for (const auto& [name, change] : changes) {
    ProvisionRequest r = sampleRequest();
    change(r);
    EXPECT_NE(provisionRequestDigest(r), base) << name;
  }
}

}  // namespace
}  // namespace zorv::manager
