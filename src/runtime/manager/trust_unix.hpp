#pragma once

// Checks that keep another account from steering the Manager through the
// file system.

#include <string_view>

#include "base/error.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::manager {

// Walks from path up to the file-system root: no entry may be a symbolic
// link, and in production each must be owned by root and writable by neither
// group nor others.
Status checkTrustedPath(std::string_view path, bool production);

// The open file must be a regular file with no permission bit for group or
// others. The owner is the caller's business (checkTrustedPath of its path).
Status checkPrivateSettingsHandle(const fs::File& f);

}  // namespace zorv::manager
