/*
 * Builds RSA keys as raw numbers and encodes them by hand in DER, so that a test can hand a parser
 * keys whose numbers break a rule: negative integers, lopsided or oversized primes, extra primes,
 * or private numbers that contradict each other. Numbers pass between the CraftedRSAKey form
 * (magnitude bytes plus a sign) and OpenSSL BIGNUMs through bnOf and numOf. genuineRSAKey,
 * genuineRSAKey8192 and rsaKeyOfPrimes give consistent keys. The craftedRSA lists derive most
 * cases from such a key by changing one number, and build the rest from scratch.
 */
#include "tests/support/crafted_rsa_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/pem.hpp"
#include "tests/support/huge_rsa_key.hpp"

namespace zorv::testing {
namespace {

using Num = CraftedRSAKey::Number;

// One deleter serves every OpenSSL object owned here. Overloading picks the matching free
// function, so one unique_ptr deleter type covers BIGNUM, BN_CTX, EVP_PKEY and EVP_PKEY_CTX.
struct CraftedBNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using CraftedBN = std::unique_ptr<BIGNUM, CraftedBNFree>;

// Fails only when OpenSSL itself is broken: nothing can be shown then.
void craftedCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "crafting an RSA key: %s failed\n", what);
  // Aborting instead of returning keeps every helper below free of error paths: each assumes its
  // OpenSSL calls succeeded.
  std::abort();
}

CraftedBN bnOf(const Num& v) {
  // BN_bin2bn reads the magnitude as big-endian and carries no sign, so the sign is set on the
  // number afterwards.
  CraftedBN bn(BN_bin2bn(v.magnitude.data(), static_cast<int>(v.magnitude.size()), nullptr));
  craftedCheck(bn != nullptr, "BN_bin2bn");
  BN_set_negative(bn.get(), v.negative ? 1 : 0);
  return bn;
}

Num numOf(const BIGNUM* bn) {
  // The magnitude takes exactly BN_num_bytes bytes with no leading zero, so a zero value has an
  // empty magnitude.
  Num v{.magnitude = RSABytes(static_cast<std::size_t>(BN_num_bytes(bn))),
        .negative = BN_is_negative(bn) == 1};
  BN_bn2bin(bn, v.magnitude.data());
  return v;
}

Num numOf(std::uint64_t word) {
  CraftedBN bn(BN_new());
  craftedCheck(bn && BN_set_word(bn.get(), word) == 1, "BN_set_word");
  return numOf(bn.get());
}

// Works on the signed number. On an odd modulus, plus(n, 1) gives an even one, and plus(n, 2)
// stays odd but no longer equals p times q.
Num plus(const Num& v, long delta) {
  CraftedBN bn = bnOf(v);
  craftedCheck((delta >= 0 ? BN_add_word(bn.get(), static_cast<BN_ULONG>(delta))
                           : BN_sub_word(bn.get(), static_cast<BN_ULONG>(-delta))) == 1,
               "BN_add_word");
  return numOf(bn.get());
}

Num negated(Num v) {
  v.negative = !v.negative;
  return v;
}

// An INTEGER of any sign in its minimal DER form: a negative one is the
// two's complement over the fewest bytes whose top bit can carry the sign.
RSABytes integerOf(const Num& v) {
  // A non-negative value goes to HugeRSAKey::integer unchanged; only a negative one is built here.
  if (!v.negative) return HugeRSAKey::integer(v.magnitude);
  CraftedBN m = bnOf(Num{.magnitude = v.magnitude});
  std::size_t bytes = static_cast<std::size_t>(BN_num_bytes(m.get()));
  // -m fits in `bytes` bytes when m <= 2^(8*bytes-1).
  CraftedBN limit(BN_new());
  craftedCheck(limit && BN_set_bit(limit.get(), static_cast<int>(bytes * 8 - 1)) == 1, "BN_set_bit");
  // For m = 128, bytes is 1 and limit is 128, so -128 fits one byte as 0x80. For m = 129 the width
  // grows to 2 bytes and the content is 2^16 - 129 = 0xFF7F.
  if (BN_cmp(m.get(), limit.get()) > 0) ++bytes;
  CraftedBN twos(BN_new());
  // 2^(8*bytes) - m is the two's complement of -m over that width; BN_bn2binpad keeps its leading
  // 0xFF bytes at exactly that width.
  craftedCheck(twos && BN_set_bit(twos.get(), static_cast<int>(bytes * 8)) == 1 &&
                   BN_sub(twos.get(), twos.get(), m.get()) == 1,
               "two's complement");
  RSABytes content(bytes);
  craftedCheck(BN_bn2binpad(twos.get(), content.data(), static_cast<int>(bytes)) == static_cast<int>(bytes),
               "BN_bn2binpad");
  return HugeRSAKey::tlv(0x02, content);
}

