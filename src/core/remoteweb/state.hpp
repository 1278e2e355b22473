#pragma once

// The remote Web state files in the Runtime's private data directory, read
// so that neither a link nor a swapped-in entry leads the reader elsewhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time/time.hpp"
#include "core/remoteweb/config.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::time {
class Clock;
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

// Reads a state file as readStateFile does, with the check operation bound.
using StateReader = std::function<Result<std::string>(
    std::string_view dataDirectory, std::string_view relative, bool check, std::size_t limit)>;

// The configuration in force, loaded and judged. The private key was only
// proven to belong to the leaf; it is not kept.
struct Identity {
  Config config;
  std::set<std::string> authorities;
  // DER, leaf first.
  std::vector<std::vector<std::uint8_t>> chain;
  // The leaf's validity period.
  time::Instant notBefore;
  time::Instant notAfter;
  // The chain as consecutive "CERTIFICATE" blocks.
  std::string chainPem;

  // The receipt of this configuration in dataDirectory.
  [[nodiscard]] Report report(std::string_view dataDirectory) const;
};

// The configuration of dataDirectory, none when remote-web.json is absent:
// its certificate and key must belong together, and its leaf must be valid
// now, permit server authentication and cover every origin.
Result<std::optional<Identity>> readIdentity(std::string_view dataDirectory, const StateReader& read,
                                             const time::Clock& clock);

// The configuration as readIdentity judges it, whatever the time: the
// leaf's validity period is left to the caller.
Result<std::optional<Identity>> readStoredIdentity(std::string_view dataDirectory, const StateReader& read);

// How long before its end a leaf is replaced by an enrollment.
inline constexpr time::Duration kRenewalWindow = std::chrono::hours(24 * 30);

// Whether an enrollment at `at` replaces a leaf valid from notBefore until
// notAfter: one not yet valid, expired, or ending within kRenewalWindow.
bool renewalDue(const time::Instant& notBefore, const time::Instant& notAfter, const time::Instant& at);

// Whether `renewed`, a receipt verified at `at`, may take the place of
// `recorded`: the same listener and origins, and a recorded leaf an
// enrollment at `at` would itself have replaced.
bool renews(const Report& renewed, const Report& recorded, const time::Instant& at);

// A receipt as the request it answers must see it: the same listener and
// origins, only public certificates, and a leaf valid at `at` that is the
// one described and covers every requested origin.
Status ValidateAt(const Report& report, const Setup& requested, const time::Instant& at);
// The same at the current time.
Status Validate(const Report& report, const Setup& requested);

}  // namespace zorv::remoteweb
