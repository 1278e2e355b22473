/*
 * Reads a signed project package from one stream. openTar stacks a raw-length limit, cancellation,
 * a buffer, optional gzip and a decompressed budget under a tar reader. verifyPackage takes the
 * first two entries as manifest and signature and verifies them before reading any artifact. It
 * writes them and then each artifact into a fresh 0700 directory and ends with finish's check of
 * what follows the archive. Artifacts are hashed as they are copied. writeNewFile removes its own
 * partial file, and DirectoryGuard removes the whole directory on any failure before keep.
 */
#include "runtime/manager/releases/package.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/directories.hpp"

namespace zorv::manager {

namespace {

// Per-entry cap for manifest.json and manifest.sig, the same 1 MiB as the manifest size rule.
constexpr std::int64_t kMaxMetadataBytes = 1048576;
// Bytes allowed after the tar end; each of them must be zero.
constexpr std::size_t kMaxTrailingBytes = 1048576;
// Copy buffer; a 600 KiB file takes three writes (256 + 256 + 88 KiB).
constexpr std::size_t kCopyChunk = 256 * 1024;

// One letter or digit, then up to 200 letters, digits, '_', '.' or '-': no slash, and no leading
// dot.
const managerwire::Pattern artifactNamePattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$");

// Tar typeflag '0', or NUL as in old-style headers.
bool regularType(char type) { return type == '0' || type == '\0'; }

// Consumes every entry after the metadata until the tar reader reports EOF; any other read error
// is returned. Each entry must have a new, pattern-matching regular name, no link, a size from 1
// to entrySize, and a hash in the manifest. accepted holds only names found in hashes, without
// repeats, so equal sizes at the end mean every signed artifact arrived.
Status readArtifacts(const Context& ctx, tarInput& input, const std::string& dir, const Manifest& manifest,
                     const PackageLimits& limits) {
  std::set<std::string> accepted;
  std::int64_t total = 0;
  for (;;) {
    auto next = input.archive().next();
    if (!next) {
      if (is(next.error(), io::ErrEOF())) break;
      return fail(next.error());
    }
    const archive::TarHeader& h = *next;
    if (!artifactNamePattern.matches(h.name) || accepted.contains(h.name) || !regularType(h.type) ||
        !h.linkName.empty() || h.size < 1 || h.size > limits.entrySize) {
      return fail("unsafe, duplicate or oversized package artifact");
    }
    auto want = manifest.hashes.find(h.name);
    if (want == manifest.hashes.end()) return fail("package artifact not present in signed inventory");
    // The running total is checked before the file is created. With artifacts of 9, 700 and 7
    // bytes, a total limit of 716 passes and 715 fails before the third write.
    total += h.size;
    if (total > limits.total) return fail("package uncompressed size limit exceeded");
    // Space for the artifact plus the reserve is checked before its first byte is written.
    ZORV_TRY(checkSpace(dir, static_cast<std::uint64_t>(h.size) + limits.spaceReserve));
    // Reading through the context lets cancellation stop a large entry mid-copy, and the hash sees
    // exactly the bytes written.
    io::ContextReader content(ctx, input.archive());
    HashingReader hashed(content);
    // writeNewFile insists on exactly h.size bytes and refuses an existing name, so an artifact
    // named manifest.json collides with the metadata file already there.
    ZORV_TRY(writeNewFile(text::join(dir, h.name), hashed, static_cast<std::uint64_t>(h.size), 0600));
    // On a mismatch the file stays, and verifyPackage's guard removes the directory.
    if (encoding::hexEncode(hashed.hash.finish()) != want->second) {
      return fail("package artifact checksum mismatch: " + h.name);
    }
    accepted.insert(h.name);
  }
  if (accepted.size() != manifest.hashes.size()) return fail("package artifact inventory incomplete");
  return ok();
}

}  // namespace

// Only the n bytes actually read are hashed, not the whole buffer.
Result<std::size_t> HashingReader::read(std::span<std::uint8_t> buf) {
  std::size_t n = ZORV_TRY(inner_.read(buf));
  hash.update(buf.first(n));
  return n;
}

// Eight random bytes give the 16 hex digits of the name. An existing name is retried, up to 100
// tries in all; any other mkdir error is returned at once.
Result<std::string> createPrivateDirectory(std::string_view parent, std::string_view prefix) {
  constexpr int kTries = 100;
  for (int i = 0;; ++i) {
    std::array<std::uint8_t, 8> random{};
    ZORV_TRY(crypto::randomBytes(random));
    std::string path = text::join(parent, std::string(prefix) + encoding::hexEncode(random));
    auto made = fs::mkdir(path, 0700);
    if (made) {
      // The umask may have taken bits from the mode; owner-only is what counts.
      if (auto st = fs::chmod(path, 0700); !st) {
        (void)fs::removeAll(path);
        return fail(st.error());
      }
      return path;
    }
    // On the hundredth EEXIST that error is returned.
    if (made.error().sysErrno() != EEXIST || i + 1 >= kTries) return fail(made.error());
  }
}

DirectoryGuard::~DirectoryGuard() {
  // An empty path means keep() was called.
  if (!path_.empty()) (void)fs::removeAll(path_);
}

// A request larger than what remains is clamped, so the budget is never overrun. With nothing
// left, a read fails even when the inner stream is at its end; a budget equal to the archive size
// therefore fails in finish.
Result<std::size_t> archiveBudget::read(std::span<std::uint8_t> buf) {
  if (remaining_ <= 0) return fail("archive uncompressed size limit exceeded");
  if (static_cast<std::uint64_t>(remaining_) < buf.size())
    buf = buf.first(static_cast<std::size_t>(remaining_));
  std::size_t n = ZORV_TRY(inner_.read(buf));
  remaining_ -= static_cast<std::int64_t>(n);
  return n;
}

// Members are built in declaration order, each wrapping the one before it, so reordering these
// fields would bind a reader to an unbuilt one.
tarInput::tarInput(const Context& ctx, io::Reader& raw, std::uint64_t rawLimit)
    : limited_(raw, rawLimit + 1), cancellable_(ctx, limited_), buffer_(cancellable_) {}

Result<std::unique_ptr<tarInput>> openTar(const Context& ctx, io::Reader& raw, std::uint64_t rawLimit,
                                          std::int64_t budget) {
  // On the heap so the members keep their addresses once they refer to each other.
  auto in = std::make_unique<tarInput>(ctx, raw, rawLimit);
  // Two bytes are peeked without being consumed; a one-byte stream fails here.
  auto magic = ZORV_TRY(in->buffer_.peek(2));
  io::Reader* content = &in->buffer_;
  // The gzip magic bytes; anything else is read as plain tar.
  if (magic[0] == 0x1f && magic[1] == 0x8b) {
    // The reader stops at the end of its one member; finish looks beyond it.
    in->zip_ = std::make_unique<archive::GzipReader>(in->buffer_);
    content = in->zip_.get();
  }
  // The budget counts decompressed bytes for gzip and raw bytes otherwise.
  in->content_ = std::make_unique<archiveBudget>(*content, budget);
  in->archive_ = std::make_unique<archive::TarReader>(*in->content_);
  return in;
}

Status tarInput::finish() {
  // Asking for one byte past the limit tells exactly 1 MiB apart from more.
  auto rest = ZORV_TRY(io::readAll(*content_, kMaxTrailingBytes + 1));
  if (rest.size() > kMaxTrailingBytes ||
      std::any_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail("trailing or excessive tar content");
  }
  if (zip_) {
    // The member's checksum was checked when its end was read above. The
    // decompressor may hold raw bytes beyond the member: ask before closing.
    bool trailing = zip_->trailingInput();
    // Closed before the trailing result is acted on, so a failing stream still closes.
    zip_->close();
    if (trailing) return fail("trailing compressed package stream");
  }
  return ok();
}

void tarInput::close() {
  if (zip_) zip_->close();
}

Result<std::string> metadataEntry(archive::TarReader& tar, std::string_view name) {
  // Takes the very next header; an error from the tar reader, including the end of the archive, is
  // returned as it is.
  archive::TarHeader h = ZORV_TRY(tar.next());
  if (h.name != name || !regularType(h.type) || !h.linkName.empty() || h.size < 1 ||
      h.size > kMaxMetadataBytes) {
    return fail("signed package metadata must be first, regular and bounded");
  }
  // Sized from the header; readFull fails if the entry ends short.
  std::string bytes(static_cast<std::size_t>(h.size), '\0');
  ZORV_TRY(io::readFull(tar, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())));
  return bytes;
}

