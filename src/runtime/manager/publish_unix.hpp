#pragma once

#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// Renames the finished directory src to dst, which must not exist yet (an
// existing dst fails with "file exists" and both names stay as they were),
// then syncs dst's directory.
Status publishDirectory(std::string_view src, std::string_view dst);

}  // namespace zorv::manager
