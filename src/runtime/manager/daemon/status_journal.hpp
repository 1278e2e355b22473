#pragma once

// The journal as every status answer shows it. Status is asked far more
// often than the journal changes, so the last read is kept and given again
// while the file is provably the one it was read from.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fs/identity.hpp"
#include "runtime/manager/releases/activation.hpp"

namespace zorv::manager {

class StatusJournal {
 public:
  // What m.readJournal() gives now.
  JournalResult read(const Manager& m);

 private:
  // What the file system tells of the file at a path before it is read.
  struct Identity {
    std::string path;
    std::uint32_t mode = 0;
    fs::FileIdentity file;
    bool operator==(const Identity&) const = default;
  };

  std::mutex mu_;
  std::optional<Identity> identity_;
  std::shared_ptr<const JournalResult> kept_;
};

}  // namespace zorv::manager
