#pragma once

// The parts of staging that its tests reach: the member-name rule, the
// executable digest, the self-test's environment and output bound, and the
// progress counter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/process/process.hpp"
#include "core/updates/verifier.hpp"

namespace zorv::updates {

inline constexpr std::uint64_t kMaxUpdateEntries = 100;
inline constexpr std::uint64_t kMaxExpandedUpdate = 314572800;  // 300 MiB
inline constexpr std::size_t kSelfTestOutputLimit = 16384;
inline constexpr std::chrono::seconds kSelfTestLimit{20};
inline constexpr std::string_view kManagerExecutable = "zorv-runtime-manager";

// A member name that stays portable to Windows file systems: only
// [A-Za-z0-9_./-], no empty part, no part ending in ".", no reserved
// device name before a part's first ".".
bool safeEntry(std::string_view name);

// Lower-case hex SHA-256 of the file's content; "" when it cannot be opened
// or read (a mismatch for every caller, never an error).
std::string binaryHash(const std::string& path);

// Exactly PATH, LANG, HOME and TMPDIR, the last two the workspace, which must
// be absolute and clean.
Result<std::vector<std::string>> managerProbeEnvironment(std::string_view workspace);

// The capture of the self-test's two streams: the first 16 KiB are kept, the
// rest is read and dropped, and the overflow is a flag of the run's result.
// The child never sees a write error.
process::Capture boundedSelfTestOutput();

// Counts the archive bytes copied and reports each write as "downloading",
// capped at the total.
class progressWriter final : public io::Writer {
 public:
  progressWriter(std::int64_t total, std::function<void(const Progress&)> report)
      : total_(total), report_(std::move(report)) {}
  Status write(std::span<const std::uint8_t> data) override;

 private:
  std::int64_t count_ = 0;
  std::int64_t total_;
  std::function<void(const Progress&)> report_;
};

// Staging's one pass over the archive: at most size + 1 bytes are read,
// written to the copy and hashed, and reported when report is set. A count
// other than size is "archive size mismatch".
Result<crypto::Sha256Digest> copyArchive(io::Reader& archive, const fs::File& copy, std::int64_t size,
                                         const std::function<void(const Progress&)>& report);

}  // namespace zorv::updates
