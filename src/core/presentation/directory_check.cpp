/*
 * Verifies a compiled presentation directory against its manifest. walk traverses the tree depth
 * first without following links, counts entries, and moves each file's manifest entry into a work
 * list, failing on any undeclared file. checkTree then fails if any declared artifact was not
 * found. verifyInParallel checks the work list with up to kMaxVerifiers threads sharing a
 * cancellable child context, each thread using a Sha256Pipeline of its own. Windows executables of
 * certain roles are also checked for PE32+ headers, and the native executable's item fills the
 * caller's bridge.
 */
#include "core/presentation/directory_check.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "base/crypto/hash_pipeline.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader_at.hpp"
#include "core/presentation/store.hpp"
#include "core/presentation/windows_native.hpp"

namespace zorv::presentation {

namespace {

constexpr std::string_view kDosMissing = "DOS header missing from Windows executable";
constexpr std::string_view kHeaderOutOfBounds = "Windows executable header out of bounds";
constexpr std::string_view kSignatureMissing = "PE signature missing from Windows executable";
constexpr std::string_view kLoaderType = "Windows x64 executable or loader type differs";

// Little-endian read of `width` bytes starting at `at`, taken from the highest byte down: {0x64,
// 0x86} with width 2 gives 0x8664. Callers keep at + width within b.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// A slash is added only when `dir` lacks one, so "/" and "x" give "/x", not "//x".
std::string joined(std::string_view dir, std::string_view rel) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(rel);
}

// One open directory of the walk and the names still to visit in it.
struct Frame {
  fs::File dir;
  std::string rel;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Reads one name more than the limit allows so that a crowded directory is
// refused by the count, not listed whole.
Result<Frame> openFrame(fs::File dir, std::string rel) {
  // Reads at most kMaxDirectoryEntries + 1 (65537) names.
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(dir, kMaxDirectoryEntries + 1));
  return Frame{std::move(dir), std::move(rel), std::move(names), 0};
}

// Depth first in byte order of names, without following links; every entry
// but a directory must be an expected artifact, which then moves to the work
// list.
Result<std::vector<directoryArtifact>> walk(const Context& ctx, std::string_view root,
                                            std::map<std::string, const Artifact*>& expected,
                                            const EntrySeen& seen) {
  ZORV_TRY(ctx.err());
  std::vector<Frame> stack;
  stack.push_back(ZORV_TRY(openFrame(ZORV_TRY(fs::openDirectory(root)), "")));
  // The count starts at 1 for the root itself, so at most 65535 entries beneath it pass the limit
  // check below.
  std::size_t count = 1;
  std::vector<directoryArtifact> work;
  while (!stack.empty()) {
    // `top` and `name` refer into the stack and are used only before push_back, which may
    // reallocate. The next iteration re-reads back().
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    ZORV_TRY(ctx.err());
    // lstat describes the entry itself, so a link is never taken for the directory it points to.
    fs::FileInfo info = ZORV_TRY(fs::lstatAt(top.dir, name));
    // `seen` is shown each entry before the limit and declaration checks, including an entry that
    // then fails them.
    if (seen) seen(info);
    if (++count > kMaxDirectoryEntries) return fail("compiled presentation directory entry limit exceeded");
    if (info.isDir()) {
      fs::File sub =
          ZORV_TRY(fs::openAt(top.dir.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      stack.push_back(ZORV_TRY(openFrame(std::move(sub), std::move(rel))));
      continue;
    }
    auto it = expected.find(rel);
    if (it == expected.end()) return fail("undeclared file in compiled presentation");
    work.push_back({joined(root, rel), *it->second});
    // Erasing the entry leaves `expected` holding exactly the artifacts never found, which
    // checkTree tests next.
    expected.erase(it);
  }
  return work;
}

// A system_error, such as a failed thread start, keeps its error code; any other exception keeps
// its message.
Error verifierNotStarted(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
    return Error::sysBare(sys->code().value());
  return Error::msg(e.what());
}

}  // namespace

Status checkWindowsPE64(const std::string& filename, std::int64_t expectedSize, bool dll) {
  Result<fs::File> opened = openVerifiedArtifact(filename, expectedSize, kDosMissing);
  if (!opened) return fail(opened.error());
  const auto size = static_cast<std::uint64_t>(expectedSize);
  io::FdReaderAt reader(opened->fd(), filename, size);
  std::array<std::uint8_t, 64> dos{};
  // The first 64 bytes are the DOS header, which must begin with "MZ".
  if (!io::readFullAt(reader, dos, 0) || dos[0] != 'M' || dos[1] != 'Z')
    return fail(std::string(kDosMissing));
  // The PE header's offset is the 4-byte field at byte 60 of the DOS header.
  const std::uint64_t offset = le(dos, 60, 4);
  // The PE header must lie after the DOS header and within 1 MiB. Its first 26 bytes must also fit
  // in the file, so an offset of 128 needs a size of at least 154.
  if (offset < 64 || offset > 1048576 || expectedSize < 0 || size < offset + 26) {
    return fail(std::string(kHeaderOutOfBounds));
  }
  std::array<std::uint8_t, 26> pe{};
  if (!io::readFullAt(reader, pe, offset) || std::memcmp(pe.data(), "PE\0\0", 4) != 0) {
    return fail(std::string(kSignatureMissing));
  }
  // Within the 26 bytes, the optional header's size is at byte 20, the characteristics at 22 and
  // the optional magic at 24.
  const std::uint32_t optionalSize = le(pe, 20, 2);
  const std::uint32_t characteristics = le(pe, 22, 2);
  // Requires machine 0x8664 (x64), magic 0x20b (PE32+), an optional header of at least 112 bytes
  // that fits in the file, and the executable-image flag. The DLL flag must match `dll`. For
  // example, offset 128 with a 240-byte optional header needs a size of at least 392.
  if (le(pe, 4, 2) != 0x8664 || le(pe, 24, 2) != 0x20b || optionalSize < 112 ||
      size < offset + optionalSize + 24 || (characteristics & 0x0002) == 0 ||
      ((characteristics & 0x2000) != 0) != dll) {
    return fail(std::string(kLoaderType));
  }
  return ok();
}

Status verifyDirectoryArtifact(const Context& ctx, std::string_view platform, const std::string& filename,
                               const Artifact& artifact, crypto::Sha256Pipeline* pipeline) {
  // Size and digest are checked first. The header check then applies only on windows-amd64 to
  // backend, webview host and webview library roles, and only a webview library is expected to be
  // a DLL.
  ZORV_TRY(verifyObject(ctx, filename, artifact.sha256, artifact.bytes, pipeline));
  const bool checked = artifact.role == role::backend || artifact.role == role::webviewHost ||
                       artifact.role == role::webviewLibrary;
  if (platform != "windows-amd64" || !checked) return ok();
  Status pe = checkWindowsPE64(filename, artifact.bytes, artifact.role == role::webviewLibrary);
  if (!pe) return fail(pe.error().wrap(artifact.path));
  return ok();
}

Status verifyInParallel(const Context& ctx, std::span<const directoryArtifact> work, const VerifyItem& verify,
                        const VerifierStart& start) {
  // Cancelling the child stops the other verifiers at their next item, and its cause becomes the
  // result.
  auto [child, cancel] = ctx.withCancelCause();
  // With an empty work list, n is 0: no thread starts and the child's cause is returned directly.
  const std::size_t n = std::min(kMaxVerifiers, work.size());
  // Each thread gets its own copy of the child context and cancel function, while work and verify
  // are shared by reference.
  auto verifier = [&work, &verify, n, c = child, stop = cancel](std::size_t first) {
    for (std::size_t i = first; i < work.size(); i += n) {
      if (c.done()) return;
      Status s = ok();
      // Exceptions become failures so that none escapes a thread, which would end the process.
      try {
        s = verify(c, work[i]);
      } catch (const std::exception& e) {
        s = fail(Error::msg(e.what()));
      }
      if (!s) {
        stop(s.error());
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    try {
      // The body refers to `verifier` by reference, which holds because every thread is joined
      // before this function returns.
      std::function<void()> body = [&verifier, i] { verifier(i); };
      threads.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
    } catch (const std::exception& e) {
      cancel(verifierNotStarted(e));
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  return child.cause();
}

namespace {

Status checkTree(const Context& ctx, std::string_view dir, nativeBridge& bridge, const Manifest& manifest,
                 const EntrySeen& seen) {
  // Repeated here because checkVerifiedDirectoryNative reaches checkTree without the callers' own
  // check.
  if (!dir.starts_with('/')) return fail("absolute compiled presentation directory required");
  ZORV_TRY(plainDirectory(dir));
  std::map<std::string, const Artifact*> expected;
  // emplace keeps the first artifact for a repeated path.
  for (const Artifact& a : manifest.artifacts) expected.emplace(a.path, &a);
  std::vector<directoryArtifact> work = ZORV_TRY(walk(ctx, dir, expected, seen));
  if (!expected.empty()) return fail("compiled presentation artifact missing");
  // Each verifier reads through a pipeline of its own, which hashes one
  // chunk while the verifier reads the next. Verifier i takes items i, i + n,
  // ..., so an item's index names its verifier's pipeline.
  std::vector<std::unique_ptr<crypto::Sha256Pipeline>> pipelines;
  // As many pipelines as verifyInParallel starts verifiers, so index % size names the pipeline of
  // the verifier that owns the item. With 10 items, item 6 goes to verifier 2 and pipeline 2.
  for (std::size_t i = 0; i < std::min(kMaxVerifiers, work.size()); ++i) {
    pipelines.push_back(ZORV_TRY(crypto::Sha256Pipeline::start()));
  }
  auto verify = [&](const Context& c, const directoryArtifact& item) -> Status {
    crypto::Sha256Pipeline* pipeline =
        pipelines[static_cast<std::size_t>(&item - work.data()) % pipelines.size()].get();
    if (item.artifact.role != role::nativeExecutable) {
      return verifyDirectoryArtifact(c, manifest.platform, item.filename, item.artifact, pipeline);
    }
    // A manifest has one native executable: only this verifier writes the
    // bridge, and it is read after every verifier has been joined.
    bridge = ZORV_TRY(verifyWindowsNativeArtifact(c, item.filename, item.artifact, manifest, pipeline));
    return ok();
  };
  return verifyInParallel(ctx, work, verify);
}

}  // namespace

Status checkDirectory(const Context& ctx, std::string_view dir, nativeBridge& bridge,
                      const Manifest& manifest) {
  if (!dir.starts_with('/')) return fail("absolute compiled presentation directory required");
  // The manifest is validated against its own identity before the tree is touched.
  ZORV_TRY(manifest.Validate(manifest.identity));
  return checkTree(ctx, dir, bridge, manifest, {});
}

Result<nativeBridge> checkVerifiedDirectoryNative(const Context& ctx, std::string_view dir,
                                                  const Manifest& manifest, const EntrySeen& seen) {
  nativeBridge bridge;
  ZORV_TRY(checkTree(ctx, dir, bridge, manifest, seen));
  // For a native manifest, the result is InspectNative's bridge, not the one checkTree filled.
  if (manifest.native) return InspectNative(ctx, dir, manifest);
  return bridge;
}

Result<nativeBridge> CheckDirectoryNative(const Context& ctx, std::string_view dir,
                                          const Manifest& manifest) {
  if (!dir.starts_with('/')) return fail("absolute compiled presentation directory required");
  ZORV_TRY(manifest.Validate(manifest.identity));
  return checkVerifiedDirectoryNative(ctx, dir, manifest, {});
}

}  // namespace zorv::presentation
