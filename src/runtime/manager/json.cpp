#include "runtime/manager/json.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// One byte past the limit tells a file that grew beyond it.
std::size_t readBound(std::size_t limit) { return limit == SIZE_MAX ? limit : limit + 1; }

}  // namespace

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
  std::string content = ZORV_TRY(opened->readAtMost(readBound(limit)));
  if (content.empty() || content.size() > limit) return refused();
  return content;
}

Result<std::string> readPrivateManagerReceipt(std::string_view path, std::size_t limit) {
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY | O_CLOEXEC));
  ZORV_TRY(checkPrivateSettingsHandle(f));
  std::string content = ZORV_TRY(f.readAtMost(readBound(limit)));
  if (content.empty() || content.size() > limit) return fail("bounded private Manager receipt required");
  return content;
}

}  // namespace zorv::manager
