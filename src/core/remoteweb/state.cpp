#include "core/remoteweb/state.hpp"

#include <fcntl.h>

#include <cerrno>

#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"

namespace zorv::remoteweb {

namespace {

constexpr const char* kChanged = "remote Web state changed while opening";

bool relativeClean(std::string_view p) {
  return !p.empty() && !p.starts_with('/') &&
         p.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos && text::clean(p) == p;
}

// Every element from the data directory down, without following a link;
// the final one's information.
Result<fs::FileInfo> examine(std::string_view dataDirectory, std::string_view relative, std::size_t limit) {
  std::string prefix(dataDirectory);
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = relative.find('/', at);
    const std::string_view element =
        relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (element.empty() || element.starts_with('.'))
      return fail("hidden/traversing remote Web state path refused");
    prefix += "/";
    prefix += element;
    const fs::FileInfo info = ZORV_TRY(fs::lstat(prefix));
    const bool last = slash == std::string_view::npos;
    if (info.isSymlink() || (!last && !info.isDir()))
      return fail("remote Web state symlink or non-directory refused");
    if (last) {
      if (!info.isRegular() || info.size < 1 || info.size > limit) {
        return fail("bounded regular remote Web state file with private permissions required");
      }
      return info;
    }
    at = slash + 1;
  }
}

}  // namespace

Result<std::string> readStateFile(std::string_view dataDirectory, std::string_view relative, bool check,
                                  std::size_t limit, const StateCheck& checkFile,
                                  const StateReadHooks& hooks) {
  if (!relativeClean(relative)) return fail("relative normalized remote Web state path required");
  const fs::FileInfo examined = ZORV_TRY(examine(dataDirectory, relative, limit));
  if (hooks.afterExamination) hooks.afterExamination();
  // Opened beneath the directory without links and without waiting: what
  // was examined may since have been replaced by a link or a pipe.
  const fs::Root root = ZORV_TRY(fs::Root::open(dataDirectory));
  auto opened = root.openNoLinks(relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) {
    const int err = opened.error().sysErrno();
    if (err == ELOOP || err == ENOTDIR) return fail(kChanged);
    return fail(opened.error());
  }
  const fs::FileInfo now = ZORV_TRY(opened->stat());
  if (!now.isRegular() || now.dev != examined.dev || now.ino != examined.ino) return fail(kChanged);
  if (check) ZORV_TRY(checkFile(*opened));
  auto bytes = opened->readAtMost(limit + 1);
  if (!bytes || bytes->size() > limit) return fail("remote Web state read limit exceeded");
  return std::move(*bytes);
}

}  // namespace zorv::remoteweb
