#include "runtime/manager/directories.hpp"

#include <string>

#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

namespace {

// The directory at path, opened; each missing one is made beneath its
// parent's descriptor, so the mode is set on the directory made and never on
// a link swapped in for it.
Result<fs::File> exactChain(std::string_view path, mode_t mode) {
  auto st = fs::lstat(path);
  if (st) {
    if (st->isDir()) return fs::openDirectoryPath(path);
    return fail("directory required: " + std::string(path));
  }
  if (!st.error().isNotFound()) return fail(st.error());
  std::string parent = text::dir(path);
  if (parent == text::clean(path)) return fail(st.error());
  fs::File up = ZORV_TRY(exactChain(parent, mode));
  return fs::makeDirectoryAt(up, text::base(path), {.mode = mode, .exactMode = true, .owner = std::nullopt});
}

}  // namespace

Status mkdirAllExact(std::string_view path, mode_t mode) {
  ZORV_TRY(exactChain(path, mode));
  return ok();
}

Status checkSpace(std::string_view path, std::uint64_t bytes) {
  std::uint64_t available = ZORV_TRY(fs::availableBytes(path));
  if (available < bytes) return fail("insufficient space for verified release and recovery reserve");
  return ok();
}

}  // namespace zorv::manager
