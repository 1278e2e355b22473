#pragma once

// SHA-256 of a stream that is copied somewhere as it is read, so that the
// digest is of exactly the bytes written.

#include <cstdint>
#include <functional>
#include <span>

#include "base/crypto/hash.hpp"
#include "base/error.hpp"

namespace zorv::crypto {

// Reads r to its end through buf (not empty), hashing each chunk and handing
// it to write before the next read; a read or write error is returned
// unchanged.
Result<ReaderDigest> sha256Copy(io::Reader& r, std::span<std::uint8_t> buf,
                                const std::function<Status(std::span<const std::uint8_t>)>& write);

}  // namespace zorv::crypto
