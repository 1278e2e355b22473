#include "runtime/manager/provisioning/provision.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/fs/tree.hpp"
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

// The existing file is judged through one handle opened without following
// a link, so what is checked is what is read.
Status acceptExisting(std::string_view path, std::string_view bytes, mode_t mode) {
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    if (opened.error().sysErrno() == ELOOP) return fail(unexpectedFile(path));
    return fail(opened.error());
  }
  fs::FileInfo info = ZORV_TRY(opened->stat());
  if (!info.isRegular() || (info.mode & 0777) != mode || !checkTrustedPath(path, true)) {
    return fail(unexpectedFile(path));
  }
  std::string held = ZORV_TRY(opened->readAtMost(bytes.size() + 1));
  if (held != bytes) return fail("existing installer file differs; no overwrite: " + std::string(path));
  return ok();
}

// Whole or absent at every instant: the bytes, owner and mode are in place
// and flushed before the name appears.
Status writeInstallerFile(std::string_view path, std::string_view bytes, mode_t mode) {
  fs::TempFile temp = ZORV_TRY(fs::TempFile::create(text::dir(path), kInstallPrefix, mode));
  ZORV_TRY(temp.write(bytes));
  ZORV_TRY(temp.file().chown(0, 0));
  ZORV_TRY(temp.file().chmod(mode));
  return temp.commitNoReplace(path, fs::DirSync::yes);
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
  ZORV_TRY(rootDirectory(text::dir(path), 0755));
  auto info = fs::lstat(path);
  if (!info) {
    if (!info.error().isNotFound()) return fail(info.error());
    Status written = writeInstallerFile(path, bytes, mode);
    if (written || written.error().sysErrno() != EEXIST) return written;
  }
  return acceptExisting(path, bytes, mode);
}

}  // namespace zorv::manager
