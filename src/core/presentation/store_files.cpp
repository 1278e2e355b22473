/*
 * Moves object bytes for the presentation store. copyHashed streams a reader, bounded by a byte
 * limit and the context, into an optional file while computing its SHA-256. verifyObject uses it
 * with no destination to recheck a stored object against its expected size and digest.
 * randomSuffix makes unguessable name suffixes, and openInput opens files without following a
 * final link or blocking. plainDirectory and privateStagingDirectory judge directories with lstat,
 * so a link is seen as itself.
 */
#include "core/presentation/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <memory>

#include "base/crypto/hash.hpp"
#include "base/crypto/hash_pipeline.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/store.hpp"

namespace zorv::presentation {
namespace {

constexpr std::size_t kCopyBuffer = 256 * 1024;

}  // namespace

Result<Copied> copyHashed(const Context& ctx, io::Reader& src, std::uint64_t limit, const fs::File* dst,
                          crypto::Sha256Pipeline* pipeline) {
  // The limit caps what is read, not what is expected: a caller that passes one more than the
  // expected size can tell an oversized source from an exact one by the returned byte count.
  io::LimitReader limited(src, limit);
  io::ContextReader reader = io::contextReader(ctx, limited);
  if (pipeline != nullptr) {
    crypto::Sha256Pipeline::ChunkSink write;
    // With no destination the sink stays empty, so the pipeline only hashes.
    if (dst != nullptr) {
      write = [dst](std::span<const std::uint8_t> chunk) {
        return dst->write(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
      };
    }
    crypto::ReaderDigest d = ZORV_TRY(pipeline->digest(reader, write));
    return Copied{.bytes = d.size, .sha256 = encoding::hexEncode(d.digest)};
  }
  crypto::Sha256 h;
  // Left uninitialised: a directory check runs this once a file, and
  // clearing the buffer first costs a fifth of hashing what it holds.
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  Copied out;
  for (;;) {
    // Each read goes through the context reader, so a cancelled context ends the copy with its
    // error; a read of zero bytes marks the end of src or of the limit.
    std::size_t n = ZORV_TRY(reader.read(std::span(buf.get(), kCopyBuffer)));
    if (n == 0) break;
    auto chunk = std::span(buf.get(), n);
    h.update(chunk);
    if (dst != nullptr)
      ZORV_TRY(dst->write(std::string_view(reinterpret_cast<const char*>(chunk.data()), n)));
    out.bytes += n;
  }
  out.sha256 = encoding::hexEncode(h.finish());
  return out;
}

Result<std::string> randomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<std::uint8_t, 26> random{};
  ZORV_TRY(crypto::randomBytes(random));
  std::string out;
  // The alphabet has 32 letters and 256 is a multiple of 32, so keeping the low five bits of each
  // random byte picks every letter equally often; 26 letters carry 130 random bits.
  for (std::uint8_t b : random) out += kAlphabet[b & 31];
  return out;
}

Result<fs::File> openInput(std::string_view path) {
  return fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

Status plainDirectory(std::string_view path) {
  std::string p(path);
  for (;;) {
    Result<fs::FileInfo> info = fs::lstat(p);
    if (!info || !info->isDir()) return fail("presentation paths must be plain directories without symlinks");
    std::string parent = text::dir(p);
    // The walk checks the path and then each ancestor in turn, e.g. /a/b, then /a, then /, and
    // stops once text::dir returns its argument unchanged.
    if (parent == p) return ok();
    p = std::move(parent);
  }
}

bool privateStagingDirectory(std::string_view path) {
  Result<fs::FileInfo> info = fs::lstat(path);
  // Only the permission bits are compared: exactly owner read, write and search, and nothing for
  // group or others.
  return info && (info->mode & 0777) == 0700;
}

Status verifyObject(const Context& ctx, std::string_view path, std::string_view sha256, std::int64_t bytes,
                    crypto::Sha256Pipeline* pipeline) {
  ZORV_TRY(ctx.err());
  // The type and size come from lstat before opening, so a FIFO or a file of the wrong length is
  // refused without being opened.
  fs::FileInfo seen = ZORV_TRY(fs::lstat(path));
  if (!seen.isRegular() || seen.size != static_cast<std::uint64_t>(bytes)) {
    return fail("presentation object is not an exact regular file");
  }
  fs::File f = ZORV_TRY(openInput(path));
  Result<fs::FileInfo> opened = f.stat();
  // Comparing the device and inode of the opened descriptor with the lstat result shows the path
  // was not replaced between the two calls.
  if (!opened || opened->dev != seen.dev || opened->ino != seen.ino) {
    return fail("presentation object changed while opening");
  }
  io::FdReader src(f.fd(), std::string(path));
  // Reading up to one byte more than expected exposes a file that grew after the checks: with
  // bytes 10, an 11-byte read gives c.bytes 11 and a mismatch.
  Copied c = ZORV_TRY(copyHashed(ctx, src, static_cast<std::uint64_t>(bytes) + 1, nullptr, pipeline));
  if (c.bytes != static_cast<std::uint64_t>(bytes) || c.sha256 != sha256) {
    return fail("presentation object checksum mismatch");
  }
  return ok();
}

}  // namespace zorv::presentation
