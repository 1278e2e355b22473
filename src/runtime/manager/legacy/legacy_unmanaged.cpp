/*
 * Reads and checks the documents an unmanaged legacy handover leaves under the state root's data
 * directory. Each file is found by a name built from journal ids and accepted only when its
 * SHA-256 equals the digest the journal holds. `unmanagedSource` loads the handover context and
 * checks its scope, and `unmanagedRequest` loads the readback request and ties it to the journal,
 * the policy and the context's client certificate. `validateUnmanagedJournal` checks that the
 * proof fits the journal's phase. `verifyUnmanagedStopped` chains all of this with the source hook
 * and a fresh inspection of both owners.
 */
#include "runtime/manager/legacy/legacy_unmanaged.hpp"

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_transport.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr const char* kIncomplete = "original readback acknowledgement is incomplete";
constexpr const char* kNoRequest = "original handover success has no readback request";

// Sixty-four characters is the length of a hex SHA-256; the pattern checks the characters
// themselves.
bool digestText(std::string_view s) { return s.size() == 64 && sha256Pattern.matches(s); }

std::string hexSha256(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// What the configuration digest covers: the service's environment, labels
// and mounts, nothing of its running state.
struct migrationConfigView {
  migrationConfig Config{};
  std::optional<std::vector<migrationMount>> Mounts{};
};

constexpr auto jsonFields(json::Tag<migrationConfigView>) {
  using json::field;
  return json::record<migrationConfigView>("migrationConfigView",
                                           field("Config", &migrationConfigView::Config),
                                           field("Mounts", &migrationConfigView::Mounts));
}

// With stateRoot "/var/lib/zorv-runtime-manager" and name "x.json", this gives
// "/var/lib/zorv-runtime-manager/data/x.json".
std::string dataPath(const LegacyController& controller, const std::string& name) {
  return text::join(text::join(controller.config().stateRoot, "data"), name);
}

bool boundedText(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max;
}

// The identity fields must equal the configuration, the journal and the loaded policy digest
// exactly. The other digests need only be well-formed, and the secrets are length-bounded. A PKI
// path that `text::clean` would rewrite is refused, and so is "/".
bool sourceInScope(const LegacyController& controller, const legacyJournal& journal,
                   const unmanagedLegacySource& s) {
  const Config& config = controller.config();
  return s.formatVersion == 1 && s.projectId == config.identity.projectId &&
         s.profileId == config.identity.profileId && s.requestId == journal.requestId &&
         s.candidateBuildId == journal.candidateBuildId && identifierPattern.matches(s.releaseName) &&
         s.policySha256 == controller.policySHA() && digestText(s.policiesSha256) &&
         digestText(s.apiConfigSha256) && digestText(s.gatewayConfigSha256) && digestText(s.mysqlSha256) &&
         digestText(s.catalogSha256) && boundedText(s.endpoint, 1, 8192) &&
         boundedText(s.authSecret, 32, 4096) && boundedText(s.credentialsKey, 32, 256) &&
         text::isAbs(s.pkiDirectory) && s.pkiDirectory != "/" &&
         text::clean(s.pkiDirectory) == s.pkiDirectory && digestText(s.pki.sourceSha256) &&
         digestText(s.pki.certificateSha256);
}

}  // namespace

std::string migrationConfigDigest(const migrationContainer& c) {
  // Only configuration and mounts enter the encoding, so the digest is stable across restarts as
  // long as the encoding of equal values is.
  return hexSha256(json::encode(migrationConfigView{.Config = c.Config, .Mounts = c.Mounts}));
}

std::string migrationContainerDigest(const migrationContainer& c) { return hexSha256(json::encode(c)); }

// The checks run in order: trusted path, then `lstat` so a symlink is not followed, then mode,
// then a bounded read, then the digest.
Result<std::string> LegacyController::readUnmanagedBytes(std::string_view path, std::string_view expected,
                                                         std::size_t limit) const {
  if (!digestText(expected) || !checkTrustedPath(path, config().production())) {
    return fail("protected original handover document required");
  }
  auto info = fs::lstat(path);
  // Any group or other permission bit fails: mode 0600 passes, 0640 does not.
  if (!info || !info->isRegular() || (info->perm() & 077) != 0) {
    return fail("private regular original handover document required");
  }
  auto bytes = readBoundedFile(path, limit);
  // A file changed since the journal recorded it, or one that cannot be read within the limit,
  // ends here.
  if (!bytes || hexSha256(*bytes) != expected)
    return fail("original handover document changed or incomplete");
  return std::move(*bytes);
}

Result<unmanagedLegacySource> unmanagedSource(const LegacyController& controller,
                                              const legacyJournal& journal) {
  if (!journal.unmanaged) return fail("explicit unmanaged source receipt required");
  unmanagedLegacySource source;
  // The context file is named by the journal's request id and must hash to the journal's context
  // digest.
  ZORV_TRY(controller.readUnmanagedDocument(
      dataPath(controller, "legacy-unmanaged-" + journal.requestId + "-source.json"),
      journal.unmanaged->contextSha256, kUnmanagedSourceLimit, source));
  if (!sourceInScope(controller, journal, source)) return fail("original handover context scope invalid");
  return source;
}

