/*
 * Computes SHA-256 and HMAC-SHA256 with OpenSSL's EVP interfaces; each algorithm is fetched once
 * into a function static shared by every object. Sha256 and HmacSha256 each own one context, fed
 * by update and read by finish; Sha256 reinitialises after finish, HmacSha256 does not. The reader
 * helpers update until a zero-length read, counting bytes, and an OpenSSL failure goes to
 * ossl::fatal rather than back as an error.
 */
#include "base/crypto/hash.hpp"
#include "base/crypto/hash_copy.hpp"

#include <openssl/core_names.h>

#include <vector>

#include "base/crypto/ossl.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"

namespace zorv::crypto {

namespace {

const EVP_MD* sha256Md() {
  // Fetched on first use and kept for the process; every Sha256 and every one-shot sha256 uses it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) ossl::fatal("SHA-256 fetch");
  return md;
}

}  // namespace

struct Sha256::State {
  ossl::Ptr<EVP_MD_CTX> ctx{EVP_MD_CTX_new()};
  void init() {
    // Also catches a null context from EVP_MD_CTX_new, so later calls use ctx unchecked.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr) != 1) ossl::fatal("SHA-256 init");
  }
};

Sha256::Sha256() : s_(std::make_unique<State>()) { s_->init(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(s_->ctx.get(), data.data(), data.size()) != 1) ossl::fatal("SHA-256 update");
}

void Sha256::update(std::string_view data) { update(encoding::bytesOf(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (EVP_DigestFinal_ex(s_->ctx.get(), out.data(), nullptr) != 1) ossl::fatal("SHA-256 final");
  // Reinitialising here lets one Sha256 hash input after input without a new context.
  s_->init();
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha256Md(), nullptr) != 1) {
    ossl::fatal("SHA-256");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(encoding::bytesOf(data)); }

Result<ReaderDigest> sha256Reader(io::Reader& r) {
  // A fresh 64 KiB buffer per call; the overload below avoids that cost across many inputs.
  std::vector<std::uint8_t> buf(64 * 1024);
  return sha256Reader(r, buf);
}

Result<ReaderDigest> sha256Reader(io::Reader& r, std::span<std::uint8_t> buf) {
  Sha256 h;
  ReaderDigest out;
  for (;;) {
    std::size_t n = ZORV_TRY(r.read(buf));
    if (n == 0) break;
    h.update(buf.first(n));
    out.size += n;
  }
  out.digest = h.finish();
  return out;
}

Result<ReaderDigest> sha256Copy(io::Reader& r, std::span<std::uint8_t> buf,
                                const std::function<Status(std::span<const std::uint8_t>)>& write) {
  Sha256 h;
  ReaderDigest out;
  for (;;) {
    std::size_t n = ZORV_TRY(r.read(buf));
    if (n == 0) break;
    h.update(buf.first(n));
    // Hashed before it is written; a failed write returns at once, and size counts only chunks
    // that were written.
    ZORV_TRY(write(buf.first(n)));
    out.size += n;
  }
  out.digest = h.finish();
  return out;
}

struct HmacSha256::State {
  ossl::Ptr<EVP_MAC_CTX> ctx;
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : s_(std::make_unique<State>()) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) ossl::fatal("HMAC fetch");
  s_->ctx.reset(EVP_MAC_CTX_new(mac));
  // A mutable array because the param takes char*; size 0 lets OpenSSL take the string's own
  // length.
  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kNone = 0;
  const std::uint8_t* k = key.empty() ? &kNone : key.data();
  if (!s_->ctx || EVP_MAC_init(s_->ctx.get(), k, key.size(), params) != 1) ossl::fatal("HMAC-SHA256 init");
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(std::span<const std::uint8_t> data) {
  if (EVP_MAC_update(s_->ctx.get(), data.data(), data.size()) != 1) ossl::fatal("HMAC-SHA256 update");
}

void HmacSha256::update(std::string_view data) { update(encoding::bytesOf(data)); }

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  std::size_t len = 0;
  // The written length is checked too, so a short MAC never passes for a 32-byte digest.
  if (EVP_MAC_final(s_->ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    ossl::fatal("HMAC-SHA256 final");
  }
  return out;
}

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  HmacSha256 h(key);
  h.update(data);
  return h.finish();
}

}  // namespace zorv::crypto
