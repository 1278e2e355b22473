/*
 * Presentation is the entry for every compiled presentation action. It validates the request,
 * requires a canonical transfer UUID and a linux-amd64 platform, and then holds the manager lock
 * for the whole action. "prepare" reads the four envelope uploads, verifies them, plans the
 * missing objects and possible deltas, and then writes the envelope and state.json into a new
 * transfer directory. "object", "stage" and "activate" reload that record, verify its envelope
 * again and advance the phase: prepared, then receiving, staged, and through
 * activateCompiledTransfer. "receipt" reports an activating transfer as active once one of the
 * journals shows its commit. Each answer carries the status document beside any error.
 */
#include "runtime/manager/compiled/compiled_transfer_actions.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/tree.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/presentation/delta.hpp"
#include "core/presentation/identity.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/compiled/compiled_swap.hpp"
#include "runtime/manager/inbox_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/supervision/frame_policy.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kManifestUpload = 1 << 20;
constexpr std::size_t kGraphUpload = 2 << 20;
constexpr std::size_t kSignatureUpload = 64;

// A refusal still carries the status document, when there is one, so the caller sees the state
// beside the error.
PresentationResult refused(std::optional<PresentationStatus> status, Error error) {
  return {.presentation = std::move(status), .status = fail(std::move(error))};
}

PresentationResult answered(PresentationStatus status) {
  return {.presentation = std::move(status), .status = ok()};
}

// This digest is applied to signature bytes as well as manifest bytes.
std::string hexSha256(std::string_view bytes) { return manifestDigest(bytes); }

// The four envelope uploads under the names they get in the transfer.
struct Envelope {
  // Each entry pairs the file name inside the transfer directory with its bytes. The order is the
  // manifest, its signature, the graph, then the graph's signature, and verifyEnvelope indexes by
  // that order through at().
  std::vector<std::pair<std::string, std::string>> files;
  [[nodiscard]] const std::string& at(std::size_t i) const { return files[i].second; }
};

Result<Envelope> readEnvelope(const Context& ctx, const Config& config, std::string_view requestId) {
  // Each inbox name is requestId plus a suffix. For requestId "r1", the upload "r1.manifest.json"
  // is stored as manifest.json. The first upload that fails ends the read.
  const std::pair<const char*, std::pair<const char*, std::size_t>> uploads[] = {
      {"manifest.json", {".manifest.json", kManifestUpload}},
      {"manifest.sig", {".manifest.sig", kSignatureUpload}},
      {"compiled-presentation.json", {".graph.json", kGraphUpload}},
      {"compiled-presentation.sig", {".graph.sig", kSignatureUpload}}};
  Envelope out;
  for (const auto& [name, upload] : uploads) {
    std::string bytes =
        ZORV_TRY(readPresentationInbox(ctx, config, std::string(requestId) + upload.first, upload.second));
    out.files.emplace_back(name, std::move(bytes));
  }
  return out;
}

struct VerifiedEnvelope {
  Manifest release;
  presentation::Manifest graph;
  std::string releaseName;
};

Result<VerifiedEnvelope> verifyEnvelope(const Config& config, const Identity& scope,
                                        const managerwire::PresentationRequest& request, const Envelope& e) {
  // Only the manifest and its signature are compared with the request's checksums, and that
  // happens before any signature check. The graph files are bound through compiledGraph against
  // the verified release instead.
  if (hexSha256(e.at(0)) != request.manifestSha256 || hexSha256(e.at(1)) != request.signatureSha256) {
    return fail("compiled envelope transfer checksum differs");
  }
  const SigningKeys keys = ZORV_TRY(effectiveSigningKeys(checkTrustedPath, config));
  VerifiedEnvelope out;
  out.release =
      ZORV_TRY(VerifyManifest(e.at(0), encoding::bytesOf(e.at(1)), keys, scope.projectId, scope.profileId));
  ZORV_TRY(compatibleCompiledStage(config, out.release));
  out.graph = ZORV_TRY(compiledGraph(e.at(2), encoding::bytesOf(e.at(3)), keys, out.release));
  out.releaseName = ZORV_TRY(releaseName(out.release.buildId, hexSha256(e.at(0))));
  return out;
}

Result<presentation::Change> planChange(const Manager& manager,
                                        const managerwire::PresentationRequest& request,
                                        const std::optional<presentation::Manifest>& currentGraph,
                                        const presentation::Manifest& graph) {
  // The change defaults to full-release. It is only classified when a current graph exists for the
  // same project and profile.
  presentation::Change change(presentation::kChangeFullRelease);
  if (currentGraph && currentGraph->identity.projectId == graph.identity.projectId &&
      currentGraph->identity.profileId == graph.identity.profileId) {
    change = ZORV_TRY(presentation::Classify(*currentGraph, graph));
  }
  const framePolicyPlan frames = ZORV_TRY(planFramePolicy(manager, request.framePolicy));
  // A frame policy change forces full-release whatever the classification said.
  if (frames.changed) change = presentation::kChangeFullRelease;
  return change;
}

