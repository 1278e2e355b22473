#pragma once

// Whether a file is still the one that was read, told without reading it
// again. Every write and every change of metadata moves a file's change time,
// and no call sets it back, so the same device, inode, size, modification and
// change time mean the same bytes, provided the file had settled when it was
// looked at (below).

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "base/fs/fs.hpp"

namespace zorv::fs {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeSec = 0;
  std::int64_t mtimeNsec = 0;
  std::int64_t ctimeSec = 0;
  std::int64_t ctimeNsec = 0;

  static FileIdentity of(const FileInfo& info);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// File times come from a clock that may lag the real one by a scheduler tick,
// and a change within the tick of the one before leaves them as they were. A
// file whose status changed this long before it was looked at had settled:
// any later change gives it a later change time. One changed more recently
// may still change unseen, and is read again each time until it settles.
inline constexpr std::chrono::milliseconds kFileSettled{100};

bool settledAt(const FileInfo& info, std::chrono::system_clock::time_point lookedAt);

}  // namespace zorv::fs
