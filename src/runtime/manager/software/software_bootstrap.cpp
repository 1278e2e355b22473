/*
 * Checks a Manager bootstrap request, reports whether an earlier bootstrap is unfinished, and
 * builds the fixed set of eight destinations a bootstrap switches over: policy, journal, recovery
 * unit, main unit, desktop entry and three aliases, each with a before and an after state.
 * validateBootstrapReceipt re-runs bootstrapFiles on the before contents the receipt recorded and
 * requires the same encoding, so bootstrapFiles must give the same result for the same inputs.
 * bootstrapApplyFiles moves every destination to one side. It first checks that each is already in
 * one of its two states, then replaces each one that is not yet in the target state through a
 * renamed temporary.
 */
#include "runtime/manager/software/software_bootstrap.hpp"

#include <algorithm>
#include <array>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/process/users.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/updates/verifier.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/supervision/desktop.hpp"
#include "runtime/manager/systemd.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Requests are refused above 64 KiB before parsing; receipts and destination files are read up to
// 256 KiB.
constexpr std::size_t kRequestLimit = 65536;
constexpr std::size_t kFileLimit = 262144;
// LoadSoftwarePolicy's bound.
constexpr std::size_t kPolicyLimit = 32768;
// Every temporary made here starts with this prefix, so a temporary left by a crash can be told
// apart from a destination.
constexpr std::string_view kTempPrefix = ".zorv-bootstrap-";
// bootstrapPending treats complete and recovered as finished and the other four as pending; any
// phase not in this list is an error.
constexpr std::array<std::string_view, 6> kReceiptPhases = {"prepared",   "applying",  "complete",
                                                            "recovering", "recovered", "recovery_required"};

std::string textOf(const json::Bytes& b) { return {b.begin(), b.end()}; }
json::Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Format 1, both identifiers and all three expected hashes must match their patterns; every
// mismatch gives the same message.
Status checkRequestFields(const SoftwareBootstrapRequest& r) {
  using managerwire::sha256Pattern;
  if (r.formatVersion != 1 || !managerwire::identifierPattern.matches(r.projectId) ||
      !managerwire::identifierPattern.matches(r.profileId) ||
      !sha256Pattern.matches(r.expectedProvisionSha256) || !sha256Pattern.matches(r.expectedUnitSha256) ||
      !sha256Pattern.matches(r.expectedDesktopSha256)) {
    return fail("strict scoped inactive Manager bootstrap request required");
  }
  return ok();
}

// Each release's executable is <codeRoot>/<release name>/zorv-runtime-manager, so with a release
// named initial its path ends in initial/zorv-runtime-manager.
std::string releaseExecutable(const SoftwarePaths& paths, const SoftwareRelease& r) {
  return text::join(text::join(paths.codeRoot, r.name), "zorv-runtime-manager");
}

// The policy and journal of the candidate. A policy past the reader's bound
// would be refused by the signed Manager at its first start, so it is
// refused before anything is written.
Result<std::pair<std::string, std::string>> bootstrapDocuments(const BootstrapInputs& in) {
  // The policy's bootstrap release is the candidate, and the journal below names it as current
  // with nothing pending.
  SoftwarePolicy policy{.formatVersion = 1, .publicKey = in.request.publicKey, .bootstrap = in.candidate};
  std::string encodedPolicy = json::encode(policy, true) + "\n";
  // The size counts the trailing newline, because the encoded text is what will be written.
  if (encodedPolicy.size() > kPolicyLimit)
    return fail(text::base(in.paths.updatePolicy) + " exceeds its read limit");
  SoftwareState journal{.formatVersion = 1, .current = in.candidate};
  return std::pair{std::move(encodedPolicy), json::encode(journal, true) + "\n"};
}