CraftedBN bnOfBits(int bits, BN_CTX* ctx) {
  // The bytes from HugeRSAKey::coprimeOfBits are read as a non-negative magnitude.
  RSABytes b = HugeRSAKey::coprimeOfBits(bits, ctx);
  return bnOf(Num{.magnitude = std::move(b)});
}

Num oddWithoutSmallFactors(int bits) {
  std::unique_ptr<BN_CTX, CraftedBNFree> ctx(BN_CTX_new());
  return numOf(bnOfBits(bits, ctx.get()).get());
}

CraftedBN keyParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* v = nullptr;
  // EVP_PKEY_get_bn_param allocates the BIGNUM, which the returned pointer then owns. A missing
  // parameter aborts with its name as the message.
  craftedCheck(EVP_PKEY_get_bn_param(key, name, &v) == 1, name);
  return CraftedBN(v);
}

// The private numbers of primes p and q and exponent e; empty when e has no
// inverse modulo lcm(p-1, q-1).
std::optional<CraftedRSAKey> keyOfPrimes(const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx) {
  // lambda is phi divided by gcd(p-1, q-1), which is lcm(p-1, q-1), and d is the inverse of e =
  // 65537 modulo lambda.
  CraftedBN e(BN_new()), n(BN_new()), p1(BN_dup(p)), q1(BN_dup(q)), phi(BN_new()), g(BN_new()),
      lambda(BN_new()), d(BN_new()), dP(BN_new()), dQ(BN_new()), qInv(BN_new());
  craftedCheck(BN_set_word(e.get(), 65537) == 1 && BN_mul(n.get(), p, q, ctx) == 1 &&
                   BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
                   BN_mul(phi.get(), p1.get(), q1.get(), ctx) == 1 &&
                   BN_gcd(g.get(), p1.get(), q1.get(), ctx) == 1 &&
                   BN_div(lambda.get(), nullptr, phi.get(), g.get(), ctx) == 1,
               "the key's numbers");
  // A missing inverse, when 65537 shares a factor with lambda, is the only failure that returns
  // instead of aborting.
  if (BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx) == nullptr) return std::nullopt;
  // The CRT numbers follow from d: dP = d mod (p-1), dQ = d mod (q-1), and qInv = q^-1 mod p.
  craftedCheck(BN_mod(dP.get(), d.get(), p1.get(), ctx) == 1 &&
                   BN_mod(dQ.get(), d.get(), q1.get(), ctx) == 1 &&
                   BN_mod_inverse(qInv.get(), q, p, ctx) != nullptr,
               "the CRT numbers");
  return CraftedRSAKey{.n = numOf(n.get()),
                       .e = numOf(e.get()),
                       .d = numOf(d.get()),
                       .p = numOf(p),
                       .q = numOf(q),
                       .dP = numOf(dP.get()),
                       .dQ = numOf(dQ.get()),
                       .qInv = numOf(qInv.get())};
}

// Copies the key and replaces only the number that the member pointer names, so a case differs
// from its base in that one number.
CraftedRSAKey with(const CraftedRSAKey& key, Num CraftedRSAKey::*member, Num value) {
  CraftedRSAKey out = key;
  out.*member = std::move(value);
  return out;
}

}  // namespace

RSABytes CraftedRSAKey::pkcs1() const {
  // The version INTEGER is 0 for a two-prime key and 1 once otherPrimes has entries, as PKCS#1
  // sets it for multi-prime keys.
  RSABytes body = HugeRSAKey::integer({static_cast<std::uint8_t>(otherPrimes.empty() ? 0 : 1)});
  for (const Num* v : {&n, &e, &d, &p, &q, &dP, &dQ, &qInv}) HugeRSAKey::append(body, integerOf(*v));
  if (!otherPrimes.empty()) {
    RSABytes infos;
    // Each extra prime becomes a SEQUENCE of prime, exponent and coefficient. All of them go into
    // one SEQUENCE after qInv.
    for (const auto& [r, dR, t] : otherPrimes) {
      RSABytes info = integerOf(r);
      HugeRSAKey::append(info, integerOf(dR));
      HugeRSAKey::append(info, integerOf(t));
      HugeRSAKey::append(infos, HugeRSAKey::tlv(0x30, info));
    }
    HugeRSAKey::append(body, HugeRSAKey::tlv(0x30, infos));
  }
  return HugeRSAKey::tlv(0x30, body);
}

