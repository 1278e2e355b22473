#pragma once

// The remote Web state files in the Runtime's private data directory, read
// so that neither a link nor a swapped-in entry leads the reader elsewhere.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::remoteweb {

// Judges an opened state file (the private-file check of the set-up).
using StateCheck = std::function<Status(const fs::File&)>;

// Test seam: runs between the examination of the path and its opening.
struct StateReadHooks {
  std::function<void()> afterExamination{};
};

// The bytes of dataDirectory/relative: a relative, clean, visible path of
// directories and a final regular file of 1 to limit bytes, none of them a
// link; with check set, the open file must pass checkFile too.
Result<std::string> readStateFile(std::string_view dataDirectory, std::string_view relative, bool check,
                                  std::size_t limit, const StateCheck& checkFile,
                                  const StateReadHooks& hooks = {});

}  // namespace zorv::remoteweb
