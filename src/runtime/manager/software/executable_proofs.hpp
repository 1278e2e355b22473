#pragma once

// The digests of Manager executables proved within one software operation
// while it holds the software lock. An update checks the same two
// executables again and again (the journal's releases, the staged one, the
// running Manager's image); each check takes the digest already proved of
// the very same file, provably unchanged, instead of reading 128 MiB again.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/identity.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::manager {

class SoftwareUpdater;

class ExecutableProofs {
 public:
  // How the file to hash was opened. Only a file opened without following
  // links leaves a proof; any file may take one, since the identity checked
  // is that of the file opened, however it was reached.
  enum class Opened { withoutLinks, throughLink };

  // SHA-256 (hex) of an opened regular file of 1 to 128 MiB, else `bounded`:
  // the digest proved of this file while its identity is still the one it
  // had then, else the file read whole through ctx.
  Result<std::string> digest(const Context& ctx, const fs::File& file, const Error& bounded, Opened opened);
  // The digest of bytes this operation wrote itself, hashed as they went out
  // to a file it had created exclusively, with the file's identity once
  // they were flushed: no one else wrote to it, so no settling is needed.
  void wrote(const fs::FileIdentity& identity, std::string sha256);
  // The operation changed the mode of a file it proved, through the file's
  // own descriptor, while no one else could reach it: the proof of `before`
  // now stands for `after`, which differs from it in the change time alone.
  void changedMode(const fs::FileIdentity& before, const fs::FileIdentity& after);
  // Drops every proof: the lock that kept the files still is given up.
  void forget() { proved_.clear(); }
  // How many digests had to be read from their file so far.
  [[nodiscard]] std::size_t reads() const { return reads_; }

 private:
  void keep(const fs::FileIdentity& identity, std::string sha256);

  std::size_t reads_ = 0;
  // A handful at most: the releases of one journal.
  std::vector<std::pair<fs::FileIdentity, std::string>> proved_;
};

// Lends the updater a fresh set of proofs while it lives: for one software
// operation, from the moment it holds the software lock.
class ProofsWhileLocked {
 public:
  explicit ProofsWhileLocked(const SoftwareUpdater& updater);
  ~ProofsWhileLocked();
  ProofsWhileLocked(const ProofsWhileLocked&) = delete;
  ProofsWhileLocked& operator=(const ProofsWhileLocked&) = delete;

 private:
  const SoftwareUpdater& updater_;
  ExecutableProofs proofs_;
};

}  // namespace zorv::manager
