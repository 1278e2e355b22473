// Replacing the protected recovery executable with the current Manager's.
// The copy the boot rollback runs is only ever overwritten while its bytes
// are the ones the operator reviewed, and only by the signed current
// release, which must itself serve everything the state on disk needs.

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/hash.hpp"
#include "base/crypto/hash_copy.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/managerwire/software.hpp"
#include "runtime/manager/software/recovery_executable.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_project.hpp"

namespace zorv::manager {

namespace {

// Largest accepted executable, 134217728 bytes (128 MiB); the copy reads at most one byte past it,
// so a source that is too large shows a size above the limit.
constexpr std::uint64_t kExecutableLimit = 134217728;
// Copy buffer of 1 MiB, allocated once per copy and reused for each chunk.
constexpr std::size_t kCopyBlock = 1 << 20;

// A running Manager of the current release that stopped in recovery is the
// very case a refreshed recovery copy is for.
bool recoveringCurrent(const SoftwareUpdater& u, const SoftwareHealth& h, const SoftwareRelease& current) {
  // Each field must equal the configured identity and the current release, and the state must be
  // "recovery_required"; an empty build id is accepted, and a non-empty one only if
  // identifierPattern matches it.
  return h.projectId == u.Config.identity.projectId && h.profileId == u.Config.identity.profileId &&
         h.sha256 == current.sha256 && h.version == current.version && h.state == "recovery_required" &&
         (h.buildId.empty() || identifierPattern.matches(h.buildId));
}

// Steps before the journal: the fences, the software state and the running
// Manager. Returns the software state.
Result<SoftwareState> refreshPreconditions(const SoftwareUpdater& u, const Context& ctx,
                                           const managerwire::ManagerRecoveryRefresh& input,
                                           recoveryIdleHost*& idle) {
  // A failed read refuses just as a pending refresh does, so an unreadable marker never counts as
  // nothing pending.
  auto service = serviceRefreshPending(u.Config);
  if (!service || *service) return fail("service-template recovery required before recovery-code alignment");
  auto boot = bootstrapPending(u.Config);
  if (!boot || *boot) return fail("initial software bootstrap is unfinished");
  SoftwareState state = ZORV_TRY(u.load());
  // A pending update, or a current release other than the one the operator selected, stops the
  // refresh before the host is touched.
  if (state.pending || state.current.sha256 != input.expectedBinarySha256) {
    return fail("Manager changed or software update is pending; recheck before recovery refresh");
  }
  // The host must also implement recoveryIdleHost; the pointer goes back through idle so
  // RefreshRecovery can repeat the idle check after the copy.
  idle = dynamic_cast<recoveryIdleHost*>(u.Host.get());
  if (idle == nullptr) return fail("trusted recovery service controller required");
  ZORV_TRY(idle->RecoveryIdle(ctx));
  auto health = u.Host->Inspect(ctx);
  // The Manager passes either as healthy on the current release or as that release stopped in
  // recovery; an inspection error refuses like a mismatch.
  if (!health || !(u.validHealth(*health, state.current) || recoveringCurrent(u, *health, state.current))) {
    return fail("actual Manager identity/state unverified before recovery refresh");
  }
  return state;
}

// The journal to go on with: the recorded one for a resent request, else a
// new one in "prepared" once the recovery bytes are the reviewed ones.
Result<recoveryRefreshState> refreshJournal(const SoftwareUpdater& u, const Context& ctx,
                                            std::string_view requestId,
                                            const managerwire::ManagerRecoveryRefresh& input,
                                            const SoftwareState& state) {
  const SoftwareRelease& current = state.current;
  std::optional<recoveryRefreshState> recorded = ZORV_TRY(loadRecoveryRefresh(u));
  // A resent request gets its recorded journal back, phase included, without the reviewed-hash
  // check below, but only if its input and candidate equal the recorded ones.
  if (recorded && recorded->requestId == requestId) {
    if (recorded->input != input || recorded->candidate != current) {
      return fail("recovery refresh identity reused with different input");
    }
    return std::move(*recorded);
  }
  // A record of another request blocks new ones until it is complete; a complete record is
  // replaced by the new journal.
  if (recorded && recorded->phase != "complete") {
    return fail("unfinished recovery refresh; explicitly resume its recorded request");
  }
  std::string hash;
  std::optional<SoftwareRelease> known = ZORV_TRY(knownRecoveryRelease(u, ctx, state, hash));
  if (hash != input.expectedRecoverySha256) return fail("recovery executable changed since selection");
  recoveryRefreshState journal{.formatVersion = 1,
                               .identity = u.Config.identity,
                               .requestId = std::string(requestId),
                               .input = input,
                               .before = std::move(known),
                               .candidate = current};
  // "prepared" is saved before any byte of the recovery executable is written, so this request id
  // can resume after a crash.
  ZORV_TRY(saveRecoveryRefresh(u, journal, "prepared"));
  return journal;
}

Status copyVerified(const Context& ctx, const fs::File& source, fs::TempFile& temp,
                    std::string_view expected) {
  io::FdReader raw(source.fd(), source.name());
  // One byte over the limit is still read: a source of 134217729 bytes gives size above
  // kExecutableLimit and is refused below.
  io::LimitReader limited(raw, kExecutableLimit + 1);
  auto reader = io::contextReader(ctx, limited);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBlock);
  // The digest covers exactly the bytes written to the temporary file, so the check below judges
  // what would be committed.
  const crypto::ReaderDigest copied =
      ZORV_TRY(crypto::sha256Copy(reader, std::span(buf.get(), kCopyBlock), [&temp](auto chunk) {
        return temp.write(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
      }));
  // A zero-length source is refused even when its digest matches; the hex digest must equal
  // expected exactly.
  if (copied.size < 1 || copied.size > kExecutableLimit || encoding::hexEncode(copied.digest) != expected) {
    return fail("recovery candidate bytes differ from signed executable");
  }
  return ok();
}

}  // namespace

Status publishRecovery(const Context& ctx, std::string_view source, std::string_view target,
                       std::string_view expectedDigest) {
  // The source is opened first, so a missing one fails before any temporary name exists.
  const fs::File in = ZORV_TRY(fs::open(source, O_RDONLY | O_CLOEXEC));
  // The temporary name is removed on every return but a committed one.
  fs::TempFile temp = ZORV_TRY(fs::TempFile::create(text::dir(target), ".recovery-executable-", 0600));
  // The temporary file is created beside the target with mode 0600 and becomes executable only
  // after its bytes verify.
  ZORV_TRY(copyVerified(ctx, in, temp, expectedDigest));
  ZORV_TRY(temp.file().chmod(0755));
  // A cancellation during the copy or the chmod is caught here, before the commit replaces the
  // target.
  ZORV_TRY(ctx.err());
  return temp.commit(target, fs::DirSync::yes);
}

Status SoftwareUpdater::RefreshRecovery(const Context& ctx, std::string_view requestId,
                                        const managerwire::ManagerRecoveryRefresh& input) const {
  if (!safeSoftwareTaskID(requestId) || !input.Validate())
    return fail("scoped recovery refresh request required");
  ZORV_TRY(validate());
  // The lock object holds the software lock until return, so every check, the copy and the
  // re-verification run under it.
  fs::File lock = ZORV_TRY(lockSoftware());
  recoveryIdleHost* idle = nullptr;
  const SoftwareState state = ZORV_TRY(refreshPreconditions(*this, ctx, input, idle));
  const SoftwareRelease& current = state.current;
  // Requirements are checked before the journal exists, so a release lacking
  // "recovery-bootstrap-v1" is refused with nothing recorded.
  const std::vector<std::string> required =
      ZORV_TRY(recoveryRequirements(*this, ctx, {"recovery-bootstrap-v1"}));
  ZORV_TRY(verifyProjectRequirements(*this, ctx, required, current));
  recoveryRefreshState journal = ZORV_TRY(refreshJournal(*this, ctx, requestId, input, state));

  const std::string hash = ZORV_TRY(recoveryHash(*this, ctx));
  // Only reviewed or current bytes are kept or overwritten; a resent request relies on this check,
  // since refreshJournal skips the reviewed-hash comparison for it.
  if (hash != input.expectedRecoverySha256 && hash != current.sha256) {
    return fail("unknown recovery bytes require explicit review; not overwritten");
  }
  // A completed journal must find the current bytes; anything else means the copy changed after
  // completion, and it is left alone.
  if (journal.phase == "complete" && hash != current.sha256)
    return fail("completed recovery copy was changed");
  // When the copy already holds the current bytes, nothing is published and the journal goes from
  // its phase straight to "complete".
  if (hash != current.sha256) {
    ZORV_TRY(saveRecoveryRefresh(*this, journal, "publishing"));
    const std::string source = text::join(text::join(CodeRoot, current.name), "zorv-runtime-manager");
    const Status published =
        publishRecovery ? publishRecovery(ctx, source, recoveryExecutable(), current.sha256)
                        : manager::publishRecovery(ctx, source, recoveryExecutable(), current.sha256);
    if (!published) {
      (void)saveRecoveryRefresh(*this, journal, "recovery_required");
      return published;
    }
  }
  // The copy is hashed again from disk whether or not it was published, independent of the copy's
  // own digest check.
  auto copied = recoveryHash(*this, ctx);
  if (!copied || *copied != current.sha256) return fail("saved recovery executable verification failed");
  // Idle state and project requirements are checked a second time after the copy, and only then is
  // "complete" saved.
  ZORV_TRY(idle->RecoveryIdle(ctx));
  ZORV_TRY(verifyProjectRequirements(*this, ctx, required, current));
  return saveRecoveryRefresh(*this, journal, "complete");
}

}  // namespace zorv::manager
