#pragma once

#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// The Runtime's own credential files (its configuration store) must be
// owner-only regular files before the Manager opens the store.
Status checkRuntimeCredentialFile(std::string_view path);

}  // namespace zorv::manager
