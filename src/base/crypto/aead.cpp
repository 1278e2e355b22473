#include "base/crypto/aead.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/crypto/ossl.hpp"

namespace zorv::crypto {
namespace {

const EVP_CIPHER* gcmCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (c == nullptr) ossl::fatal("AES-256-GCM fetch");
  return c;
}

Status checkSizes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != 32) return fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  if (nonce.size() != kGcmNonceSize) return fail("crypto/cipher: incorrect nonce length given to GCM");
  return ok();
}

// Key, nonce and additional data in, ready for the payload.
ossl::Ptr<EVP_CIPHER_CTX> start(bool seal, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> additionalData) {
  ossl::Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), gcmCipher(), key.data(), nonce.data(), seal ? 1 : 0, nullptr) != 1 ||
      (!additionalData.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, additionalData.data(),
                                                   static_cast<int>(additionalData.size())) != 1)) {
    ossl::fatal("AES-256-GCM init");
  }
  return ctx;
}

// OpenSSL takes int lengths; longer payloads go through in pieces.
bool cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  constexpr std::size_t kPiece = 1 << 30;
  while (!in.empty()) {
    std::size_t n = std::min(in.size(), kPiece);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return false;
    }
    out += n;
    in = in.subspan(n);
  }
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> aes256GcmSeal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> additionalData) {
  ZORV_TRY(checkSizes(key, nonce));
  auto ctx = start(true, key, nonce, additionalData);
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagSize);
  int len = 0;
  if (!cipherUpdate(ctx.get(), out.data(), plaintext) ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) != 1) {
    ossl::fatal("AES-256-GCM seal");
  }
  return out;
}

Result<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> additionalData) {
  ZORV_TRY(checkSizes(key, nonce));
  if (sealed.size() < kGcmTagSize) return fail("cipher: message authentication failed");
  std::size_t textLen = sealed.size() - kGcmTagSize;
  auto ctx = start(false, key, nonce, additionalData);
  std::vector<std::uint8_t> out(textLen);
  std::uint8_t tag[kGcmTagSize];
  std::memcpy(tag, sealed.data() + textLen, kGcmTagSize);
  int len = 0;
  std::uint8_t none[16];
  if (!cipherUpdate(ctx.get(), out.data(), sealed.first(textLen)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), none, &len) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    ossl::clearErrors();
    return fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace zorv::crypto
