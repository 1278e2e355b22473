#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"

namespace zorv::manager {

// The missing directory name beneath parent (an O_PATH handle will do),
// appearing only whole: made under a temporary name, given owner (when set)
// and mode through its own descriptor, flushed, renamed to name without
// replacing, and the parent flushed. One made by someone else meanwhile is
// left as it is for the caller's checks.
Status makeWholeDirectoryAt(const fs::File& parent, std::string_view name, mode_t mode,
                            std::optional<fs::Owner> owner);

// Creates the missing directories of path, each with exactly mode whatever
// the umask and each made whole as makeWholeDirectoryAt makes it. An
// existing directory keeps its mode and owner; an existing entry of any
// other kind (a link to a directory included) fails with "directory
// required: <path>".
Status mkdirAllExact(std::string_view path, mode_t mode);

// Refuses when the file system holding path has fewer than bytes available
// to unprivileged users.
Status checkSpace(std::string_view path, std::uint64_t bytes);

}  // namespace zorv::manager
