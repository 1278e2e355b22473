/*
 * Encrypts a backup stream and decrypts it back into a new file. The writer emits a header of a
 * fixed magic and a random salt, derives an AES-256-GCM key from the passphrase by scrypt, and
 * seals the data in frames, each prefixed by its 4-byte big-endian length, with a nonce from the
 * frame index and the header plus nonce as additional data; an empty frame ends the stream.
 * Decryption checks the magic, reuses a SealedKey when header and passphrase match it and
 * otherwise derives the key again, and writes the frames to a file that is removed unless every
 * step succeeds.
 */
#include "core/database/container.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "base/crypto/aead.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/scrypt.hpp"
#include "base/encoding/encoding.hpp"

namespace zorv::database {

namespace {

constexpr std::string_view kMagic = "ZORV-SQL-BACKUP-1\n";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHeaderSize = kBackupHeaderSize;
// An empty plaintext seals to just the GCM tag, the smallest frame.
constexpr std::size_t kMinFrame = crypto::kGcmTagSize;
// A sealed frame is its plaintext plus the tag, so the largest is a full plaintext frame plus the
// tag.
constexpr std::size_t kMaxFrame = kBackupFramePlaintext + crypto::kGcmTagSize;
// The plaintext limit of a decryption is 1 byte up to 64 GiB, and 2 GiB by default.
constexpr std::int64_t kMaxLimit = std::int64_t{64} << 30;
constexpr std::int64_t kDefaultLimit = std::int64_t{2} << 30;
constexpr std::uint64_t kScryptN = 32768;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;

// Writes the nonce of frame `index` behind the header (4 zero bytes, then
// the index big-endian) and returns it; the whole array is then the frame's
// additional data.
std::span<const std::uint8_t> setNonce(std::array<std::uint8_t, kHeaderSize + crypto::kGcmNonceSize>& aad,
                                       std::uint64_t index) {
  std::uint8_t* n = aad.data() + kHeaderSize;
  n[0] = n[1] = n[2] = n[3] = 0;
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  return {n, crypto::kGcmNonceSize};
}

// Counts scrypt derivations across the process, so a caller can see whether a SealedKey spared
// one.
std::atomic<std::uint64_t> derivations{0};

// A cancelled or expired operation keeps its own error: callers tell an
// interrupted verification from a damaged backup by it.
bool isContextError(const Error& err) { return is(err, ErrCanceled()) || is(err, ErrDeadlineExceeded()); }

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The output file, removed on every way out but a successful one.
class PendingFile {
 public:
  explicit PendingFile(fs::File f) : file_(std::move(f)) {}
  // While armed, the destructor closes the file and removes its path, so each early return leaves
  // no partial output; copies are deleted so a single owner does this.
  ~PendingFile() {
    if (armed_) {
      std::string path = file_.name();
      (void)file_.close();
      (void)fs::remove(path);
    }
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  fs::File& file() { return file_; }
  // Disarms the removal and hands the file to the caller.
  fs::File keep() {
    armed_ = false;
    return std::move(file_);
  }

 private:
  fs::File file_;
  bool armed_ = true;
};

Result<fs::File> createOutput(std::string_view dir) {
  // The 12 random bytes give a 24-hex-character name; O_EXCL fails on an existing path rather than
  // reusing it, O_NOFOLLOW refuses a symlink there, and mode 0600 gives owner-only access.
  std::array<std::uint8_t, 12> suffix{};
  ZORV_TRY(crypto::randomBytes(suffix));
  std::string path = std::string(dir) + "/.validated-backup-" + encoding::hexEncode(suffix);
  return fs::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Reads frames until the empty one, decrypting each with its index as nonce and appending the
// plaintext to out; the frame index advances only on nonempty frames, matching the writer's
// sequence.
Status decryptFrames(io::Reader& source, crypto::Aes256Gcm& aead, std::span<const std::uint8_t> header,
                     std::int64_t limit, fs::File& out) {
  std::array<std::uint8_t, kHeaderSize + crypto::kGcmNonceSize> aad;
  std::copy(header.begin(), header.end(), aad.begin());
  // Opened in place: the frame's plaintext replaces its ciphertext.
  auto sealed = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFrame);
  std::uint64_t index = 0;
  std::int64_t total = 0;
  while (true) {
    std::array<std::uint8_t, 4> len;
    if (auto st = io::readFull(source, len); !st) {
      if (isContextError(st.error())) return st;
      return fail("encrypted backup truncated");
    }
    // The big-endian length bytes 00 00 01 00 give 256.
    std::size_t l =
        (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
    // The length is checked before reading, so no frame can overrun the kMaxFrame buffer.
    if (l < kMinFrame || l > kMaxFrame) return fail("invalid encrypted backup frame");
    std::span<std::uint8_t> frame(sealed.get(), l);
    ZORV_TRY(io::readFull(source, frame));
    // Opening returns the plaintext length and fails on any tag mismatch, including a frame out of
    // order, since the nonce comes from its position.
    auto plain = aead.open(setNonce(aad, index), frame, aad, frame);
    if (!plain) return fail("backup authentication failed: wrong passphrase or altered backup");
    if (*plain == 0) break;
    total += static_cast<std::int64_t>(*plain);
    // The running total is checked before the frame is written, so the file never holds more than
    // limit bytes.
    if (total > limit) return fail("backup exceeds explicit plaintext limit");
    ZORV_TRY(out.write(asText(frame.first(*plain))));
    ++index;
  }
  // After the end frame the source must be at its end: a read yielding any byte, or failing for
  // other than a context reason, is reported as trailing content.
  std::array<std::uint8_t, 1> extra{};
  auto n = source.read(extra);
  if (!n && isContextError(n.error())) return fail(n.error());
  if (!n || *n != 0) return fail("trailing encrypted backup content");
  return ok();
}

}  // namespace

// Accepts passphrases of 16 to 4096 bytes and turns one into a 32-byte key for AES-256-GCM with
// the salt; the key bytes are wiped once the cipher holds them.
Result<crypto::Aes256Gcm> backupCipher(std::string_view passphrase, std::span<const std::uint8_t> salt) {
  if (passphrase.size() < 16 || passphrase.size() > 4096)
    return fail("backup passphrase must contain 16..4096 bytes");
  derivations.fetch_add(1, std::memory_order_relaxed);
  auto key = ZORV_TRY(crypto::scrypt(encoding::bytesOf(passphrase), salt, kScryptN, kScryptR, kScryptP, 32));
  auto aead = crypto::Aes256Gcm::create(key);
  explicit_bzero(key.data(), key.size());
  return aead;
}

SealedKey::SealedKey(std::span<const std::uint8_t> header, const crypto::Sha256Digest& passphrase,
                     crypto::Aes256Gcm aead)
    : passphrase_(passphrase), aead_(std::move(aead)) {
  std::copy(header.begin(), header.end(), header_.begin());
}

SealedKey::SealedKey(SealedKey&&) noexcept = default;
SealedKey& SealedKey::operator=(SealedKey&&) noexcept = default;
SealedKey::~SealedKey() = default;

// True only when the header, magic and salt, is identical and the passphrase hashes to the stored
// SHA-256 digest.
bool SealedKey::opens(std::span<const std::uint8_t> header, std::string_view passphrase) const {
  return std::equal(header.begin(), header.end(), header_.begin(), header_.end()) &&
         crypto::sha256(passphrase) == passphrase_;
}

EncryptedWriter::EncryptedWriter(io::Writer& dest, crypto::Aes256Gcm aead,
                                 std::span<const std::uint8_t> header, const crypto::Sha256Digest& passphrase)
    : writer_(dest),
      aead_(std::move(aead)),
      passphrase_(passphrase),
      sealed_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxFrame)) {
  std::copy(header.begin(), header.end(), header_.begin());
  // The buffer holds at most one frame's plaintext, so reserving it up front avoids reallocation.
  buffer_.reserve(kBackupFramePlaintext);
}

EncryptedWriter::~EncryptedWriter() = default;

// Writes the header to dest before returning the writer, so the sealed frames follow it directly.
Result<std::unique_ptr<EncryptedWriter>> EncryptWriter(io::Writer& dest, std::string_view passphrase) {
  std::array<std::uint8_t, kSaltSize> salt;
  ZORV_TRY(crypto::randomBytes(salt));
  auto aead = ZORV_TRY(backupCipher(passphrase, salt));
  std::array<std::uint8_t, kHeaderSize> header;
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  std::copy(salt.begin(), salt.end(), header.begin() + kMagic.size());
  ZORV_TRY(dest.write(header));
  return std::unique_ptr<EncryptedWriter>(
      new EncryptedWriter(dest, std::move(aead), header, crypto::sha256(passphrase)));
}

// Each call uses and advances the sequence, so frames get nonces 0, 1, 2 and so on, the empty end
// frame included.
Status EncryptedWriter::frame(std::span<const std::uint8_t> plaintext) {
  std::span<const std::uint8_t> nonce = setNonce(header_, sequence_++);
  std::size_t l = ZORV_TRY(aead_.seal(nonce, plaintext, header_, std::span(sealed_.get(), kMaxFrame)));
  std::array<std::uint8_t, 4> len = {static_cast<std::uint8_t>(l >> 24), static_cast<std::uint8_t>(l >> 16),
                                     static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)};
  ZORV_TRY(writer_.write(len));
  return writer_.write(std::span(sealed_.get(), l));
}

