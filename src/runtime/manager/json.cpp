#include "runtime/manager/json.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

Result<std::string> readBoundedFile(std::string_view path, std::size_t limit) {
  const auto refused = [&] { return fail("regular bounded file required: " + text::base(path)); };
  ZORV_TRY(fs::lstat(path));
  // The checks and the read go through one handle, so an entry swapped in
  // after the lstat is either refused or is the file that was checked.
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    if (opened.error().sysErrno() == ELOOP) return refused();
    return fail(opened.error());
  }
  fs::FileInfo info = ZORV_TRY(opened->stat());
  if (!info.isRegular() || info.size < 1 || info.size > limit) return refused();
  // The file may have grown since the fstat: one byte past the limit tells.
  std::string content = ZORV_TRY(opened->readAtMost(limit + 1));
  if (content.empty() || content.size() > limit) return refused();
  return content;
}

Result<std::string> readPrivateManagerReceipt(std::string_view path, std::size_t limit) {
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY | O_CLOEXEC));
  ZORV_TRY(checkPrivateSettingsHandle(f));
  std::string content = ZORV_TRY(f.readAtMost(limit + 1));
  if (content.empty() || content.size() > limit) return fail("bounded private Manager receipt required");
  return content;
}

}  // namespace zorv::manager
