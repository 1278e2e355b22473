/*
 * Builds a self-signed TLS server certificate around a freshly generated P-256 key.
 * createSelfSignedServerCertificate creates the key and an empty X509, lets setIdentity fill in
 * version, serial, names and validity, and lets addExtensions add the extensions, whose subject
 * alternative names come from altNames. Only after both succeed does it set the public key and
 * sign. Problems with the request return an "invalid certificate request" error. Any other failed
 * OpenSSL call goes through must to ossl::fatal. Every OpenSSL object is held in an Own, so an
 * early return frees whatever was built so far.
 */
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/crypto/ossl.hpp"
#include "base/crypto/x509.hpp"

namespace zorv::crypto {
namespace {

// Deleter with one overload per OpenSSL type, chosen by pointer type, so that Own<T> always frees
// with T's own free function.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  // ASN1_INTEGER and ASN1_BIT_STRING are one type underneath.
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <typename T>
using Own = std::unique_ptr<T, Free>;

// Every call checked here fails only when memory is gone.
void must(bool done, const char* what) {
  if (!done) ossl::fatal(what);
}

// Works with i2d-style encoders: given a null output pointer, they allocate the buffer and return
// its length. The bytes are copied out and the buffer is wiped before it is freed, because this is
// also used for the private key. A length of zero or less is fatal.
template <typename T, typename Encode>
std::vector<std::uint8_t> encodedOrFatal(T* object, Encode encode, const char* what) {
  unsigned char* out = nullptr;
  const int n = encode(object, &out);
  must(n > 0, what);
  std::vector<std::uint8_t> bytes(out, out + n);
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return bytes;
}

Error invalidRequest(std::string_view what) {
  // Empties OpenSSL's error queue so that a refused request leaves no stale errors for the next
  // OpenSSL call on this thread.
  ossl::clearErrors();
  return Error::msg("x509: invalid certificate request: " + std::string(what));
}

// Collects DNS names first and then IP addresses, each in request order. With neither, the result
// is an empty stack, and addExtensions then leaves the extension out.
Result<Own<GENERAL_NAMES>> altNames(const ServerCertificateRequest& r) {
  Own<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  must(names != nullptr, "sk_GENERAL_NAME_new_null");
  for (const std::string& dns : r.dnsNames) {
    // An embedded NUL is refused because the IA5 string would store it as given, taking its length
    // from size().
    if (dns.empty() || dns.find('\0') != std::string::npos) return fail(invalidRequest(dns));
    Own<GENERAL_NAME> n(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    must(n && text && ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) == 1, "GENERAL_NAME");
    // set0 hands text to n, and n.release() below hands n to the stack, so after the push only
    // names owns them.
    GENERAL_NAME_set0_value(n.get(), GEN_DNS, text);
    must(sk_GENERAL_NAME_push(names.get(), n.release()) > 0, "sk_GENERAL_NAME_push");
  }
  for (const std::string& ip : r.ipAddresses) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
    if (address == nullptr || ip.find('\0') != std::string::npos) {
      ASN1_OCTET_STRING_free(address);
      return fail(invalidRequest(ip));
    }
    Own<GENERAL_NAME> n(GENERAL_NAME_new());
    must(n != nullptr, "GENERAL_NAME_new");
    GENERAL_NAME_set0_value(n.get(), GEN_IPADD, address);
    must(sk_GENERAL_NAME_push(names.get(), n.release()) > 0, "sk_GENERAL_NAME_push");
  }
  return names;
}

Status setIdentity(X509* x, const ServerCertificateRequest& r) {
  must(X509_set_version(x, X509_VERSION_3) == 1, "X509_set_version");
  if (r.serial.empty()) return fail(invalidRequest("serial"));
  // The serial bytes are read as an unsigned big-endian number, so it is never negative. {0, 0}
  // reads as zero and is refused; {0, 1} is the serial 1.
  Own<BIGNUM> serial(BN_bin2bn(r.serial.data(), static_cast<int>(r.serial.size()), nullptr));
  must(serial != nullptr, "BN_bin2bn");
  if (BN_is_zero(serial.get())) return fail(invalidRequest("serial"));
  Own<ASN1_INTEGER> number(BN_to_ASN1_INTEGER(serial.get(), nullptr));
  must(number && X509_set_serialNumber(x, number.get()) == 1, "X509_set_serialNumber");

  Own<X509_NAME> name(X509_NAME_new());
  must(name != nullptr, "X509_NAME_new");
  // Organization is appended before common name, which is why RFC 2253 output, printed in reverse,
  // reads "CN=…,O=…".
  for (auto [nid, value] :
       {std::pair{NID_organizationName, &r.organization}, {NID_commonName, &r.commonName}}) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value->data());
    if (X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8, bytes, static_cast<int>(value->size()), -1,
                                   0) != 1) {
      return fail(invalidRequest(*value));
    }
  }
  // Subject and issuer get the same name, which is the name half of what isSelfSigned checks.
  must(X509_set_subject_name(x, name.get()) == 1 && X509_set_issuer_name(x, name.get()) == 1, "X509_NAME");
  // A time ASN1_TIME_set cannot represent makes it return null, and the request fails as
  // "validity".
  if (ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(r.notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(r.notAfter)) == nullptr) {
    return fail(invalidRequest("validity"));
  }
  return ok();
}

