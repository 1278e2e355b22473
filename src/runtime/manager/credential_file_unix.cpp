#include "runtime/manager/credential_file_unix.hpp"

#include <fcntl.h>

#include "base/fs/fs.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

Status checkRuntimeCredentialFile(std::string_view path) {
  // The Runtime's account owns the directory: a planted link must not lead
  // the check to another file, and a planted FIFO must not block it.
  fs::File f = ZORV_TRY(fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return checkPrivateSettingsHandle(f);
}

}  // namespace zorv::manager
