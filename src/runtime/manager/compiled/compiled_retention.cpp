// The retention pass, as its table of steps. Up to step 27 it only reads:
// a refusal there leaves the device as it was. Step 28 finishes what an
// earlier pass left in the garbage area; from step 31 on, a failure leaves
// the releases moved so far in that area for the next pass, never a
// half-removed tree under a release name.

#include "runtime/manager/compiled/compiled_retention.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_garbage.hpp"
#include "runtime/manager/compiled/compiled_release.hpp"
#include "runtime/manager/compiled/compiled_retention_inventory.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/releases/signing_trust.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

using SpaceCheck = std::function<Status(std::string_view, std::uint64_t)>;

// Function-local static shared by every pass in the process; when left empty,
// reserveCompiledTransfer falls back to checkSpace, and setCompiledSpaceCheck replaces it.
SpaceCheck& spaceCheck() {
  static SpaceCheck check;
  return check;
}
// When set, run() calls this with each step's number just before that step runs, so a test can
// stop or observe the pass at any point in the table.
std::function<void(int)>& stepHook() {
  static std::function<void(int)> hook;
  return hook;
}
// When set, move() calls this with a release's name before its cancellation check and its rename,
// so a test can cancel or change the tree between two moves.
std::function<void(const std::string&)>& moveHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// A candidate modified later than now minus this window is kept whatever else holds, so a release
// written in the last ten minutes is never collected.
constexpr std::chrono::minutes kRecentWindow{10};
// newestKept() adds at most this many otherwise unreferenced format-5 releases to the references,
// counting only the ones it actually adds.
constexpr std::size_t kNewestKept = 2;

// Every refusal goes through compiledRetentionRefusal, so callers see one error kind; the second
// overload keeps the underlying error as its cause.
Error refusal(std::string_view message) { return compiledRetentionRefusal(std::string(message)); }
Error refusal(std::string_view message, Error cause) {
  return compiledRetentionRefusal(std::string(message), std::move(cause));
}

// The working sets of one pass.
class Pass {
 public:
  // ctx, manager, config and proposed are held by reference and must outlive the pass; transferId
  // and releaseName are copied into owned strings.
  Pass(const Context& ctx, const Manager& manager, const std::optional<presentation::Manifest>& proposed,
       std::string_view transferId, bool newTransfer, std::string_view releaseName, std::int64_t budget,
       const presentation::RetentionLimits& limits)
      : ctx_(ctx),
        manager_(manager),
        config_(manager.config),
        proposed_(proposed),
        transferId_(transferId),
        newTransfer_(newTransfer),
        releaseName_(releaseName),
        budget_(budget),
        limits_(limits) {}

  // Runs kSteps in table order and stops at the first failing step, leaving result_ as filled up
  // to that point.
  Status run();
  [[nodiscard]] const compiledRetentionResult& result() const { return result_; }

 private:
  Status budget();
  Status cancelled() { return ctx_.err(); }
  Status activationJournal();
  Status presentationJournal();
  Status currentBase();
  Status signingKeys();
  Status projectAdmissions();
  Status trustedPaths();
  Status runtimeReferences();
  Status presentationPointer();
  Status presentationJournalReferences();
  Status launchPointer();
  Status releaseInventory();
  Status backends();
  Status references();
  Status transferInventory();
  Status newTransfer();
  Status pendingBound();
  Status proposedGraph();
  Status candidates();
  Status newestKept();
  Status keepOrCollect();
  Status futurePins();
  Status openStore();
  Status dryRun();
  Status reserve();
  Status budgetTest();
  Status earlierLeftovers();
  Status revalidate();
  Status openReleaseRoot();
  Status move();
  Status finishMoved();
  Status applyingRun();
  Status finalSync();

  Status reserveObject(const fs::Root& store, const presentation::Artifact& a);

