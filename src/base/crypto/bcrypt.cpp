/*
 * Hashes a password with bcrypt through the system crypt library: it trims the password to 72
 * bytes, refuses a NUL among them, draws a 16-byte random salt for a "$2b$" setting, hashes with
 * crypt_rn and relabels the result "$2a$".
 */
#include "base/crypto/bcrypt.hpp"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/crypto/random.hpp"

namespace zorv::crypto {

namespace {

constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kSaltBytes = 16;

}  // namespace

Result<std::string> bcryptHash(std::span<const std::uint8_t> password, int cost) {
  if (cost < 4 || cost > 31) return fail("bcrypt cost out of range");
  auto used = password.first(std::min(password.size(), kMaxPasswordBytes));
  // Only the bytes that will be hashed are searched, so a NUL at index 75 of an 80-byte password
  // passes.
  if (std::ranges::find(used, 0) != used.end()) return fail("bcrypt password must not contain a NUL byte");
  std::array<std::uint8_t, kSaltBytes> salt{};
  ZORV_TRY(randomBytes(salt));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt.data()),
                       static_cast<int>(salt.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return fail("bcrypt salt generation failed");
  }
  std::string key(reinterpret_cast<const char*>(used.data()), used.size());
  // crypt_data is about 32 KiB: kept off the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(key.c_str(), setting.data(), data.get(), static_cast<int>(sizeof(crypt_data)));
  // Wipes this copy of the password as soon as crypt_rn has used it.
  std::fill(key.begin(), key.end(), '\0');
  // Requiring the "$2b$" prefix also guarantees that index 2 below holds the 'b'.
  if (out == nullptr || out[0] != '$' || std::string_view(out).substr(0, 4) != "$2b$") {
    return fail("bcrypt hashing failed");
  }
  std::string hash(out);
  hash[2] = 'a';
  return hash;
}

}  // namespace zorv::crypto
