#pragma once

// Lock files: an exclusive flock taken without waiting. The lock lives as
// long as the returned file stays open; the file itself stays on disk, and a
// crashed holder's lock dies with its process.

#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"

namespace zorv::lockfile {

// Opens (creating with mode 0600 when missing, never truncating) and locks
// path. A held lock fails at once with the bare system text, "resource
// temporarily unavailable"; the caller words its own refusal.
Result<fs::File> CreateLockFile(std::string_view path);

}  // namespace zorv::lockfile
