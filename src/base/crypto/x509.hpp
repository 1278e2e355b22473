#pragma once

// X.509 certificates and private keys: what a caller needs to judge a
// client or server identity (its chain, its names, its extended key usages
// and whether a private key belongs to it), and the making of a self-signed
// server certificate. The judgement itself is the caller's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/pkix.hpp"
#include "base/error.hpp"

namespace zorv::crypto {

// Extended key usages, as Certificate::extendedKeyUsages spells them.
inline constexpr std::string_view kExtKeyUsageAny = "2.5.29.37.0";
inline constexpr std::string_view kExtKeyUsageClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr std::string_view kExtKeyUsageServerAuth = "1.3.6.1.5.5.7.3.1";

struct Certificate {
  std::vector<std::uint8_t> der;
  // The subject's key as a SubjectPublicKeyInfo, encoded again from the
  // parsed key so that it compares byte for byte with RSAPrivateKey's;
  // empty when the key is of a kind that cannot be decoded.
  std::vector<std::uint8_t> publicKey;
  // The URI subject alternative names in the extension's order, as stored.
  std::vector<std::string> uris;
  // Dotted object identifiers of the extended key usages; empty without
  // the extension.
  std::vector<std::string> extendedKeyUsages;
  // The validity period in seconds since 1970, UTC.
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
};

// Certificates in DER, back to back, every byte belonging to one of them.
// Bytes that do not parse, an extension that is repeated or malformed
// included: "x509: malformed certificate"; more than maxCount certificates:
// "x509: too many certificates" (the rest is not parsed).
Result<std::vector<Certificate>> parseCertificates(std::span<const std::uint8_t> der, std::size_t maxCount);

// PKCS1: an RSAPrivateKey structure and nothing else (OpenSSL's decoder for
// it also takes a PKCS #8 document, which is refused here). PKCS8: a
// PrivateKeyInfo of any algorithm, of which only rsaEncryption passes.
enum class PrivateKeyEncoding { PKCS1, PKCS8 };

struct RSAPrivateKey {
  int bits = 0;  // of the modulus
  // SubjectPublicKeyInfo of the public half, comparable with
  // Certificate::publicKey.
  std::vector<std::uint8_t> publicKey;
  // The key's own PKCS #1 RSAPrivateKey encoding, whatever it was read from.
  std::vector<std::uint8_t> pkcs1;
};

// Parses DER of exactly that encoding (a key holding a negative number is
// malformed) and, once the key is within bounds (RSABounds: two primes of
// about half its length among them), runs the full RSA consistency check
// (primes, exponents, pairwise), whose cost grows with the key's size.
// Failures: "malformed private key", "private key is not RSA", "RSA private
// key outside its size or exponent bounds", "RSA private key fails its
// consistency check".
Result<RSAPrivateKey> parseRSAPrivateKey(std::span<const std::uint8_t> der, PrivateKeyEncoding encoding,
                                         RSABounds bounds);

// Whether keyDer, a private key of any algorithm as PKCS #8 (or a legacy
// RSA or EC encoding), is the private half of the key of the certificate
// certificateDer. Failures: "x509: malformed certificate", "malformed
// private key", "private key does not match certificate".
Status matchPrivateKey(std::span<const std::uint8_t> certificateDer, std::span<const std::uint8_t> keyDer);

// Standard TLS host-name verification: an IP literal (IPv6 without
// brackets) against the certificate's IP address names, anything else
// against its DNS names, wildcards as TLS allows them. The subject's common
// name never counts, so a certificate without subject alternative names
// covers nothing.
Result<bool> coversHost(std::span<const std::uint8_t> certificateDer, std::string_view host);

// The certificate's issuer equals its subject and its signature verifies
// with its own key, whatever digest it was made with (SHA-1 too).
Result<bool> isSelfSigned(std::span<const std::uint8_t> certificateDer);

struct ServerCertificateRequest {
  // A positive serial number, big-endian.
  std::vector<std::uint8_t> serial;
  std::string organization;
  std::string commonName;
  // Seconds since 1970, UTC.
  std::int64_t notBefore = 0;
  std::int64_t notAfter = 0;
  std::vector<std::string> dnsNames{};
  // Literal IPv4 or IPv6 addresses, as text.
  std::vector<std::string> ipAddresses{};
};

struct ServerCertificate {
  std::vector<std::uint8_t> der;
  // PKCS #8 PrivateKeyInfo; the caller clears it once stored.
  std::vector<std::uint8_t> privateKey;
};

// A new P-256 key from the system's random source and a version 3
// certificate for it, signed by itself with ECDSA and SHA-256: subject and
// issuer O=organization, CN=commonName; key usage digital signature and
// basic constraints "not a CA", both critical; extended key usage TLS server
// authentication; the names as subject alternative names; no other
// extension. A name that cannot be encoded fails with "x509: invalid
// certificate request: <name>".
Result<ServerCertificate> createSelfSignedServerCertificate(const ServerCertificateRequest& request);

}  // namespace zorv::crypto
