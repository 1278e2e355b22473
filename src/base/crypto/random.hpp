#pragma once

// The cryptographic random source and constant-time comparison.

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zorv::crypto {

Status randomBytes(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> randomBytes(std::size_t n);

// Unequal lengths differ at once; equal lengths are compared in time that
// does not depend on where they differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace zorv::crypto
