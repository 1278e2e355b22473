#pragma once

// The legacy installation's stored OPC UA passwords: "enc:v1:" followed by
// nonce, tag and ciphertext of AES-256-GCM under the legacy credentials key.
// No error text ever holds the key, the ciphertext or the plaintext.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::handover {

using CredentialKey = std::array<std::uint8_t, 32>;

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

// The 32 key bytes from 64 hex digits or base64 in either alphabet, padded
// or not, surrounding white space ignored. The caller wipes the result.
Result<CredentialKey> credentialKey(std::string_view text);

// The plain password of a stored "enc:v1:" text.
Result<std::string> decryptCredential(std::string_view stored, std::span<const std::uint8_t> key);

}  // namespace zorv::handover
