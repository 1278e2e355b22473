/*
 * Finds, hashes and identifies the protected recovery executable and keeps the checkpoint journal
 * of its refresh. recoveryHash examines the path with lstat, opens it without following links,
 * confirms the opened file is the one examined, then hashes it in bounded blocks.
 * knownRecoveryRelease matches that digest against releases recorded in the software state, the
 * bootstrap policy and the refresh checkpoint, verifying only the first match. recoveryStatus
 * combines the checkpoint, the match and the project feature requirements into a status that never
 * fails, recording the first error it meets.
 */
#include "runtime/manager/software/recovery_executable.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/project_features.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_project.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// The checkpoint is read only up to 131072 bytes (128 KiB).
constexpr std::size_t kJournalLimit = 131072;
// 134217728 bytes is 128 MiB; the test shows a file of 134217729 bytes refused.
constexpr std::uint64_t kExecutableLimit = 134217728;
// A 1 MiB read buffer, allocated once per hash.
constexpr std::size_t kHashBlock = 1 << 20;
// The phases load accepts; save stores any phase it is given.
constexpr std::array<std::string_view, 4> kPhases = {"prepared", "publishing", "recovery_required",
                                                     "complete"};

Error notRegular() { return Error::msg("regular protected recovery executable required"); }
Error incomplete() { return Error::msg("recovery executable cannot be read completely"); }

// The record must carry format 1, this Manager's identity, a canonical request id, a valid input
// and a candidate whose digest is the expected binary.
bool acceptedRecord(const SoftwareUpdater& u, const recoveryRefreshState& j) {
  if (j.formatVersion != 1 || j.identity != u.Config.identity || !safeSoftwareTaskID(j.requestId) ||
      !j.input.Validate() || j.candidate.sha256 != j.input.expectedBinarySha256) {
    return false;
  }
  // The expected recovery digest and before go together: empty with no before, or set and equal to
  // before's digest; one without the other refuses.
  if (j.input.expectedRecoverySha256.empty()) return !j.before.has_value();
  return j.before && j.before->sha256 == j.input.expectedRecoverySha256;
}

Result<std::string> hashOpened(const Context& ctx, const fs::File& file, std::uint64_t size) {
  io::FdReader raw(file.fd(), file.name());
  // Reading up to one byte past the limit lets a file grown after lstat read more than the
  // examined size, which the total check then refuses.
  io::LimitReader limited(raw, kExecutableLimit + 1);
  auto reader = io::contextReader(ctx, limited);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  crypto::Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    auto n = reader.read(std::span(buf.get(), kHashBlock));
    // A read error, including a cancelled context, reports an incomplete read.
    if (!n) return fail(incomplete());
    if (*n == 0) break;
    total += *n;
    hash.update(std::span<const std::uint8_t>(buf.get(), *n));
  }
  // Compared with the size lstat saw: a file shortened or grown between examination and reading is
  // refused.
  if (total != size) return fail(incomplete());
  return encoding::hexEncode(hash.finish());
}

}  // namespace

Result<std::vector<std::string>> recoveryRequirements(const SoftwareUpdater& u, const Context& ctx,
                                                      const std::vector<std::string>& extra) {
  std::vector<std::string> features = ZORV_TRY(requiredProjectFeatures(u, ctx));
  features.insert(features.end(), extra.begin(), extra.end());
  // Sorting then removing adjacent duplicates gives a duplicate-free union: required {"b","a"}
  // with extra {"a"} yields {"a","b"}.
  std::ranges::sort(features);
  features.erase(std::unique(features.begin(), features.end()), features.end());
  ZORV_TRY(validateProjectFeatures(features));
  return features;
}

Result<std::optional<recoveryRefreshState>> loadRecoveryRefresh(const SoftwareUpdater& u) {
  const std::string path = recoveryRefreshPath(u.Config.stateRoot);
  auto data = readBoundedFile(path, kJournalLimit);
  if (!data) {
    // A missing checkpoint means no refresh; any other read error is passed on.
    if (data.error().isNotFound()) return std::nullopt;
    return fail(data.error());
  }
  ZORV_TRY(checkTrustedPath(path, u.Config.production()));
  auto info = fs::lstat(path);
  // Any group or other permission bit refuses: mode 0640 fails, 0600 passes.
  if (!info || (info->mode & 0077) != 0) return fail("private recovery refresh checkpoint required");
  recoveryRefreshState journal;
  if (!strictJSON(*data, journal) || !acceptedRecord(u, journal)) {
    return fail("recovery refresh checkpoint scope/identity mismatch");
  }
  // Checked after scope and identity, so a record of another Manager reports the mismatch first.
  if (std::ranges::find(kPhases, journal.phase) == kPhases.end())
    return fail("unknown recovery refresh phase");
  if (!time::parseRfc3339(journal.updatedAt)) return fail("recovery refresh timestamp missing");
  if (journal.before) ZORV_TRY(u.verifyMetadata(*journal.before));
  ZORV_TRY(u.verifyMetadata(journal.candidate));
  return journal;
}

