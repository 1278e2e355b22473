/*
 * Reads owner-only JSON settings in stages: the path's lstat and then the opened handle's stat
 * must both show a regular file of 1 to 65536 bytes, the handle must pass
 * checkPrivateSettingsHandle, and the content must parse with strictJSON.
 */
#include "runtime/manager/private_settings.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/fs/fs.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

constexpr std::uint64_t kPrivateSettingsLimit = 65536;

bool boundedRegular(const fs::FileInfo& info) {
  return info.isRegular() && info.size >= 1 && info.size <= kPrivateSettingsLimit;
}

}  // namespace

Result<PrivateSettings> ReadPrivateSettings(std::string_view path) {
  const auto refused = [] { return fail("owner-only private settings required"); };
  fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  if (!boundedRegular(info)) return refused();
  // Checked and read through one handle, so that an entry swapped in after
  // the lstat is refused rather than followed.
  auto opened = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    // O_NOFOLLOW yields ELOOP when the final component is a symbolic link; that counts as a
    // refusal rather than an I/O error.
    if (opened.error().sysErrno() == ELOOP) return refused();
    return fail(opened.error());
  }
  fs::FileInfo handle = ZORV_TRY(opened->stat());
  if (!boundedRegular(handle)) return refused();
  ZORV_TRY(checkPrivateSettingsHandle(*opened));
  // Asking for one byte past the limit reveals a file that grew after its size was checked.
  std::string data = ZORV_TRY(opened->readAtMost(kPrivateSettingsLimit + 1));
  PrivateSettings settings;
  if (data.size() > kPrivateSettingsLimit || !strictJSON(data, settings)) {
    return fail("strict bounded private settings required");
  }
  return settings;
}

}  // namespace zorv::manager
