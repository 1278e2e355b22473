/*
 * Derives a file's comparable identity from its status, and tells whether that status had settled
 * by a given moment.
 */
#include "base/fs/identity.hpp"

namespace zorv::fs {

FileIdentity FileIdentity::of(const FileInfo& info) {
  return FileIdentity{.dev = info.dev,
                      .ino = info.ino,
                      .size = info.size,
                      .mtimeSec = info.mtimeSec,
                      .mtimeNsec = info.mtimeNsec,
                      .ctimeSec = info.ctimeSec,
                      .ctimeNsec = info.ctimeNsec};
}

bool settledAt(const FileInfo& info, std::chrono::system_clock::time_point lookedAt) {
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.ctimeSec) + std::chrono::nanoseconds(info.ctimeNsec)));
  // The comparison is strictly later: with a change time of 10.000 s, a look at 10.100 s is not
  // settled, but one at 10.101 s is.
  return changed + kFileSettled < lookedAt;
}

}  // namespace zorv::fs