// Backend objects the device holds intact under the same path and role, both
// sides small enough for a delta.
std::vector<PresentationDeltaBase> deltaBases(const Context& ctx, const presentation::Store& store,
                                              const std::vector<presentation::Artifact>& missing,
                                              const std::optional<presentation::Manifest>& currentGraph) {
  std::vector<PresentationDeltaBase> out;
  if (!currentGraph) return out;
  for (const presentation::Artifact& m : missing) {
    // Only backend objects are offered as deltas.
    if (m.role != presentation::role::backend) continue;
    for (const presentation::Artifact& c : currentGraph->artifacts) {
      // A base must share path and role, both sides must be within kMaxDeltaObjectBytes, and the
      // base must pass the store check. Every current artifact that qualifies adds its own entry.
      if (c.path != m.path || c.role != m.role || c.bytes > presentation::kMaxDeltaObjectBytes ||
          m.bytes > presentation::kMaxDeltaObjectBytes || !store.Check(ctx, c)) {
        continue;
      }
      out.push_back({.outputSha256 = m.sha256, .baseSha256 = c.sha256, .baseBytes = c.bytes});
    }
  }
  return out;
}

Result<std::string> createTransferDirectory(const Config& config, std::string_view transferId) {
  constexpr std::string_view kExists = "transfer identity already exists; inspect its receipt";
  // The mode is 0700, and exactMode is set on both the parent and the transfer directory.
  const fs::NewDirectory how{.mode = 0700, .exactMode = true, .owner = std::nullopt};
  auto parent = fs::makeDirectories(presentationTransfersRoot(config), how);
  // A failure at either step returns the "already exists" message with the underlying error
  // attached as its cause.
  if (!parent) return fail(Error::withCause(std::string(kExists), parent.error()));
  auto made = fs::makeDirectoryAt(*parent, transferId, how);
  if (!made) return fail(Error::withCause(std::string(kExists), made.error()));
  return made->name();
}

Status writeEnvelope(const std::string& dir, const Envelope& envelope) {
  for (const auto& [name, bytes] : envelope.files) {
    io::BytesReader reader(bytes);
    // Each file is written as a new file with mode 0600; the first failure stops the loop.
    ZORV_TRY(writeNewFile(text::join(dir, name), reader, bytes.size(), 0600));
  }
  return ok();
}

}  // namespace

PresentationResult prepareCompiledTransfer(const Context& ctx, const Manager& manager,
                                           std::string_view requestId, const Identity& scope,
                                           const managerwire::PresentationRequest& request,
                                           const presentation::Base& current,
                                           const std::optional<presentation::Manifest>& currentGraph) {
  // The answer is filled before the base check, so even this refusal carries the id, base and
  // manifest digest.
  PresentationStatus answer = presentationPreparationTemplate();
  answer.base = current;
  answer.transferId = request.transferId;
  answer.manifestSha256 = request.manifestSha256;
  // A base that moved since the client's view is refused before any upload is read.
  if (request.base != current) {
    return refused(answer, Error::operation("presentation_base_changed",
                                            "La release installata e cambiata; nessuna modifica applicata"));
  }
  const Config& config = manager.config;
  // Every exit from run returns the answer as built so far, including the plan and delta bases
  // once they were set.
  auto run = [&]() -> Status {
    const Envelope envelope = ZORV_TRY(readEnvelope(ctx, config, requestId));
    const VerifiedEnvelope verified = ZORV_TRY(verifyEnvelope(config, scope, request, envelope));
    ZORV_TRY(manager.neighbours->reserveCompiledTransfer(ctx, manager, request.transferId, true,
                                                         verified.releaseName, verified.graph));
    const presentation::Store store = ZORV_TRY(compiledStore(config));
    std::vector<presentation::Artifact> missing = ZORV_TRY(store.Missing(ctx, verified.graph));
    TransferPlan plan{.base = current,
                      .change = ZORV_TRY(planChange(manager, request, currentGraph, verified.graph)),
                      .engineId = verified.graph.engineId,
                      .controlContractId = verified.graph.controlContractId,
                      .presentationId = verified.graph.presentationId};
    // transferBytes is the sum of the missing sizes. For example, objects of 10 and 30 bytes give
    // 40.
    for (const presentation::Artifact& a : missing) plan.transferBytes += a.bytes;
    // The delta bases are computed before missing is moved into the plan, because after the move
    // the vector is empty.
    answer.deltaBases = deltaBases(ctx, store, missing, currentGraph);
    plan.missing = std::move(missing);
    answer.plan = std::move(plan);

    // The directory is made only after verification and planning, so a failed check creates
    // nothing on disk.
    const std::string dir = ZORV_TRY(createTransferDirectory(config, request.transferId));
    DirectoryGuard removal(dir);
    ZORV_TRY(writeEnvelope(dir, envelope));
    compiledTransfer record{.formatVersion = 1,
                            .identity = scope,
                            .updatedAt = {},
                            .status = answer,
                            .framePolicy = request.framePolicy};
    ZORV_TRY(writeTransfer(manager, record));
    // keep() is reached only after state.json is written, so any earlier failure leaves the
    // directory with the guard.
    removal.keep();
    return ok();
  };
  Status st = run();
  return {.presentation = std::move(answer), .status = std::move(st)};
}

