/*
 * Runs pemDecode over a table of texts and checks, per case, whether a block is found and, if so,
 * its type, its body as hex, its headers and the text left after it. When nothing is found, it
 * checks that the rest is the whole input itself.
 */
#include "base/crypto/pem.hpp"

#include <gtest/gtest.h>

#include "base/encoding/encoding.hpp"

namespace zorv::crypto {
namespace {

// One case: found says whether pemDecode must return a block; type, bytesHex, rest and headers
// matter only when it does.
struct PemCase {
  std::string what;
  std::string text;
  bool found;
  std::string type;
  // The decoded body as hexEncode writes it; empty for an empty body.
  std::string bytesHex;
  std::string rest;
  // Defaults to empty, so only the header cases spell it out; compared as a whole map, so an extra
  // or a missing key fails.
  std::map<std::string, std::string> headers = {};
};

// "AQID" is 01 02 03.
const PemCase kCases[] = {
    {"plain block", "-----BEGIN A-----\nAQID\n-----END A-----\n", true, "A", "010203", ""},
    {"no break after the end line", "-----BEGIN A-----\nAQID\n-----END A-----", true, "A", "010203", ""},
    {"text before is skipped, text after is the rest",
     "junk\n-----BEGIN PUBLIC KEY-----\nAQID\n-----END PUBLIC KEY-----\ntail\n", true, "PUBLIC KEY", "010203",
     "tail\n"},
    {"CRLF lines", "-----BEGIN A-----\r\nAQ\r\nID\r\n-----END A-----\r\n\r\nnext", true, "A", "010203",
     "\r\nnext"},
    {"spaces and tabs in the body and after the lines",
     "-----BEGIN A----- \t\n  AQ\tI D \n-----END A-----  \nrest", true, "A", "010203", "rest"},
    {"empty body", "-----BEGIN A-----\n-----END A-----\n", true, "A", "", ""},
    {"the second block stays in the rest",
     "-----BEGIN A-----\nAQID\n-----END A-----\n-----BEGIN B-----\nBA==\n-----END B-----\n", true, "A",
     "010203", "-----BEGIN B-----\nBA==\n-----END B-----\n"},
    {"headers up to the first line without a colon",
     "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n DEK-Info :  x:y \n\nAQID\n-----END A-----\n",
     true,
     "A",
     "010203",
     "",
     {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "x:y"}}},
    {"a repeated header keeps the last value",
     "-----BEGIN A-----\nK: 1\nK: 2\nAQID\n-----END A-----\n",
     true,
     "A",
     "010203",
     "",
     {{"K", "2"}}},
    {"unused low bits of the last group are ignored", "-----BEGIN A-----\nAQJ=\n-----END A-----\n", true, "A",
     "0102", ""},
    {"a bad block is skipped for a later good one",
     "-----BEGIN A-----\nA*ID\n-----END A-----\n-----BEGIN B-----\nBA==\n-----END B-----\nz", true, "B", "04",
     "z"},
    {"an end line of another type is skipped",
     "-----BEGIN A-----\nAQID\n-----END B-----\n-----BEGIN A-----\nBA==\n-----END A-----\n", true, "A", "04",
     ""},
    {"end line with text after it", "-----BEGIN A-----\nAQID\n-----END A----- x\n", false, "", "", ""},
    {"no end line", "-----BEGIN A-----\nAQID\n", false, "", "", ""},
    {"begin line without closing dashes", "-----BEGIN A\nAQID\n-----END A-----\n", false, "", "", ""},
    {"begin not at the start of a line", "x-----BEGIN A-----\nAQID\n-----END A-----\n", false, "", "", ""},
    {"text ends inside the headers", "-----BEGIN A-----\nK: v\n", false, "", "", ""},
    {"unpadded body", "-----BEGIN A-----\nAQ\n-----END A-----\n", false, "", "", ""},
    {"empty text", "", false, "", "", ""},
};

TEST(PemTest, DecodesTheFirstWellFormedBlock) {
  for (const PemCase& c : kCases) {
    PemDecoded d = pemDecode(c.text);
    // ASSERT ends the whole test on a mismatch, so block is never dereferenced when it is absent.
    ASSERT_EQ(d.block.has_value(), c.found) << c.what;
    if (!c.found) {
      // Nothing found: the rest is the whole input, the very same bytes.
      EXPECT_EQ(d.rest.data(), c.text.data()) << c.what;
      EXPECT_EQ(d.rest.size(), c.text.size()) << c.what;
      continue;
    }
    EXPECT_EQ(d.block->type, c.type) << c.what;
    EXPECT_EQ(encoding::hexEncode(d.block->bytes), c.bytesHex) << c.what;
    EXPECT_EQ(d.block->headers, c.headers) << c.what;
    // Only the end line's own break is consumed after it: in the CRLF case the blank line stays,
    // leaving "\r\nnext" as the rest.
    EXPECT_EQ(d.rest, c.rest) << c.what;
  }
}

}  // namespace
}  // namespace zorv::crypto
