/*
 * Reads, checks and saves the Manager software journal, and verifies Manager releases against the
 * enrolled policy. validate() checks the config, policy and code root; journal() then reads the
 * bounded journal, and load() verifies the current, previous and pending releases. verifyRelease
 * checks metadata first, either the exact bootstrap identity or a signed envelope, and then the
 * SHA-256 of the executable on disk. finish() clears the pending operation and appends a receipt,
 * keeping the newest 32, before persisting. softwarePending acts as a fence over the
 * service-refresh, bootstrap and software journals.
 */
#include "runtime/manager/software/software.hpp"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/updates/release.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/executable_proofs.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kPolicyLimit = 32768;
// The journal is capped at 1 MiB. Executables are capped at 128 MiB and are hashed in 1 MiB
// blocks.
constexpr std::size_t kJournalLimit = 1 << 20;
constexpr std::size_t kEnvelopeLimit = 32768;
constexpr std::size_t kMaxReceipts = 32;
constexpr std::uint64_t kExecutableLimit = 134217728;
constexpr std::size_t kHashBlock = 1 << 20;

Error invalidState() { return Error::msg("invalid Manager software state"); }
Error invalidPending() { return Error::msg("invalid pending Manager update"); }

bool knownPhase(std::string_view phase) {
  return std::ranges::find(kSoftwarePhases, phase) != std::end(kSoftwarePhases);
}

// Expects state.pending to be set, since it is dereferenced without a check. The candidate release
// gets only a metadata check, while the before release must also match its executable on disk.
Status checkPending(const SoftwareUpdater& u, const SoftwareState& state) {
  const SoftwareOperation& p = *state.pending;
  if (!managerwire::validUUID(p.requestId) || !managerwire::sha256Pattern.matches(p.digest) ||
      p.before != state.current || !knownPhase(p.phase)) {
    return fail(invalidPending());
  }
  if (!u.validHealth(p.health, p.before)) return fail("pending Manager scope/state mismatch");
  ZORV_TRY(u.verifyRelease(p.before));
  return u.verifyMetadata(p.candidate);
}

}  // namespace

// The fence fails closed: whatever cannot be read counts as pending. The
// journal's releases are not verified here, only whether it records an
// operation.
Result<bool> softwarePending(const Config& config) {
  // A pending service refresh or bootstrap answers true without reading the software journal.
  if (ZORV_TRY(serviceRefreshPending(config))) return true;
  if (ZORV_TRY(bootstrapPending(config))) return true;
  const std::string path = softwareJournalPath(config.stateRoot);
  auto data = readBoundedFile(path, kJournalLimit);
  if (!data) {
    // Only a missing journal means nothing is pending; any other read error is returned as a
    // failure.
    if (data.error().isNotFound()) return false;
    return fail(data.error());
  }
  ZORV_TRY(checkTrustedPath(path, config.production()));
  SoftwareState state;
  if (!strictJSON(*data, state) || state.formatVersion != 1) return fail("invalid Manager software fence");
  return state.pending.has_value();
}

// The inbox and code root are not compared here; validate() checks the code root separately.
bool fixedProductionInstallation(const Config& config, const SoftwarePaths& paths) {
  return config.mode == "production" && config.stateRoot == paths.stateRoot &&
         config.releaseRoot == paths.releaseRoot && config.runtimeDataRoot == paths.runtimeDataRoot;
}

Result<SoftwarePolicy> LoadSoftwarePolicy(const Config& config, const SoftwarePaths& paths) {
  if (config.mode != "production") return fail("protected production software enrollment required");
  if (!fixedProductionInstallation(config, paths))
    return fail("fixed Linux Manager software enrollment required");
  ZORV_TRY(checkTrustedPath(paths.updatePolicy, true));
  std::string data = ZORV_TRY(readBoundedFile(paths.updatePolicy, kPolicyLimit));
  SoftwarePolicy policy;
  if (!strictJSON(data, policy) || policy.formatVersion != 1) {
    return fail("invalid protected Manager software policy");
  }
  // The key is parsed only so that a policy with an unusable key is rejected at load time.
  ZORV_TRY(updates::PublicKey(policy.publicKey));
  return policy;
}

