/*
 * Parses DER certificates and private keys with OpenSSL and answers questions about them. Each
 * entry point decodes first and refuses bytes left over after the object. RSA private keys go
 * through a fixed order: decode, confirm RSA, bound the decoded numbers, run the consistency
 * check, then re-encode. Errors come back after OpenSSL's error queue is cleared.
 */
#include "base/crypto/x509.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {
namespace {

// One deleter with an overload per type lets the X509Ptr alias own any of these four OpenSSL
// objects.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using X509Ptr = std::unique_ptr<T, X509Free>;

Error malformedCertificate() {
  ossl::clearErrors();
  return Error::msg("x509: malformed certificate");
}

Error malformedKey() {
  ossl::clearErrors();
  return Error::msg("malformed private key");
}

// i2d_* output as bytes; empty when encoding fails.
template <typename T, typename Encode>
std::vector<std::uint8_t> encoded(T* object, Encode encode) {
  // With a null output pointer, the i2d function allocates the buffer itself; the bytes are copied
  // and the buffer is freed with OPENSSL_free.
  unsigned char* out = nullptr;
  int n = encode(object, &out);
  if (n <= 0) {
    ossl::clearErrors();
    return {};
  }
  std::vector<std::uint8_t> bytes(out, out + n);
  OPENSSL_free(out);
  return bytes;
}

// The decoded extension, null when the certificate lacks it. A repeated
// extension or one that does not decode is an error.
template <typename T>
Result<X509Ptr<T>> extension(X509* cert, int nid) {
  // X509_get_ext_d2i leaves critical at -1 only when the extension is absent, so a null result
  // with any other value means a repeated or undecodable extension.
  int critical = 0;
  X509Ptr<T> ext(static_cast<T*>(X509_get_ext_d2i(cert, nid, &critical, nullptr)));
  if (!ext && critical != -1) return fail(malformedCertificate());
  return ext;
}

std::optional<std::int64_t> unixSeconds(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC, so the result does not depend on the local time
  // zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

Result<Certificate> describe(X509* x, std::span<const std::uint8_t> der) {
  // Decoding the standard extensions once marks a certificate whose
  // extensions are repeated or broken.
  if ((X509_get_extension_flags(x) & EXFLAG_INVALID) != 0) return fail(malformedCertificate());
  Certificate c{.der = {der.begin(), der.end()}, .publicKey = {}, .uris = {}, .extendedKeyUsages = {}};
  // publicKey stays empty when the certificate has no usable key or its encoding fails; the
  // clearErrors that follows drops whatever either path queued.
  if (EVP_PKEY* key = X509_get0_pubkey(x)) c.publicKey = encoded(key, i2d_PUBKEY);
  ossl::clearErrors();
  auto notBefore = unixSeconds(X509_get0_notBefore(x));
  auto notAfter = unixSeconds(X509_get0_notAfter(x));
  if (!notBefore || !notAfter) return fail(malformedCertificate());
  c.notBefore = *notBefore;
  c.notAfter = *notAfter;

  auto names = ZORV_TRY(extension<GENERAL_NAMES>(x, NID_subject_alt_name));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    // Only URI names are kept; DNS, IP and other alternative names are skipped.
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = n->d.uniformResourceIdentifier;
    c.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<std::size_t>(ASN1_STRING_length(uri)));
  }

  auto usages = ZORV_TRY(extension<EXTENDED_KEY_USAGE>(x, NID_ext_key_usage));
  for (int i = 0; usages && i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
    char oid[128] = {};
    // The final 1 asks for the dotted numeric OID rather than a name. A return of 128 or more
    // means the text was cut short, so the certificate is refused rather than keep a truncated
    // OID.
    int n = OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages.get(), i), 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof oid) return fail(malformedCertificate());
    c.extendedKeyUsages.emplace_back(oid);
  }
  return c;
}

Result<X509Ptr<X509>> parseOne(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 advances p past the certificate, so anything left after it is refused.
  if (!x || p != der.data() + der.size()) return fail(malformedCertificate());
  return x;
}

Result<ossl::Ptr<EVP_PKEY>> decodeKey(std::span<const std::uint8_t> der, PrivateKeyEncoding encoding) {
  const unsigned char* p = der.data();
  const long len = static_cast<long>(der.size());
  ossl::Ptr<EVP_PKEY> key;
  if (encoding == PrivateKeyEncoding::PKCS1) {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (!key || p != der.data() + der.size()) return fail(malformedKey());
    // The RSA decoder falls back to PKCS #8; only a document that is its
    // own PKCS #1 encoding is one. The decoder also reads a negative
    // INTEGER as a positive number, which encodes otherwise.
    if (!ossl::encodesAs(key.get(), i2d_PrivateKey, der)) return fail(malformedKey());
  } else {
    X509Ptr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info || p != der.data() + der.size()) return fail(malformedKey());
    key.reset(EVP_PKCS82PKEY(info.get()));
    if (!key) return fail(malformedKey());
    // The same of the RSA key inside (the caller refuses any other kind):
    // a negative number reads as a positive one.
    const unsigned char* inner = nullptr;
    int innerLen = 0;
    if (EVP_PKEY_is_a(key.get(), "RSA") == 1 &&
        (PKCS8_pkey_get0(nullptr, &inner, &innerLen, nullptr, info.get()) != 1 ||
         !ossl::encodesAs(key.get(), i2d_PrivateKey, std::span(inner, static_cast<std::size_t>(innerLen))))) {
      return fail(malformedKey());
    }
  }
  return key;
}

}  // namespace

