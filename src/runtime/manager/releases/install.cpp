/*
 * Stages an uploaded release package from the inbox and installs it. The upload is first copied
 * once, with hashing, into a private temporary file under the state root's cache. The copy is then
 * verified, gated by Compatible, extracted into the release root if its name is absent, and
 * validated as a staged release. InstallProject holds the Manager lock, reads the journal, checks
 * project scope and refuses while an operation is unfinished, then stages. It then wraps the state
 * controller on a copy of the Manager (credentials, replacement, frame policy, innermost first)
 * and activates, forcing activation when credentials, a stopped backend or the frame policy
 * change. credentialState plans against the signed manifest and writes only in Prepare, under the
 * operation and owner locks.
 */
#include "runtime/manager/releases/install.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/crypto/hash.hpp"
#include "base/crypto/hash_copy.hpp"
#include "base/crypto/pem.hpp"
#include "base/crypto/x509.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/temp_file.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/managerwire/request.hpp"
#include "runtime/manager/boot.hpp"
#include "runtime/manager/inbox_unix.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/supervision/frame_policy.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Used only to make the install envelope pass ManagerRequest::Validate; callers supply no request
// id for this check.
constexpr std::string_view kPlaceholderRequestId = "00000000-0000-4000-8000-000000000000";
constexpr std::string_view kUploadPrefix = ".upload-";
constexpr std::string_view kBoundedUpload = "regular bounded uploaded package required";
constexpr std::string_view kUploadDiffers = "uploaded package checksum/size differs from publication";
constexpr std::string_view kCredentialsRequired = "existing private Runtime credentials/key required";
// 1 << 20 is 1048576 bytes per copy read.
constexpr std::size_t kCopyBlock = 1 << 20;

// Process-wide hook run between the size check and the copy, set through
// detail::setUploadSizedHook. A change made to the inbox file at that point is caught by the size
// and digest comparison after the copy.
std::function<void()>& uploadSizedHook() {
  static std::function<void()> hook;
  return hook;
}

// Wraps the install in a request with the caller's project and profile ids, so the same rules as a
// wire request apply to it.
Status validateEnvelope(const Identity& ids, std::string_view operation,
                        const managerwire::ManagerInstall& install) {
  managerwire::ManagerRequest request;
  request.formatVersion = 1;
  request.projectId = ids.projectId;
  request.profileId = ids.profileId;
  request.requestId = std::string(kPlaceholderRequestId);
  request.operation = std::string(operation);
  request.install = install;
  return request.Validate();
}

}  // namespace