// Fills frames of kBackupFramePlaintext bytes and keeps a remainder for the next call; returns how
// many bytes were taken before any failure. With an empty buffer, 1.5 frames of data seal one
// frame straight from data and buffer the other half.
std::pair<std::size_t, Status> EncryptedWriter::write(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (taken < data.size()) {
    if (buffer_.empty() && data.size() - taken >= kBackupFramePlaintext) {
      // Whole frames go out straight from the caller's bytes.
      if (auto st = frame(data.subspan(taken, kBackupFramePlaintext)); !st) return {taken, st};
      taken += kBackupFramePlaintext;
      continue;
    }
    std::size_t n = std::min(data.size() - taken, kBackupFramePlaintext - buffer_.size());
    buffer_.insert(buffer_.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                   data.begin() + static_cast<std::ptrdiff_t>(taken + n));
    taken += n;
    if (buffer_.size() == kBackupFramePlaintext) {
      if (auto st = frame(buffer_); !st) return {taken, st};
      buffer_.clear();
    }
  }
  return {taken, ok()};
}

// Flushes a partial frame, then writes the empty frame that marks the end for decryptFrames;
// without it decryption reports truncation.
Status EncryptedWriter::close() {
  if (!buffer_.empty()) {
    ZORV_TRY(frame(buffer_));
    buffer_.clear();
  }
  return frame({});
}