// Looks up the renderer account by uid and fails if it is missing; the viewer's state directory
// lies under that account's home and goes into both desktop entries.
Result<std::string> viewerState(const BootstrapInputs& in) {
  process::Account renderer = ZORV_TRY(in.users.byUid(in.settings.rendererUid));
  return text::join(renderer.home, ".local/state/zorv-runtime-viewer");
}

softwareBootstrapFile fileEntry(std::string path, std::string_view before, std::string_view after,
                                bool exists, std::uint32_t mode) {
  return {.path = std::move(path),
          .before = bytesOf(before),
          .after = bytesOf(after),
          .exists = exists,
          .mode = mode};
}

// An alias is absent before exactly when its before text is empty; links carry mode 0 because
// bootstrapFileMatches checks no mode for them.
softwareBootstrapFile aliasEntry(std::string path, std::string_view before, std::string_view after) {
  return {.path = std::move(path),
          .before = bytesOf(before),
          .after = bytesOf(after),
          .link = true,
          .exists = !before.empty(),
          .mode = 0};
}

Error presence(std::string_view path) {
  return Error::msg("bootstrap destination presence differs: " + std::string(path));
}

// The link is built under a unique name in the destination's own directory so replaceDurable can
// rename it over path. Removing the temporary afterwards cleans up after a failed replace; after a
// successful rename the name is already gone and that result is ignored.
Status replaceLink(std::string_view content, const std::string& path) {
  const std::string dir = text::dir(path);
  const std::string temp = text::join(dir, std::string(kTempPrefix) + encoding::newUuid());
  Status made = fs::symlink(content, temp);
  if (!made) return made;
  Status replaced = replaceDurable(temp, path);
  (void)fs::removeFile(temp);
  return replaced;
}

Status replaceFile(std::string_view content, const std::string& path, mode_t mode) {
  // chmod after creation makes the bits equal mode exactly, which bootstrapFileMatches later
  // compares with no tolerance.
  fs::TempFile temp = ZORV_TRY(fs::TempFile::create(text::dir(path), kTempPrefix, mode));
  ZORV_TRY(temp.file().chmod(mode));
  ZORV_TRY(temp.write(content));
  return temp.commit(path, fs::DirSync::yes);
}

}  // namespace

