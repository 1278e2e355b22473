#include "runtime/manager/provisioning/provision.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/io/reader_at.hpp"
#include "base/process/process.hpp"
#include "base/process/users.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// The prefix of what an installer creates before it is complete; only a
// rename without replacing gives it its real name.
constexpr std::string_view kInstallPrefix = ".zorv-install-";

// The directory at path made whole, or an error of the create.
Status mkdirWhole(std::string_view path, mode_t mode, fs::Owner owner) {
  const std::string cleaned = text::clean(path);
  Result<fs::File> parent = fs::openDirectoryPath(text::dir(cleaned));
  // A parent that cannot be had is the create's own failure.
  if (!parent) return fail(Error::sys(parent.error().sysErrno(), "mkdir", path));
  return makeWholeDirectoryAt(*parent, text::base(cleaned), mode, owner);
}

Error unexpectedFile(std::string_view path) {
  return Error::msg("unexpected protected installer file: " + std::string(path));
}

// An installer file is read and written at most this much at a time, so a
// 128 MiB executable costs a piece of memory, not its size.
constexpr std::size_t kInstallPiece = 1 << 20;

// What an installer file is to hold, offered in pieces in order. A source
// that ends up with fewer than `least` or more than `most` bytes is refused
// with `refused` once that shows, which may be after some pieces went out.
struct InstallSource {
  io::ReaderAt& bytes;
  std::uint64_t least = 0;
  std::uint64_t most = 0;
  Error refused = Error::msg("");
};

using PieceSink = std::function<Status(std::span<const std::uint8_t>)>;

Status eachPiece(const InstallSource& source, const PieceSink& each) {
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kInstallPiece, source.most + 1));
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t n = ZORV_TRY(source.bytes.readAt(std::span(buf.get(), size), offset));
    offset += n;
    if (offset > source.most) return fail(source.refused);
    if (n == 0) break;
    ZORV_TRY(each(std::span<const std::uint8_t>(buf.get(), n)));
  }
  if (offset < source.least) return fail(source.refused);
  return ok();
}

// The existing file is judged through one handle opened without following
// a link, so what is checked is what is read.
Status acceptExisting(std::string_view path, const InstallSource& source, mode_t mode) {
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    if (opened.error().sysErrno() == ELOOP) return fail(unexpectedFile(path));
    return fail(opened.error());
  }
  fs::FileInfo info = ZORV_TRY(opened->stat());
  if (!info.isRegular() || (info.mode & 0777) != mode || !checkTrustedPath(path, true)) {
    return fail(unexpectedFile(path));
  }
  const Error differs = Error::msg("existing installer file differs; no overwrite: " + std::string(path));
  io::FdReader held(opened->fd(), std::string(path));
  std::vector<std::uint8_t> piece;
  ZORV_TRY(eachPiece(source, [&](std::span<const std::uint8_t> want) -> Status {
    piece.resize(want.size());
    if (Status got = io::readFull(held, piece); !got) {
      if (is(got.error(), io::ErrEOF()) || is(got.error(), io::ErrUnexpectedEOF())) return fail(differs);
      return got;
    }
    if (!std::ranges::equal(piece, want)) return fail(differs);
    return ok();
  }));
  std::array<std::uint8_t, 1> more{};
  if (ZORV_TRY(held.read(more)) != 0) return fail(differs);
  return ok();
}

// Whole or absent at every instant: the bytes, owner and mode are in place
// and flushed before the name appears.
Status writeInstallerFile(std::string_view path, const InstallSource& source, mode_t mode) {
  fs::TempFile temp = ZORV_TRY(fs::TempFile::create(text::dir(path), kInstallPrefix, mode));
  ZORV_TRY(eachPiece(source, [&temp](std::span<const std::uint8_t> piece) {
    return temp.write(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  }));
  ZORV_TRY(temp.file().chown(0, 0));
  ZORV_TRY(temp.file().chmod(mode));
  return temp.commitNoReplace(path, fs::DirSync::yes);
}

Status provisionFrom(std::string_view path, const InstallSource& source, mode_t mode) {
  ZORV_TRY(rootDirectory(text::dir(path), 0755));
  auto info = fs::lstat(path);
  if (!info) {
    if (!info.error().isNotFound()) return fail(info.error());
    Status written = writeInstallerFile(path, source, mode);
    if (written || written.error().sysErrno() != EEXIST) return written;
  }
  return acceptExisting(path, source, mode);
}

}  // namespace

Result<SystemAccount> provisionAccount(const process::Users& users, std::string_view name) {
  process::Account account = ZORV_TRY(users.byName(name));
  return SystemAccount{
      .name = std::string(name), .home = account.home, .uid = account.uid, .gid = account.gid};
}

Status provisionCommand(const Context& ctx, std::string_view tool, const std::vector<std::string>& args) {
  const process::Command command{.program = std::string(tool),
                                 .args = args,
                                 .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"}};
  process::RunOptions options(process::Capture(kProvisionOutputTail, process::Capture::Overflow::keepTail));
  options.input = "";
  process::RunResult result = process::run(ctx, command, options);
  if (result.status) return ok();
  const Error& why = result.status.error();
  return fail(
      Error::withCause(fmt::format("{} failed: {}: {}", text::base(tool), why.text(), result.output), why));
}

Status rootDirectory(std::string_view path, mode_t mode) {
  if (path.empty() || !text::isAbs(path) || text::clean(path) != path) {
    return fail("canonical installer directory required");
  }
  if (path != "/") ZORV_TRY(rootDirectory(text::dir(path), 0755));
  auto info = fs::lstat(path);
  if (!info && info.error().isNotFound()) ZORV_TRY(mkdirWhole(path, mode, fs::Owner{0, 0}));
  ZORV_TRY(mkdirAllExact(path, mode));
  return checkTrustedPath(path, true);
}

Status userDirectory(std::string_view path, uid_t uid, gid_t gid) {
  auto info = fs::lstat(path);
  if (!info && info.error().isNotFound()) {
    ZORV_TRY(mkdirWhole(path, 0700, fs::Owner{uid, gid}));
    info = fs::lstat(path);
  }
  if (!info) return fail(info.error());
  if (!info->isDir() || info->uid != uid || (info->mode & 0077) != 0) {
    return fail("private enrolled user directory required: " + std::string(path));
  }
  return ok();
}

Status provisionFile(std::string_view path, std::string_view bytes, mode_t mode) {
  io::BytesReaderAt held(bytes);
  return provisionFrom(path, {.bytes = held, .most = bytes.size()}, mode);
}

Status provisionFileFrom(std::string_view path, const fs::File& source, std::uint64_t limit, mode_t mode,
                         const Error& refused) {
  const fs::FileInfo info = ZORV_TRY(source.stat());
  if (!info.isRegular() || info.size < 1 || info.size > limit) return fail(refused);
  // One byte past the limit is read, so that a file grown beyond it shows.
  io::FdReaderAt bytes(source.fd(), source.name(), limit + 1);
  return provisionFrom(path, {.bytes = bytes, .least = 1, .most = limit, .refused = refused}, mode);
}

}  // namespace zorv::manager
