#pragma once

// Checks that keep another account from steering the Manager through the
// file system.

#include <string_view>

#include "base/error.hpp"

namespace zorv::fs {
class File;
struct FileInfo;
}  // namespace zorv::fs

namespace zorv::manager {

// Walks from path up to the file-system root: no entry may be a symbolic
// link, and in production each must be owned by root and writable by neither
// group nor others.
Status checkTrustedPath(std::string_view path, bool production);

// The rule checkTrustedPath applies to each entry, for an entry whose
// ancestors were checked already: a walk beneath a checked directory then
// looks at each entry once instead of at the whole chain again.
Status checkTrustedEntry(const fs::FileInfo& info, bool production);

// The open file must be a regular file with no permission bit for group or
// others. The owner is the caller's business (checkTrustedPath of its path).
Status checkPrivateSettingsHandle(const fs::File& f);

}  // namespace zorv::manager
