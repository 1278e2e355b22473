#pragma once

// Opening a file that must be regular, in a directory another account may
// write: a named pipe, a device or a link planted under the name must neither
// block the open nor be opened through.

#include <sys/types.h>

#include <string_view>

#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"

namespace zorv::fs {

// open(2) with O_NONBLOCK, O_NOFOLLOW and O_NOCTTY added, so a named pipe
// without a peer neither blocks nor waits for one and a final link fails
// ("open path: text"); then the handle must be a regular file, else
// "regular file required: path". O_NONBLOCK is cleared again unless flags
// hold it, so the file behaves as an ordinary blocking one afterwards (also
// in a child that inherits it).
Result<File> openRegular(std::string_view path, int flags, mode_t mode = 0);
// The same beneath an opened directory: "openat name: text" for the open,
// "regular file required: name" for another kind of file.
Result<File> openRegular(const Root& root, std::string_view name, int flags, mode_t mode = 0);

// The same, keeping a directory as well ("regular file or directory
// required: path" for anything else): an embedded database engine opens its
// files' directory to flush it.
Result<File> openRegularOrDir(std::string_view path, int flags, mode_t mode = 0);

}  // namespace zorv::fs