// The input may hold several DER certificates back to back. Each is decoded from where the
// previous one ended, and the bytes from start to the advanced p become its der.
Result<std::vector<Certificate>> parseCertificates(std::span<const std::uint8_t> der, std::size_t maxCount) {
  std::vector<Certificate> out;
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  if (der.empty()) return fail(malformedCertificate());
  while (p < end) {
    // The count is checked before the next certificate is decoded: with maxCount 2, two
    // certificates pass and a third fails, and maxCount 0 refuses any non-empty input.
    if (out.size() == maxCount) return fail("x509: too many certificates");
    const unsigned char* start = p;
    X509Ptr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(end - start)));
    if (!x) return fail(malformedCertificate());
    out.push_back(ZORV_TRY(describe(x.get(), std::span(start, p))));
  }
  return out;
}

Result<RSAPrivateKey> parseRSAPrivateKey(std::span<const std::uint8_t> der, PrivateKeyEncoding encoding,
                                         RSABounds bounds) {
  ossl::Ptr<EVP_PKEY> key = ZORV_TRY(decodeKey(der, encoding));
  // rsaEncryption only: an RSA-PSS key is another kind.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return fail("private key is not RSA");
  // The consistency check tests the primes for primality before it
  // compares their product with n: minutes for a prime far beyond any
  // modulus allowed, so the decoded numbers are judged first.
  if (!ossl::rsaPrivateWithin(key.get(), bounds.minBits, bounds.maxBits)) {
    return fail("RSA private key outside its size or exponent bounds");
  }
  ossl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) ossl::fatal("EVP_PKEY_CTX_new_from_pkey");
  // EVP_PKEY_check runs only once the bounds hold, so its cost is limited by maxBits.
  if (EVP_PKEY_check(ctx.get()) != 1) {
    ossl::clearErrors();
    return fail("RSA private key fails its consistency check");
  }
  std::vector<std::uint8_t> pub = encoded(key.get(), i2d_PUBKEY);
  if (pub.empty()) ossl::fatal("i2d_PUBKEY");
  std::vector<std::uint8_t> pkcs1 = encoded(key.get(), i2d_PrivateKey);
  if (pkcs1.empty()) ossl::fatal("i2d_PrivateKey");
  return RSAPrivateKey{
      .bits = EVP_PKEY_get_bits(key.get()), .publicKey = std::move(pub), .pkcs1 = std::move(pkcs1)};
}

Status matchPrivateKey(std::span<const std::uint8_t> certificateDer, std::span<const std::uint8_t> keyDer) {
  X509Ptr<X509> x = ZORV_TRY(parseOne(certificateDer));
  const unsigned char* p = keyDer.data();
  // Any algorithm: PKCS #8 first, then the legacy forms of the key types.
  ossl::Ptr<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size())));
  if (!key || p != keyDer.data() + keyDer.size()) return fail(malformedKey());
  const EVP_PKEY* pub = X509_get0_pubkey(x.get());
  // EVP_PKEY_eq compares public parts, so the key matches when its public half equals the
  // certificate's; a certificate without a decodable key never matches.
  const bool same = pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1;
  ossl::clearErrors();
  if (!same) return fail("private key does not match certificate");
  return ok();
}

Result<bool> coversHost(std::span<const std::uint8_t> certificateDer, std::string_view host) {
  X509Ptr<X509> x = ZORV_TRY(parseOne(certificateDer));
  const std::string name(host);
  int matched = 0;
  // a2i_IPADDRESS only tells an IP literal from a host name: its result is freed at once, and the
  // text is matched against the certificate's IP addresses.
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    matched = X509_check_ip_asc(x.get(), name.c_str(), 0);
  } else {
    // The flag keeps the subject's common name out of matching, so only subject alternative names
    // can cover the host.
    matched =
        X509_check_host(x.get(), name.data(), name.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  }
  ossl::clearErrors();
  // Only a return of 1 is a match; 0 and negative error returns both give false, while a
  // certificate that does not parse is an error.
  return matched == 1;
}

Result<bool> isSelfSigned(std::span<const std::uint8_t> certificateDer) {
  X509Ptr<X509> x = ZORV_TRY(parseOne(certificateDer));
  EVP_PKEY* own = X509_get0_pubkey(x.get());
  // Subject and issuer names must be equal and the signature must verify under the certificate's
  // own key; equal names with a signature from another key are not enough.
  const bool self = X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())) == 0 &&
                    own != nullptr && X509_verify(x.get(), own) == 1;
  ossl::clearErrors();
  return self;
}

}  // namespace zorv::crypto