  // The number is only what the step hook receives; the member pointer is the work.
  struct Step {
    int number;
    Status (Pass::*run)();
  };
  // The order is load-bearing: backends (14) needs backends_ from steps 10 and 11 and retained_
  // from 13; references (15) must follow it so backend digests are checked too; newTransfer (17)
  // adds to the count step 16 sets; budgetTest (27) reads the dry-run stats from 25 and the
  // reservation from 26; move (31) needs the root opened at 30.
  static constexpr std::array kSteps{
      Step{1, &Pass::budget},
      Step{2, &Pass::cancelled},
      Step{3, &Pass::activationJournal},
      Step{4, &Pass::presentationJournal},
      Step{5, &Pass::currentBase},
      Step{6, &Pass::signingKeys},
      Step{7, &Pass::projectAdmissions},
      Step{8, &Pass::trustedPaths},
      Step{9, &Pass::runtimeReferences},
      Step{10, &Pass::presentationPointer},
      Step{11, &Pass::presentationJournalReferences},
      Step{12, &Pass::launchPointer},
      Step{13, &Pass::releaseInventory},
      Step{14, &Pass::backends},
      Step{15, &Pass::references},
      Step{16, &Pass::transferInventory},
      Step{17, &Pass::newTransfer},
      Step{18, &Pass::pendingBound},
      Step{19, &Pass::proposedGraph},
      Step{20, &Pass::candidates},
      Step{21, &Pass::newestKept},
      Step{22, &Pass::keepOrCollect},
      Step{23, &Pass::futurePins},
      Step{24, &Pass::openStore},
      Step{25, &Pass::dryRun},
      Step{26, &Pass::reserve},
      Step{27, &Pass::budgetTest},
      Step{28, &Pass::earlierLeftovers},
      Step{29, &Pass::revalidate},
      Step{30, &Pass::openReleaseRoot},
      Step{31, &Pass::move},
      Step{32, &Pass::finishMoved},
      Step{33, &Pass::applyingRun},
      Step{34, &Pass::finalSync},
  };

  const Context& ctx_;
  const Manager& manager_;
  const Config& config_;
  const std::optional<presentation::Manifest>& proposed_;
  std::string transferId_;
  bool newTransfer_;
  std::string releaseName_;
  std::int64_t budget_;
  presentation::RetentionLimits limits_;

  // Returned beside a refusal as well, so it holds whatever the steps before the failing one
  // stored.
  compiledRetentionResult result_;
  Journal journal_;
  std::optional<manager::presentationJournal> presentationJournal_;
  presentation::Base base_;
  SigningKeys keys_;
  RetainedReferences references_;
  std::set<std::string> backends_;
  RetainedReleases retained_;
  TransferInventory transfers_;
  // Pointers into retained_'s nodes; they stay valid because retained_ is assigned only once, at
  // step 13, before they are taken.
  std::vector<const retainedCompiledRelease*> candidates_;
  // Everything the store collection must keep: artifacts of kept candidates and of future
  // releases; duplicates are not removed.
  std::vector<presentation::Artifact> pins_;
  // Candidates chosen for removal; move() walks them in the newest-first candidate order.
  std::vector<const retainedCompiledRelease*> collectable_;
  // Sum of the bytes of kept candidates, counted into usedBytes by budgetTest().
  std::int64_t keptBytes_ = 0;
  std::optional<presentation::Store> store_;
  std::optional<fs::Root> releaseRoot_;
};

Status Pass::run() {
  for (const Step& step : kSteps) {
    if (stepHook()) stepHook()(step.number);
    ZORV_TRY((this->*step.run)());
  }
  return ok();
}

// Accepts 1 through kCompiledRetentionMaxBudget inclusive; zero, negative or larger budgets are
// refused before anything is read.
Status Pass::budget() {
  if (budget_ < 1 || budget_ > kCompiledRetentionMaxBudget) {
    return fail(refusal("Budget dei moduli compilati non valido"));
  }
  return ok();
}

