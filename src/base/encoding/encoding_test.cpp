/*
 * Checks the encoders against known texts and the strictness of each decoder. The base64 cases
 * pair each input with its padded standard text and its raw URL text, then decode both back.
 * Refusal lists cover padding, stray bits, white space and the wrong alphabet. Hex, random UUIDs
 * and the accepted UUID spellings get their own tables.
 */
#include "base/encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zorv::encoding {
namespace {

// Copies the bytes into a vector so the result can be compared directly with a decoder's optional
// vector.
std::vector<std::uint8_t> bytes(std::string_view s) {
  auto span = bytesOf(s);
  return {span.begin(), span.end()};
}

TEST(Encoding, Base64RoundTrips) {
  struct Case {
    std::string_view data, padded, rawUrl;
  };
  // Inputs of 0 to 4 bytes cover tails of 0, 1 and 2 bytes. The bytes fb ff bf split into indices
  // 62, 63, 62, 63, the only places where the two alphabets differ. The last case gives its length
  // because its data begins with NUL.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string_view("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(bytesOf(c.data)), c.padded);
    EXPECT_EQ(base64RawUrlEncode(bytesOf(c.data)), c.rawUrl);
    EXPECT_EQ(base64Decode(c.padded), bytes(c.data)) << c.padded;
    EXPECT_EQ(base64RawUrlDecode(c.rawUrl), bytes(c.data)) << c.rawUrl;
  }
}

TEST(Encoding, Base64RefusesNonCanonicalText) {
  // Each text differs from a valid one by padding, spacing or alphabet. "Zm9v====" keeps two "="
  // in the data after the strip, and the table refuses them.
  const std::string_view badPadded[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // stray bits in the last group
      "Zm9=",      // stray bits in the last group
      "Z===",      // one character of a group
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // white space
      "-_-_",      // URL alphabet
      "Zm9v====",
  };
  for (auto text : badPadded) EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  // The raw URL decoder refuses padding, standard-only characters, a lone leftover character and
  // stray bits.
  const std::string_view badRaw[] = {"Zg==", "Z", "Zh", "+/+/", "Zm9vY"};
  for (auto text : badRaw) EXPECT_EQ(base64RawUrlDecode(text), std::nullopt) << text;
}

TEST(Encoding, Base64OtherAlphabetAndPadding) {
  EXPECT_EQ(base64RawDecode("+/+/"), bytes("\xfb\xff\xbf"));
  EXPECT_EQ(base64RawDecode("Zm9vYg"), bytes("foob"));
  EXPECT_EQ(base64UrlDecode("-_-_"), bytes("\xfb\xff\xbf"));
  EXPECT_EQ(base64UrlDecode("Zm9vYg=="), bytes("foob"));
  // Each of these decoders refuses the padding style and alphabet of the other form.
  for (auto text : {"Zm9vYg==", "-_-_", "Zh", "Z"}) EXPECT_EQ(base64RawDecode(text), std::nullopt) << text;
  for (auto text : {"Zm9vYg", "+/+/", "Zh==", "Zg="}) EXPECT_EQ(base64UrlDecode(text), std::nullopt) << text;
}

TEST(Encoding, Hex) {
  EXPECT_EQ(hexEncode(bytesOf(std::string_view("\x00\x01\xab\xff", 4))), "0001abff");
  EXPECT_EQ(hexEncode({}), "");
  EXPECT_EQ(hexDecode("0001abFF"), bytes(std::string_view("\x00\x01\xab\xff", 4)));
  EXPECT_EQ(hexDecode(""), std::vector<std::uint8_t>{});
  // Covers odd length, a non-hex digit, a leading space and a "0x" prefix.
  for (auto bad : {"0", "abc", "0g", " 00", "0x00"}) EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}

TEST(Encoding, NewUuidIsCanonicalRandomV4) {
  std::set<std::string> seen;
  // 64 ids must all match the lower-case layout and be distinct.
  for (int i = 0; i < 64; ++i) {
    std::string id = newUuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(id[j], '-') << id;
      } else {
        EXPECT_TRUE(std::string_view("0123456789abcdef").find(id[j]) != std::string_view::npos) << id;
      }
    }
    // Position 14 holds the version nibble and position 19 the variant, as random UUIDs define
    // them.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_TRUE(std::string_view("89ab").find(id[19]) != std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Encoding, UuidTextForms) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // "hyphen moved by one" keeps length 36, so only the position check refuses it.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", true},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", true},
      {"URN:UUID:123e4567-e89b-12d3-a456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},   // version bits not checked
      {"123e456-7e89b-12d3-a456-426614174000", false},  // hyphen moved by one
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"{123e4567-e89b-12d3-a456-426614174000", false},
      {"(123e4567-e89b-12d3-a456-426614174000)", false},
      {"{urn:uuid:123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:{123e4567-e89b-12d3-a456-426614174000}", false},
      {"urn:uuid:123e4567e89b12d3a456426614174000", false},
      {"123e4567e89b12d3a45642661417400g", false},
      {"123e4567-e89b12d3-a456-4266141740000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUuidText(c.text), c.ok) << c.text;
}

TEST(Encoding, CanonicalUuidIsTheLowerCaseHyphenatedFormOnly) {
  EXPECT_TRUE(isCanonicalUuid("123e4567-e89b-12d3-a456-426614174000"));
  // Refuses upper case in any place, every wrapped or bare form, and strings that are not UUIDs at
  // all.
  for (std::string_view other :
       {"123E4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400A",
        "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400g", "../x", ""}) {
    EXPECT_FALSE(isCanonicalUuid(other)) << other;
  }
}

}  // namespace
}  // namespace zorv::encoding
