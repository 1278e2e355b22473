#include "runtime/manager/durable_unix.hpp"

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

Status syncDirectory(std::string_view dir) { return fs::syncDirectory(dir); }

Status replaceDurable(std::string_view src, std::string_view dst) {
  ZORV_TRY(fs::rename(src, dst));
  return syncDirectory(text::dir(dst));
}

}  // namespace zorv::manager
