/*
 * Holds the configuration, its own copy of the backup passphrase and a clock for one pass over the
 * original installation's records, and reads the protected records under <stateRoot>/data. The
 * passphrase is wiped with OPENSSL_cleanse when the holder is destroyed or moved from, and
 * enrolledOriginalTransaction wipes the settings' copy once the transaction holds its own.
 * readProtectedOriginalRecord runs checkTrustedPath on the data directory before looking up the
 * record, and on the record before opening it.
 */
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "runtime/manager/legacy/legacy_bundle.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

originalCaptureTransaction::originalCaptureTransaction(Config config, std::string passphrase,
                                                       const time::Clock& clock)
    : config_(std::move(config)), passphrase_(std::move(passphrase)), clock_(&clock) {}

originalCaptureTransaction::~originalCaptureTransaction() {
  // The bytes are overwritten in place before the string frees its buffer.
  if (!passphrase_.empty()) OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
}

originalCaptureTransaction::originalCaptureTransaction(originalCaptureTransaction&& other) noexcept
    : config_(std::move(other.config_)), passphrase_(std::move(other.passphrase_)), clock_(other.clock_) {
  // A moved-from string may keep its bytes (a short one always does).
  if (!other.passphrase_.empty()) OPENSSL_cleanse(other.passphrase_.data(), other.passphrase_.size());
  // After the wipe the moved-from string is emptied, so its destructor skips the cleanse.
  other.passphrase_.clear();
}

time::Instant originalCaptureTransaction::keyNow() const { return clock_->now().toUtc(); }

Result<originalCaptureTransaction> enrolledOriginalTransaction(const Config& config, const LegacyPaths& paths,
                                                               const time::Clock& clock) {
  ZORV_TRY(CheckPrivateSettings(paths.privateSettings, config));
  PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(paths.privateSettings));
  // The transaction copies the passphrase, so the settings' copy below can be wiped while the
  // transaction keeps the secret.
  originalCaptureTransaction tx(config, settings.backupPassphrase, clock);
  if (!settings.backupPassphrase.empty()) {
    OPENSSL_cleanse(settings.backupPassphrase.data(), settings.backupPassphrase.size());
  }
  return tx;
}

std::string originalRecordPath(const Config& config, std::string_view name) {
  return config.stateRoot + "/data/" + std::string(name);
}

Result<std::optional<std::string>> readProtectedOriginalRecord(const Config& config, std::string_view path,
                                                               std::size_t limit, std::string_view refusal) {
  const bool production = config.production();
  // The directory check comes before the look-up, so even an absent record requires a trusted data
  // directory.
  ZORV_TRY(checkTrustedPath(config.stateRoot + "/data", production));
  auto examined = fs::lstat(path);
  if (!examined) {
    // Only not-found means "no record"; every other lstat error is passed up.
    if (examined.error().isNotFound()) return std::optional<std::string>();
    return fail(examined.error());
  }
  ZORV_TRY(checkTrustedPath(path, production));
  fs::File file = ZORV_TRY(openPrivateBackupFile(path));
  // Asking for one byte past the limit tells an oversized record from one of exactly `limit`
  // bytes: with a limit of 100, a 101-byte read is refused.
  auto bytes = file.readAtMost(limit + 1);
  if (!bytes || bytes->size() > limit) return fail(std::string(refusal));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace zorv::manager
