#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::manager {

// Opens name inside the enrolled inbox read-only, following no symbolic link
// anywhere on the way. The returned file is named by name; the caller checks
// its kind and size on the handle before reading.
Result<fs::File> openInboxPackage(std::string_view inbox, std::string_view name);

}  // namespace zorv::manager
