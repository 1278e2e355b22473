#pragma once

// The context in which the records the operator conversion tool leaves for
// the original installation are read: the enrollment, the recovery secret
// (the backup passphrase of the private settings) and a clock; and the one
// protected reading every capture, copy and key record goes through.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/time/clock.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/legacy/legacy_paths.hpp"

namespace zorv::manager {

class originalCaptureTransaction {
 public:
  originalCaptureTransaction(Config config, std::string passphrase, const time::Clock& clock);
  ~originalCaptureTransaction();
  originalCaptureTransaction(originalCaptureTransaction&&) noexcept;
  originalCaptureTransaction& operator=(originalCaptureTransaction&&) = delete;
  originalCaptureTransaction(const originalCaptureTransaction&) = delete;
  originalCaptureTransaction& operator=(const originalCaptureTransaction&) = delete;

  [[nodiscard]] const Config& config() const { return config_; }
  // The recovery secret's bytes; a caller that copies them clears its copy.
  [[nodiscard]] std::string_view passphrase() const { return passphrase_; }
  // The clock's current time as UTC wall time.
  [[nodiscard]] time::Instant keyNow() const;

 private:
  Config config_;
  std::string passphrase_;
  const time::Clock* clock_;
};

// The reading context of the enrollment: the private settings must pass
// their path rule and read; their errors come back unchanged.
Result<originalCaptureTransaction> enrolledOriginalTransaction(
    const Config& config, const LegacyPaths& paths = productionLegacyPaths(),
    const time::Clock& clock = time::systemClock());

// The bytes of one protected record under <stateRoot>/data, none when it does
// not exist. The errors of the trust checks, the look-up and the private
// open come back unchanged; a read failure or more than `limit` bytes fail
// with `refusal`, the record's own sentence.
Result<std::optional<std::string>> readProtectedOriginalRecord(const Config& config, std::string_view path,
                                                               std::size_t limit, std::string_view refusal);

// The same, decoded strictly into `out`; a decoding failure is `refusal`
// too. True when the record exists.
template <class T>
Result<bool> readProtectedOriginalJSON(const Config& config, std::string_view path, std::size_t limit,
                                       std::string_view refusal, T& out) {
  std::optional<std::string> bytes = ZORV_TRY(readProtectedOriginalRecord(config, path, limit, refusal));
  if (!bytes) return false;
  if (!json::decodeStrict(*bytes, out)) return fail(std::string(refusal));
  return true;
}

// <stateRoot>/data/<name>.
std::string originalRecordPath(const Config& config, std::string_view name);

}  // namespace zorv::manager
