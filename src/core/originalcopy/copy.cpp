#include "core/originalcopy/copy.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/pkix.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/unicode.hpp"
#include "core/originalcopy/labels.hpp"
#include "core/platform/private_unix.hpp"
#include "core/wirepatterns/patterns.hpp"

namespace zorv::originalcopy {
namespace {

constexpr std::int64_t kMaxCopyBytes = 35433480192;  // 33 GiB
constexpr std::size_t kMaxProtocolBytes = 32;
constexpr std::size_t kMaxTrustedKeys = 32;
constexpr std::size_t kMaxKeyTextBytes = 4096;
constexpr std::string_view kBeginLine = "-----BEGIN PUBLIC KEY-----";
// Large enough that the per-read cost vanishes beside the two digests,
// small enough to stay in the cache they work from.
constexpr std::size_t kCopyBuffer = 256 * 1024;

bool validProtocol(std::string_view p) {
  return !p.empty() && p.size() <= kMaxProtocolBytes &&
         p.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validReference(const Reference& r, const Metadata& m) {
  return r.formatVersion == 1 && r.projectId == m.scope.projectId && r.profileId == m.scope.profileId &&
         encoding::isUuidText(r.id) && wirepatterns::identifierPattern.matches(r.buildId) &&
         validProtocol(r.protocolVersion) && r.bytes >= 1 && r.bytes <= kMaxCopyBytes &&
         wirepatterns::sha256Pattern.matches(r.sha256);
}

// Exactly one header-free "PUBLIC KEY" block at the start of the trimmed
// text, white space after it, holding an Ed25519 SubjectPublicKeyInfo.
bool ed25519Pem(std::string_view keyText) {
  std::string_view trimmed = text::trimSpace(keyText);
  if (!trimmed.starts_with(kBeginLine) || trimmed.find("-----BEGIN", 1) != std::string_view::npos)
    return false;
  crypto::PemDecoded decoded = crypto::pemDecode(trimmed);
  if (!decoded.block || decoded.block->type != "PUBLIC KEY" || !decoded.block->headers.empty() ||
      !text::trimSpace(decoded.rest).empty()) {
    return false;
  }
  auto key = crypto::parsePkixPublicKey(decoded.block->bytes);
  return key && key->type == crypto::KeyType::Ed25519;
}

detail::VerifyFileSeams& verifySeams() {
  static detail::VerifyFileSeams seams;
  return seams;
}

// The copy as the verification reads it: straight from the descriptor, with
// the test seam told of every read.
class SeamReader final : public io::Reader {
 public:
  explicit SeamReader(const fs::File& f) : inner_(f.fd(), f.name()) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = inner_.read(buf);
    if (verifySeams().afterRead) verifySeams().afterRead(buf.size());
    return n;
  }

 private:
  io::FdReader inner_;
};

// Looked at, then opened without following a link or waiting on a pipe, and
// the open handle checked to be the very file looked at: a link or a FIFO
// swapped in between is refused, never followed or blocked on.
Result<fs::File> openPrivateFile(std::string_view path, std::int64_t limit) {
  auto examined = fs::lstat(path);
  if (!examined || !examined->isRegular() || examined->size < 1 ||
      examined->size > static_cast<std::uint64_t>(limit)) {
    return fail("bounded regular original-copy file required");
  }
  if (verifySeams().beforeOpen) verifySeams().beforeOpen();
  auto f = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!f) {
    if (f.error().sysErrno() == ELOOP)
      return fail("unchanged current-user private original-copy inode required");
    return fail(f.error());
  }
  auto opened = f->stat();
  if (!opened || opened->dev != examined->dev || opened->ino != examined->ino ||
      !platform::checkPrivateHandle(*f, false)) {
    return fail("unchanged current-user private original-copy inode required");
  }
  return std::move(*f);
}

// The saved-copy proof up to the copy's first byte.
crypto::HmacSha256 proofHash(const Metadata& metadata) {
  // The metadata was validated: the challenge is 64 hex.
  std::vector<std::uint8_t> key =
      encoding::hexDecode(metadata.challenge).value_or(std::vector<std::uint8_t>{});
  crypto::HmacSha256 proof(key);
  proof.update(kCopyProofLabel);
  proof.update(json::encode(metadata));
  proof.update(std::string_view("\0", 1));
  return proof;
}

// Feeds exactly `bytes` bytes of the copy to the proof and to a fresh
// SHA-256, then proves the end with one more byte asked for.
Result<crypto::Sha256Digest> copyArchive(const Context& ctx, crypto::HmacSha256& proof, io::Reader& file,
                                         std::uint64_t bytes) {
  constexpr std::string_view kInterrupted = "encrypted original copy interrupted or truncated";
  io::ContextReader cancellable(ctx, file);
  crypto::Sha256 sha;
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (std::uint64_t left = bytes; left > 0;) {
    auto chunk = std::span(buf).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    auto n = cancellable.read(chunk);
    if (!n) return fail(n.error().wrap(kInterrupted));
    if (*n == 0) return fail(io::ErrEOF().wrap(kInterrupted));
    proof.update(chunk.first(*n));
    sha.update(chunk.first(*n));
    left -= *n;
  }
  ZORV_TRY(ctx.err());
  std::uint8_t extra = 0;
  auto n = file.read(std::span(&extra, 1));
  if (!n || *n != 0) return fail("trailing original-copy bytes");
  return sha.finish();
}

// The size check and the one pass of VerifyFile over an open copy, the
// metadata already valid.
Result<Receipt> verifyOpened(const Context& ctx, const fs::File& file, const Metadata& metadata) {
  const std::uint64_t expected = static_cast<std::uint64_t>(metadata.reference.bytes);
  auto info = file.stat();
  if (!info) return fail(info.error());
  if (info->size != expected) return fail("exact original-copy encrypted file size required");
  if (verifySeams().afterSizeCheck) verifySeams().afterSizeCheck();
  crypto::HmacSha256 proof = proofHash(metadata);
  SeamReader source(file);
  crypto::Sha256Digest sha = ZORV_TRY(copyArchive(ctx, proof, source, expected));
  if (encoding::hexEncode(sha) != metadata.reference.sha256) {
    return fail("encrypted original-copy checksum differs");
  }
  return Receipt{metadata, encoding::hexEncode(proof.finish())};
}

}  // namespace

