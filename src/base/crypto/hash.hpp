#pragma once

// SHA-256 and HMAC-SHA256.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace zorv::io {
class Reader;
}

namespace zorv::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256; finish() returns the digest and starts over.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

struct ReaderDigest {
  std::uint64_t size = 0;  // bytes read
  Sha256Digest digest{};
};

// Hashes everything the reader yields up to its end; a read error is
// returned unchanged.
Result<ReaderDigest> sha256Reader(io::Reader& r);
// The same through the caller's buffer (not empty), so that a run of many
// inputs costs no allocation each.
Result<ReaderDigest> sha256Reader(io::Reader& r, std::span<std::uint8_t> buf);

// Streaming HMAC-SHA256 (RFC 2104); finish() returns the digest and leaves
// the object spent. The key stays inside OpenSSL's context, which clears it
// when the object goes.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Sha256Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace zorv::crypto
