#pragma once

#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// Flushes the directory's entries to stable storage.
Status syncDirectory(std::string_view dir);

// Renames src over dst atomically, then syncs dst's directory so that the
// rename survives a power loss. Both are expected in the same directory.
Status replaceDurable(std::string_view src, std::string_view dst);

}  // namespace zorv::manager