Status SoftwareUpdater::validate() const {
  ZORV_TRY(Validate(Config));
  // CodeRoot must be absolute, equal to its cleaned form, and not the filesystem root.
  if (!Host || paths == nullptr || Policy.formatVersion != 1 || CodeRoot.empty() || !text::isAbs(CodeRoot) ||
      text::clean(CodeRoot) != CodeRoot || CodeRoot == "/") {
    return fail("enrolled Manager software policy and OS controller required");
  }
  const bool production = Config.production();
  if (production) {
    if (!fixedProductionInstallation(Config, *paths))
      return fail("fixed Linux Manager software enrollment required");
    if (CodeRoot != paths->codeRoot) return fail("Manager code root differs from fixed platform enrollment");
  }
  // None of the four data roots may equal, contain or lie inside CodeRoot.
  for (const std::string* root :
       {&Config.stateRoot, &Config.runtimeDataRoot, &Config.releaseRoot, &Config.inbox}) {
    if (softwareRootsOverlap(CodeRoot, *root)) return fail("Manager software code/state boundaries overlap");
  }
  crypto::PublicKey key = ZORV_TRY(updates::PublicKey(Policy.publicKey));
  // Production needs an RSA key of at least 3072 bits and a signed bootstrap envelope in the
  // policy.
  if (production && (key.bits < 3072 || Policy.bootstrap.envelope.empty())) {
    return fail("signed Manager bootstrap and production RSA software key required");
  }
  return ok();
}

Result<SoftwareState> SoftwareUpdater::journal() const {
  ZORV_TRY(validate());
  const std::string path = softwareJournalPath(Config.stateRoot);
  ZORV_TRY(checkTrustedPath(path, Config.production()));
  std::string data = ZORV_TRY(readBoundedFile(path, kJournalLimit));
  SoftwareState state;
  // More than 32 receipts is rejected, which matches the most finish() ever keeps.
  if (!strictJSON(data, state) || state.formatVersion != 1 || state.receipts.size() > kMaxReceipts) {
    return fail(invalidState());
  }
  return state;
}

Result<SoftwareState> SoftwareUpdater::load() const {
  SoftwareState state = ZORV_TRY(journal());
  ZORV_TRY(verifyRelease(state.current));
  if (state.previous) ZORV_TRY(verifyRelease(*state.previous));
  if (state.pending) ZORV_TRY(checkPending(*this, state));
  return state;
}

Status SoftwareUpdater::persist(const SoftwareState& state) const {
  const std::string path = softwareJournalPath(Config.stateRoot);
  // When a write hook is set, it receives the encoded journal in place of the bounded atomic
  // write.
  if (write) return write(path, json::encode(state, true) + "\n", 0600);
  return atomicJSON(path, state, 0600, kJournalLimit);
}

Status SoftwareUpdater::finish(SoftwareState state, SoftwareReceipt receipt) const {
  state.pending.reset();
  state.receipts.push_back(std::move(receipt));
  // The oldest receipts go first: with 33 receipts, one is erased and the newest 32 remain.
  if (state.receipts.size() > kMaxReceipts) {
    state.receipts.erase(
        state.receipts.begin(),
        state.receipts.begin() + static_cast<std::ptrdiff_t>(state.receipts.size() - kMaxReceipts));
  }
  return persist(state);
}

// The platform splits at its first dash, so "linux-amd64" gives os "linux" and arch "amd64". A
// platform with no dash becomes the whole os with an empty arch.
updates::Manager SoftwareUpdater::verifier(std::string_view version) const {
  const std::string& platform = Config.platform;
  const std::size_t dash = platform.find('-');
  updates::Source source{
      .PublicKey = Policy.publicKey,
      .Component = std::string(updates::kComponentManager),
      .Version = std::string(version),
      .Host = {.os = platform.substr(0, dash),
               .arch = dash == std::string::npos ? std::string() : platform.substr(dash + 1),
               .variant = "go",
               .updateGuardProtocol = 1},
  };
  platform::Paths dirs;
  dirs.Cache = softwareCachePath(Config.stateRoot);
  dirs.Releases = CodeRoot;
  return updates::New(nullptr, std::move(source), std::move(dirs));
}

// Both the outer envelope and its payload must parse strictly, and the envelope may be at most
// 32768 bytes.
Status strictSoftwareEnvelope(std::string_view envelope) {
  updates::Envelope env;
  updates::Release metadata;
  if (envelope.size() > kEnvelopeLimit || !strictJSON(envelope, env) ||
      !strictJSON(env.payload.bytes(), metadata)) {
    return fail("strict bounded Manager release metadata required");
  }
  return ok();
}

Status SoftwareUpdater::verifyMetadata(const SoftwareRelease& r) const {
  if (!managerwire::identifierPattern.matches(r.name) || !managerwire::versionPattern.matches(r.version) ||
      !managerwire::sha256Pattern.matches(r.sha256)) {
    return fail("invalid Manager software identity");
  }
  // An empty envelope marks the bootstrap binary, which must match the policy's bootstrap name,
  // version and hash exactly.
  if (r.envelope.empty()) {
    const SoftwareRelease& b = Policy.bootstrap;
    if (r.name != b.name || r.version != b.version || r.sha256 != b.sha256) {
      return fail("unenrolled Manager bootstrap binary");
    }
    return ok();
  }
  const std::string_view envelope(reinterpret_cast<const char*>(r.envelope.data()), r.envelope.size());
  ZORV_TRY(strictSoftwareEnvelope(envelope));
  updates::Release signed_ = ZORV_TRY(verifier("0.0.0").Verify(envelope));
  const std::string archive = encoding::hexEncode(signed_.info.sha256);
  // The name must be the signed version, a dash, and the first 16 hex digits of the archive hash.
  // For example, version 1.2.3 with an archive hash beginning 0123456789abcdef must be named
  // "1.2.3-0123456789abcdef".
  if (signed_.info.version != r.version || !signed_.manager || signed_.manager->binarySha256 != r.sha256 ||
      archive.size() < 16 || r.name != signed_.info.version + "-" + archive.substr(0, 16)) {
    return fail("Manager software identity differs from signed release");
  }
  return ok();
}