// Only the phases "active" and "inactive" let the pass go on; any other phase, or a journal that
// cannot be read, refuses.
Status Pass::activationJournal() {
  JournalResult read = manager_.readJournal();
  if (!read.status) {
    return fail(refusal("Journal Runtime non verificabile; nessuna raccolta applicata", read.status.error()));
  }
  journal_ = std::move(read.journal);
  if (journal_.phase != "active" && journal_.phase != "inactive") {
    return fail(refusal("Recuperare l'operazione Runtime prima della raccolta moduli"));
  }
  return ok();
}

// A missing presentation journal is accepted; one present in phase preparing, switching or
// recovery_required refuses, and any other phase passes.
Status Pass::presentationJournal() {
  auto read = readPresentationJournal(manager_);
  if (!read) {
    return fail(refusal("Journal presentazione non verificabile; nessuna raccolta applicata", read.error()));
  }
  presentationJournal_ = std::move(*read);
  if (presentationJournal_) {
    const std::string& phase = presentationJournal_->phase;
    if (phase == "preparing" || phase == "switching" || phase == "recovery_required") {
      return fail(refusal("Recuperare la presentazione prima della raccolta moduli"));
    }
  }
  return ok();
}

// The base is kept for transferInventory() at step 16.
Status Pass::currentBase() {
  auto current = currentPresentation(ctx_, manager_);
  if (!current) return fail(refusal("Base attiva non verificabile", current.error()));
  base_ = current->base;
  return ok();
}

// These keys are later handed to both inventories at steps 13 and 16.
Status Pass::signingKeys() {
  auto keys = effectiveSigningKeys(checkTrustedPath, config_);
  if (!keys) return fail(refusal("Chiavi delle release non verificabili", keys.error()));
  keys_ = std::move(*keys);
  return ok();
}

// The admissions themselves are discarded; the step only requires that they can be read and
// verified.
Status Pass::projectAdmissions() {
  if (auto admissions = readProjectAdmissions(checkTrustedPath, config_); !admissions) {
    return fail(refusal("Progetti ammessi non verificabili", admissions.error()));
  }
  return ok();
}

// Both the release root and stateRoot/data must pass the trust check under the configured
// production mode.
Status Pass::trustedPaths() {
  for (const std::string& path : {config_.releaseRoot, text::join(config_.stateRoot, "data")}) {
    if (Status trusted = checkTrustedPath(path, config_.production()); !trusted) {
      return fail(refusal("Percorso protetto non verificabile", trusted.error()));
    }
  }
  return ok();
}

// Absent current, previous or candidate releases are skipped; any add that reports a conflict
// refuses the pass.
Status Pass::runtimeReferences() {
  for (const std::optional<Release>* r : {&journal_.current, &journal_.previous, &journal_.candidate}) {
    if (!*r) continue;
    if (Status added = references_.add((*r)->name, (*r)->manifestSha256); !added) {
      return fail(refusal("Riferimento Runtime incoerente", added.error()));
    }
  }
  return ok();
}

// No pointer means nothing to reference; otherwise only the backend's name is recorded, and its
// digest is taken from the inventory in backends().
Status Pass::presentationPointer() {
  auto pointer = readPresentationPointerWithTrust(checkTrustedPath, config_);
  if (!pointer) return fail(refusal("Selezione presentazione non verificabile", pointer.error()));
  if (!*pointer) return ok();
  if (Status added = references_.add((*pointer)->releaseName, (*pointer)->manifestSha256); !added) {
    return fail(refusal("Selezione presentazione incoerente", added.error()));
  }
  backends_.insert((*pointer)->backendReleaseName);
  return ok();
}

