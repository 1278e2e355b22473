/*
 * Checks parseNodeId on each of the four identifier kinds, with and without a namespace, and on a
 * list of texts that must all fail with the single invalid-id message.
 */
#include "core/opcua/nodeid.hpp"

#include <gtest/gtest.h>

namespace zorv::opcua {
namespace {

TEST(NodeIdTest, StandardForms) {
  auto numeric = parseNodeId("i=85");
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->namespaceIndex, 0);
  EXPECT_EQ(numeric->kind, NodeId::Kind::numeric);
  EXPECT_EQ(numeric->numeric, 85U);

  auto text = parseNodeId("ns=2;s=Line 1.Start");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->namespaceIndex, 2);
  EXPECT_EQ(text->kind, NodeId::Kind::string);
  EXPECT_EQ(text->text, "Line 1.Start");

  auto guid = parseNodeId("ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(guid->kind, NodeId::Kind::guid);
  EXPECT_EQ(guid->bytes.size(), 16U);
  EXPECT_EQ(guid->bytes.front(), 0x72);

  auto opaque = parseNodeId("ns=1;b=M/RbKBsRVkePCePcx24oRA==");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->kind, NodeId::Kind::opaque);
  EXPECT_EQ(opaque->bytes.size(), 16U);

  // These edge values still parse: the 16-bit and 32-bit maxima, ';' and '=' inside a string
  // identifier, and a lower-case GUID.
  for (const char* ok :
       {"ns=65535;i=4294967295", "ns=0;s=a;b=c", "g=72962b91-fa75-4ae6-8d28-b404dc7daf63", "s=x=y"}) {
    EXPECT_TRUE(parseNodeId(ok).has_value()) << ok;
  }
}

TEST(NodeIdTest, Refusals) {
  // Nothing is trimmed, no sign is allowed, "ns=" is case-sensitive, values cannot be empty, and
  // base64 must keep its padding; each text here must fail.
  for (const char* bad :
       {"ns=2", "ns=65536;i=1", "i=4294967296", "x=1", "ns=1;g=xyz", "", "i=", "i=-1", "i=+1",
        "s=", "ns=;i=1", "ns=-1;i=1", "NS=1;i=1", "ns=1;", "b=", "b=M/RbKBsRVkePCePcx24oRA",
        "g={72962B91-FA75-4AE6-8D28-B404DC7DAF63}", "i=85 ", " i=85"}) {
    auto r = parseNodeId(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), "invalid OPC UA node id");
  }
}

}  // namespace
}  // namespace zorv::opcua
