/*
 * Loads and checks the preflight receipt for one migration request, and buffers a child check's
 * output under a fixed bound. The loader checks that the id is a UUID and that the data directory
 * is trusted, then reads the file within a size bound. It then checks the file's type, permissions
 * and trust, parses the JSON and checks its scope, digests and timestamp. requireCandidateReceipt
 * builds on the loader, and only in production mode. candidateOutput keeps one mutex-guarded
 * vector plus a read offset: writes append, reads move the offset, and read bytes are dropped only
 * when the vector would otherwise grow or when all bytes are drained.
 */
#include "runtime/manager/releases/candidate.hpp"

#include <algorithm>
#include <cstring>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {
namespace {

// Passed to readBoundedFile; the tests load a 16384-byte receipt and refuse one of 16385.
constexpr std::size_t kReceiptLimit = 16384;

// requestId is compared byte for byte with the id used in the file name, so the same UUID in
// another letter case fails the scope check.
bool inScope(const candidateCheckReceipt& r, std::string_view requestId, const Config& config) {
  return r.formatVersion == 1 && r.projectId == config.identity.projectId &&
         r.profileId == config.identity.profileId && r.requestId == requestId &&
         identifierPattern.matches(r.releaseName) && identifierPattern.matches(r.buildId);
}

}  // namespace

Result<std::optional<candidateCheckReceipt>> loadCandidateReceipt(std::string_view requestId,
                                                                  const Config& config) {
  // Runs before the id becomes part of a path, so an id such as "../<uuid>" never reaches the file
  // system.
  if (!managerwire::validUUID(requestId)) return fail("exact candidate operation UUID required");
  std::string dir = text::join(config.stateRoot, "data");
  std::string path = text::join(dir, "initial-candidate-" + std::string(requestId) + ".json");
  ZORV_TRY(checkTrustedPath(dir, config.production()));
  Result<std::string> data = readBoundedFile(path, kReceiptLimit);
  if (!data) {
    // A missing file is not an error here; the caller decides whether absence matters.
    if (data.error().isNotFound()) return std::optional<candidateCheckReceipt>();
    return fail(data.error());
  }
  auto info = fs::lstat(path);
  // lstat does not follow links; any group or other permission bit fails, so 0640 and 0602 are
  // refused while 0400 and 0600 pass.
  if (!info || !info->isRegular() || (info->perm() & 077) != 0) {
    return fail("protected candidate preflight receipt required");
  }
  ZORV_TRY(checkTrustedPath(path, config.production()));
  candidateCheckReceipt r;
  if (!strictJSON(*data, r) || !inScope(r, requestId, config) || !sha256Pattern.matches(r.manifestSha256) ||
      !sha256Pattern.matches(r.reportSha256)) {
    return fail("candidate preflight receipt scope invalid");
  }
  // Whole seconds and numeric offsets parse; a time with no zone does not.
  if (!time::parseRfc3339(r.checkedAt)) return fail("candidate preflight timestamp invalid");
  return std::optional<candidateCheckReceipt>(std::move(r));
}

Status requireCandidateReceipt(std::string_view requestId, const Config& config, const Release& release) {
  // Outside production the id is not even validated and no file is touched.
  if (!config.production()) return ok();
  std::optional<candidateCheckReceipt> r = ZORV_TRY(loadCandidateReceipt(requestId, config));
  // A missing receipt and a receipt for another release give the same error.
  if (!r || r->releaseName != release.name || r->buildId != release.manifest.buildId ||
      r->manifestSha256 != release.manifestSha256) {
    return fail("exact signed candidate preflight receipt required for initial migration");
  }
  return ok();
}

Result<std::size_t> candidateOutput::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  // Written as room left rather than as a sum, and unread bytes never exceed kLimit, so this
  // cannot wrap. With 1048576 unread, a 2-byte write sees 2 > 0 and is refused before anything is
  // appended.
  if (data.size() > kLimit - (buf_.size() - off_)) return fail("candidate check output exceeds limit");
  // Dropping read bytes first means a reallocation never copies data that was already consumed.
  if (buf_.size() + data.size() > buf_.capacity()) compactLocked();
  buf_.insert(buf_.end(), data.begin(), data.end());
  return data.size();
}

Status candidateOutput::write(std::span<const std::uint8_t> data) {
  ZORV_TRY(Write(data));
  return ok();
}

Result<std::size_t> candidateOutput::read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(mu_);
  std::size_t n = std::min(buf.size(), buf_.size() - off_);
  if (n > 0) std::memcpy(buf.data(), buf_.data() + off_, n);
  off_ += n;
  // Once every byte is consumed, the offset resets, so the storage is reused from the front.
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return n;
}

std::string candidateOutput::Bytes() const {
  std::lock_guard lock(mu_);
  return {reinterpret_cast<const char*>(buf_.data()) + off_, buf_.size() - off_};
}

std::size_t candidateOutput::Len() const {
  std::lock_guard lock(mu_);
  return buf_.size() - off_;
}

std::size_t candidateOutput::Cap() const {
  std::lock_guard lock(mu_);
  return buf_.capacity();
}

std::size_t candidateOutput::Available() const {
  std::lock_guard lock(mu_);
  // Counts spare capacity after every stored byte, including read bytes before off_ that have not
  // yet been compacted.
  return buf_.capacity() - buf_.size();
}

void candidateOutput::Grow(std::size_t n) {
  std::lock_guard lock(mu_);
  compactLocked();
  // Compacts first, so size is the unread count; an empty buffer given Grow(100) reserves 100
  // bytes, and the reservation never goes past kLimit.
  buf_.reserve(buf_.size() + std::min(n, kLimit - buf_.size()));
}

void candidateOutput::compactLocked() {
  // Read bytes are dropped before the storage grows, so the bound on unread
  // bytes is also the bound on what is kept.
  if (off_ == 0) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
  off_ = 0;
}

}  // namespace zorv::manager