// The presentation journal is consulted first, then the activation journal. A base counts only if
// the plan exists, releaseId equals the manifest digest, presentationId matches the plan, and the
// generation is above the prepared one. With a prepared generation of 3, a committed generation of
// 3 is rejected and 4 is accepted.
std::optional<presentation::Base> presentationCommitForTransfer(const Manager& manager,
                                                                const compiledTransfer& transfer) {
  const PresentationStatus& s = transfer.status;
  auto accepted = [&s](const presentation::Base& b) -> std::optional<presentation::Base> {
    if (!s.plan || b.releaseId != s.manifestSha256 || b.presentationId != s.plan->presentationId ||
        b.generation <= s.base.generation) {
      return std::nullopt;
    }
    return b;
  };
  auto journal = readPresentationJournal(manager);
  if (journal && *journal) {
    const presentationJournal& j = **journal;
    // When the presentation journal matches, its verdict is final: a candidate that accepted
    // rejects yields nullopt without consulting the activation journal.
    if (j.phase == "active" && j.transferId == s.transferId &&
        j.candidate.manifestSha256 == s.manifestSha256 && j.change.base == s.base) {
      return accepted(j.candidate.base);
    }
  }
  const JournalResult activation = manager.readJournal();
  // An unreadable activation journal counts as no commit.
  if (!activation.status) return std::nullopt;
  const Journal& j = activation.journal;
  if (j.phase == "active" && j.compiledCommitConfirmed && j.failureCode.empty() &&
      j.compiledTransferId == s.transferId && j.current && j.current->manifestSha256 == s.manifestSha256 &&
      j.compiledPresentationBase) {
    return accepted(*j.compiledPresentationBase);
  }
  return std::nullopt;
}

