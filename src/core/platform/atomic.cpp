#include "core/platform/atomic.hpp"

#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/text/paths.hpp"

namespace zorv::platform {

Status AtomicWrite(std::string_view path, std::string_view content, mode_t mode) {
  std::string dir = text::dir(path);
  ZORV_TRY(fs::mkdirAll(dir, 0700));
  fs::TempFile tmp = ZORV_TRY(fs::TempFile::create(dir, ".zorv-write-"));
  // The mode is final before any byte of content exists.
  ZORV_TRY(tmp.file().chmod(mode));
  ZORV_TRY(tmp.write(content));
  return tmp.commit(path, fs::DirSync::no);
}

}  // namespace zorv::platform
