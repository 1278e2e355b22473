#pragma once

// The signed project manifest and the small operations around it.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The Ed25519 key of a signing-key text: the first PEM block must be a
// "PUBLIC KEY" holding an Ed25519 SubjectPublicKeyInfo, with nothing but
// white space after it. Text before the block is skipped.
Result<Ed25519PublicKey> publicKey(std::string_view pemText);

}  // namespace zorv::manager
