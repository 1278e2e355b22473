/*
 * Tests bcryptHash by having python3-bcrypt, a separate implementation, verify its hashes, and
 * checks the prefix, length, random salts and the refusals of NUL bytes and out-of-range costs.
 */
#include "base/crypto/bcrypt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::crypto {
namespace {

// python3-bcrypt's verdict on each (password, hash) pair: true when it
// accepts the password for the hash.
std::vector<bool> pythonAccepts(const std::vector<std::pair<std::vector<std::uint8_t>, std::string>>& pairs) {
  // One print per pair, labelled c<i>, with 01 or 00; the password travels as hex so any byte
  // survives the script.
  std::string script = "import bcrypt\n";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    script += fmt::format("print('c{}', '01' if bcrypt.checkpw(bytes.fromhex('{}'), b'{}') else '00')\n", i,
                          encoding::hexEncode(pairs[i].first), pairs[i].second);
  }
  auto out = testing::runPythonOracle(script);
  std::vector<bool> verdicts;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto it = out.find(fmt::format("c{}", i));
    // A missing label yields an empty list, which the caller reports as the oracle not having run.
    if (it == out.end()) return {};
    verdicts.push_back(it->second == std::vector<std::uint8_t>{1});
  }
  return verdicts;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(BcryptTest, AnIndependentBcryptAcceptsOurHashes) {
  // 8-bit bytes where this library's own "$2a$" would differ from "$2b$".
  const std::vector<std::uint8_t> eightBit = {0xff, 0xa3, 0x33, 0x34, 0xff, 0xff,
                                              0xff, 0xa3, 0x33, 0x34, 0x35};
  // 73 bytes, one past the limit: the hash must accept first72 and refuse other72, which differs
  // only in byte 71, the last one hashed.
  std::vector<std::uint8_t> long73(73);
  for (std::size_t i = 0; i < long73.size(); ++i) long73[i] = static_cast<std::uint8_t>('a' + i % 26);
  const std::vector<std::uint8_t> first72(long73.begin(), long73.begin() + 72);
  const std::vector<std::uint8_t> other72 = [&] {
    auto v = first72;
    v[71] ^= 1;
    return v;
  }();

  auto h1 = bcryptHash(eightBit, 10);
  auto h2 = bcryptHash(long73, 10);
  auto h3 = bcryptHash(bytes("correct horse battery"), 4);
  ASSERT_TRUE(h1 && h2 && h3);
  // The cost is written as two digits, so 10 gives "$2a$10$" and 4 gives "$2a$04$"; each hash is
  // 60 characters.
  for (const auto& h : {*h1, *h2}) {
    EXPECT_TRUE(h.starts_with("$2a$10$")) << h;
    EXPECT_EQ(h.size(), 60u);
  }
  EXPECT_TRUE(h3->starts_with("$2a$04$"));
  EXPECT_NE(*bcryptHash(eightBit, 4), *bcryptHash(eightBit, 4)) << "salts are random";

  auto verdicts = pythonAccepts({
      {eightBit, *h1},
      {first72, *h2},
      {other72, *h2},
      {bytes("correct horse battery"), *h3},
      {bytes("correct horse batterz"), *h3},
  });
  ASSERT_EQ(verdicts.size(), 5u) << "python3-bcrypt oracle did not run";
  EXPECT_EQ(verdicts, (std::vector<bool>{true, true, false, true, false}));
}

TEST(BcryptTest, RefusesWhatItCannotHashFaithfully) {
  // A std::string given its length keeps the embedded NUL that a plain literal would stop at.
  EXPECT_EQ(bcryptHash(bytes(std::string("abc\0def", 7)), 4).error().text(),
            "bcrypt password must not contain a NUL byte");
  // A NUL past the 72 hashed bytes is never looked at.
  std::vector<std::uint8_t> tail(80, 'x');
  tail[75] = 0;
  EXPECT_TRUE(bcryptHash(tail, 4));
  // 3 and 32 lie just outside the accepted range of 4 to 31.
  EXPECT_FALSE(bcryptHash(bytes("pw"), 3));
  EXPECT_FALSE(bcryptHash(bytes("pw"), 32));
}

}  // namespace
}  // namespace zorv::crypto