namespace {

// What every action on an existing transfer works with.
struct Loaded {
  compiledTransfer transfer;
  TransferEnvelope envelope;
  presentation::Store store;
};

Result<fs::File> openObjectUpload(const Config& config, std::string_view requestId, bool delta) {
  const std::string name = std::string(requestId) + (delta ? ".patch" : ".object");
  fs::File upload = ZORV_TRY(openInboxPackage(config.inbox, name));
  const fs::FileInfo info = ZORV_TRY(upload.stat());
  // Only the file type is checked here; putObject compares sizes.
  if (!info.isRegular()) return fail("regular compiled object upload required");
  return upload;
}

Status putObject(const Context& ctx, const Config& config, std::string_view requestId,
                 const managerwire::PresentationRequest& request, const Loaded& l,
                 const presentation::Artifact& artifact) {
  const fs::File upload = ZORV_TRY(openObjectUpload(config, requestId, request.delta.has_value()));
  const fs::FileInfo info = ZORV_TRY(upload.stat());
  const std::uint64_t size = info.size;
  io::FdReader reader(upload.fd(), upload.name());
  if (!request.delta) {
    // A full object must be exactly as long as the graph says.
    if (size != static_cast<std::uint64_t>(artifact.bytes)) return fail("compiled object size differs");
    if (auto put = l.store.Put(ctx, &reader, artifact); !put) return fail(put.error());
    return ok();
  }
  const presentation::BinaryDelta& d = *request.delta;
  const auto& bases = l.transfer.status.deltaBases;
  // A delta is accepted only if preparation listed the same output hash, base hash and base size.
  const bool listed = std::any_of(bases.begin(), bases.end(), [&](const PresentationDeltaBase& b) {
    return b.outputSha256 == request.objectSha256 && b.baseSha256 == d.baseSha256 &&
           b.baseBytes == d.baseBytes;
  });
  // The output size must also match the graph, and the upload must be exactly the declared patch
  // size.
  if (!listed || d.outputBytes != artifact.bytes || size != static_cast<std::uint64_t>(d.patchBytes)) {
    return fail("binary delta differs from authenticated source/target graph");
  }
  if (auto put = l.store.PutDelta(ctx, &reader, d); !put) return fail(put.error());
  return ok();
}

PresentationResult objectAction(const Context& ctx, const Manager& manager, std::string_view requestId,
                                const managerwire::PresentationRequest& request, Loaded& l) {
  PresentationStatus& status = l.transfer.status;
  // Objects are accepted only before staging; every other phase is refused.
  if (status.phase != "prepared" && status.phase != "receiving") {
    return refused(status, Error::msg("compiled transfer is not receiving objects"));
  }
  const auto& artifacts = l.envelope.graph.artifacts;
  // The object must be named by hash in the re-verified graph.
  const auto artifact =
      std::find_if(artifacts.begin(), artifacts.end(),
                   [&](const presentation::Artifact& a) { return a.sha256 == request.objectSha256; });
  if (artifact == artifacts.end())
    return refused(status, Error::msg("object is outside authenticated compiled graph"));
  if (Status put = putObject(ctx, manager.config, requestId, request, l, *artifact); !put) {
    // A delta the store cannot apply becomes an operation error that tells the operator to send
    // the full object.
    if (is(put.error(), presentation::ErrDeltaUnavailable())) {
      return refused(status, Error::operation("presentation_delta_unavailable",
                                              "Trasferire l'oggetto completo verificato", put.error()));
    }
    return refused(status, put.error());
  }
  // A copy is written, so a failed write leaves l.transfer unchanged and the refusal reports the
  // old status.
  compiledTransfer next = l.transfer;
  next.status.phase = "receiving";
  if (Status st = writeTransfer(manager, next); !st) return refused(status, st.error());
  return answered(next.status);
}

PresentationResult stageAction(const Context& ctx, const Manager& manager, Loaded& l) {
  const PresentationStatus& status = l.transfer.status;
  // Repeating stage on a staged or active transfer answers the stored status without doing any
  // work.
  if (status.phase == "staged" || status.phase == "active") return answered(status);
  auto run = [&]() -> Result<PresentationStatus> {
    // The name is the buildId plus the first 16 characters of the manifest digest. For example,
    // buildId "b7" gives "b7-" followed by those 16 characters.
    const std::string name = l.envelope.release.buildId + "-" + status.manifestSha256.substr(0, 16);
    ZORV_TRY(manager.neighbours->reserveCompiledTransfer(ctx, manager, status.transferId, false, name,
                                                         l.envelope.graph));
    const std::string workspace =
        ZORV_TRY(createPrivateDirectory(manager.config.releaseRoot, ".compiled-payload-"));
    // The destructor removes the workspace on every exit from run, success included.
    struct Removal {
      std::string path;
      ~Removal() { removeCompiledWorkspace(path); }
    } removal{workspace};
    const std::string staged = ZORV_TRY(l.store.assemble(ctx, workspace, true, l.envelope.graph));
    const Release release =
        ZORV_TRY(promoteCompiled(ctx, manager, staged, l.transfer, l.envelope.release, l.envelope.graph));
    compiledTransfer next = l.transfer;
    next.status.releaseName = release.name;
    next.status.phase = "staged";
    ZORV_TRY(writeTransfer(manager, next));
    return next.status;
  };
  auto staged = run();
  if (!staged) return refused(status, staged.error());
  return answered(*staged);
}

PresentationResult activateAction(const Context& ctx, const Manager& manager, Loaded& l,
                                  const managerwire::PresentationRequest& request) {
  // An active transfer is answered as it stands; only a staged one may proceed.
  if (l.transfer.status.phase == "active") return answered(l.transfer.status);
  if (l.transfer.status.phase != "staged") {
    return refused(l.transfer.status, Error::msg("compiled release must be staged before activation"));
  }
  // The swap moves the transfer on and writes it: the answer is the transfer
  // as it then stands, beside any error.
  Status activated =
      activateCompiledTransfer(ctx, manager, l.transfer, {l.envelope.release, l.envelope.graph, request});
  if (!activated) return refused(l.transfer.status, activated.error());
  return answered(l.transfer.status);
}

PresentationResult receiptAction(const Manager& manager, const Identity& scope,
                                 const managerwire::PresentationRequest& request) {
  auto loaded = loadTransfer(manager, request.transferId, scope.projectId, scope.profileId);
  if (!loaded) return refused(std::nullopt, loaded.error());
  const PresentationStatus& status = loaded->status;
  if (request.base != status.base) {
    return refused(status, Error::msg("compiled transfer base differs from preparation"));
  }
  // Only an activating record without a receipt is examined; every other record is answered as
  // stored.
  if (status.phase != "activating" || status.receipt) return answered(status);
  const auto committed = presentationCommitForTransfer(manager, *loaded);
  // With no confirmed commit, the answer stays "activating".
  if (!committed) return answered(status);
  auto envelope = transferEnvelope(manager, *loaded);
  if (!envelope) return refused(status, envelope.error());
  // The receipt exists only in this answer, because this action does not rewrite state.json.
  PresentationStatus out = status;
  out.phase = "active";
  out.receipt = PresentationReceipt{.transferId = status.transferId,
                                    .manifestSha256 = status.manifestSha256,
                                    .presentationId = committed->presentationId,
                                    .buildId = envelope->release.buildId,
                                    .generation = committed->generation};
  return answered(out);
}

PresentationResult transferAction(const Context& ctx, const Manager& manager, std::string_view requestId,
                                  const Identity& scope, const managerwire::PresentationRequest& request,
                                  const PresentationStatus& device) {
  auto transfer = loadTransfer(manager, request.transferId, scope.projectId, scope.profileId);
  // A record that cannot be loaded is refused with the device's status, since there is no stored
  // one.
  if (!transfer) return refused(device, transfer.error());
  const PresentationStatus& stored = transfer->status;
  if (request.base != stored.base)
    return refused(stored, Error::msg("compiled transfer base differs from preparation"));
  // The frame policy is compared only when activating.
  if (request.action == "activate" && !managerwire::Equal(transfer->framePolicy, request.framePolicy)) {
    return refused(stored, Error::msg("frame policy differs from prepared publication"));
  }
  // Drift of the device's base is refused unless the stored transfer is already active.
  if (device.base != stored.base && stored.phase != "active") {
    return refused(stored,
                   Error::operation("presentation_base_changed",
                                    "Il Runtime e cambiato dopo la preparazione; aggiornare lo stato prima "
                                    "di pubblicare"));
  }
  // The envelope is verified again for every action, with the keys and trust as they stand now.
  auto envelope = transferEnvelope(manager, *transfer);
  if (!envelope) return refused(stored, envelope.error());
  auto store = compiledStore(manager.config);
  if (!store) return refused(stored, store.error());
  Loaded l{.transfer = std::move(*transfer), .envelope = std::move(*envelope), .store = std::move(*store)};
  if (request.action == "object") return objectAction(ctx, manager, requestId, request, l);
  if (request.action == "stage") return stageAction(ctx, manager, l);
  if (request.action == "activate") return activateAction(ctx, manager, l, request);
  return refused(l.transfer.status, Error::msg("unsupported compiled transfer action"));
}

}  // namespace

