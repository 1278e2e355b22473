#pragma once

// scrypt key derivation (RFC 7914).

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zorv::crypto {

// The working memory allowed for one derivation. N = 32768, r = 8 needs
// just over 32 MiB, which OpenSSL's own default refuses.
inline constexpr std::uint64_t kScryptMaxMemory = 64ull << 20;

// N must be a power of two above 1; r * p below 2^30. Parameters whose
// working memory passes kScryptMaxMemory are refused.
Result<std::vector<std::uint8_t>> scrypt(std::span<const std::uint8_t> password,
                                         std::span<const std::uint8_t> salt, std::uint64_t n, std::uint32_t r,
                                         std::uint32_t p, std::size_t keyLength);

}  // namespace zorv::crypto
