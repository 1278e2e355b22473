#pragma once

// Test-only: a valid original-copy transfer and a recovery-key challenge that
// names it, as the operator conversion tool issues them.

#include <string>

#include "core/originalcopy/copy.hpp"
#include "core/originalcopy/key.hpp"

namespace zorv::originalcopy::testing {

inline const std::string kEd25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAagafq5AJoV0sNyXnUPw7KO4xWnQ+k4Ms24RDC2I9Hgo=\n"
    "-----END PUBLIC KEY-----\n";

// A second, different Ed25519 key.
inline const std::string kOtherEd25519Pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAA6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=\n"
    "-----END PUBLIC KEY-----\n";

inline Metadata transfer(const std::string& captureId = "0f8fad5b-d9cb-469f-a165-70867728950e",
                         std::int64_t bytes = 1024, const std::string& sha256 = std::string(64, 'a')) {
  Metadata m;
  m.formatVersion = 1;
  m.scope = {"plant", "line", captureId};
  m.reference = {1,    "plant", "line", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "legacy-4.2",
                 "v7", bytes,   sha256};
  m.trustedKeys = {{"studio", kEd25519Pem}};
  m.challenge = std::string(64, 'c');
  return m;
}

// Valid from issuedAt for ten minutes; names `m` when `m` is valid.
inline KeyChallenge challengeFor(const Metadata& m, const std::string& issuedAt = "2026-12-14T10:00:00Z",
                                 const std::string& expiresAt = "2026-12-14T10:10:00Z") {
  KeyChallenge c;
  c.formatVersion = 1;
  c.scope = m.scope;
  c.id = "9b2f5a3e-1c4d-4e8f-9a6b-7c8d9e0f1a2b";
  c.transferSha256 = TransferDigest(m).value_or(std::string(64, '0'));
  c.nonce = std::string(64, 'e');
  c.issuedAt = issuedAt;
  c.expiresAt = expiresAt;
  return c;
}

}  // namespace zorv::originalcopy::testing
