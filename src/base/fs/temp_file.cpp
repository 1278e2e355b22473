/*
 * Creates a uniquely named file by retrying random names with an exclusive create, and owns it
 * until a commit renames it away or discard removes it. armed_ is set at creation and cleared once
 * the name is renamed or the object is moved from. discard removes the file only while armed_ is
 * set.
 */
#include "base/fs/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/text/paths.hpp"

namespace zorv::fs {

namespace {

std::uint32_t randomSuffix() {
  std::uint32_t v = 0;
  // A short read only makes the name less random; the exclusive create still decides.
  (void)::getrandom(&v, sizeof v, 0);
  return v;
}

}  // namespace

Result<TempFile> TempFile::create(std::string_view dir, std::string_view prefix, mode_t mode) {
  constexpr int kTries = 10000;
  for (int i = 0;; ++i) {
    std::string path = text::join(dir, fmt::format("{}{}", prefix, randomSuffix()));
    auto f = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (f) return TempFile(std::move(*f), std::move(path));
    // Only a name collision retries. Any other error, or the 10000th collision, is returned as it
    // came.
    if (f.error().sysErrno() != EEXIST || i + 1 >= kTries) return fail(f.error());
  }
}

TempFile::TempFile(TempFile&& o) noexcept
    : file_(std::move(o.file_)), path_(std::move(o.path_)), armed_(std::exchange(o.armed_, false)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  (void)file_.close();
  if (armed_) (void)removeFile(path_);
  armed_ = false;
}

Status TempFile::finish() {
  // Both steps always run, so the handle is closed even when the sync fails.
  Status synced = file_.sync();
  Status closed = file_.close();
  if (!synced) return synced;
  return closed;
}

Status TempFile::commit(std::string_view dest, DirSync sync) {
  ZORV_TRY(finish());
  ZORV_TRY(rename(path_, dest));
  // Cleared right after the rename, so a failing directory sync leaves the committed file in
  // place.
  armed_ = false;
  if (sync == DirSync::yes) return syncDirectory(text::dir(dest));
  return ok();
}

Status TempFile::commitNoReplace(std::string_view dest, DirSync sync) {
  ZORV_TRY(finish());
  if (Status moved = renameNoReplace(path_, dest); !moved) {
    // renameNoReplace's error is bare, so it is rebuilt to name both paths.
    return fail(Error::sysRename(moved.error().sysErrno(), path_, dest));
  }
  armed_ = false;
  if (sync == DirSync::yes) return syncDirectory(text::dir(dest));
  return ok();
}

}  // namespace zorv::fs