Result<handover::Request> unmanagedRequest(const LegacyController& controller, const legacyJournal& journal) {
  // The probe id is checked as a UUID before it goes into a file name.
  if (!journal.unmanaged || !managerwire::validUUID(journal.unmanaged->probeId)) {
    return fail("recorded original readback probe required");
  }
  const unmanagedLegacyProof& proof = *journal.unmanaged;
  handover::Request request;
  ZORV_TRY(controller.readUnmanagedDocument(
      dataPath(controller, "legacy-unmanaged-" + proof.probeId + "-probe.json"), proof.requestSha256,
      kUnmanagedRequestLimit, request));
  // The context is loaded again so its client-certificate digest can be matched against the
  // request.
  auto source = unmanagedSource(controller, journal);
  if (!source || !request.Validate() || request.projectId != journal.projectId ||
      request.profileId != journal.profileId || request.sourceBuildId != controller.policy.buildId ||
      request.candidateBuildId != journal.candidateBuildId || request.operationId != journal.requestId ||
      request.probeId != proof.probeId || request.clientCertificateSha256 != source->pki.certificateSha256) {
    return fail("original readback request differs from protected handover");
  }
  return request;
}

Status validateUnmanagedJournal(const LegacyController& controller, const legacyJournal& journal) {
  ZORV_TRY(unmanagedSource(controller, journal));
  const unmanagedLegacyProof& proof = *journal.unmanaged;
  // Without a probe the journal is consistent only if nothing yet depends on one: no request
  // digest, no readback and not yet stopped.
  if (proof.probeId.empty()) {
    if (!proof.requestSha256.empty() || proof.readback || journal.phase == "stopped") return fail(kNoRequest);
    return ok();
  }
  handover::Request request = ZORV_TRY(unmanagedRequest(controller, journal));
  // A recorded readback must validate against the request, and the stopped phase requires one.
  if ((proof.readback && !proof.readback->Validate(request)) ||
      (journal.phase == "stopped" && !proof.readback)) {
    return fail(kIncomplete);
  }
  return ok();
}

LegacyStopResult verifyUnmanagedStopped(const Context& ctx, const LegacyController& controller,
                                        const legacyJournal& journal) {
  // The receipt is always filled; `refuse` only replaces the status, so a refusal still carries
  // the journal's receipt.
  LegacyStopResult result{legacyStopReceipt(journal), ok()};
  auto refuse = [&result](Error e) {
    result.status = fail(std::move(e));
    return result;
  };
  // The journal must be stopped with a readback, and the hooks must include a source verifier,
  // before any file is read.
  if (journal.phase != "stopped" || !journal.unmanaged || !journal.unmanaged->readback ||
      !controller.unmanaged || !controller.unmanaged->verifySource) {
    return refuse(Error::msg("original read-only release and owner-exit receipt required"));
  }
  if (Status st = validateUnmanagedJournal(controller, journal); !st) return refuse(st.error());
  auto source = unmanagedSource(controller, journal);
  if (!source) return refuse(source.error());
  if (Status st = controller.unmanaged->verifySource(ctx, *source); !st) return refuse(st.error());
  // The owner check comes last, after the recorded source has been verified against the live one.
  if (Status st = unmanagedOwnersExited(ctx, controller, journal); !st) return refuse(st.error());
  return result;
}

Status unmanagedOwnersExited(const Context& ctx, const LegacyController& controller,
                             const legacyJournal& journal) {
  // StartedAt must equal the value recorded before the stop: a container started again and exited
  // since then has a new StartedAt and is refused.
  for (const char* name : {"api", "gateway"}) {
    LegacyInspection seen = controller.inspect(ctx, name);
    auto before = journal.before.find(name);
    if (!seen.status || !legacyOwnerExited(journal, seen.container) || before == journal.before.end() ||
        seen.container.StartedAt != before->second.StartedAt) {
      return fail("exact original owners must remain cleanly exited with restart disabled");
    }
  }
  return ok();
}

Status configureUnmanagedLegacy(LegacyController& controller, const UnmanagedHookOptions& options) {
  std::optional<originalSourceEnrollment> enrollment =
      ZORV_TRY(loadOriginalSourceEnrollment(controller.config(), *controller.paths));
  // With no enrollment, or one without unmanaged capture, the controller is left without hooks and
  // the call still succeeds.
  if (!enrollment || !enrollment->policies.capture.unmanaged) return ok();
  if (enrollment->policies.source.legacyPolicySha256 != controller.policySHA()) {
    return fail("unmanaged source enrollment differs from original owner policy");
  }
  // The hooks need the Docker host type itself; any other `legacyHost` implementation is refused.
  auto host = std::dynamic_pointer_cast<legacyDockerHost>(controller.host);
  if (!host) return fail("reviewed Docker transport required for unmanaged original");
  controller.unmanaged = detail::unmanagedHooks(controller, std::move(host), std::move(*enrollment), options);
  return ok();
}

// Requires exactly one `CREDENTIALS_KEY=` entry in the environment; a missing environment list
// counts as no entries.
Result<std::string> sourceCredentialKey(const migrationContainer& api) {
  constexpr std::string_view prefix = "CREDENTIALS_KEY=";
  std::optional<std::string> key;
  bool unique = true;
  for (const std::string& entry : api.Config.Env.value_or(std::vector<std::string>{})) {
    if (!entry.starts_with(prefix)) continue;
    // `unique` turns false at the second match, because by then `key` is already set.
    unique = unique && !key;
    key = entry.substr(prefix.size());
  }
  // The value must be 32–256 bytes with no NUL, CR or LF; a duplicate fails even when both values
  // are equal.
  if (!key || !unique || !boundedText(*key, 32, 256) ||
      key->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return fail("unique bounded original credentials key required");
  }
  return *key;
}

}  // namespace zorv::manager
