#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// Creates the missing directories of path, each with exactly mode whatever
// the umask. An existing directory keeps its mode and owner; an existing
// entry of any other kind (a link to a directory included) fails with
// "directory required: <path>".
Status mkdirAllExact(std::string_view path, mode_t mode);

// Refuses when the file system holding path has fewer than bytes available
// to unprivileged users.
Status checkSpace(std::string_view path, std::uint64_t bytes);

}  // namespace zorv::manager
