#include "runtime/manager/json.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// One byte past the limit tells a file that grew beyond it.
std::size_t readBound(std::size_t limit) { return limit == SIZE_MAX ? limit : limit + 1; }

}  // namespace

Error boundedFileRefused(std::string_view path) {
  return Error::msg("regular bounded file required: " + text::base(path));
}

Result<fs::File> openBoundedFile(std::string_view path, std::size_t limit) {
  const auto refused = [&] { return fail(boundedFileRefused(path)); };
  const auto bounded = [&](const fs::FileInfo& info) {
    return info.isRegular() && info.size >= 1 && info.size <= limit;
  };
  // The kind is known before the open, so a device, socket or pipe is
  // refused without being opened.
  if (!bounded(ZORV_TRY(fs::lstat(path)))) return refused();
  // The read goes through one handle checked again, so an entry swapped in
  // after the lstat is either refused or is a file that passes the checks.
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!opened) {
    // A link or a socket swapped in after the lstat.
    if (opened.error().sysErrno() == ELOOP || opened.error().sysErrno() == ENXIO) return refused();
    return fail(opened.error());
  }
  if (!bounded(ZORV_TRY(opened->stat()))) return refused();
  return std::move(*opened);
}

Result<std::string> readBoundedFile(std::string_view path, std::size_t limit) {
  const fs::File opened = ZORV_TRY(openBoundedFile(path, limit));
  std::string content = ZORV_TRY(opened.readAtMost(readBound(limit)));
  if (content.empty() || content.size() > limit) return fail(boundedFileRefused(path));
  return content;
}

Result<std::string> readPrivateManagerReceipt(std::string_view path, std::size_t limit) {
  // Non-blocking: a named pipe planted beside the receipt must not hold the
  // caller in the open; the handle check then refuses anything not regular.
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  ZORV_TRY(checkPrivateSettingsHandle(f));
  std::string content = ZORV_TRY(f.readAtMost(readBound(limit)));
  if (content.empty() || content.size() > limit) return fail("bounded private Manager receipt required");
  return content;
}

}  // namespace zorv::manager
