#include "runtime/manager/directories.hpp"

#include <string>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

Status mkdirAllExact(std::string_view path, mode_t mode) {
  auto st = fs::lstat(path);
  if (st) {
    if (st->isDir()) return ok();
    return fail("directory required: " + std::string(path));
  }
  if (!st.error().isNotFound()) return fail(st.error());
  std::string parent = text::dir(path);
  if (parent != text::clean(path)) ZORV_TRY(mkdirAllExact(parent, mode));
  ZORV_TRY(fs::mkdir(path, mode));
  // The umask has trimmed the mode given to mkdir.
  return fs::chmod(path, mode);
}

Status checkSpace(std::string_view path, std::uint64_t bytes) {
  std::uint64_t available = ZORV_TRY(fs::availableBytes(path));
  if (available < bytes) return fail("insufficient space for verified release and recovery reserve");
  return ok();
}

}  // namespace zorv::manager
