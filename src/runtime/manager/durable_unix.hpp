#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace zorv::manager {

// Flushes the directory's entries to stable storage.
Status syncDirectory(std::string_view dir);

// Renames src over dst atomically, then syncs dst's directory so that the
// rename survives a power loss. Both are expected in the same directory.
Status replaceDurable(std::string_view src, std::string_view dst);

// The second half of atomicJSON: writes the encoded document and one final
// newline through a fresh ".state-<random>" file in the target's directory,
// set to exactly mode whatever the umask, then renames it over the target
// and syncs the directory. Until the rename the previous document stays and
// the temporary file is removed on every failure.
//
// readLimit is the byte bound of the document's own reader. A file longer
// than it (the encoding plus its newline) would be refused by every later
// read and stop the operations that depend on it, so it is refused here,
// before anything is written: "<base name> exceeds its read limit".
Status writeDocumentDurable(std::string_view path, std::string_view encoded, mode_t mode,
                            std::size_t readLimit);

}  // namespace zorv::manager
