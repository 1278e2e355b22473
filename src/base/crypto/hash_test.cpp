/*
 * Checks SHA-256 and HMAC-SHA256 against fixed published digests through each entry point. Each
 * SHA case goes through the one-shot sha256, one Sha256 reused across all cases and fed in growing
 * uneven pieces, and sha256Reader over a BytesReader, which also reports how many bytes it read. A
 * context canceled before any read makes sha256Reader fail with ErrCanceled. HMAC cases are
 * checked one-shot and streamed in two pieces split at every offset.
 */
#include "base/crypto/hash.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"

namespace zorv::crypto {
namespace {

using encoding::bytesOf;
using encoding::hexEncode;

// The inputs are fixed hex literals, so the decode result is taken with value() instead of being
// checked.
std::vector<std::uint8_t> unhex(std::string_view s) { return encoding::hexDecode(s).value(); }

// FIPS 180-2 examples.
struct ShaCase {
  std::string input;
  // Compared as text with hexEncode's output, so the letter case of the hex matters.
  std::string want;
};
const ShaCase kShaCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownDigestsOneShotStreamingAndReader) {
  Sha256 h;
  for (const ShaCase& c : kShaCases) {
    EXPECT_EQ(hexEncode(sha256(c.input)), c.want);
    // Uneven pieces through one reused hasher: finish() must start over.
    std::string_view rest = c.input;
    // Piece lengths grow 1, 4, 13, 40, 121, … and the last one is cut to what remains. For "abc"
    // that is 1 byte then 2; the empty input makes no update call at all, so finish() hashes
    // nothing.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, rest.size());
      h.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(hexEncode(h.finish()), c.want);

    io::BytesReader r(c.input);
    // value() turns any read failure into a test failure; size must equal the input length,
    // 1000000 for the last case.
    auto d = sha256Reader(r).value();
    EXPECT_EQ(d.size, c.input.size());
    EXPECT_EQ(hexEncode(d.digest), c.want);
  }
}

TEST(Sha256Test, ReaderHashStopsWithTheReadError) {
  auto [ctx, cancel] = Context::background().withCancel();
  // Canceling before the reader is even built makes its very first read fail, so no byte reaches
  // the hash.
  cancel();
  io::BytesReader inner("data");
  auto r = io::contextReader(ctx, inner);
  auto d = sha256Reader(r);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(is(d.error(), ErrCanceled()));
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated output).
TEST(HmacSha256Test, Rfc4231) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {unhex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<std::uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, bytesOf(c.data))), c.want) << c.data;
    // Streamed in two pieces cut at every offset: the same digest.
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut) {
      // A fresh HmacSha256 for each split, so no state carries over from the previous one.
      HmacSha256 h(c.key);
      h.update(std::string_view(c.data).substr(0, cut));
      h.update(std::string_view(c.data).substr(cut));
      ASSERT_EQ(hexEncode(h.finish()), c.want) << c.data << " cut at " << cut;
    }
  }
  // An empty key is a valid key, not an error.
  EXPECT_EQ(hexEncode(hmacSha256({}, bytesOf(""))),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace zorv::crypto