// The backend is added with its own digest, the previous snapshot only when present, and the
// candidate snapshot always.
Status Pass::presentationJournalReferences() {
  if (!presentationJournal_) return ok();
  const manager::presentationJournal& j = *presentationJournal_;
  if (Status added = references_.add(j.backend.name, j.backend.manifestSha256); !added) {
    return fail(refusal("Backend del journal UI incoerente", added.error()));
  }
  std::vector<const PresentationPointer*> snapshots;
  if (j.previous) snapshots.push_back(&*j.previous);
  snapshots.push_back(&j.candidate);
  for (const PresentationPointer* p : snapshots) {
    if (Status added = references_.add(p->releaseName, p->manifestSha256); !added) {
      return fail(refusal("Snapshot UI incoerente", added.error()));
    }
    backends_.insert(p->backendReleaseName);
  }
  return ok();
}

// A missing current.json is accepted only when the journal has no current release; otherwise it
// must parse strictly as format 1 and match the journal's name, digest, build id and operation id,
// else the same refusal is returned.
Status Pass::launchPointer() {
  constexpr std::string_view kDiffers = "Selezione backend diversa dal journal; nessuna raccolta applicata";
  auto bytes = readBoundedFile(text::join(config_.releaseRoot, "current.json"), kMaxLaunchPointerBytes);
  if (!bytes) {
    if (bytes.error().isNotFound() && !journal_.current) return ok();
    return fail(refusal("Selezione backend non verificabile", bytes.error()));
  }
  LaunchPointer pointer;
  if (!strictJSON(*bytes, pointer) || pointer.formatVersion != 1 || !journal_.current) {
    return fail(refusal(kDiffers));
  }
  const Release& current = *journal_.current;
  if (pointer.releaseName != current.name || pointer.manifestSha256 != current.manifestSha256 ||
      pointer.buildId != current.manifest.buildId || pointer.operationId != journal_.operationId) {
    return fail(refusal(kDiffers));
  }
  return ok();
}

Status Pass::releaseInventory() {
  // A workspace whose stage or promotion finished but could not remove it
  // would be taken for an uncertain one below.
  retryCompiledWorkspaceRemovals(config_.releaseRoot);
  // Inventory errors propagate unwrapped, without a refusal message.
  retained_ = ZORV_TRY(inventoryRetainedReleases(ctx_, config_, keys_, limits_));
  return ok();
}

// Each backend name must be in the inventory, and the inventoried digest is what gets added to the
// references.
Status Pass::backends() {
  for (const std::string& name : backends_) {
    const auto held = retained_.find(name);
    if (held == retained_.end()) return fail(refusal("Backend UI trattenuto mancante"));
    if (Status added = references_.add(name, held->second.release.manifestSha256); !added) {
      return fail(refusal("Backend UI incoerente", added.error()));
    }
  }
  return ok();
}

// Every reference, including the backends just added, must name a retained release with the same
// manifest digest.
Status Pass::references() {
  for (const auto& [name, digest] : references_.entries()) {
    const auto held = retained_.find(name);
    if (held == retained_.end() || held->second.release.manifestSha256 != digest) {
      return fail(refusal("Release referenziata mancante o modificata"));
    }
  }
  return ok();
}

// Seeds the pending count that newTransfer() may raise by one.
Status Pass::transferInventory() {
  transfers_ = ZORV_TRY(inventoryCompiledTransfers(ctx_, config_, keys_, base_, retained_, references_));
  result_.pendingTransfers = transfers_.pending;
  return ok();
}

// Counts the proposed transfer as pending only when it is new and its directory does not yet
// exist.
Status Pass::newTransfer() {
  if (!newTransfer_) return ok();
  // Only the canonical spelling names a transfer directory.
  if (!encoding::isCanonicalUuid(transferId_))
    return fail(refusal("Identita nuovo trasferimento non valida"));
  auto seen = fs::lstat(text::join(presentationTransfersRoot(config_), transferId_));
  // Any lstat outcome other than not-found refuses, so an unreadable path counts as existing.
  if (seen || !seen.error().isNotFound()) {
    return fail(refusal("Trasferimento gia esistente; verificare la ricevuta"));
  }
  ++result_.pendingTransfers;
  return ok();
}