namespace detail {

Result<VerifiedPackage> verifyPackage(const Context& ctx, io::Reader& raw, std::string_view cacheDir,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId,
                                      const PackageLimits& limits) {
  VerifiedPackage out;
  // The directory comes first, and the guard is set up at once, so any later failure removes it.
  out.directory = ZORV_TRY(createPrivateDirectory(cacheDir, ".package-"));
  DirectoryGuard guard(out.directory);
  auto input = ZORV_TRY(openTar(ctx, raw, limits.rawLimit, limits.budget));
  // Declared after input and guard, so it is destroyed first: the decompressor closes before input
  // is freed and before the directory is removed.
  struct Closer {
    tarInput& in;
    ~Closer() { in.close(); }
  } closer{*input};
  // The manifest and then the signature must be the first two entries, in that order.
  out.rawManifest = ZORV_TRY(metadataEntry(input->archive(), "manifest.json"));
  out.signature = ZORV_TRY(metadataEntry(input->archive(), "manifest.sig"));
  // Verification happens before anything is written or any artifact is read; after a bad signature
  // only the metadata entries and one buffer fill have been read.
  out.manifest = ZORV_TRY(
      VerifyManifest(out.rawManifest, encoding::bytesOf(out.signature), trustedKeys, projectId, profileId));
  // Both metadata files are written before the artifacts, so an artifact may not reuse their
  // names.
  for (const auto& [name, bytes] :
       {std::pair<const char*, std::string_view>{"manifest.json", out.rawManifest},
        {"manifest.sig", out.signature}}) {
    io::BytesReader r(bytes);
    ZORV_TRY(writeNewFile(text::join(out.directory, name), r, bytes.size(), 0600));
  }
  ZORV_TRY(readArtifacts(ctx, *input, out.directory, out.manifest, limits));
  // Runs only after readArtifacts has seen the tar reader's end.
  ZORV_TRY(input->finish());
  // Kept only after every check has passed; the caller then owns the directory.
  guard.keep();
  return out;
}

}  // namespace detail

