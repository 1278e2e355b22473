#pragma once

// Test-only: RSA keys written from chosen numbers, so that every reader of a
// key can be shown what no generator makes: a prime far longer than its
// modulus allows, more than two primes, negative numbers, an even modulus,
// private numbers that do not fit their moduli. Nothing here checks a key.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorv::testing {

using RSABytes = std::vector<std::uint8_t>;

struct CraftedRSAKey {
  // A number as the key's DER carries it: its magnitude, big-endian, and
  // its sign (a negative one is written in two's complement).
  struct Number {
    RSABytes magnitude;
    bool negative = false;
  };
  Number n, e, d, p, q, dP, dQ, qInv;
  // A multi-prime key's further primes, each with its exponent and its CRT
  // coefficient; any makes the key version 1.
  std::vector<std::array<Number, 3>> otherPrimes{};

  // RSAPrivateKey (PKCS #1), PrivateKeyInfo (PKCS #8) around it, and their
  // PEM ("RSA PRIVATE KEY", "PRIVATE KEY").
  [[nodiscard]] RSABytes pkcs1() const;
  [[nodiscard]] RSABytes pkcs8() const;
  [[nodiscard]] std::string pkcs1Pem() const;
  [[nodiscard]] std::string pkcs8Pem() const;
  // SubjectPublicKeyInfo of n and e, and its PEM ("PUBLIC KEY").
  [[nodiscard]] RSABytes spki() const;
  [[nodiscard]] std::string publicPem() const;
  // A certificate of the magnitudes of n and e with one URI name, valid
  // from an hour ago for 30 days: DER.
  [[nodiscard]] std::string certificate(const std::string& uri) const;
};

// A key of OpenSSL's own generator (e = 65537).
CraftedRSAKey genuineRSAKey(int bits, int primes = 2);

// A genuine two-prime key of 8192 bits (e = 65537), the largest a client
// key may be. Its primes were made once by OpenSSL's generator and are kept
// in the source: finding two primes of 4096 bits takes from half a minute to
// over a minute, in every test program that would make one.
CraftedRSAKey genuineRSAKey8192();

// A genuine key of two primes of exactly these lengths, made here.
CraftedRSAKey rsaKeyOfPrimes(int pBits, int qBits);

struct CraftedRSACase {
  std::string what;
  CraftedRSAKey key;
  // A number of it is negative. OpenSSL 3.0 reads an INTEGER without its
  // sign, so such a key is one that does not encode back to itself.
  bool negative = false;
};

// Private keys every reader must refuse before any costly check, most of
// them `genuine` (a genuine two-prime key of 2048 bits) with one number
// changed. Some would hold an unguarded consistency check for seconds.
std::vector<CraftedRSACase> craftedRSAPrivateKeys(const CraftedRSAKey& genuine);

// Public halves every reader must refuse: a negative exponent, a negative
// modulus, an even modulus, each of `genuine` otherwise.
std::vector<CraftedRSACase> craftedRSAPublicKeys(const CraftedRSAKey& genuine);

}  // namespace zorv::testing
