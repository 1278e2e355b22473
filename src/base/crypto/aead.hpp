#pragma once

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zorv::crypto {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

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
