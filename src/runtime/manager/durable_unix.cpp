#include "runtime/manager/durable_unix.hpp"

#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

Status syncDirectory(std::string_view dir) { return fs::syncDirectory(dir); }

Status replaceDurable(std::string_view src, std::string_view dst) {
  ZORV_TRY(fs::rename(src, dst));
  return syncDirectory(text::dir(dst));
}

Status writeDocumentDurable(std::string_view path, std::string_view encoded, mode_t mode) {
  // Removes the temporary name on every way out; after the rename the
  // removal finds nothing.
  fs::TempFile tmp = ZORV_TRY(fs::TempFile::create(text::dir(path), ".state-", 0600));
  ZORV_TRY(tmp.file().chmod(mode));
  std::string document(encoded);
  document += '\n';
  ZORV_TRY(tmp.write(document));
  ZORV_TRY(tmp.finish());
  return replaceDurable(tmp.path(), path);
}

}  // namespace zorv::manager