// More than 64 refuses; exactly 64, the new transfer included, passes.
Status Pass::pendingBound() {
  if (result_.pendingTransfers > kMaxPendingCompiledTransfers) {
    return fail(
        refusal("Troppi trasferimenti sospesi (massimo 64); verificare le operazioni prima di pubblicare"));
  }
  return ok();
}

// For an existing transfer (newTransfer false) the graph is checked here but nothing is appended
// to the future releases.
Status Pass::proposedGraph() {
  if (!proposed_) return ok();
  constexpr std::string_view kInvalid = "Graph proposto non valido";
  if (Status valid = proposed_->Validate(proposed_->identity); !valid) {
    return fail(refusal(kInvalid, valid.error()));
  }
  if (!wirepatterns::identifierPattern.matches(releaseName_)) return fail(refusal(kInvalid));
  if (newTransfer_) transfers_.future.push_back({.graph = *proposed_, .name = releaseName_});
  return ok();
}

// Only releases whose manifest has format version 5 become candidates for keeping or collecting.
Status Pass::candidates() {
  for (const auto& [name, r] : retained_) {
    if (r.release.manifest.formatVersion == 5) candidates_.push_back(&r);
  }
  // The map is in name order already; a stable sort keeps it among equal times.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const retainedCompiledRelease* a, const retainedCompiledRelease* b) {
                     // Newest first; e.g. a, b, c modified at 3, 5, 5 sort to b, c, a, the tie
                     // keeping map order.
                     return a->modified > b->modified;
                   });
  return ok();
}

// Already referenced releases are skipped without counting; with candidates A (referenced), B, C,
// D this adds B and C.
Status Pass::newestKept() {
  std::size_t added = 0;
  for (const retainedCompiledRelease* r : candidates_) {
    if (added == kNewestKept) break;
    if (references_.contains(r->release.name)) continue;
    ZORV_TRY(references_.add(r->release.name, r->release.manifestSha256));
    ++added;
  }
  return ok();
}

// A candidate is collected only when unreferenced, present in transfers_.known and older than the
// window; every other candidate is pinned and its bytes counted as kept.
Status Pass::keepOrCollect() {
  const time::Instant recent = manager_.now() - kRecentWindow;
  for (const retainedCompiledRelease* r : candidates_) {
    const std::string& name = r->release.name;
    if (references_.contains(name) || !transfers_.known.contains(name) || r->modified > recent) {
      pins_.insert(pins_.end(), r->graph->artifacts.begin(), r->graph->artifacts.end());
      keptBytes_ += r->bytes;
    } else {
      collectable_.push_back(r);
    }
  }
  return ok();
}

// Future releases' artifacts are pinned so neither store collection removes objects a pending
// transfer will reference.
Status Pass::futurePins() {
  for (const futureRelease& f : transfers_.future) {
    pins_.insert(pins_.end(), f.graph.artifacts.begin(), f.graph.artifacts.end());
  }
  return ok();
}

Status Pass::openStore() {
  auto store = compiledStore(config_);
  if (!store) return fail(refusal("Store compilato non disponibile", store.error()));
  store_ = std::move(*store);
  return ok();
}

// The false run only plans; its stats are stored before the status check, so they reach the result
// even on refusal.
Status Pass::dryRun() {
  presentation::CollectResult dry = store_->Collect(ctx_, pins_, manager_.now(), false, limits_);
  result_.collection = dry.stats;
  if (!dry.status) {
    return fail(refusal("Store incerto o corrotto; nessuna raccolta applicata", dry.status.error()));
  }
  return ok();
}