// The inbox file goes through one read into the private copy, hashed on the
// way: every later step reads the copy, which no other account can change.
Result<fs::TempFile> detail::copyUpload(const Context& ctx, const fs::File& inbox,
                                        const std::string& cacheDir, std::string_view sha256) {
  fs::FileInfo seen = ZORV_TRY(inbox.stat());
  // A file must be regular and between 1 and kMaxUploadBytes bytes as seen on the open handle.
  if (!seen.isRegular() || seen.size < 1 || seen.size > kMaxUploadBytes)
    return fail(std::string(kBoundedUpload));
  if (uploadSizedHook()) uploadSizedHook()();
  fs::TempFile copy = ZORV_TRY(fs::TempFile::create(cacheDir, kUploadPrefix, 0600));
  io::FdReader raw(inbox.fd(), inbox.name());
  // The limit is one byte above the maximum, so an oversize stream copies max+1 bytes and fails
  // the size test below instead of being cut to exactly the maximum.
  io::LimitReader bounded(raw, kMaxUploadBytes + 1);
  io::ContextReader reader = io::contextReader(ctx, bounded);
  std::vector<std::uint8_t> buf(kCopyBlock);
  const crypto::ReaderDigest copied = ZORV_TRY(crypto::sha256Copy(reader, buf, [&copy](auto chunk) {
    return copy.write(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }));
  // The copied byte count must equal the size seen by stat, and the hex digest must match the
  // requested sha256 string exactly.
  if (copied.size != seen.size || copied.size > kMaxUploadBytes ||
      encoding::hexEncode(copied.digest) != sha256) {
    return fail(std::string(kUploadDiffers));
  }
  return copy;
}

namespace {

// Reopens the named release under the release root for the device purpose, with Compatible as the
// gate and the neighbours' check for compiled releases.
Result<Release> validateStaged(const Context& ctx, const Manager& manager, const Identity& ids,
                               std::string_view name) {
  const Config& config = manager.config;
  auto compiled = [&manager](const Context& c, const CompiledReleaseCheck& check) {
    return manager.neighbours->validateCompiledReleaseForPurpose(c, check);
  };
  return validateReleaseExpectedForPurpose(
      ctx, name, checkTrustedPath, [&config](const Manifest& m) { return Compatible(config, m); }, &ids,
      releaseValidationPurpose::purposeDevice, config, compiled);
}

// Verification, gates and the release directory, with the upload copy
// already made; the verification directory is gone when this returns.
Result<Release> releaseFromUpload(const Context& ctx, const Manager& manager, const Identity& ids,
                                  const managerwire::ManagerInstall& install, const fs::TempFile& copy,
                                  const std::string& cacheDir) {
  const Config& config = manager.config;
  SigningKeys keys = ZORV_TRY(effectiveSigningKeys(checkTrustedPath, config));
  // The copy is read through a handle of its own; the temporary's is
  // write-only.
  fs::File readable = ZORV_TRY(fs::open(copy.path(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  io::FdReader reader(readable.fd(), readable.name());
  VerifiedPackage verified =
      ZORV_TRY(VerifyPackage(ctx, reader, cacheDir, keys, ids.projectId, ids.profileId));
  DirectoryGuard verification(verified.directory);
  // The gate runs on the verified manifest before extraction, so an incompatible package is never
  // written to the release root.
  ZORV_TRY(Compatible(config, verified.manifest));
  if (verified.manifest.buildId != install.buildId) {
    return fail("signed build differs from requested publication");
  }
  const std::string digest = manifestDigest(verified.rawManifest);
  // The release name comes from the build id and the digest of the raw manifest.
  std::string name = ZORV_TRY(releaseName(verified.manifest.buildId, digest));
  auto present = fs::lstat(text::join(config.releaseRoot, name));
  // Only "not found" leads to extraction; any other lstat error is returned as it is.
  if (!present) {
    if (!present.error().isNotFound()) return fail(present.error());
    ZORV_TRY(ExtractManagedRelease(ctx, verified, config.releaseRoot, keys, ids.projectId, ids.profileId));
    return validateStaged(ctx, manager, ids, name);
  }
  Release existing = ZORV_TRY(validateStaged(ctx, manager, ids, name));
  // A release already present under the same name must have the uploaded manifest's digest;
  // otherwise the upload is refused and the existing release is left alone.
  if (existing.manifestSha256 != digest)
    return fail("existing release identity differs from uploaded package");
  return existing;
}

// Another project, or a confirmation that does not belong where it was sent.
Status checkProjectScope(const managerwire::ProjectDeployment& deployment, bool sameProject,
                         const managerwire::ManagerInstall& install) {
  // A different project needs a replacement confirmation that matches the deployment as it is now.
  if (!sameProject && (!install.replacement || !install.replacement->Matches(deployment))) {
    return fail(Error::operation("runtime_project_replacement_required",
                                 "Il progetto installato e diverso o e cambiato dopo la conferma. Verificare "
                                 "lo stato e confermare Sostituisci progetto; nessuna modifica applicata."));
  }
  // The same project with a confirmation attached is refused as stale, rather than ignoring the
  // confirmation.
  if (sameProject && install.replacement) {
    return fail(Error::operation("runtime_project_replacement_stale",
                                 "La conferma non corrisponde piu al progetto installato. Nessuna "
                                 "sostituzione eseguita."));
  }
  return ok();
}

// One CERTIFICATE block without headers that parses is enough; anything
// else in the text is passed over.
bool hasPemCertificate(std::string_view text) {
  // Each pemDecode consumes one block from the front of text. The loop ends with false once no
  // block is left.
  for (;;) {
    crypto::PemDecoded decoded = crypto::pemDecode(text);
    if (!decoded.block) return false;
    text = decoded.rest;
    const crypto::PemBlock& block = *decoded.block;
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    // A CERTIFICATE block that fails to parse is skipped and the search goes on.
    if (crypto::parseCertificates(block.bytes, 1)) return true;
  }
}

// The whole string must be digits; from_chars reports an error for a run that overflows int64_t,
// so this returns nullopt. Example: "08" gives 8.
std::optional<std::int64_t> versionNumber(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Three dot-separated runs of ASCII digits, nothing else.
std::optional<std::vector<std::string_view>> versionParts(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // i == size acts as a final separator. Traces: "0.8.1" gives "0","8","1"; "1..2" has an empty
  // run and gives nullopt; "1.2" has two parts; in "1.2.3-rc" the '-' gives nullopt.
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i < version.size() && version[i] >= '0' && version[i] <= '9') continue;
    if (i < version.size() && version[i] != '.') return std::nullopt;
    if (i == start) return std::nullopt;
    parts.push_back(version.substr(start, i - start));
    start = i + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return parts;
}

// Only username, password and CA come from the request; privateKey and passphrase are always
// empty.
platform::CredentialValue valueOf(const managerwire::RuntimeCredential& c) {
  return platform::CredentialValue{
      .username = c.username, .password = c.password, .privateKey = "", .passphrase = "", .ca = c.ca};
}

// What the Manager demands of the store's two files, looked at before the
// open and again on the handle each is read from.
Status storeFileShape(const fs::FileInfo& info, std::string_view name) {
  // The machine key file must have exactly kMachineKeySize bytes; the config file only needs to
  // stay within the byte limit.
  if (!info.isRegular() || info.size > kMaxRuntimeStoreFileBytes ||
      (name == platform::kMachineKeyFileName && info.size != platform::kMachineKeySize)) {
    return fail(std::string(kCredentialsRequired));
  }
  return ok();
}

Status checkStoreHandle(const fs::File& file, std::string_view name) {
  fs::FileInfo info = ZORV_TRY(file.stat());
  ZORV_TRY(storeFileShape(info, name));
  return checkPrivateSettingsHandle(file);
}

}  // namespace

namespace detail {
void setUploadSizedHook(std::function<void()> hook) { uploadSizedHook() = std::move(hook); }
}  // namespace detail

// Takes no lock itself; both StageProjectInbox and InstallProject hold the Manager lock around it.
Result<Release> stageInboxFor(const Context& ctx, const Manager& manager, const Identity& ids,
                              const managerwire::ManagerInstall& install) {
  ZORV_TRY(validateEnvelope(ids, "install", install));
  const Config& config = manager.config;
  ZORV_TRY(PrepareLayout(config));
  fs::File inbox = ZORV_TRY(openInboxPackage(config.inbox, install.package));
  const std::string cacheDir = text::join(config.stateRoot, "cache");
  fs::TempFile copy = ZORV_TRY(detail::copyUpload(ctx, inbox, cacheDir, install.sha256));
  (void)inbox.close();
  return releaseFromUpload(ctx, manager, ids, install, copy, cacheDir);
}

Result<Release> StageProjectInbox(const Context& ctx, const Manager& manager, const Identity& ids,
                                  const managerwire::ManagerInstall& install) {
  ZORV_TRY(validateEnvelope(ids, "stage", install));
  auto unlock = manager.locked();
  if (!unlock) return fail(unlock.error());
  ReleaseOnExit held(*unlock);
  // The project-scope check runs under the lock, so it sees the same state the staging does.
  ZORV_TRY(requireProjectScope(manager, ids.projectId, ids.profileId));
  return stageInboxFor(ctx, manager, ids, install);
}

JournalResult InstallProject(const Context& outer, const Manager& manager, const Identity& ids,
                             const managerwire::ManagerInstall& install) {
  auto unlock = manager.locked();
  if (!unlock) return {{}, fail(unlock.error())};
  ReleaseOnExit held(*unlock);
  // A replacement validates the change before the activation does again.
  const Context ctx = withRetainedCopyProofs(outer);
  auto refuse = [](const Error& err) { return JournalResult{{}, fail(err)}; };

  // A journal that cannot be read refuses the install with that status and an empty journal.
  JournalResult read = manager.readJournal();
  if (!read.status) return {{}, read.status};
  const Journal& journal = read.journal;
  managerwire::ProjectDeployment deployment = deploymentFromJournal(manager, journal);
  if (auto valid = deployment.Validate(); !valid) return refuse(valid.error());
  const bool sameProject = ids.projectId == deployment.projectId && ids.profileId == deployment.profileId;
  if (auto scope = checkProjectScope(deployment, sameProject, install); !scope) return refuse(scope.error());
  // Only a settled journal ("active" or "inactive") allows a new install.
  if (journal.phase != "active" && journal.phase != "inactive") {
    return refuse(Error::operation("runtime_recovery_required",
                                   "Recuperare prima l'operazione Runtime interrotta; progetto invariato."));
  }

  auto staged = stageInboxFor(ctx, manager, ids, install);
  if (!staged) return refuse(staged.error());
  const Release& candidate = *staged;
  // The wrappers go on a copy, so the caller's Manager keeps its own state controller. The
  // candidate's project name travels with the copy to the commit.
  Manager copy = manager;
  copy.candidateProjectName = install.projectName;

  auto framePlan = planFramePolicy(manager, install.framePolicy);
  if (!framePlan) return refuse(framePlan.error());

  bool credentialsChanged = false;
  const auto& refs = candidate.manifest.credentialRefs;
  // The credential layer is added only when the signed manifest names non-empty refs or the
  // request brings credentials, and it needs the plain controller underneath.
  if ((refs && !refs->empty()) || !install.credentials.empty()) {
    auto plain = std::dynamic_pointer_cast<PlainStateController>(manager.state);
    if (!plain) return refuse(Error::msg("transactional Runtime credential controller required"));
    auto credentials =
        std::make_shared<credentialState>(plain, install.credentials, manager.runtimeStoreLabel);
    auto changed = credentials->plan(candidate);
    if (!changed) return refuse(changed.error());
    credentialsChanged = *changed;
    copy.state = credentials;
  }

  const Release* current = journal.current ? &*journal.current : nullptr;
  if (!sameProject) {
    // The replacement wraps the credential layer. Its ValidateChange runs now, before the project
    // is admitted, and runs again during activation.
    auto wrapped = replacementController(manager, copy.state, std::nullopt, candidate);
    if (!wrapped) return refuse(wrapped.error());
    copy.state = *wrapped;
    if (auto valid = copy.state->ValidateChange(ctx, current, candidate); !valid)
      return refuse(valid.error());
    if (auto admitted = admitProject(manager, ids.projectId, ids.profileId); !admitted) {
      return refuse(admitted.error());
    }
  }

  bool stoppedBackend = false;
  // Reinstalling the release that is already current forces activation only when a BootServices
  // backend reports that it is stopped.
  if (current != nullptr && current->name == candidate.name) {
    if (auto* boot = dynamic_cast<BootServices*>(manager.services.get()); boot != nullptr) {
      auto backend = boot->Inspect(ctx, *current);
      if (!backend) return refuse(backend.error());
      stoppedBackend = backend->Stopped;
    }
  }

  // The frame-policy layer is outermost, so wrappedStateController peels it off first.
  if (framePlan->changed) copy.state = std::make_shared<framePolicyState>(copy.state, *framePlan);
  const bool force = credentialsChanged || stoppedBackend || framePlan->changed;
  return copy.activate(ctx, candidate.name, "install", force);
}

// Unwraps one layer only. Anything that is not one of the three wrappers, including the plain
// controller, gives nullptr.
const StateController* wrappedStateController(const StateController* state) {
  if (const auto* replacement = dynamic_cast<const replacementState*>(state))
    return replacement->inner().get();
  if (const auto* frames = dynamic_cast<const framePolicyState*>(state)) return frames->inner().get();
  if (const auto* credentials = dynamic_cast<const credentialState*>(state))
    return credentials->inner().get();
  return nullptr;
}

// The first "runtime" artifact with a well-formed version decides the answer; artifacts with other
// versions are passed over, and no match gives false. The version must be above 0.8.0: 0.8.1,
// 0.9.0 and 1.0.0 pass, 0.8.0 does not.
bool backendSupportsCredentialCA(const Manifest& manifest) {
  for (const auto& artifact : manifest.artifacts) {
    if (artifact.component != "runtime") continue;
    auto parts = versionParts(artifact.applicationVersion);
    if (!parts) continue;
    auto major = versionNumber((*parts)[0]);
    auto minor = versionNumber((*parts)[1]);
    auto patch = versionNumber((*parts)[2]);
    // A part too large for int64_t refuses CA support outright instead of moving on to the next
    // artifact.
    if (!major || !minor || !patch) return false;
    return *major > 0 || *minor > 8 || (*minor == 8 && *patch > 0);
  }
  return false;
}

credentialState::credentialState(std::shared_ptr<PlainStateController> inner,
                                 std::vector<managerwire::RuntimeCredential> incoming, std::string storeLabel)
    : inner_(std::move(inner)), incoming_(std::move(incoming)), label_(std::move(storeLabel)) {}

// The backend account writes the data directory: each file is looked at
// without following a link, then opened beneath the directory's own handle
// and checked again on that handle, the one the store reads.
Result<platform::Store> credentialState::store() {
  // The data directory must pass the trusted-path check before its handle is opened.
  const std::string dataDir = text::join(inner_->config().runtimeDataRoot, "data");
  ZORV_TRY(checkTrustedPath(dataDir, false));
  fs::File dir = ZORV_TRY(fs::openDirectory(dataDir));
  fs::Root root = ZORV_TRY(fs::Root::fromDirectory(std::move(dir)));
  // Both the config file and the machine key must exist; a missing one is reported as missing
  // credentials, not as a file error.
  for (std::string_view name : {platform::kConfigFileName, platform::kMachineKeyFileName}) {
    auto seen = root.lstat(name);
    if (!seen) {
      if (seen.error().isNotFound()) return fail(std::string(kCredentialsRequired));
      return fail(seen.error());
    }
    ZORV_TRY(storeFileShape(*seen, name));
    fs::File opened = ZORV_TRY(root.openNoLinks(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    ZORV_TRY(checkStoreHandle(opened, name));
  }
  // The store gets checkStoreHandle, so the same shape and privacy checks apply to every handle it
  // reads.
  return platform::Store(
      std::move(root), label_,
      platform::StoreOptions{.check = checkStoreHandle, .readLimit = kMaxRuntimeStoreFileBytes});
}

// Overlays the request's credentials on those already stored, without writing anything. It returns
// whether any value would change: a new ref or a different value counts, while an identical
// resubmission does not.
Result<bool> credentialState::plan(const Release& candidate) {
  platform::Store opened = ZORV_TRY(store());
  auto loaded = opened.Load();
  if (!loaded)
    return fail(Error::withCause("Runtime credential store could not be authenticated", loaded.error()));
  std::map<std::string, platform::Credential> planned =
      loaded->credentials.value_or(std::map<std::string, platform::Credential>{});
  const Manifest& manifest = candidate.manifest;
  bool changed = false;
  for (const auto& c : incoming_) {
    const auto& types = manifest.credentialTypes;
    // When the manifest has no type map, the short-circuit never touches the default iterator.
    auto typed = types ? types->find(c.ref) : decltype(types->end()){};
    if (!types || typed == types->end() || typed->second != c.type) {
      return fail("credential reference/type differs from signed package");
    }
    if (!c.ca.empty() && !hasPemCertificate(c.ca)) return fail("invalid MySQL CA certificate");
    platform::CredentialValue value = valueOf(c);
    auto stored = planned.find(c.ref);
    if (stored == planned.end() || stored->second.value != value) changed = true;
    planned[c.ref] = platform::Credential{.name = c.ref, .value = std::move(value)};
  }
  // Every ref in the signed manifest must end up provisioned, either already stored or supplied
  // now, and a CA on any of them needs a backend newer than 0.8.0.
  for (const auto& ref : manifest.credentialRefs.value_or(std::vector<std::string>{})) {
    auto found = planned.find(ref);
    if (found == planned.end()) return fail("signed package credential is not provisioned");
    if (!found->second.value.ca.empty() && !backendSupportsCredentialCA(manifest)) {
      return fail(
          "compiled backend does not support verified MySQL CA/TLS; compile with Runtime 0.8.1 or newer");
    }
  }
  return changed;
}

Status credentialState::ValidateChange(const Context& ctx, const Release* current, const Release& candidate) {
  ZORV_TRY(inner_->ValidateChange(ctx, current, candidate));
  // Plans after the inner check, so a store that cannot be authenticated or a credential mismatch
  // refuses the change before anything is stopped.
  auto planned = plan(candidate);
  if (!planned) return fail(planned.error());
  return ok();
}

PrepareResult credentialState::Prepare(const Context& ctx, const Release* current, const Release& candidate,
                                       const manager::Snapshot& snapshot) {
  // The inner Prepare runs first. The operation lock and then the owner lock are held until the
  // credentials are stored.
  PrepareResult inner = inner_->Prepare(ctx, current, candidate, snapshot);
  if (!inner.status) return inner;
  auto releaseOperation = inner_->operationLock();
  if (!releaseOperation) return {inner.changed, fail(releaseOperation.error())};
  ReleaseOnExit operation(*releaseOperation);
  auto releaseOwner = inner_->ownerLock();
  if (!releaseOwner) return {inner.changed, fail(releaseOwner.error())};
  ReleaseOnExit owner(*releaseOwner);
  return storeCredentials(candidate, inner.changed);
}

// Steps after the locks: a failure once the store was located reports a
// possible change, so that the switch restores the snapshot.
PrepareResult credentialState::storeCredentials(const Release& candidate, bool innerChanged) {
  // Plans again under the locks, against the store as it is now.
  auto changed = plan(candidate);
  if (!changed) return {innerChanged, fail(changed.error())};
  // With nothing to change, nothing is written and the inner result's change flag is passed
  // through.
  if (!*changed) return {innerChanged, ok()};
  auto opened = store();
  if (!opened) return {true, fail(opened.error())};
  Status updated = opened->Update([this](platform::Config& config) -> Status {
    if (!config.credentials) config.credentials.emplace();
    for (const auto& c : incoming_) (*config.credentials)[c.ref] = {.name = c.ref, .value = valueOf(c)};
    return ok();
  });
  BackendAccount account = inner_->backendAccount();
  SQLiteStateOptions owner{.Passphrase = {},
                           .PrivateEnvironment = {},
                           .UID = account.uid,
                           .GID = account.gid,
                           .MySQLAdminURL = {}};
  // Ownership is set even after a failed update. An update error takes precedence over an
  // ownership error.
  Status owned = setStateOwnership(opened->directory().dir(), owner, inner_->config());
  if (!updated) return {true, updated};
  return {true, owned};
}

// Snapshot, restore and workspace recovery go straight to the plain controller; the credential
// files are covered by its snapshot.
Status credentialState::Restore(const Context& ctx, const manager::Snapshot& snapshot) {
  return inner_->Restore(ctx, snapshot);
}

Result<manager::Snapshot> credentialState::Snapshot(const Context& ctx, const Release* current) {
  return inner_->Snapshot(ctx, current);
}

Status credentialState::RecoverBackupWorkspace() { return inner_->RecoverBackupWorkspace(); }

}  // namespace zorv::manager