Status Scope::Validate() const {
  if (!wirepatterns::identifierPattern.matches(projectId) ||
      !wirepatterns::identifierPattern.matches(profileId) || !encoding::isUuidText(captureId)) {
    return fail("exact original-copy project/profile/capture scope required");
  }
  return ok();
}

Status Metadata::Validate(const Scope& expected) const {
  if (!expected.Validate() || scope != expected || formatVersion != 1 || !validReference(reference, *this) ||
      !wirepatterns::sha256Pattern.matches(challenge) || trustedKeys.empty() ||
      trustedKeys.size() > kMaxTrustedKeys) {
    return fail("bounded original-copy reference and challenge required");
  }
  for (const auto& [id, keyText] : trustedKeys) {
    if (!wirepatterns::identifierPattern.matches(id) || keyText.size() > kMaxKeyTextBytes) {
      return fail("bounded original public signing keys required");
    }
    if (!ed25519Pem(keyText)) return fail("original copy accepts only public Ed25519 SPKI keys");
  }
  return ok();
}

Status Receipt::Validate(const Scope& expected) const {
  ZORV_TRY(metadata.Validate(expected));
  if (!wirepatterns::sha256Pattern.matches(proof))
    return fail("saved original-copy possession proof required");
  return ok();
}

Result<std::string> TransferDigest(const Metadata& metadata) {
  ZORV_TRY(metadata.Validate(metadata.scope));
  return encoding::hexEncode(crypto::sha256(json::encode(metadata)));
}

namespace detail {
void setVerifyFileSeams(VerifyFileSeams seams) { verifySeams() = std::move(seams); }
}  // namespace detail

Result<Receipt> VerifyFile(const Context& ctx, std::string_view path, const Metadata& metadata) {
  ZORV_TRY(metadata.Validate(metadata.scope));
  fs::File file = ZORV_TRY(openPrivateFile(path, kMaxCopyBytes));
  return verifyOpened(ctx, file, metadata);
}

Result<fs::File> OpenCopyFile(std::string_view path) { return openPrivateFile(path, kMaxCopyBytes); }

Result<Receipt> VerifyOpenedFile(const Context& ctx, const fs::File& file, const Metadata& metadata) {
  ZORV_TRY(metadata.Validate(metadata.scope));
  return verifyOpened(ctx, file, metadata);
}

}  // namespace zorv::originalcopy
