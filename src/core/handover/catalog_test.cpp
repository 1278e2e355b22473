/*
 * Tests catalog validation rule by rule, the OFF scalar parser, and the digest. The digest is
 * compared with an independent python encoding of the same catalog. Each validation case edits a
 * fresh copy of the shared valid catalog and expects either success or one exact error text.
 */
#include "core/handover/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"
#include "core/handover/handover_test_support.hpp"

namespace zorv::handover {
namespace {

using testing::connection;
using testing::leaf;
using testing::raw;
using testing::validCatalog;

// These copies of the implementation's texts are compared exactly, so a changed sentence fails
// these tests.
constexpr const char* kConnectionRefused = "exact original OPC UA connection required";
constexpr const char* kLeafRefused = "exact original held-command leaf/OFF value required";

Group& first(Catalog& c) { return c.groups->front(); }
Leaf& firstLeaf(Catalog& c) { return first(c).leaves.front(); }

// Describes one change to a fresh valid catalog, together with the error text it must produce.
struct CatalogCase {
  const char* label;
  std::function<void(Catalog&)> change;
  const char* error;  // nullptr: still valid
};

// The cases follow Validate's order: group capacity, connections, leaves, then the total leaf
// count.
TEST(CatalogValidateTest, EachRule) {
  // One byte over the 160-byte bound on ids.
  const std::string long161(161, 'x');
  const CatalogCase cases[] = {
      // Step 1.
      {"10001 groups", [](Catalog& c) { c.groups->resize(10001); },
       "original connection catalog exceeds capacity"},
      // Step 2.
      {"empty connection id", [](Catalog& c) { first(c).connection.id.clear(); }, kConnectionRefused},
      {"connection id of 161 bytes", [&](Catalog& c) { first(c).connection.id = long161; },
       kConnectionRefused},
      {"connection id of 160 bytes", [](Catalog& c) { first(c).connection.id = std::string(160, 'x'); },
       nullptr},
      {"connection id with LF", [](Catalog& c) { first(c).connection.id = "a\nb"; }, kConnectionRefused},
      {"connection id with NUL", [](Catalog& c) { first(c).connection.id = std::string("a\0b", 3); },
       kConnectionRefused},
      {"repeated connection id", [](Catalog& c) { (*c.groups)[1].connection.id = "plc-a"; },
       kConnectionRefused},
      {"other scheme", [](Catalog& c) { first(c).connection.endpointUrl = "opc.https://h:4840"; },
       kConnectionRefused},
      {"scheme in upper case", [](Catalog& c) { first(c).connection.endpointUrl = "OPC.TCP://h:4840"; },
       nullptr},
      {"user information", [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://u@h:4840"; },
       kConnectionRefused},
      {"query", [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h:4840/?a=1"; },
       kConnectionRefused},
      {"empty query", [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h:4840?"; },
       kConnectionRefused},
      {"fragment", [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h:4840#f"; },
       kConnectionRefused},
      {"no host name", [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp:///ua"; },
       kConnectionRefused},
      {"not a URL", [](Catalog& c) { first(c).connection.endpointUrl = "plc-1:4840"; }, kConnectionRefused},
      {"endpoint of 4097 bytes",
       [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h/" + std::string(4085, 'p'); },
       kConnectionRefused},
      {"endpoint of 4096 bytes",
       [](Catalog& c) { first(c).connection.endpointUrl = "opc.tcp://h/" + std::string(4084, 'p'); },
       nullptr},
      {"credential reference", [](Catalog& c) { first(c).connection.credentialRef = "vault"; },
       kConnectionRefused},
      {"user name of 1025 bytes", [](Catalog& c) { first(c).connection.username = std::string(1025, 'u'); },
       kConnectionRefused},
      {"password of 8193 bytes", [](Catalog& c) { first(c).connection.password = std::string(8193, 'p'); },
       kConnectionRefused},
      {"user name and password at their bounds",
       [](Catalog& c) {
         // The user name and password at exactly their bounds, 1024 and 8192 bytes, still pass.
         first(c).connection.username = std::string(1024, 'u');
         first(c).connection.password = std::string(8192, 'p');
       },
       nullptr},
      {"settings out of bounds are not checked here",
       [](Catalog& c) { first(c).connection.communication = opcua::Communication{.writeRetryCount = 9}; },
       nullptr},
      {"group without leaves", [](Catalog& c) { first(c).leaves.clear(); }, kConnectionRefused},
      // Step 3.
      {"empty machine id", [](Catalog& c) { firstLeaf(c).machineId.clear(); }, kLeafRefused},
      {"command id of 161 bytes", [&](Catalog& c) { firstLeaf(c).commandId = long161; }, kLeafRefused},
      {"command id with CR", [](Catalog& c) { firstLeaf(c).commandId = "a\r"; }, kLeafRefused},
      {"pair repeated in another group", [](Catalog& c) { (*c.groups)[1].leaves[0].machineId = "press"; },
       kLeafRefused},
      {"same command id in two machines", [](Catalog&) {}, nullptr},
      {"empty node id", [](Catalog& c) { firstLeaf(c).nodeId.clear(); }, kLeafRefused},
      {"node id of 4097 bytes", [](Catalog& c) { firstLeaf(c).nodeId = "s=" + std::string(4095, 'n'); },
       kLeafRefused},
      {"node id of 4096 bytes", [](Catalog& c) { firstLeaf(c).nodeId = "s=" + std::string(4094, 'n'); },
       nullptr},
      {"unparseable node id", [](Catalog& c) { firstLeaf(c).nodeId = "x=1"; }, kLeafRefused},
      {"OFF value null", [](Catalog& c) { firstLeaf(c).offValue = raw("null"); }, kLeafRefused},
      {"OFF value list", [](Catalog& c) { firstLeaf(c).offValue = raw("[1]"); }, kLeafRefused},
      {"OFF value object", [](Catalog& c) { firstLeaf(c).offValue = raw("{}"); }, kLeafRefused},
      {"two OFF values", [](Catalog& c) { firstLeaf(c).offValue = raw("1 2"); }, kLeafRefused},
      {"absent OFF value", [](Catalog& c) { firstLeaf(c).offValue = json::RawJSON(); }, kLeafRefused},
      {"fraction for Int32",
       [](Catalog& c) {
         // The type check sees the fraction: 1.5 is refused for Int32.
         firstLeaf(c).offValue = raw("1.5");
         firstLeaf(c).dataType = "Int32";
       },
       kLeafRefused},
      {"number for Int64",
       [](Catalog& c) {
         // A bare JSON number is refused for Int64...
         firstLeaf(c).offValue = raw("1");
         firstLeaf(c).dataType = "Int64";
       },
       kLeafRefused},
      {"text for Int64",
       [](Catalog& c) {
         // ...while the same kind of value written as a JSON string is accepted.
         firstLeaf(c).offValue = raw("\"-5\"");
         firstLeaf(c).dataType = "Int64";
       },
       nullptr},
      {"unknown type", [](Catalog& c) { firstLeaf(c).dataType = "Bit"; }, kLeafRefused},
      // Step 4.
      {"10001 leaves over two groups",
       [](Catalog& c) {
         // Both groups are emptied first, so the total is exactly 10001: 5001 leaves in one group
         // and 5000 in the other. Each group stays under 10000, so the refusal comes from the
         // total.
         first(c).leaves.clear();
         (*c.groups)[1].leaves.clear();
         for (int i = 0; i < 10001; ++i) {
           (*c.groups)[i % 2].leaves.push_back(leaf(fmt::format("m{}", i), "c"));
         }
       },
       "original held-command catalog exceeds capacity"},
  };
  // Each case starts from a fresh catalog, so changes never accumulate.
  for (const auto& c : cases) {
    Catalog catalog = validCatalog();
    c.change(catalog);
    auto r = catalog.Validate();
    if (c.error == nullptr) {
      // A streamed message is evaluated only when the expectation fails, so r.error() is read only
      // on a failure.
      EXPECT_TRUE(r.has_value()) << c.label << ": " << r.error().text();
    } else {
      // ASSERT stops at an unexpected success, before r.error() is read.
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().text(), c.error) << c.label;
    }
  }
}

TEST(CatalogValidateTest, CountsLeaves) {
  // An absent groups list validates to zero leaves.
  EXPECT_EQ(Catalog{}.Validate(), 0U);
  EXPECT_EQ(validCatalog().Validate(), 3U);
  Catalog catalog = validCatalog();
  first(catalog).leaves.clear();
  // Exactly 10000 leaves with distinct command ids, in one group after the last group is dropped,
  // is the largest total that passes.
  for (int i = 0; i < 10000; ++i) first(catalog).leaves.push_back(leaf("m", std::to_string(i)));
  (*catalog.groups).pop_back();
  EXPECT_EQ(catalog.Validate(), 10000U);
}

TEST(ScalarTest, OffValues) {
  EXPECT_EQ(scalar(" true "), opcua::Scalar(true));
  EXPECT_EQ(scalar("false"), opcua::Scalar(false));
  // The surrounding white space goes, and the number keeps its text 1.50e0.
  EXPECT_EQ(scalar("\n1.50e0\t"), opcua::Scalar(opcua::Number{"1.50e0"}));
  // String escapes are decoded: the escape sequence becomes '<'.
  EXPECT_EQ(scalar("\"a\\u003cb\""), opcua::Scalar(std::string("a<b")));
  struct Bad {
    const char* raw;
    const char* error;
  };
  // Malformed or trailing input fails the one-value check before the kind is looked at. Only
  // well-formed single values such as null, [1] or {} reach the scalar-kind error.
  for (const auto& b :
       {Bad{"1 2", "one original OFF scalar required"}, Bad{"", "one original OFF scalar required"},
        Bad{"tru", "one original OFF scalar required"}, Bad{"[1] 2", "one original OFF scalar required"},
        Bad{"1,", "one original OFF scalar required"}, Bad{"null", "original OFF value must be scalar"},
        Bad{"[1]", "original OFF value must be scalar"}, Bad{" {} ", "original OFF value must be scalar"}}) {
    auto r = scalar(b.raw);
    ASSERT_FALSE(r.has_value()) << b.raw;
    EXPECT_EQ(r.error().text(), b.error) << b.raw;
  }
}

constexpr const char* kDigestOracle = R"py(
import hashlib, json
class Raw(str):
    pass
def esc(s):
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        s = s.replace(a, b)
    return s
def enc(v):
    if isinstance(v, Raw):
        return esc(str(v))
    if isinstance(v, dict):
        return "{" + ",".join(enc(k) + ":" + enc(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ",".join(enc(x) for x in v) + "]"
    return esc(json.dumps(v, ensure_ascii=False))
def conn(i, url, comm=None):
    c = {"id": i, "endpointUrl": url, "securityMode": "None", "securityPolicy": "None", "username": "op<&>", "password": "p\u00e4ss\n"}
    if comm is not None:
        c["communication"] = comm
    return c
catalog = {"groups": [
    {"connection": conn("plc-a", "opc.tcp://plc-1:4840"), "leaves": [
        {"machineId": "press", "commandId": "clamp", "nodeId": "ns=2;s=Clamp<&>", "dataType": "String", "offValue": Raw('"<&>"')},
        {"machineId": "press", "commandId": "feed", "nodeId": "i=85", "offValue": Raw("1.50")},
    ]},
    {"connection": conn("plc-b", "opc.tcp://plc-2:4840", {"pollIntervalMs": 100, "writeRetryCount": 0}), "leaves": [
        {"machineId": "saw", "commandId": "clamp", "nodeId": "ns=1;i=7", "dataType": "Boolean", "offValue": Raw("true")},
    ]},
]}
print("catalog", hashlib.sha256(enc(catalog).encode()).hexdigest())
print("empty", hashlib.sha256(enc({"groups": None}).encode()).hexdigest())
)py";

TEST(CatalogDigestTest, EqualsOracle) {
  auto oracle = crypto::testing::runPythonOracle(kDigestOracle);
  // Two printed lines are expected; fewer means the python3 oracle did not run.
  ASSERT_EQ(oracle.size(), 2U) << "python3 oracle did not run";

  // The user name holds characters the encoder escapes, and the password holds a two-byte UTF-8
  // character and a newline.
  auto conn = [](std::string id, std::string url) {
    auto c = connection(std::move(id), std::move(url));
    c.securityMode = c.securityPolicy = "None";
    c.username = "op<&>";
    c.password = "p\xc3\xa4ss\n";
    return c;
  };
  Catalog catalog;
  catalog.groups = std::vector<Group>{
      Group{.connection = conn("plc-a", "opc.tcp://plc-1:4840"),
            .leaves = {Leaf{"press", "clamp", "ns=2;s=Clamp<&>", "String", raw("  \"<&>\"\n")},
                       Leaf{"press", "feed", "i=85", "", raw("\t1.50 ")}}},
      Group{.connection = conn("plc-b", "opc.tcp://plc-2:4840"),
            .leaves = {Leaf{"saw", "clamp", "ns=1;i=7", "Boolean", raw(" true")}}},
  };
  (*catalog.groups)[1].connection.communication =
      opcua::Communication{.pollIntervalMs = 100, .writeRetryCount = 0};
  // The raw OFF texts carry surrounding white space that the oracle omits. Equality shows that
  // this white space does not reach the digest.
  EXPECT_EQ(catalog.Digest(), encoding::hexEncode(oracle["catalog"]));

  // An absent groups list encodes as {"groups":null}, checked against the oracle here and against
  // the literal text on the next line.
  EXPECT_EQ(Catalog{}.Digest(), encoding::hexEncode(oracle["empty"]));
  EXPECT_EQ(Catalog{}.Digest(), encoding::hexEncode(crypto::sha256(std::string_view("{\"groups\":null}"))));
}

TEST(CatalogDigestTest, RefusesWhatValidateRefusesAndOversizedText) {
  Catalog catalog = validCatalog();
  // A list OFF value fails Validate, and Digest returns that same error.
  firstLeaf(catalog).offValue = raw("[1]");
  auto r = catalog.Digest();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kLeafRefused);

  // Five OFF texts of 3.5 MB pass every bound but that of the encoded text.
  catalog = validCatalog();
  // One group is left, holding only the five large leaves built below.
  catalog.groups->pop_back();
  first(catalog).leaves.clear();
  for (int i = 0; i < 5; ++i) {
    // Each OFF text is 3,500,002 bytes with its quotes. Five come to over 17.5 MB, past the
    // 16777216-byte bound; four come to about 14 MB, under it.
    Leaf l = leaf("m", std::to_string(i), "\"" + std::string(3500000, 'o') + "\"");
    first(catalog).leaves.push_back(l);
  }
  // Validate passes, so only the encoded size can cause the refusal.
  ASSERT_TRUE(catalog.Validate().has_value());
  r = catalog.Digest();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bounded original release catalog required");
  // Dropping one leaf brings the text under the bound.
  first(catalog).leaves.pop_back();
  EXPECT_TRUE(catalog.Digest().has_value());
}

}  // namespace
}  // namespace zorv::handover
