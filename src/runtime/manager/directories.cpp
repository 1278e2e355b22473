#include "runtime/manager/directories.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/text/paths.hpp"

namespace zorv::manager {

namespace {

// The prefix of a directory made before it is complete; only a rename
// without replacing gives it its real name.
constexpr std::string_view kWholePrefix = ".zorv-install-";

Result<std::string> wholeName() {
  std::array<std::uint8_t, 8> random{};
  ZORV_TRY(crypto::randomBytes(random));
  return std::string(kWholePrefix) + encoding::hexEncode(random);
}

// The directory at path, opened; each missing one is made whole beneath its
// parent's descriptor, so the mode is set on the directory made and never on
// a link swapped in for it, and a stop never leaves one at its name without
// its mode.
Result<fs::File> exactChain(std::string_view path, mode_t mode) {
  auto st = fs::lstat(path);
  if (st) {
    if (st->isDir()) return fs::openDirectoryPath(path);
    return fail("directory required: " + std::string(path));
  }
  if (!st.error().isNotFound()) return fail(st.error());
  std::string parent = text::dir(path);
  if (parent == text::clean(path)) return fail(st.error());
  fs::File up = ZORV_TRY(exactChain(parent, mode));
  const std::string name = text::base(path);
  ZORV_TRY(makeWholeDirectoryAt(up, name, mode, std::nullopt));
  auto made = fs::openAt(up.fd(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!made && (made.error().sysErrno() == ENOTDIR || made.error().sysErrno() == ELOOP)) {
    return fail("directory required: " + std::string(path));
  }
  return made;
}

}  // namespace

// Whoever can write the parent cannot redirect the change of owner or mode:
// both go through the new directory's own descriptor. Made under a temporary
// name first, so a stop before they are set leaves no directory at the name
// that every later run would refuse or keep with the wrong mode.
Status makeWholeDirectoryAt(const fs::File& parent, std::string_view name, mode_t mode,
                            std::optional<fs::Owner> owner) {
  const std::string temp = ZORV_TRY(wholeName());
  Status placed = [&]() -> Status {
    fs::File made =
        ZORV_TRY(fs::makeDirectoryAt(parent, temp, {.mode = mode, .exactMode = true, .owner = owner}));
    ZORV_TRY(fs::syncDirectory(made));
    return fs::renameNoReplaceAt(parent, temp, name);
  }();
  if (!placed) {
    (void)fs::removeTreeAt(parent, temp);
    // Made by someone else meanwhile: the checks of an existing one decide.
    if (placed.error().sysErrno() == EEXIST) return ok();
    return fail(placed.error());
  }
  const fs::File listed = ZORV_TRY(fs::openAt(parent.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fs::syncDirectory(listed);
}

Status mkdirAllExact(std::string_view path, mode_t mode) {
  ZORV_TRY(exactChain(path, mode));
  return ok();
}

Status checkSpace(std::string_view path, std::uint64_t bytes) {
  std::uint64_t available = ZORV_TRY(fs::availableBytes(path));
  if (available < bytes) return fail("insufficient space for verified release and recovery reserve");
  return ok();
}

}  // namespace zorv::manager