PresentationResult Presentation(const Context& ctx, const Manager& manager, std::string_view requestId,
                                const Identity& scope, const managerwire::PresentationRequest& request) {
  // Validation comes first, and its refusals carry no status.
  if (Status valid = request.Validate(); !valid) return refused(std::nullopt, valid.error());
  // One spelling per transfer: the transfer's directory is named after it.
  if (!request.transferId.empty() && !encoding::isCanonicalUuid(request.transferId)) {
    return refused(std::nullopt, Error::msg("compiled presentation transfer UUID required"));
  }
  // The platform is checked before the lock is taken.
  if (manager.config.platform != "linux-amd64") {
    return refused(std::nullopt, Error::operation("runtime_manager_upgrade_required",
                                                  "Moduli compilati non qualificati su questa piattaforma"));
  }
  auto unlock = manager.locked();
  if (!unlock) return refused(std::nullopt, unlock.error());
  // The lock is held until held leaves scope, which covers every action below.
  ReleaseOnExit held(std::move(*unlock));
  // receipt is dispatched before the current presentation is read.
  if (request.action == "receipt") return receiptAction(manager, scope, request);
  auto current = currentPresentation(ctx, manager);
  if (!current) return refused(std::nullopt, current.error());
  PresentationStatus device = presentationStatusTemplate();
  device.base = current->base;
  // A generation of 0 keeps the template's "inactive" phase; any other generation reports
  // "active".
  if (device.base.generation != 0) device.phase = "active";
  if (request.action == "status") return answered(device);
  if (request.action == "prepare") {
    return prepareCompiledTransfer(ctx, manager, requestId, scope, request, current->base, current->graph);
  }
  return transferAction(ctx, manager, requestId, scope, request, device);
}

}  // namespace zorv::manager