// A missing object reserves its bytes; an existing one must be a regular file of exactly the
// artifact's size and reserves nothing; any other lstat error refuses.
Status Pass::reserveObject(const fs::Root& store, const presentation::Artifact& a) {
  constexpr std::string_view kIncoherent = "Oggetto CAS riservato incoerente";
  auto info = store.lstat("objects/" + a.sha256);
  if (!info && info.error().isNotFound()) {
    result_.reservedBytes += a.bytes;
    return ok();
  }
  if (!info) return fail(refusal(kIncoherent, info.error()));
  if (!info->isRegular() || info->size != static_cast<std::uint64_t>(a.bytes))
    return fail(refusal(kIncoherent));
  return ok();
}

// Per distinct future name not already retained: overhead plus all its artifact bytes; per
// distinct object digest across all futures, its bytes again if absent from the store. E.g. one
// new release with artifacts of 100 (absent) and 50 (present) reserves overhead + 150 + 100.
Status Pass::reserve() {
  auto store = fs::Root::open(store_->root);
  if (!store) return fail(refusal("Store non accessibile", store.error()));
  std::set<std::string> names;
  std::set<std::string> objects;
  for (const futureRelease& f : transfers_.future) {
    if (names.insert(f.name).second && !retained_.contains(f.name)) {
      result_.reservedBytes += kFutureReleaseOverhead;
      for (const presentation::Artifact& a : f.graph.artifacts) result_.reservedBytes += a.bytes;
    }
    for (const presentation::Artifact& a : f.graph.artifacts) {
      if (objects.insert(a.sha256).second) ZORV_TRY(reserveObject(*store, a));
    }
  }
  return ok();
}

// usedBytes is store total minus dry-run candidate bytes, plus transfer and kept bytes; the
// reservation is compared with budget minus used only after used ≤ budget is known. E.g. budget
// 100, used 70, reserved 40: 30 < 40 refuses.
Status Pass::budgetTest() {
  const presentation::CollectStats& dry = result_.collection;
  result_.usedBytes = dry.totalBytes - dry.candidateBytes + transfers_.transferBytes + keptBytes_;
  if (result_.usedBytes > budget_ || budget_ - result_.usedBytes < result_.reservedBytes) {
    return fail(refusal(
        "Spazio dei moduli compilati esaurito: conservazione e trasferimenti sospesi superano il budget; "
        "nessuna release attiva modificata"));
  }
  return ok();
}

// Earlier leftovers are finished before any new move so the garbage area holds only this pass's
// releases afterwards.
Status Pass::earlierLeftovers() {
  if (GarbageResult earlier = finishCompiledGarbage(ctx_, manager_, limits_); !earlier.status) {
    return fail(refusal("Rimozione precedente non completata; nessuna release selezionata modificata",
                        earlier.status.error()));
  }
  return ok();
}

// Each collectable release is validated again right before moving; a failure refuses before
// anything is renamed.
Status Pass::revalidate() {
  for (const retainedCompiledRelease* r : collectable_) {
    if (auto valid = validateReleaseCollection(ctx_, r->release, config_); !valid) {
      return fail(refusal("Release da raccogliere non integra; nessuna raccolta applicata", valid.error()));
    }
  }
  return ok();
}

// The root is opened even with nothing to collect; the garbage area is opened only when something
// will be moved, and its handle is dropped.
Status Pass::openReleaseRoot() {
  auto root = fs::Root::open(config_.releaseRoot);
  if (!root) return fail(refusal("Release root non accessibile", root.error()));
  releaseRoot_ = std::move(*root);
  if (collectable_.empty()) return ok();
  if (auto area = openCompiledGarbage(manager_, true); !area) {
    return fail(refusal("Area privata di raccolta non disponibile", area.error()));
  }
  return ok();
}

