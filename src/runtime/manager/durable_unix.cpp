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

Status writeDocumentDurable(std::string_view path, std::string_view encoded, mode_t mode,
                            std::size_t readLimit) {
  // The final newline is part of what the reader counts.
  if (encoded.size() >= readLimit) return fail(text::base(path) + " exceeds its read limit");
  // The temporary name is removed on every way out before the rename. The
  // commit is replaceDurable's rename and directory sync, after which the
  // temporary file lets go of its name: a removal by name after the rename
  // would be one more durable step, and could hit a namesake made meanwhile.
  fs::TempFile tmp = ZORV_TRY(fs::TempFile::create(text::dir(path), ".state-", 0600));
  ZORV_TRY(tmp.file().chmod(mode));
  std::string document(encoded);
  document += '\n';
  ZORV_TRY(tmp.write(document));
  return tmp.commit(path, fs::DirSync::yes);
}

}  // namespace zorv::manager
