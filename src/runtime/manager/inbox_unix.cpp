/*
 * Opens a package inside an inbox by walking the inbox path one component at a time from "/" with
 * O_NOFOLLOW, so a symlink at any component or at the name is refused.
 */
#include "runtime/manager/inbox_unix.hpp"

#include <fcntl.h>

#include <string>

#include "base/text/paths.hpp"

namespace zorv::manager {

Result<fs::File> openInboxPackage(std::string_view inbox, std::string_view name) {
  // The inbox must be absolute and equal its cleaned form, and name a single component; "/a/",
  // "/a//b" and "/a/./b" are refused before any open.
  if (inbox.empty() || inbox.front() != '/' || text::clean(inbox) != inbox || text::base(name) != name) {
    return fail("canonical enrolled inbox path required");
  }
  fs::File dir = ZORV_TRY(fs::openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest = inbox.substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Assigning closes the previous handle: at most two are open at a time.
    dir = ZORV_TRY(fs::openAt(dir.fd(), element, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  // O_NONBLOCK lets a FIFO open return at once; the caller checks the kind of file.
  return fs::openAt(dir.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace zorv::manager
