#pragma once

// The shared platform writer: replaces a file's content through a temporary
// file in the same directory. It syncs the file but not the directory.

#include <sys/types.h>

#include <string_view>

#include "base/error.hpp"

namespace zorv::platform {

// Writes content to path with exactly mode whatever the umask, creating the
// missing parent directories (mode 0700 requested). A failure leaves the
// previous file intact and no temporary file behind.
Status AtomicWrite(std::string_view path, std::string_view content, mode_t mode);

}  // namespace zorv::platform
