/*
 * Reads, checks and writes the private journal and receipts of a reviewed replacement of the
 * Manager's unit file. readServiceRefresh loads data/service-refresh.json through the owner-only
 * reader, then checks it against the device identity and its own reviewed input (scoped), its
 * host-control enrollment (enrollmentMatches), its timestamp and its phase. The pending checks
 * build on that reader and then defer to the native compatibility journal. saveServiceRefresh
 * stamps phase and time and writes through the updater. A commit failure is tagged with an empty
 * marker, so isServiceCommitError can find it even after the error is wrapped.
 */
#include "runtime/manager/software/service_refresh.hpp"

#include <algorithm>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Carries no data: only whether it is attached to an error is ever checked.
struct ServiceCommitMark {};

constexpr std::size_t kUnitLimit = 65536;

std::string hexSha(const json::Bytes& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// An empty unit fails, and so does one over 64 KiB: 65536 bytes pass, 65537 fail.
bool boundedUnit(const json::Bytes& b) { return !b.empty() && b.size() <= kUnitLimit; }

// Ties the journal to this device and its reviewed input. Both unit byte strings must hash to the
// digests the operator reviewed, the candidate binary must match the expected one, and the health
// record must describe that same release as inactive with no build id.
bool scoped(const serviceRefreshState& j, const Config& config) {
  const Identity& id = config.identity;
  const managerwire::ManagerServiceRefresh& in = j.input;
  return j.formatVersion == 1 && j.identity == id && managerwire::validUUID(j.requestId) && in.Validate() &&
         boundedUnit(j.before) && boundedUnit(j.after) && hexSha(j.before) == in.expectedUnitSha256 &&
         hexSha(j.after) == in.expectedTemplateSha256 && j.candidate.sha256 == in.expectedBinarySha256 &&
         j.health.projectId == id.projectId && j.health.profileId == id.profileId &&
         j.health.sha256 == j.candidate.sha256 && j.health.version == j.candidate.version &&
         j.health.state == "inactive" && j.health.buildId.empty();
}

Status enrollmentMatches(const serviceRefreshState& j, const Config& config) {
  // The enrollment must be present exactly when the input turns host control on: enableHostControl
  // true with no enrollment fails, and so does the reverse.
  if (j.enrollment.has_value() != j.input.enableHostControl)
    return fail("service enrollment journal does not match its reviewed input");
  if (!j.enrollment) return ok();
  if (!j.enrollment->configs(config) || hexSha(j.enrollment->before) != j.input.expectedConfigSha256 ||
      j.enrollment->privateSha256 != j.input.expectedPrivateSha256) {
    return fail("invalid host-control service enrollment journal");
  }
  return ok();
}

}  // namespace

Result<std::string> readPrivateServiceFile(std::string_view path, const Config& config) {
  ZORV_TRY(checkTrustedPath(path, config.production()));
  fs::FileInfo info = ZORV_TRY(fs::lstat(path));
  // lstat does not follow links, so a symlink fails isRegular; a 0640 or 0644 file fails the mode
  // test.
  if (!info.isRegular() || info.perm() != 0600)
    return fail("private regular service-template journal required");
  return readBoundedFile(path, kServiceJSONLimit);
}

Status writeServiceDocument(const SoftwareUpdater& u, std::string_view path, std::string_view encoded) {
  // An injected writer is handed the newline-terminated text and mode 0600, with no size bound
  // applied here.
  if (u.write) return u.write(path, std::string(encoded) + "\n", 0600);
  return writeDocumentDurable(path, encoded, 0600, kServiceJSONLimit);
}

Error serviceCommitError(const Error& cause) {
  return Error::attached(cause.text(), ServiceCommitMark{}, cause);
}

bool isServiceCommitError(const Error& err) { return findAttached<ServiceCommitMark>(err).has_value(); }

// Every other phase counts as unfinished, "recovery_required" included.
bool serviceRefreshPhasePending(std::string_view phase) {
  return phase != "complete" && phase != "recovered";
}

std::string serviceRefreshPath(std::string_view stateRoot) {
  return text::join(stateRoot, "data/service-refresh.json");
}

std::string serviceReceiptDirectory(std::string_view stateRoot) {
  return text::join(stateRoot, "data/service-refresh-receipts");
}

Result<std::optional<serviceRefreshState>> readServiceRefresh(const Config& config) {
  serviceRefreshState j;
  if (Status read = readPrivateServiceJSON(serviceRefreshPath(config.stateRoot), j, config); !read) {
    // A missing journal is reported as none rather than an error; any other read failure is
    // returned as it is.
    if (read.error().isNotFound()) return std::nullopt;
    return fail(read.error());
  }
  if (!scoped(j, config)) return fail("invalid scoped service-template journal");
  ZORV_TRY(enrollmentMatches(j, config));
  if (!time::parseRfc3339(j.updatedAt)) return fail("service-template timestamp required");
  if (std::ranges::find(kServiceRefreshPhases, j.phase) == std::end(kServiceRefreshPhases))
    return fail("unknown service-template phase");
  return j;
}

Result<bool> serviceJournalPending(const Config& config) {
  std::optional<serviceRefreshState> j = ZORV_TRY(readServiceRefresh(config));
  return j && serviceRefreshPhasePending(j->phase);
}

Result<bool> serviceRefreshPending(const Config& config) {
  // An error reading the service journal is returned before the native journal is consulted.
  if (ZORV_TRY(serviceJournalPending(config))) return true;
  return nativeCompatibilityPending(config);
}

Result<std::optional<serviceRefreshReceipt>> serviceReceipt(const Config& config,
                                                            std::string_view requestId) {
  // The id names a file: only a canonical one may.
  if (!safeSoftwareTaskID(requestId)) return fail("invalid service-template receipt");
  serviceRefreshReceipt r;
  // requestId becomes part of a file path only after it has passed safeSoftwareTaskID.
  const std::string path =
      text::join(serviceReceiptDirectory(config.stateRoot), std::string(requestId) + ".json");
  if (Status read = readPrivateServiceJSON(path, r, config); !read) {
    if (read.error().isNotFound()) return std::nullopt;
    return fail(read.error());
  }
  // The stored requestId must equal the one asked for, so a receipt copied under another request's
  // name is rejected.
  if (r.formatVersion != 1 || r.identity != config.identity || r.requestId != requestId ||
      !r.input.Validate())
    return fail("invalid service-template receipt");
  return r;
}

Status saveServiceRefresh(const SoftwareUpdater& u, serviceRefreshState& journal, std::string_view phase) {
  // The caller's journal is changed in place before the write, so after a failed write it already
  // holds the new phase and time.
  journal.phase = std::string(phase);
  journal.updatedAt = time::formatRfc3339(u.clock->now().toUtc());
  return writeServiceJSON(u, serviceRefreshPath(u.Config.stateRoot), journal);
}

}  // namespace zorv::manager