Status addExtensions(X509* x, const ServerCertificateRequest& r) {
  Own<ASN1_BIT_STRING> usage(ASN1_BIT_STRING_new());
  // Bit 0 of KeyUsage is digitalSignature. The extension is marked critical by the 1 passed to
  // X509_add1_ext_i2d.
  must(usage && ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) == 1, "key usage");
  must(X509_add1_ext_i2d(x, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1, "key usage");

  Own<EXTENDED_KEY_USAGE> purposes(sk_ASN1_OBJECT_new_null());
  must(purposes && sk_ASN1_OBJECT_push(purposes.get(), OBJ_nid2obj(NID_server_auth)) > 0,
       "extended key usage");
  must(X509_add1_ext_i2d(x, NID_ext_key_usage, purposes.get(), 0, X509V3_ADD_DEFAULT) == 1,
       "extended key usage");

  Own<BASIC_CONSTRAINTS> constraints(BASIC_CONSTRAINTS_new());
  must(constraints != nullptr, "BASIC_CONSTRAINTS_new");
  constraints->ca = 0;
  // With ca = 0 and no path length, OpenSSL's tool shows "CA:FALSE". This extension is critical;
  // extended key usage, above, is not.
  must(X509_add1_ext_i2d(x, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) == 1,
       "basic constraints");

  // Names are checked only here, after three extensions have been added. On failure the half-built
  // certificate is dropped by the caller's Own.
  Own<GENERAL_NAMES> names = ZORV_TRY(altNames(r));
  if (sk_GENERAL_NAME_num(names.get()) > 0) {
    must(X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
         "subject alternative names");
  }
  return ok();
}

}  // namespace

// The key is generated before the request is checked, so a refused request still costs a key
// generation. Signing comes last because the signature covers every field set before it, including
// the public key.
Result<ServerCertificate> createSelfSignedServerCertificate(const ServerCertificateRequest& request) {
  ossl::Ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  must(key != nullptr, "EVP_PKEY_Q_keygen");
  Own<X509> x(X509_new());
  must(x != nullptr, "X509_new");
  ZORV_TRY(setIdentity(x.get(), request));
  ZORV_TRY(addExtensions(x.get(), request));
  must(X509_set_pubkey(x.get(), key.get()) == 1, "X509_set_pubkey");
  must(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  // The private key is exported as PKCS #8 for ServerCertificate::privateKey. encodedOrFatal wipes
  // OpenSSL's copy of the bytes.
  Own<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get()));
  must(info != nullptr, "EVP_PKEY2PKCS8");
  ServerCertificate out;
  out.der = encodedOrFatal(x.get(), i2d_X509, "i2d_X509");
  out.privateKey = encodedOrFatal(info.get(), i2d_PKCS8_PRIV_KEY_INFO, "i2d_PKCS8_PRIV_KEY_INFO");
  return out;
}

}  // namespace zorv::crypto
