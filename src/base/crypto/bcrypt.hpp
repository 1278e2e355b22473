#pragma once

// bcrypt password hashes in the form the Runtime backend verifies.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace zorv::crypto {

// The bcrypt hash of at most the first 72 bytes of `password` with a random
// salt, written "$2a$<cost>$...". The hash is computed as "$2b$": the two
// agree for every password a correct bcrypt accepts, while this library's own
// "$2a$" deviates for some passwords with 8-bit bytes. A NUL byte among the
// hashed bytes is refused: this library would stop at it and store a hash the
// backend never matches.
Result<std::string> bcryptHash(std::span<const std::uint8_t> password, int cost);

}  // namespace zorv::crypto