RSABytes CraftedRSAKey::pkcs8() const {
  // The PKCS#8 form wraps the PKCS#1 bytes: version 0, the algorithm identifier from HugeRSAKey,
  // then the key as an OCTET STRING.
  RSABytes body = HugeRSAKey::integer({0});
  HugeRSAKey::append(body, HugeRSAKey::algorithm());
  HugeRSAKey::append(body, HugeRSAKey::tlv(0x04, pkcs1()));
  return HugeRSAKey::tlv(0x30, body);
}

std::string CraftedRSAKey::pkcs1Pem() const { return crypto::pemEncode("RSA PRIVATE KEY", pkcs1()); }
std::string CraftedRSAKey::pkcs8Pem() const { return crypto::pemEncode("PRIVATE KEY", pkcs8()); }

RSABytes CraftedRSAKey::spki() const {
  RSABytes publicKey = integerOf(n);
  HugeRSAKey::append(publicKey, integerOf(e));
  // The leading 0x00 is the BIT STRING's count of unused bits; the SEQUENCE of n and e follows it.
  RSABytes bits = {0x00};
  HugeRSAKey::append(bits, HugeRSAKey::tlv(0x30, publicKey));
  RSABytes body = HugeRSAKey::algorithm();
  HugeRSAKey::append(body, HugeRSAKey::tlv(0x03, bits));
  return HugeRSAKey::tlv(0x30, body);
}

std::string CraftedRSAKey::publicPem() const { return crypto::pemEncode("PUBLIC KEY", spki()); }

std::string CraftedRSAKey::certificate(const std::string& uri) const {
  // Only the magnitudes are passed, so the signs of n and e do not reach the certificate.
  return HugeRSAKey::certificateOf(n.magnitude, e.magnitude, uri);
}