Status saveRecoveryRefresh(const SoftwareUpdater& u, recoveryRefreshState& journal, std::string_view phase) {
  // The caller's record is changed before writing, so it holds the stamped phase and time
  // afterwards.
  journal.phase = std::string(phase);
  journal.updatedAt = time::formatRfc3339(u.clock->now().toUtc());
  const std::string path = recoveryRefreshPath(u.Config.stateRoot);
  // A write hook, when set, replaces the atomic file write.
  if (u.write) return u.write(path, json::encode(journal, true) + "\n", 0600);
  return atomicJSON(path, journal, 0600, kJournalLimit);
}

Result<std::string> recoveryHash(const SoftwareUpdater& u, const Context& ctx,
                                 const std::function<void()>& beforeOpen) {
  const std::string path = u.recoveryExecutable();
  const bool production = u.Config.production();
  ZORV_TRY(checkTrustedPath(text::dir(path), production));
  auto seen = fs::lstat(path);
  if (!seen) {
    // A missing file is no error: it yields the empty digest that means no executable.
    if (seen.error().isNotFound()) return std::string();
    return fail(notRegular());
  }
  // Exactly mode 0755 and a size from 1 to 128 MiB; a link, directory, empty or oversized file is
  // refused.
  if (!seen->isRegular() || seen->perm() != 0755 || seen->size < 1 || seen->size > kExecutableLimit) {
    return fail(notRegular());
  }
  ZORV_TRY(checkTrustedPath(path, production));
  if (beforeOpen) beforeOpen();
  // Examined and opened in two steps: without O_NONBLOCK a pipe swapped in
  // between would block the open for ever.
  fs::File file = ZORV_TRY(fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  fs::FileInfo opened = ZORV_TRY(file.stat());
  // Device and inode must equal those lstat saw; a file renamed over the path in between is
  // refused.
  if (opened.dev != seen->dev || opened.ino != seen->ino)
    return fail("recovery executable changed while opening");
  return hashOpened(ctx, file, seen->size);
}

Result<std::optional<SoftwareRelease>> knownRecoveryRelease(const SoftwareUpdater& u, const Context& ctx,
                                                            const SoftwareState& state, std::string& hash) {
  // hash is set before any later error, so callers can report the digest even when matching fails.
  hash = ZORV_TRY(recoveryHash(u, ctx));
  if (hash.empty()) return std::nullopt;
  // Order is current, previous, bootstrap, pending before and candidate, then the checkpoint's
  // before and candidate; the first digest match is the only one verified, and a failed
  // verification is returned rather than trying later candidates.
  std::vector<const SoftwareRelease*> candidates = {&state.current};
  if (state.previous) candidates.push_back(&*state.previous);
  candidates.push_back(&u.Policy.bootstrap);
  if (state.pending) {
    candidates.push_back(&state.pending->before);
    candidates.push_back(&state.pending->candidate);
  }
  // A bad checkpoint fails the whole lookup.
  std::optional<recoveryRefreshState> refresh = ZORV_TRY(loadRecoveryRefresh(u));
  if (refresh) {
    if (refresh->before) candidates.push_back(&*refresh->before);
    candidates.push_back(&refresh->candidate);
  }
  for (const SoftwareRelease* c : candidates) {
    if (c->sha256 != hash) continue;
    ZORV_TRY(u.verifyRelease(*c));
    return *c;
  }
  return fail("recovery executable is not a known signed/enrolled Manager");
}

SoftwareRecoveryStatus recoveryStatus(const SoftwareUpdater& u, const Context& ctx,
                                      const SoftwareState& state) {
  SoftwareRecoveryStatus status;
  auto refresh = loadRecoveryRefresh(u);
  if (!refresh) {
    status.error = refresh.error().text();
    return status;
  }
  // A finished refresh reports no pending request.
  if (*refresh && (*refresh)->phase != "complete") {
    status.pending = RecoveryRefreshPending{.requestId = (*refresh)->requestId, .input = (*refresh)->input};
  }
  std::string hash;
  auto known = knownRecoveryRelease(u, ctx, state, hash);
  status.sha256 = hash;
  // Missing only when no digest was found and the lookup succeeded.
  status.missing = hash.empty() && known.has_value();
  // Compared by digest alone, so it is set even when matching the executable to a release failed.
  status.matchesCurrent = !hash.empty() && hash == state.current.sha256;
  if (!known) {
    status.error = known.error().text();
    return status;
  }
  if (!*known) return status;
  status.version = (*known)->version;
  auto required = recoveryRequirements(u, ctx, {});
  if (!required) {
    status.error = required.error().text();
    return status;
  }
  // With nothing required the executable is compatible without being probed.
  if (required->empty()) {
    status.compatible = true;
    return status;
  }
  Status fits = verifyProjectRequirements(u, ctx, *required, **known);
  status.compatible = fits.has_value();
  // An error that findOperationError recognises leaves status.error unset, as the test with a
  // missing feature shows: not compatible, with no error.
  if (!fits && !findOperationError(fits.error())) status.error = fits.error().text();
  return status;
}

}  // namespace zorv::manager
