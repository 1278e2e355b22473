/*
 * Renames a finished directory into place, never over an existing one, then syncs its parent
 * directory.
 */
#include "runtime/manager/publish_unix.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/durable_unix.hpp"

namespace zorv::manager {

Status publishDirectory(std::string_view src, std::string_view dst) {
  ZORV_TRY(fs::renameNoReplace(src, dst));
  return syncDirectory(text::dir(dst));
}

}  // namespace zorv::manager