CraftedRSAKey genuineRSAKey(int bits, int primes) {
  std::unique_ptr<EVP_PKEY_CTX, CraftedBNFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  craftedCheck(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
                   EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), primes) == 1 &&
                   EVP_PKEY_generate(ctx.get(), &made) == 1,
               "generating a key");
  std::unique_ptr<EVP_PKEY, CraftedBNFree> key(made);
  // Each number is read by its OpenSSL parameter name and copied out of the BIGNUM that keyParam
  // owns.
  auto at = [&](const char* name) { return numOf(keyParam(key.get(), name).get()); };
  CraftedRSAKey out{.n = at(OSSL_PKEY_PARAM_RSA_N),
                    .e = at(OSSL_PKEY_PARAM_RSA_E),
                    .d = at(OSSL_PKEY_PARAM_RSA_D),
                    .p = at(OSSL_PKEY_PARAM_RSA_FACTOR1),
                    .q = at(OSSL_PKEY_PARAM_RSA_FACTOR2),
                    .dP = at(OSSL_PKEY_PARAM_RSA_EXPONENT1),
                    .dQ = at(OSSL_PKEY_PARAM_RSA_EXPONENT2),
                    .qInv = at(OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  // Factors and exponents past the second use the prime's own index. Coefficients count from qInv
  // as the first, so the third prime's coefficient is rsa-coefficient2.
  for (int i = 3; i <= primes; ++i) {
    out.otherPrimes.push_back({at(fmt::format("rsa-factor{}", i).c_str()),
                               at(fmt::format("rsa-exponent{}", i).c_str()),
                               at(fmt::format("rsa-coefficient{}", i - 1).c_str())});
  }
  return out;
}

CraftedRSAKey genuineRSAKey8192() {
  static constexpr const char* kP =
      "d8cdf5fe54fdd7511639b2e42f8be84726e4a6f46c2b4a8045e2129f6d5bcc35"
      "0df5e0daf2037aeceb1a9f2b09cb8ed4f258e3eeae2a9d3f59833e52d514e63b"
      "439e19de77b6f9325701139bc54e7b659b9ce92deda74d4f678737b3d4a6db60"
      "5d2c876be8557a8da327c6e3af012f1f3f8c4eeba056979ca48a36a059fd992c"
      "f0ce5e36a3791b455534e8248079faa9f29b9c3f17bd888294d8daf7150b2a79"
      "f6237d5fa1b82dec9a1294e96c9910977265397e4ca7934eb0e73a454f8916d5"
      "6eb91641c7b178bf9aea14075d2040bf89d8064b0a8cdeafc4dde3097e19f44f"
      "e6db4898a3641c28092281cbeb013ae496feae74c317c32797e265fb3c00d729"
      "8d08f806e778ee8119438fe45dea75ea5b05f86c3c0240bbc3eab3648cec0efd"
      "3e53ff400c14ab5fb2d1d1be6a5f9be9e7142488de2ee1a5a68406cc5e56871e"
      "c3f7e4c90bad57ae518af2b33355ecab811bd9b45e292d7b61a020b1c20645ed"
      "e781a1c81cb9f1acfebd296be913c85270e3302bcabf9a06adb6e00f4548ecf9"
      "d58b0858e8a3271960920dfb4dc82b96a88deafb71dc4ecf15ca4a862ea73ec8"
      "f86c371c9873fa2b86e792baf2968e472f252bb1632f1e9e8765edf458954a91"
      "78d2dfb0a0eb920060cf21ebf543cfbca8c679fbbbdbfcd009e9e108a1aecd7f"
      "3d9a483ad8ed69b91839a61737695fd87bcdd9589b401f0bea62777e022addb9";
  static constexpr const char* kQ =
      "d6896264bc3c3f664f9cb13d68d2214cdb3fa0652ad931918754da56fc94ab59"
      "3c448bae04a6f9f21c673c3061b560ba18871ca6f927d98918c5088b7e22e143"
      "c7403018fb1ed01031888e61cd5ed6490e70d3015a7088bedb0b918d06907f53"
      "85f14c18fa28a2349c9d27a89bf25cc9152306dc642ff2aa81351c033459b534"
      "7b8d2762e31fb0db14afd3831107498377b07345704cb2fe145bd2069de55afa"
      "9b80eea3469e88d14127c63a6da3cc66b7b7fc4c924ed725a61d79cd60968a9a"
      "3c51e4357127719f8db14d8a0aaec6f60a9b591f5708c3b422d545c6393de3ba"
      "3b246d23d7ea6534a46756deb1adb8c0c19226b3687f4917a36e391f700ea3e0"
      "4ab1f68253bf237137a19a0de609ef8f976d7d6538f4fd8cf097c615d980f4ba"
      "82820f591ffc5cb47b2db245033b41e4b66b9e919f9eae3dac8c0235dcb018d2"
      "a3684740c2ecdee48c959940a550a77848a52afae5594bcc062157e27805efd3"
      "e4a34a05cead6a6f070334f8943f28dc84a8c680657e692945427b757d526b7d"
      "0a90b30ffbb8d9a3886640cc28b1441f512cbcd6f213c0c5da648f12af495c53"
      "2c49014c21e73fb1e71cec04c142d4bd06c17c4485814bb53ca83eea2836eeab"
      "d12862ab54411475914fc102989f7349d193152d64d7350ada2fefe3994d6dd4"
      "b81526097fe07bf2187019b75c8f749a08b19fe20c77240941069ea18789a957";
  std::unique_ptr<BN_CTX, CraftedBNFree> ctx(BN_CTX_new());
  BIGNUM* p = nullptr;
  BIGNUM* q = nullptr;
  craftedCheck(BN_hex2bn(&p, kP) != 0 && BN_hex2bn(&q, kQ) != 0, "BN_hex2bn");
  // BN_hex2bn allocated p and q, and these owners free them. The key is derived from the two fixed
  // primes rather than generated, and the process aborts if 65537 has no inverse for them.
  CraftedBN ownP(p), ownQ(q);
  std::optional<CraftedRSAKey> key = keyOfPrimes(p, q, ctx.get());
  craftedCheck(key.has_value(), "the key of the kept primes");
  return *key;
}

CraftedRSAKey rsaKeyOfPrimes(int pBits, int qBits) {
  std::unique_ptr<BN_CTX, CraftedBNFree> ctx(BN_CTX_new());
  // Draws fresh primes until 65537 is invertible modulo lcm(p-1, q-1). The two bit lengths may
  // differ, as in the case with 1,027 and 1,022 bits.
  for (;;) {
    CraftedBN p(BN_new()), q(BN_new());
    craftedCheck(BN_generate_prime_ex2(p.get(), pBits, 0, nullptr, nullptr, nullptr, ctx.get()) == 1 &&
                     BN_generate_prime_ex2(q.get(), qBits, 0, nullptr, nullptr, nullptr, ctx.get()) == 1,
                 "generating primes");
    if (auto key = keyOfPrimes(p.get(), q.get(), ctx.get())) return *key;
  }
}

std::vector<CraftedRSACase> craftedRSAPrivateKeys(const CraftedRSAKey& g) {
  using K = CraftedRSAKey;
  // One fixed small number fills the private fields that a case does not vary.
  const Num small = numOf(0x39);
  std::unique_ptr<BN_CTX, CraftedBNFree> ctx(BN_CTX_new());

  // The long primes need not be primes: the rule on their length must
  // refuse the key before anything tests them. Without it OpenSSL's check
  // tests the 32,768-bit one for ten seconds, and would test a real prime of
  // 8,172 bits for half a minute and then accept the key.
  const K hugePrime{.n = oddWithoutSmallFactors(4096),
                    .e = numOf(65537),
                    .d = small,
                    .p = oddWithoutSmallFactors(32768),
                    .q = oddWithoutSmallFactors(2048),
                    .dP = small,
                    .dQ = small,
                    .qInv = small};
  CraftedBN p8172 = bnOfBits(8172, ctx.get());
  CraftedBN q21(BN_new()), n8192(BN_new());
  // 2^20 + 7 has 21 bits. Its product with the 8,172-bit number must come out at exactly 8,192
  // bits, or the process aborts.
  craftedCheck(q21 && n8192 && BN_set_word(q21.get(), (1U << 20) + 7) == 1 &&
                   BN_mul(n8192.get(), p8172.get(), q21.get(), ctx.get()) == 1 &&
                   BN_num_bits(n8192.get()) == 8192,
               "a modulus of 8,192 bits");
  // Every other rule holds: two primes whose product is n, the private
  // numbers below their moduli.
  const K lopsided{.n = numOf(n8192.get()),
                   .e = numOf(65537),
                   .d = small,
                   .p = numOf(p8172.get()),
                   .q = numOf(q21.get()),
                   .dP = small,
                   .dQ = small,
                   .qInv = small};

  // The genuine key with a prime added that its modulus does not hold.
  K thirdPrime = g;
  // The extra prime's exponent and coefficient are both the same small value.
  thirdPrime.otherPrimes.push_back({oddWithoutSmallFactors(32768), small, small});

  // The cases whose third field is true are exactly those that negate one number of the genuine
  // key.
  return {
      {"a prime of 32,768 bits", hugePrime},
      {"primes of 8,172 and 21 bits", lopsided},
      {"primes of 1,027 and 1,022 bits", rsaKeyOfPrimes(1027, 1022)},
      {"three primes", genuineRSAKey(2048, 3)},
      {"a third prime of 32,768 bits beside a genuine pair", thirdPrime},
      {"a negative modulus", with(g, &K::n, negated(g.n)), true},
      {"a negative public exponent", with(g, &K::e, negated(g.e)), true},
      {"a negative private exponent", with(g, &K::d, negated(g.d)), true},
      {"a negative prime", with(g, &K::q, negated(g.q)), true},
      {"a negative CRT coefficient", with(g, &K::qInv, negated(g.qInv)), true},
      {"an even modulus", with(g, &K::n, plus(g.n, 1))},
      {"d equal to n", with(g, &K::d, g.n)},
      {"dP equal to p", with(g, &K::dP, g.p)},
      {"dQ above q", with(g, &K::dQ, plus(g.q, 2))},
      {"qInv equal to p", with(g, &K::qInv, g.p)},
      {"n other than p times q", with(g, &K::n, plus(g.n, 2))},
  };
}

std::vector<CraftedRSACase> craftedRSAPublicKeys(const CraftedRSAKey& g) {
  using K = CraftedRSAKey;
  // A public key carries only n and e, so only their cases apply here: the two negations and the
  // even modulus of the private list.
  return {
      {"a negative public exponent", with(g, &K::e, negated(g.e)), true},
      {"a negative modulus", with(g, &K::n, negated(g.n)), true},
      {"an even modulus", with(g, &K::n, plus(g.n, 1))},
  };
}

}  // namespace zorv::testing