// Both the size check at stat and a read limit of one byte past the cap apply, so a file that
// grows after stat is still read only boundedly. The context can stop the read between blocks.
Result<std::string> hashManagerExecutable(const Context& ctx, const fs::File& file, const Error& bounded) {
  fs::FileInfo info = ZORV_TRY(file.stat());
  if (!info.isRegular() || info.size < 1 || info.size > kExecutableLimit) return fail(bounded);
  io::FdReader raw(file.fd(), file.name());
  io::LimitReader limited(raw, kExecutableLimit + 1);
  auto reader = io::contextReader(ctx, limited);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  crypto::Sha256 hash;
  for (;;) {
    std::size_t n = ZORV_TRY(reader.read(std::span(buf.get(), kHashBlock)));
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buf.get(), n));
  }
  return encoding::hexEncode(hash.finish());
}

Status SoftwareUpdater::verifyRelease(const SoftwareRelease& r) const {
  ZORV_TRY(verifyMetadata(r));
  const std::string path = softwareExecutableForPlatform(CodeRoot, Config.platform, r.name);
  ZORV_TRY(checkTrustedPath(path, Config.production()));
  const Error bounded = Error::msg("bounded Manager executable required");
  // O_NOFOLLOW makes a symlink at the final path component fail with ELOOP, which is reported as
  // the bounded error. O_NONBLOCK keeps the open from waiting on a FIFO.
  auto file = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!file) {
    if (file.error().sysErrno() == ELOOP) return fail(bounded);
    return fail(file.error());
  }
  // When proofs are configured they supply the digest; otherwise the file is hashed here. Either
  // way the background context is used.
  std::string digest =
      ZORV_TRY(proofs != nullptr ? proofs->digest(Context::background(), *file, bounded,
                                                  ExecutableProofs::Opened::withoutLinks)
                                 : hashManagerExecutable(Context::background(), *file, bounded));
  if (digest != r.sha256) return fail("Manager executable integrity failed");
  return ok();
}

// The project, profile, version and hash must all match. An "inactive" state needs an empty
// buildId, while active, maintenance and stopped need a valid identifier; any other state fails.
bool SoftwareUpdater::validHealth(const SoftwareHealth& h, const SoftwareRelease& r) const {
  if (h.projectId != Config.identity.projectId || h.profileId != Config.identity.profileId ||
      h.version != r.version || h.sha256 != r.sha256) {
    return false;
  }
  if (h.state == "inactive") return h.buildId.empty();
  if (h.state == "active" || h.state == "maintenance" || h.state == "stopped") {
    return managerwire::identifierPattern.matches(h.buildId);
  }
  return false;
}

std::string SoftwareUpdater::recoveryExecutable() const {
  // Development uses the bootstrap copy under CodeRoot. Other modes rely on paths being set, which
  // validate() requires.
  if (Config.mode == "development") return text::join(CodeRoot, "bootstrap/zorv-runtime-manager");
  return paths->recoveryExecutable;
}

// Two roots overlap when either is the same as, or inside, the other. For example, "/opt/z"
// against "/opt/z/state" gives "state", which overlaps, while against "/opt/zz" it gives "../zz",
// which does not.
bool softwareRootsOverlap(std::string_view a, std::string_view b) {
  auto local = [](const std::optional<std::string>& rel) {
    if (!rel) return false;
    const std::string& r = *rel;
    if (r == ".") return true;
    return !r.empty() && !text::isAbs(r) && r != ".." && !r.starts_with("../");
  };
  return local(text::rel(a, b)) || local(text::rel(b, a));
}

Result<std::vector<std::string>> softwareFeatureEnvironment(std::string_view workspace) {
  if (!text::isAbs(workspace) || text::clean(workspace) != workspace) {
    return fail("canonical feature check workspace required");
  }
  const std::string w(workspace);
  // The PATH and locale are fixed, and HOME and TMPDIR both point into the workspace.
  return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + w, "TMPDIR=" + w};
}

// Accepts only the 36-character lowercase hex form with dashes at positions 8, 13, 18 and 23.
// Uppercase digits fail.
bool safeSoftwareTaskID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace zorv::manager
