#pragma once

// A temporary file beside its destination. It ends in one of two ways:
// committed (synced, closed and renamed over the destination) or removed by
// its destructor, so a failed write never leaves a partial file behind.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::fs {

enum class DirSync { no, yes };

class TempFile {
 public:
  // Creates dir/<prefix><random decimal> exclusively, write-only, with mode
  // (0600 unless stated), never following a link.
  static Result<TempFile> create(std::string_view dir, std::string_view prefix, mode_t mode = 0600);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const File& file() const { return file_; }

  Status write(std::string_view data) const { return file_.write(data); }
  // Syncs and closes the file; a sync error wins over a close error. The
  // name stays until commit, or until destruction removes it.
  Status finish();
  // finish, then renames over dest; with DirSync::yes also syncs dest's
  // directory. Once renamed, nothing is removed any more, even when the
  // directory sync fails.
  Status commit(std::string_view dest, DirSync sync);
  // As commit, but an existing dest is kept and the call fails with
  // "rename old new: file exists"; the temporary file is then removed.
  Status commitNoReplace(std::string_view dest, DirSync sync);

 private:
  TempFile(File f, std::string path) : file_(std::move(f)), path_(std::move(path)) {}
  void discard();

  File file_;
  std::string path_;
  bool armed_ = true;
};

}  // namespace zorv::fs
