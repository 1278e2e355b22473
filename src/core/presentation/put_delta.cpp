/*
 * Rebuilds a new content-addressed object from a zstd patch that uses a stored base object as its
 * dictionary, and opens presentation inputs by absolute path. PutDelta runs under the store lock.
 * It returns false if the output exists, reads and verifies the base, and spools the patch into
 * incoming/ with size and digest checks. It then checks the frame header and decodes into a second
 * incoming file with the same checks. Finally it syncs that file, makes it read-only and
 * hard-links it under objects/.
 */
#include <fcntl.h>

#include <array>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/delta.hpp"
#include "base/text/unicode.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "core/presentation/store.hpp"
#include "core/presentation/store_files.hpp"
#include "core/presentation/zstd_frame.hpp"

namespace zorv::presentation {
namespace {

// O_CREAT with O_EXCL makes each open create a new file and fail if the name exists; O_NOFOLLOW
// refuses a symlink as the final component.
constexpr int kIncomingFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;

Artifact objectOf(const std::string& sha256, std::int64_t bytes) {
  Artifact a;
  a.sha256 = sha256;
  a.bytes = bytes;
  return a;
}

Result<std::vector<std::uint8_t>> readBase(const Context& ctx, const fs::Root& dir,
                                           const BinaryDelta& delta) {
  fs::File base = ZORV_TRY(dir.openFile("objects/" + delta.baseSha256, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  io::FdReader reader(base.fd(), base.name());
  return readDeltaDictionary(ctx, reader, objectOf(delta.baseSha256, delta.baseBytes));
}

// The patch's leading bytes, read from a fresh descriptor at its start.
Status checkSpooledFrame(const fs::Root& dir, const std::string& name, std::int64_t outputBytes) {
  fs::File f = ZORV_TRY(dir.openFile(name, O_RDONLY | O_NOFOLLOW));
  std::string head = ZORV_TRY(f.readAtMost(kFrameHeaderProbe));
  return checkDeltaFrame(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()),
                         outputBytes);
}

// All three statuses are computed before the loop, so sync and chmod run even when the context is
// already done; close is reached only when none failed.
Status finishFile(const Context& ctx, fs::File& f) {
  std::vector<Error> errs;
  for (Status st : {ctx.err(), f.sync(), f.chmod(0444)}) {
    if (!st) errs.push_back(st.error());
  }
  if (!errs.empty()) return fail(join(std::move(errs)));
  return f.close();
}

}  // namespace

Result<std::vector<std::uint8_t>> readDeltaDictionary(const Context& ctx, io::Reader& reader,
                                                      const Artifact& artifact) {
  // A size below 1, above kMaxDeltaObjectBytes or a malformed digest is reported as the delta
  // being unavailable, not as corrupt input.
  if (artifact.bytes < 1 || artifact.bytes > kMaxDeltaObjectBytes || !wirepatterns::sha256Pattern.matches(artifact.sha256)) {
    return fail(ErrDeltaUnavailable());
  }
  io::ContextReader src = io::contextReader(ctx, reader);
  // One spare byte detects a longer source: for a 1000-byte base the buffer holds 1001, so a
  // 1001-byte reader fills it and filled differs from 1000.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(artifact.bytes) + 1);
  std::size_t filled = 0;
  while (filled < buf.size()) {
    std::size_t n = ZORV_TRY(src.read(std::span(buf).subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  if (filled != static_cast<std::size_t>(artifact.bytes) ||
      encoding::hexEncode(crypto::sha256(std::span(buf).first(filled))) != artifact.sha256) {
    return fail("binary delta base checksum/size differs");
  }
  buf.resize(filled);
  return buf;
}

Result<bool> Store::PutDelta(const Context& ctx, io::Reader* reader, const BinaryDelta& delta) const {
  ZORV_TRY(delta.Validate());
  if (reader == nullptr) return fail("binary delta patch input required");
  StoreLock held = ZORV_TRY(lock(ctx));
  Artifact output = objectOf(delta.outputSha256, delta.outputBytes);
  Status present = Check(ctx, output);
  // An existing output ends the call with false before the reader is touched.
  if (present) return false;
  if (!is(present.error(), ErrNotExist())) return fail(present.error());
  if (Status base = Check(ctx, objectOf(delta.baseSha256, delta.baseBytes)); !base) {
    return fail(is(base.error(), ErrNotExist()) ? ErrDeltaUnavailable() : base.error());
  }
  // Room for both spooled files; the two extra bytes match the one byte of headroom each copy
  // limit below allows.
  ZORV_TRY(reserve(delta.outputBytes + delta.patchBytes + 2));
  fs::Root dir = ZORV_TRY(fs::Root::open(root));
  std::vector<std::uint8_t> dictionary = ZORV_TRY(readBase(ctx, dir, delta));

  std::string patchName = "incoming/delta-" + ZORV_TRY(randomSuffix());
  Incoming patch(dir, patchName, ZORV_TRY(dir.openFile(patchName, kIncomingFlags, 0600)));
  Copied received =
      ZORV_TRY(copyHashed(ctx, *reader, static_cast<std::uint64_t>(delta.patchBytes) + 1, &patch.file()));
  if (received.bytes != static_cast<std::uint64_t>(delta.patchBytes) ||
      received.sha256 != delta.patchSha256) {
    return fail("binary delta patch checksum/size differs");
  }
  // The header is checked from the spooled copy before any decoder is created.
  ZORV_TRY(checkSpooledFrame(dir, patchName, delta.outputBytes));

  fs::File spooled = ZORV_TRY(dir.openFile(patchName, O_RDONLY | O_NOFOLLOW));
  io::FdReader patchReader(spooled.fd(), patchName);
  io::ContextReader compressed = io::contextReader(ctx, patchReader);
  std::unique_ptr<ZstdReader> decoder = ZORV_TRY(ZstdReader::open(compressed, dictionary));
  std::string outName = "incoming/reconstructed-" + ZORV_TRY(randomSuffix());
  Incoming rebuilt(dir, outName, ZORV_TRY(dir.openFile(outName, kIncomingFlags, 0600)));
  Copied made =
      ZORV_TRY(copyHashed(ctx, *decoder, static_cast<std::uint64_t>(delta.outputBytes) + 1, &rebuilt.file()));
  if (made.bytes != static_cast<std::uint64_t>(delta.outputBytes) || made.sha256 != delta.outputSha256) {
    return fail("binary delta reconstruction checksum/size differs");
  }
  // The object is synced and mode 0444 before its name appears under objects/.
  ZORV_TRY(finishFile(ctx, rebuilt.file()));

  Status linked = dir.link(outName, "objects/" + delta.outputSha256);
  if (!linked) {
    // EEXIST means the name is already taken: the existing object is checked and the call reports
    // false, as when it was present at the start.
    if (linked.error().sysErrno() != EEXIST) return fail(linked.error());
    ZORV_TRY(Check(ctx, output));
    return false;
  }
  ZORV_TRY(Check(ctx, output));
  ZORV_TRY(fs::syncDirectory(text::join(root, "objects")));
  return true;
}

Result<fs::File> openPresentationAsset(std::string_view path, const Artifact& artifact) {
  // Requires an absolute path that text::clean leaves unchanged, a well-formed digest and a
  // positive size; the digest is checked only for form here.
  if (!path.starts_with('/') || text::clean(path) != path || !wirepatterns::sha256Pattern.matches(artifact.sha256) ||
      artifact.bytes <= 0) {
    return fail("absolute content-addressed presentation input required");
  }
  ZORV_TRY(plainDirectory(text::dir(path)));
  Result<fs::FileInfo> seen = fs::lstat(path);
  if (!seen || !seen->isRegular() || seen->size != static_cast<std::uint64_t>(artifact.bytes)) {
    return fail("exact regular presentation input required");
  }
  fs::File f = ZORV_TRY(openInput(path));
  Result<fs::FileInfo> opened = f.stat();
  // Comparing the device and inode of the open file with what lstat saw refuses a file replaced
  // between the two calls.
  if (!opened || opened->dev != seen->dev || opened->ino != seen->ino) {
    return fail("presentation input changed while opening");
  }
  return f;
}

}  // namespace zorv::presentation
