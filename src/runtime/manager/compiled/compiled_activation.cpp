/*
 * Reads, checks and writes the presentation pointer and the presentation journal, and from them
 * works out the base a transfer is planned against. currentPresentation first refuses while the
 * presentation journal is in a pending phase, or while the runtime activation journal is neither
 * active nor inactive. With no running release it returns an empty base. Otherwise a pointer
 * naming the running backend is verified again against that backend's compiled graph; without one,
 * a fresh base is formed whose generation follows any leftover pointer. Both readers return no
 * value for a missing file and fail on untrusted or ill-formed content.
 */
#include "runtime/manager/compiled/compiled_activation.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "base/text/paths.hpp"
#include "core/managerwire/patterns.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Every phase a journal may carry; readPresentationJournal rejects any other string, and
// presentationPending treats preparing, switching and recovery_required as unsettled.
constexpr std::array<std::string_view, 6> kPhases = {"preparing", "switching",   "active",
                                                     "rejected",  "rolled_back", "recovery_required"};

// The largest generation; a leftover pointer at this value cannot be followed, since adding one
// would wrap to zero.
constexpr std::uint64_t kLastGeneration = std::numeric_limits<std::uint64_t>::max();

// Shared refusal for an unsettled presentation journal, carrying the operation code
// presentation_recovery_required rather than a plain failure.
Error recoveryRequired() {
  return Error::operation(
      "presentation_recovery_required",
      "Aggiornamento presentazione interrotto: verificare e recuperare prima di riprovare");
}

// The pointer names the running backend: its selection is verified again,
// and must still fit the backend's engine and control contract.
Result<CurrentPresentation> pointedPresentation(const Config& config, const PresentationPointer& pointer,
                                                const Release& current) {
  const Release selected = ZORV_TRY(
      readCompiledSelectionWithTrust(pointer.releaseName, pointer.manifestSha256, checkTrustedPath, config));
  // A second guard after the selection read: the release returned must carry exactly the digest
  // the pointer recorded.
  if (selected.manifestSha256 != pointer.manifestSha256) return fail("compiled pointer release changed");
  presentation::Manifest graph = ZORV_TRY(readCompiledGraphWithTrust(checkTrustedPath, config, selected));
  const presentation::Manifest backend =
      ZORV_TRY(readCompiledGraphWithTrust(checkTrustedPath, config, current));
  // The selected graph may differ from the backend's own graph only in content: engine and control
  // contract must match, and the pointer's presentation id must be the one the selected graph
  // declares.
  if (graph.engineId != backend.engineId || graph.controlContractId != backend.controlContractId ||
      graph.presentationId != pointer.base.presentationId) {
    return fail("compiled presentation/backend contract differs");
  }
  return CurrentPresentation{.base = pointer.base, .graph = std::move(graph)};
}

// No pointer for the running backend: a new base, one generation past any
// pointer left from an earlier backend, so that generations never go back.
Result<CurrentPresentation> newPresentation(const Config& config,
                                            const std::optional<PresentationPointer>& pointer,
                                            const Release& current) {
  CurrentPresentation out;
  // Checked before any graph is read, so an exhausted counter fails without further work.
  if (pointer && pointer->base.generation == kLastGeneration) {
    return fail("presentation generation exhausted; no activation performed");
  }
  // Example: a leftover pointer at generation 41 yields 42; with no pointer the first generation
  // is 1, which satisfies valid()'s rule that generation is above zero.
  out.base.generation = pointer ? pointer->base.generation + 1 : 1;
  out.base.releaseId = current.manifestSha256;
  // Format 5 manifests carry a compiled graph whose presentation id is used; for other formats the
  // id is a digest of the manifest digest prefixed with legacy:, and graph stays empty.
  if (current.manifest.formatVersion == 5) {
    out.graph = ZORV_TRY(readCompiledGraphWithTrust(checkTrustedPath, config, current));
    out.base.presentationId = out.graph->presentationId;
  } else {
    out.base.presentationId = manifestDigest("legacy:" + current.manifestSha256);
  }
  return out;
}

}  // namespace