// Moves the cipher out, so the writer must not seal further frames afterwards.
SealedKey EncryptedWriter::takeKey() {
  return SealedKey(std::span(header_).first(kHeaderSize), passphrase_, std::move(aead_));
}

// Checks the limit and magic, obtains the cipher, and decrypts into a new file in dir; on success
// the file is synced and rewound, ready to read from its start.
Result<fs::File> DecryptToFileLimit(io::Reader& source, std::string_view passphrase, std::string_view dir,
                                    std::int64_t limit, SealedKey* sealedWith) {
  if (limit < 1 || limit > kMaxLimit)
    return fail("explicit encrypted backup limit must be within 1 byte..64 GiB");
  std::array<std::uint8_t, kHeaderSize> header;
  ZORV_TRY(io::readFull(source, header));
  if (asText(std::span(header).first(kMagic.size())) != kMagic)
    return fail("unsupported encrypted database backup");
  std::optional<crypto::Aes256Gcm> derived;
  crypto::Aes256Gcm* aead = nullptr;
  // A matching SealedKey spares the scrypt derivation; a mismatch falls back to deriving from the
  // salt after the magic.
  if (sealedWith != nullptr && sealedWith->opens(header, passphrase)) {
    aead = &sealedWith->cipher();
  } else {
    derived = ZORV_TRY(backupCipher(passphrase, std::span(header).subspan(kMagic.size())));
    aead = &*derived;
  }
  PendingFile out(ZORV_TRY(createOutput(dir)));
  ZORV_TRY(decryptFrames(source, *aead, header, limit, out.file()));
  ZORV_TRY(out.file().sync());
  ZORV_TRY(out.file().seek(0, SEEK_SET));
  return out.keep();
}

Result<fs::File> DecryptToFile(io::Reader& source, std::string_view passphrase, std::string_view dir) {
  return DecryptToFileLimit(source, passphrase, dir, kDefaultLimit);
}

namespace detail {
// Read by tests to check whether a decryption derived a key again.
std::uint64_t backupKeyDerivations() { return derivations.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace zorv::database
