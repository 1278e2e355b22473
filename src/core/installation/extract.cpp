#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "base/archive/zip.hpp"
#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/text/unicode.hpp"
#include "core/installation/installation.hpp"
#include "core/installation/installation_shared.hpp"

namespace zorv::installation {

namespace {

constexpr std::size_t kCopyChunk = 256 << 10;

// Every ancestor up to "/" must be a real directory, so that the new
// release lands where its path says.
Status checkAncestors(std::string_view destination) {
  std::string p(destination);
  do {
    p = text::dir(p);
    auto info = fs::lstat(p);
    if (!info || !info->isDir()) return fail("regular existing installation ancestors required");
  } while (p != "/");
  return ok();
}

// Steps 4 and 5: the archive is opened once, without blocking on a FIFO,
// and everything after reads that one handle.
Result<fs::File> openPinnedArchive(std::string_view archive, std::string_view archiveSHA256) {
  fs::File f = ZORV_TRY(fs::open(archive, O_RDONLY | O_NONBLOCK));
  auto info = f.stat();
  if (!info || !info->isRegular() || info->size < 1 || info->size > kMaxArchiveBytes)
    return fail("bounded regular installer archive required");
  io::FdReader whole(f.fd(), f.name());
  io::LimitReader limited(whole, info->size + 1);
  auto digest = crypto::sha256Reader(limited);
  if (!digest || digest->size != info->size || encoding::hexEncode(digest->digest) != archiveSHA256)
    return fail("installer archive integrity failed");
  return f;
}

// A zip member is a regular file when its type bits say so or say nothing,
// as FAT, NTFS and VFAT creators and a Unix member without attributes leave
// them.
bool regularMember(const archive::ZipMember& m) {
  mode_t type = m.mode & S_IFMT;
  return type == 0 || type == S_IFREG;
}

// Steps 6 to 8: the member list, judged whole before anything is created.
Status checkMembers(const archive::ZipArchive& zip) {
  if (zip.size() < kMinArchiveMembers || zip.size() > kMaxArchiveMembers)
    return fail("bounded complete installer archive required");
  std::set<std::string> seen;
  std::uint64_t sum = 0;
  bool inventory = false;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    archive::ZipMember m = ZORV_TRY(zip.member(i));
    std::string lower = text::simpleLower(m.name);
    if (!archiveName(m.name) || !regularMember(m) || m.size > kMaxMemberBytes || !seen.insert(lower).second)
      return fail("unsafe installer archive member");
    sum += m.size;
    if (sum > kMaxInstalledBytes) return fail("installer archive exceeds installed size bound");
    inventory = inventory || lower == kInventoryName;
  }
  if (!inventory) return fail("installer inventory missing");
  return ok();
}

// The member's parent directories beneath the root, each made exactly
// 0700; one that exists as anything but a directory fails with the mkdir's
// own error.
Status makeParents(const fs::Root& root, std::string_view name) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos;
       slash = name.find('/', slash + 1)) {
    std::string dir(name.substr(0, slash));
    if (auto info = root.lstat(dir); info && info->isDir()) continue;
    ZORV_TRY(root.mkdir(dir, 0700));
    ZORV_TRY(root.chmod(dir, 0700));
  }
  return ok();
}

// Copies at most size + 1 bytes, so a member longer than declared shows.
Result<std::uint64_t> copyMember(archive::ZipMemberReader& member, const fs::File& out, std::uint64_t size) {
  io::LimitReader limited(member, size + 1);
  // Most members are small: a buffer no larger than the member spares each
  // one a large zeroed allocation.
  std::vector<std::uint8_t> buf(std::min<std::uint64_t>(kCopyChunk, size + 1));
  std::uint64_t copied = 0;
  for (;;) {
    std::size_t n = ZORV_TRY(limited.read(buf));
    if (n == 0) break;
    ZORV_TRY(out.write(std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
    copied += n;
  }
  return copied;
}

Status extractMember(const archive::ZipArchive& zip, std::uint64_t index, const archive::ZipMember& m,
                     const fs::Root& root) {
  ZORV_TRY(makeParents(root, m.name));
  auto member = ZORV_TRY(zip.openMember(index));
  mode_t mode = (m.mode & 0111) != 0 ? 0700 : 0600;
  fs::File out = ZORV_TRY(root.openNoLinks(m.name, O_WRONLY | O_CREAT | O_EXCL, mode));
  ZORV_TRY(out.chmod(mode));
  auto copied = copyMember(*member, out, m.size);
  member.reset();
  Status closed = out.close();
  std::string sentence = "installer archive member could not be extracted: " + m.name;
  if (!copied) return fail(Error::withCause(sentence, copied.error()));
  if (!closed) return fail(Error::withCause(sentence, closed.error()));
  if (*copied != m.size) return fail(sentence);
  return ok();
}

Status extractInto(const archive::ZipArchive& zip, fs::File destination, std::string_view component,
                   std::string_view version, const std::string& path) {
  fs::Root root = ZORV_TRY(fs::Root::fromDirectory(std::move(destination)));
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    archive::ZipMember m = ZORV_TRY(zip.member(i));
    ZORV_TRY(extractMember(zip, i, m, root));
  }
  ZORV_TRY(Verify(path, component, version));
  return ok();
}

}  // namespace

Status Extract(std::string_view archive, std::string_view archiveSHA256, std::string_view destination,
               std::string_view component, std::string_view version) {
  if (!lowerHex64(archiveSHA256) || !canonicalAbsolute(destination))
    return fail("pinned archive and canonical new release required");
  // A file in place of an ancestor also means there is no destination:
  // the ancestors' own rule names that case.
  if (auto existing = fs::lstat(destination);
      existing || (!existing.error().isNotFound() && existing.error().sysErrno() != ENOTDIR)) {
    return fail("installation destination must not exist");
  }
  ZORV_TRY(checkAncestors(destination));

  fs::File file = ZORV_TRY(openPinnedArchive(archive, archiveSHA256));
  archive::ZipArchive zip = ZORV_TRY(archive::ZipArchive::open(file.fd(), file.name()));
  ZORV_TRY(checkMembers(zip));

  std::string path(destination);
  fs::File parent = ZORV_TRY(fs::openDirectoryPath(text::dir(path)));
  fs::File made = ZORV_TRY(fs::makeDirectoryAt(parent, text::base(path), fs::NewDirectory{}));
  Status st = extractInto(zip, std::move(made), component, version, path);
  if (st) return ok();
  Status removed = fs::removeTreeAt(parent, text::base(path));
  if (!removed) return fail(join({st.error(), removed.error()}));
  return st;
}

}  // namespace zorv::installation
