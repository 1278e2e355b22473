#pragma once

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zorv::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// One key for many messages: the key schedule is built once, so a stream of
// small messages costs only the cipher itself. Output goes into the caller's
// buffer. One object serves one task at a time.
class Aes256Gcm {
 public:
  // Fails with "crypto/aes: invalid key size N" unless the key has 32 bytes.
  static Result<Aes256Gcm> create(std::span<const std::uint8_t> key);
  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;

  // Writes the ciphertext followed by the tag into out, which must hold
  // plaintext.size() + kGcmTagSize bytes; returns that count. out may be the
  // plaintext's own memory, but no other overlap is allowed.
  Result<std::size_t> seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> additionalData, std::span<std::uint8_t> out);

  // Opens ciphertext-and-tag into out, which must hold sealed.size() -
  // kGcmTagSize bytes; returns that count. Any mismatch, a cut-off tag
  // included, fails with "cipher: message authentication failed" and leaves
  // no plaintext in out. out may be the sealed bytes' own memory.
  Result<std::size_t> open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                           std::span<const std::uint8_t> additionalData, std::span<std::uint8_t> out);

 private:
  struct State;
  explicit Aes256Gcm(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The ciphertext (as long as the plaintext) followed by the tag.
Result<std::vector<std::uint8_t>> aes256GcmSeal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> plaintext,
                                                std::span<const std::uint8_t> additionalData);

// Opens ciphertext-and-tag; any mismatch, a cut-off tag included, fails with
// "cipher: message authentication failed" and yields no plaintext.
Result<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> additionalData);

}  // namespace zorv::crypto