std::string bootstrapSHA(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

Status decodeSoftwareBootstrap(std::string_view bytes, SoftwareBootstrapRequest& out) {
  // out is reset first, so no field from an earlier use survives a failed decode.
  out = {};
  if (bytes.size() > kRequestLimit || !strictJSON(bytes, out)) {
    return fail("strict scoped inactive Manager bootstrap request required");
  }
  ZORV_TRY(checkRequestFields(out));
  ZORV_TRY(out.update.Validate());
  auto key = updates::PublicKey(out.publicKey);
  // The key must parse and have at least 3072 bits; a 2048-bit key is refused with this message.
  if (!key || key->bits < 3072) return fail("explicit RSA software key of at least 3072 bits required");
  return ok();
}

// The digest hashes the encoding of the decoded request, so two files that differ only in layout
// give the same digest.
std::string bootstrapDigest(const SoftwareBootstrapRequest& request) {
  return bootstrapSHA(json::encode(request));
}

// A missing receipt means no bootstrap ever started. Any other read error, an untrusted path, a
// receipt for another project or profile, or an unknown phase is an error, which callers treat as
// pending.
Result<bool> bootstrapPending(const Config& config) {
  const std::string path = bootstrapReceiptPath(config.stateRoot);
  auto data = readBoundedFile(path, kFileLimit);
  if (!data) {
    if (data.error().isNotFound()) return false;
    return fail(data.error());
  }
  ZORV_TRY(checkTrustedPath(path, config.production()));
  softwareBootstrapReceipt receipt;
  if (!strictJSON(*data, receipt) || receipt.formatVersion != 1 ||
      receipt.projectId != config.identity.projectId || receipt.profileId != config.identity.profileId ||
      !managerwire::sha256Pattern.matches(receipt.digest)) {
    return fail("invalid Manager software bootstrap fence");
  }
  if (receipt.phase == "complete" || receipt.phase == "recovered") return false;
  if (std::ranges::find(kReceiptPhases, receipt.phase) != kReceiptPhases.end()) return true;
  return fail("unknown Manager software bootstrap phase");
}

// Trust is checked as in production whatever the configuration. lstat rejects a symlink, which is
// not regular, and the permission bits must equal mode, so a 0640 file asked for as 0600 is
// refused.
Result<std::string> bootstrapReadFile(std::string_view path, mode_t mode) {
  ZORV_TRY(checkTrustedPath(path, true));
  auto info = fs::lstat(path);
  if (!info || !info->isRegular() || (info->mode & 0777) != mode) {
    return fail("unexpected protected bootstrap file: " + std::string(path));
  }
  return readBoundedFile(path, kFileLimit);
}

Result<std::vector<softwareBootstrapFile>> bootstrapFiles(const BootstrapInputs& in,
                                                          std::string_view currentUnit,
                                                          std::string_view currentDesktop) {
  // The current unit and desktop are hashed and compared with the request before anything is built
  // from them.
  if (bootstrapSHA(currentUnit) != in.request.expectedUnitSha256 ||
      bootstrapSHA(currentDesktop) != in.request.expectedDesktopSha256) {
    return fail("initial service or prepared desktop differs from the reviewed bootstrap request");
  }
  const SoftwarePaths& p = in.paths;
  std::string mainUnit = ZORV_TRY(SystemdUnit(in.enrollment, p.daemonAlias, p.enrollment, p.privateSettings,
                                              in.settings.nativeSocketDirectory, p.recoveryExecutable));
  std::string recoveryUnit = ZORV_TRY(SoftwareRecoverySystemdUnit(p.recoveryExecutable, in.enrollment));
  const std::string state = ZORV_TRY(viewerState(in));
  const std::string initialExe = releaseExecutable(p, in.initial);
  // The desktop entry that would have been made for the initial executable must equal the current
  // desktop byte for byte; the after entry runs the command alias instead.
  auto initialDesktop = DesktopEntry(initialExe, p.viewerEnrollment, state);
  if (!initialDesktop || *initialDesktop != currentDesktop) {
    return fail("prepared desktop does not match the initial enrolled renderer");
  }
  std::string desktop = ZORV_TRY(DesktopEntry(p.commandAlias, p.viewerEnrollment, state));
  auto [policy, journal] = ZORV_TRY(bootstrapDocuments(in));
  const std::string candidateExe = releaseExecutable(p, in.candidate);
  // The order is fixed: validateBootstrapReceipt reads files[3] and files[4] as the main unit's
  // and desktop's before contents. Policy, journal, recovery unit, command alias and daemon alias
  // are absent before; the control alias moves from the initial executable to the candidate's.
  return std::vector<softwareBootstrapFile>{
      fileEntry(p.updatePolicy, "", policy, false, 0600),
      fileEntry(softwareJournalPath(p.stateRoot), "", journal, false, 0600),
      fileEntry(p.recoveryUnit, "", recoveryUnit, false, 0644),
      fileEntry(p.mainUnit, currentUnit, mainUnit, true, 0644),
      fileEntry(p.desktopEntry, currentDesktop, desktop, true, 0644),
      aliasEntry(p.controlAlias, initialExe, candidateExe),
      aliasEntry(p.commandAlias, "", candidateExe),
      aliasEntry(p.daemonAlias, "", candidateExe),
  };
}

// Releases are compared through their encoded JSON, and the receipt must hold exactly eight files.
Status validateBootstrapReceipt(const BootstrapInputs& in, const softwareBootstrapReceipt& receipt) {
  if (receipt.formatVersion != 1 || receipt.projectId != in.enrollment.identity.projectId ||
      receipt.profileId != in.enrollment.identity.profileId ||
      receipt.digest != bootstrapDigest(in.request) ||
      json::encode(receipt.before, true) != json::encode(in.initial, true) ||
      json::encode(receipt.candidate, true) != json::encode(in.candidate, true) ||
      receipt.files.size() != 8) {
    return fail("bootstrap receipt differs from the verified request");
  }
  // Rebuilding from the recorded befores also re-checks them against the request's hashes, and the
  // encoding comparison refuses any edited path, mode, link flag or after content.
  auto rebuilt = bootstrapFiles(in, textOf(receipt.files[3].before), textOf(receipt.files[4].before));
  if (!rebuilt || json::encode(*rebuilt, true) != json::encode(receipt.files, true)) {
    return fail("bootstrap recovery file set is invalid");
  }
  if (std::ranges::find(kReceiptPhases, receipt.phase) == kReceiptPhases.end()) {
    return fail("unknown bootstrap receipt phase");
  }
  return ok();
}

// Checks the parent directory's trust, then looks at the entry itself without following links. An
// absent entry matches only when present is false; in production the owner must be root. A link is
// compared by its exact text and a file by type, mode and content.
Status bootstrapFileMatches(std::string_view content, bool present, bool production,
                            const softwareBootstrapFile& entry) {
  const std::string& path = entry.path;
  ZORV_TRY(checkTrustedPath(text::dir(path), production));
  auto info = fs::lstat(path);
  if (!info) {
    if (info.error().isNotFound() && !present) return ok();
    return fail(presence(path));
  }
  if (!present) return fail(presence(path));
  if (production && info->uid != 0) return fail("bootstrap destination is not root owned: " + path);
  std::string actual;
  if (entry.link) {
    actual = ZORV_TRY(fs::readlink(path));
  } else {
    if (!info->isRegular() || (info->mode & 0777) != entry.mode) {
      return fail("bootstrap destination mode differs: " + path);
    }
    actual = ZORV_TRY(readBoundedFile(path, kFileLimit));
  }
  if (actual != content) return fail("bootstrap destination contents differ: " + path);
  return ok();
}

// Absence is reached by removal, where an already missing entry counts as done. The directory is
// then synced so the removal lasts.
Status bootstrapReplace(std::string_view content, bool present, const softwareBootstrapFile& entry) {
  if (!present) {
    if (auto removed = fs::removeFile(entry.path); !removed && !removed.error().isNotFound()) return removed;
    return syncDirectory(text::dir(entry.path));
  }
  if (entry.link) return replaceLink(content, entry.path);
  return replaceFile(content, entry.path, entry.mode);
}

Status bootstrapReplace(std::string_view content, std::string_view path, mode_t mode) {
  return replaceFile(content, std::string(path), mode);
}

// Pass one changes nothing. Each entry must already hold its before state, with its recorded
// presence, or its after state; otherwise both mismatches are returned, joined with a newline.
// Pass two skips entries already in the target state. Each replacement is a rename, so an
// interrupted run leaves every entry in one of its two states and can be repeated, and a repeat in
// place takes no step.
Status bootstrapApplyFiles(const std::vector<softwareBootstrapFile>& entries, bool restore, bool production) {
  for (const softwareBootstrapFile& e : entries) {
    Status before = bootstrapFileMatches(textOf(e.before), e.exists, production, e);
    if (before) continue;
    Status after = bootstrapFileMatches(textOf(e.after), true, production, e);
    if (!after) return fail(join({before.error(), after.error()}));
  }
  for (const softwareBootstrapFile& e : entries) {
    const std::string target = textOf(restore ? e.before : e.after);
    // Applying always makes a destination present; restoring brings back its recorded presence, so
    // entries absent before are removed.
    const bool present = restore ? e.exists : true;
    if (bootstrapFileMatches(target, present, production, e)) continue;
    ZORV_TRY(bootstrapReplace(target, present, e));
  }
  return ok();
}

}  // namespace zorv::manager