Result<VerifiedPackage> VerifyPackage(const Context& ctx, io::Reader& raw, std::string_view cacheDir,
                                      const std::map<std::string, std::string>& trustedKeys,
                                      std::string_view projectId, std::string_view profileId) {
  // Production default limits.
  return detail::verifyPackage(ctx, raw, cacheDir, trustedKeys, projectId, profileId, PackageLimits{});
}

Status writeNewFile(std::string_view path, io::Reader& reader, std::uint64_t size, mode_t mode) {
  // O_EXCL and O_NOFOLLOW make an existing file or link at path fail the open, untouched and not
  // removed.
  fs::File f = ZORV_TRY(fs::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  auto fill = [&]() -> Status {
    // The limit of size + 1 exposes a longer source instead of truncating it. For "hello" with
    // size 4, five bytes are read, copied reaches 5 > 4, and the count mismatch follows.
    io::LimitReader bounded(reader, size + 1);
    // The chunk is never larger than size + 1.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size + 1)));
    std::uint64_t copied = 0;
    for (;;) {
      std::size_t n = ZORV_TRY(bounded.read(chunk));
      if (n == 0) break;
      copied += n;
      // The excess bytes are never written.
      if (copied > size) break;
      ZORV_TRY(f.write(std::string_view(reinterpret_cast<const char*>(chunk.data()), n)));
    }
    if (copied != size) return fail("artifact byte count mismatch");
    // Reapplied because the open's mode was reduced by the umask.
    ZORV_TRY(f.chmod(mode));
    // Flushed before close, and close's own error is returned.
    ZORV_TRY(f.sync());
    return f.close();
  };
  Status st = fill();
  // Closes and then removes the file; a failed open has already returned above.
  if (!st) {
    (void)f.close();
    (void)fs::removeFile(path);
  }
  return st;
}

}  // namespace zorv::manager