// Each release is moved only if its dev and inode still match the inventory; the root is synced
// after the rename and the garbage area after that, and the count rises only once both syncs
// succeed. A cancellation between releases leaves those already moved in the area.
Status Pass::move() {
  const fs::Root& root = *releaseRoot_;
  for (const retainedCompiledRelease* r : collectable_) {
    const std::string& name = r->release.name;
    if (moveHook()) moveHook()(name);
    ZORV_TRY(ctx_.err());
    constexpr std::string_view kChanged = "Release cambiata prima della raccolta";
    auto seen = root.lstat(name);
    if (!seen) return fail(refusal(kChanged, seen.error()));
    if (seen->dev != r->info.dev || seen->ino != r->info.ino) return fail(refusal(kChanged));
    ZORV_TRY(root.chmod(name, 0700));
    ZORV_TRY(root.rename(name, std::string(kCompiledGarbageName) + "/" + name));
    ZORV_TRY(fs::syncDirectory(root.dir()));
    const fs::File area = ZORV_TRY(root.openNoLinks(kCompiledGarbageName, O_RDONLY | O_DIRECTORY));
    ZORV_TRY(fs::syncDirectory(area));
    ++result_.movedReleases;
  }
  return ok();
}

// The status is returned unwrapped, without a refusal message.
Status Pass::finishMoved() { return finishCompiledGarbage(ctx_, manager_, limits_).status; }

// Same pins as the dry run, now applied; the stats replace the dry-run ones before the status
// check.
Status Pass::applyingRun() {
  presentation::CollectResult applied = store_->Collect(ctx_, pins_, manager_.now(), true, limits_);
  result_.collection = applied.stats;
  if (!applied.status) {
    return fail(refusal("Raccolta oggetti non completata; verificare lo store", applied.status.error()));
  }
  return ok();
}

// Skipped when nothing was moved, since the root then has no renames to persist.
Status Pass::finalSync() {
  if (result_.movedReleases == 0) return ok();
  return fs::syncDirectory(releaseRoot_->dir());
}

}  // namespace

// The result is returned with any status, so a caller sees partial figures beside a refusal.
CompiledRetentionPass collectCompiledRetention(const Context& ctx, const Manager& manager,
                                               const std::optional<presentation::Manifest>& proposed,
                                               std::string_view transferId, bool newTransfer,
                                               std::string_view releaseName, std::int64_t budget,
                                               const presentation::RetentionLimits& limits) {
  Pass pass(ctx, manager, proposed, transferId, newTransfer, releaseName, budget, limits);
  Status status = pass.run();
  return {pass.result(), std::move(status)};
}

// Uses the production budget and default limits, then checks free space on the release root before
// the store root.
Status reserveCompiledTransfer(const Context& ctx, const Manager& manager, std::string_view transferId,
                               bool newTransfer, std::string_view releaseName,
                               const presentation::Manifest& graph) {
  const CompiledRetentionPass pass = collectCompiledRetention(ctx, manager, graph, transferId, newTransfer,
                                                              releaseName, kCompiledRetentionBudget);
  ZORV_TRY(pass.status);
  // Adds a fixed recovery margin to the reservation; with nothing reserved the margin alone is
  // required.
  const auto needed = static_cast<std::uint64_t>(pass.result.reservedBytes + kCompiledSpaceMargin);
  // Uses the test override when one is set, checkSpace otherwise.
  const SpaceCheck check = spaceCheck() ? spaceCheck() : SpaceCheck(checkSpace);
  ZORV_TRY(check(manager.config.releaseRoot, needed));
  return check(compiledStoreRoot(manager.config), needed);
}

// Passing an empty function restores checkSpace.
void setCompiledSpaceCheck(std::function<Status(std::string_view, std::uint64_t)> check) {
  spaceCheck() = std::move(check);
}
// Passing an empty function stops the per-step calls.
void setCompiledRetentionStepHook(std::function<void(int)> hook) { stepHook() = std::move(hook); }
// Passing an empty function stops the per-release calls.
void setCompiledRetentionMoveHook(std::function<void(const std::string&)> hook) {
  moveHook() = std::move(hook);
}

}  // namespace zorv::manager