bool PresentationPointer::valid() const {
  using wirepatterns::identifierPattern;
  using wirepatterns::sha256Pattern;
  // Requiring the base's release id to equal the manifest digest ties the pointer's identity to
  // the release it selects.
  return formatVersion == 1 && identifierPattern.matches(releaseName) &&
         identifierPattern.matches(backendReleaseName) && sha256Pattern.matches(manifestSha256) &&
         manifestSha256 == base.releaseId && sha256Pattern.matches(base.presentationId) &&
         base.generation > 0;
}

std::string presentationPointerPath(const Config& config) {
  return text::join(config.releaseRoot, "presentation-current.json");
}

std::string presentationJournalPath(const Config& config) {
  return text::join(config.stateRoot, "data/presentation-journal.json");
}

bool presentationPending(const presentationJournal& journal) {
  return journal.phase == "preparing" || journal.phase == "switching" || journal.phase == "recovery_required";
}

Result<std::optional<presentationJournal>> readPresentationJournal(const Manager& manager) {
  const std::string path = presentationJournalPath(manager.config);
  // A missing file means no journal; any other read error, including an empty file, is returned as
  // it is.
  auto bytes = readBoundedFile(path, kMaxPresentationJournalBytes);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::nullopt;
    return fail(bytes.error());
  }
  // Trust is checked only after a successful read, so a missing file never reaches the trust
  // check.
  ZORV_TRY(checkTrustedPath(path, manager.config.production()));
  presentationJournal j;
  // Strict parsing rejects unknown members and trailing content; previous must be present for the
  // journal to be accepted.
  if (!strictJSON(*bytes, j) || j.formatVersion != 1 || !managerwire::validUUID(j.change.operationId) ||
      !j.previous) {
    return fail("presentation recovery journal invalid");
  }
  bool known = false;
  // Any phase outside kPhases, such as paused, gets its own error, distinct from a malformed
  // journal.
  for (std::string_view p : kPhases) known = known || j.phase == p;
  if (!known) return fail("presentation recovery phase invalid");
  return j;
}

Result<std::optional<PresentationPointer>> readPresentationPointerWithTrust(const TrustCheck& trust,
                                                                            const Config& config) {
  const std::string path = presentationPointerPath(config);
  auto bytes = readBoundedFile(path, kMaxPresentationPointerBytes);
  if (!bytes) {
    if (bytes.error().isNotFound()) return std::nullopt;
    return fail(bytes.error());
  }
  // The caller's trust check runs with the production flag taken from config; its failure is
  // returned unchanged.
  ZORV_TRY(trust(path, config.production()));
  PresentationPointer p;
  if (!strictJSON(*bytes, p) || !p.valid()) return fail("compiled presentation pointer invalid");
  return p;
}

Status writePresentationPointer(const Manager& manager, const PresentationPointer& pointer) {
  // Mode 0444 for the pointer, against 0600 for the journal below.
  return manager.write(presentationPointerPath(manager.config), json::encode(pointer, true), 0444,
                       kMaxPresentationPointerBytes);
}

Status writePresentationJournal(const Manager& manager, const presentationJournal& journal) {
  return manager.write(presentationJournalPath(manager.config), json::encode(journal, true), 0600,
                       kMaxPresentationJournalBytes);
}

Result<CurrentPresentation> currentPresentation(const Context&, const Manager& manager) {
  const auto journal = ZORV_TRY(readPresentationJournal(manager));
  // Order matters: an unsettled presentation change refuses before the runtime journal is
  // consulted.
  if (journal && presentationPending(*journal)) return fail(recoveryRequired());
  JournalResult activation = manager.readJournal();
  ZORV_TRY(activation.status);
  // Only a settled runtime activation allows a base; any other phase, such as stopped, asks for
  // runtime recovery.
  if (activation.journal.phase != "active" && activation.journal.phase != "inactive") {
    return fail(Error::operation("runtime_recovery_required", "Recuperare il Runtime prima di pubblicare"));
  }
  // With no current release the default base is returned without reading the pointer, so even an
  // unparsable pointer file is ignored.
  if (!activation.journal.current) return CurrentPresentation{};
  const Release& current = *activation.journal.current;
  const auto pointer = ZORV_TRY(readPresentationPointerWithTrust(checkTrustedPath, manager.config));
  // A pointer for another backend is not used for its content; only its generation carries into
  // the new base.
  if (pointer && pointer->backendReleaseName == current.name) {
    return pointedPresentation(manager.config, *pointer, current);
  }
  return newPresentation(manager.config, pointer, current);
}

}  // namespace zorv::manager
