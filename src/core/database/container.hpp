#pragma once

// The encrypted backup container: "ZORV-SQL-BACKUP-1\n", a 16-byte salt, then
// AES-256-GCM frames of at most 65,536 plaintext bytes under an scrypt key.
// Each frame's nonce is its index and its additional data binds the header
// and the nonce, so reordering, dropping or replaying frames fails
// authentication; an empty final frame marks the end, so a container cut at
// a frame boundary is refused too.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/aead.hpp"
#include "base/crypto/hash.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"

namespace zorv::database {

inline constexpr std::size_t kBackupFramePlaintext = 65536;
inline constexpr std::size_t kBackupHeaderSize = 34;

// The key a writer sealed its container with, kept to read that very
// container back. The key is a pure function of the passphrase, the salt and
// the scrypt parameters (which the magic fixes), so a reader offered it
// skips the derivation for a container whose header and passphrase are
// exactly those; every frame is still read and authenticated.
class SealedKey {
 public:
  SealedKey(SealedKey&&) noexcept;
  SealedKey& operator=(SealedKey&&) noexcept;
  ~SealedKey();

  // Whether a container of this header, read with this passphrase, has
  // this key.
  [[nodiscard]] bool opens(std::span<const std::uint8_t> header, std::string_view passphrase) const;
  crypto::Aes256Gcm& cipher() { return aead_; }

 private:
  friend class EncryptedWriter;
  SealedKey(std::span<const std::uint8_t> header, const crypto::Sha256Digest& passphrase,
            crypto::Aes256Gcm aead);
  std::array<std::uint8_t, kBackupHeaderSize> header_{};
  crypto::Sha256Digest passphrase_{};
  crypto::Aes256Gcm aead_;
};

class EncryptedWriter {
 public:
  ~EncryptedWriter();
  EncryptedWriter(const EncryptedWriter&) = delete;
  EncryptedWriter& operator=(const EncryptedWriter&) = delete;

  // Takes all of data on success; on a frame error, the count taken so far
  // and the error (the container is then broken).
  std::pair<std::size_t, Status> write(std::span<const std::uint8_t> data);
  // Emits the pending frame and the final frame; the destination stays open.
  Status close();
  // The container's key, once it is closed; the writer is spent then.
  SealedKey takeKey();

 private:
  friend Result<std::unique_ptr<EncryptedWriter>> EncryptWriter(io::Writer& dest,
                                                                std::string_view passphrase);
  EncryptedWriter(io::Writer& dest, crypto::Aes256Gcm aead, std::span<const std::uint8_t> header,
                  const crypto::Sha256Digest& passphrase);
  Status frame(std::span<const std::uint8_t> plaintext);

  io::Writer& writer_;
  crypto::Aes256Gcm aead_;
  // The 34 header bytes and, behind them, the nonce of the frame being
  // sealed: together the frame's additional data.
  std::array<std::uint8_t, kBackupHeaderSize + crypto::kGcmNonceSize> header_{};
  crypto::Sha256Digest passphrase_{};
  std::uint64_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::unique_ptr<std::uint8_t[]> sealed_;  // one sealed frame, reused
};

// Draws a salt, derives the key and writes the 34 header bytes at once.
Result<std::unique_ptr<EncryptedWriter>> EncryptWriter(io::Writer& dest, std::string_view passphrase);

// Reads and authenticates a whole container into a new private file
// ".validated-backup-<random>" in dir (mode 0600), synced and positioned at
// its start. The caller closes and removes it. On failure no file is left.
// limit: the largest total plaintext accepted, 1 byte..64 GiB. sealedWith,
// when given, is used instead of a derivation if it opens this container.
Result<fs::File> DecryptToFileLimit(io::Reader& source, std::string_view passphrase, std::string_view dir,
                                    std::int64_t limit, SealedKey* sealedWith = nullptr);
// DecryptToFileLimit with a limit of 2 GiB.
Result<fs::File> DecryptToFile(io::Reader& source, std::string_view passphrase, std::string_view dir);

// The cipher keyed by scrypt for a passphrase of 16..4096 bytes and a
// container salt.
Result<crypto::Aes256Gcm> backupCipher(std::string_view passphrase, std::span<const std::uint8_t> salt);

namespace detail {
// How many keys backupCipher has derived in this process.
std::uint64_t backupKeyDerivations();
}  // namespace detail

}  // namespace zorv::database
