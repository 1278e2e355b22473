/*
 * Builds the two inventories that a compiled retention pass checks before deleting anything.
 * inventoryRetainedReleases lists the release root: each release directory is authenticated from
 * its own signed manifest, and format 5 releases also have their graph verified and their tree
 * measured. inventoryCompiledTransfers then reads each transfer directory's five files within
 * their bounds and authenticates the record against its signed manifest and graph. It classifies
 * each transfer by phase and pins, in the caller's RetainedReferences, any retained release that a
 * pending transfer of the current base will use. Any entry that cannot be accounted for ends the
 * whole inventory with one refusal.
 */
#include "runtime/manager/compiled/compiled_retention_inventory.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/tree.hpp"
#include "base/json/record.hpp"
#include "base/text/paths.hpp"
#include "core/wirepatterns/patterns.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/supervision/viewer_close.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Each listing reads one name more than these bounds allow, so a directory that is too large shows
// as an oversized result rather than being cut off without notice.
constexpr std::size_t kReleaseRootEntries = 4096;
constexpr std::size_t kTransferDirectories = 16384;
constexpr std::size_t kManifestLimit = 1048576;
constexpr std::string_view kGarbageArea = ".compiled-garbage-v1";
// With O_NOFOLLOW the open fails when the final component is a symbolic link, so a link cannot
// stand in for a child directory.
constexpr int kChildDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

bool identifier(std::string_view s) { return wirepatterns::identifierPattern.matches(s); }
bool digest(std::string_view s) { return wirepatterns::sha256Pattern.matches(s); }

// The name joins the build id to the first 16 hex characters of the manifest digest, so build
// "abc" with a digest starting "0123456789abcdef" is named "abc-0123456789abcdef".
std::string nameFor(const Manifest& manifest, std::string_view manifestSha256) {
  return manifest.buildId + "-" + std::string(manifestSha256.substr(0, 16));
}

// The identity a release declares, read leniently: the signature check that
// follows is what makes it trustworthy.
struct DeclaredIdentity {
  std::string projectId;
  std::string profileId;
};

constexpr auto jsonFields(json::Tag<DeclaredIdentity>) {
  using json::field;
  return json::record<DeclaredIdentity>("DeclaredIdentity", field("projectId", &DeclaredIdentity::projectId),
                                        field("profileId", &DeclaredIdentity::profileId));
}

// Only what says whether a stored plan artifact wrote its dependency list.
struct ListedArtifact {
  // Optional, so that a missing "dependencies" key can be told apart from an empty list that was
  // written out.
  std::optional<std::vector<std::string>> dependencies;
};
struct ListedPlan {
  std::vector<ListedArtifact> missing;
};
struct ListedStatus {
  std::optional<ListedPlan> plan;
};
struct ListedTransfer {
  ListedStatus status;
};

// These records map only the path down to each plan artifact's dependency list;
// listedPlanDependencies uses them to re-read bytes that the full record decoder has already
// accepted.
constexpr auto jsonFields(json::Tag<ListedArtifact>) {
  return json::record<ListedArtifact>("Artifact", json::field("dependencies", &ListedArtifact::dependencies));
}
constexpr auto jsonFields(json::Tag<ListedPlan>) {
  return json::record<ListedPlan>("TransferPlan", json::field("missing", &ListedPlan::missing));
}
constexpr auto jsonFields(json::Tag<ListedStatus>) {
  return json::record<ListedStatus>("PresentationStatus", json::field("plan", &ListedStatus::plan));
}
constexpr auto jsonFields(json::Tag<ListedTransfer>) {
  return json::record<ListedTransfer>("compiledTransfer", json::field("status", &ListedTransfer::status));
}

// The whole tree of a format 5 release, the directory itself counted first.
// Directories are reopened beneath the top by relative path, never through
// a link, so a wide tree holds no more than one descriptor per level.
Result<std::int64_t> measureReleaseTree(const Context& ctx, const fs::File& top,
                                        const presentation::RetentionLimits& limits) {
  // fs::Root::fromDirectory takes ownership of its descriptor and `top` is const, so a second
  // descriptor for the same directory is opened through ".".
  fs::File again = ZORV_TRY(fs::openAt(top.fd(), ".", kChildDirectory));
  const fs::Root root = ZORV_TRY(fs::Root::fromDirectory(std::move(again)));
  const auto entryBound = static_cast<std::uint64_t>(limits.releaseEntries);
  const auto byteBound = static_cast<std::uint64_t>(limits.releaseBytes);
  std::uint64_t entries = 1;
  std::uint64_t bytes = 0;
  // The empty relative path stands for the top directory itself. The walk is depth first, last
  // pushed first.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    // The top is reopened through its own descriptor. Every deeper directory is reached from the
    // root by relative path and refused if any component is a link.
    const fs::File dir = ZORV_TRY(rel.empty() ? fs::openAt(top.fd(), ".", kChildDirectory)
                                              : root.openNoLinks(rel, kChildDirectory));
    // The remaining entry budget plus one, so a listing that would pass the bound still yields
    // enough names for the check below to fail on. With a bound of 3 and the top counted, the
    // first listing asks for at most 3 names.
    const auto names = ZORV_TRY(fs::readDirNames(dir, entryBound - entries + 1));
    for (const std::string& name : names) {
      ZORV_TRY(ctx.err());
      // The top plus every name counts against the bound, including directories. With a bound of
      // 3, a top with two files passes and a third file fails.
      if (++entries > entryBound) return fail("retained release entry bound exceeded");
      const fs::FileInfo info = ZORV_TRY(fs::lstatAt(dir, name));
      if (info.isDir()) {
        pending.push_back(rel.empty() ? name : rel + "/" + name);
      } else if (!info.isRegular()) {
        return fail("unexpected retained release file");
      } else if ((bytes += info.size) > byteBound) {
        return fail("retained release byte bound exceeded");
      }
    }
  }
  return static_cast<std::int64_t>(bytes);
}

Result<std::string> readIn(const std::string& dir, std::string_view name, std::size_t limit) {
  // The path is rebuilt from the directory text, and readBoundedFile applies the per-file read
  // limit.
  return readBoundedFile(text::join(dir, name), limit);
}

// The release's own bytes decide who it belongs to; the signature then binds
// the directory to them.
Result<retainedCompiledRelease> inspectRetainedRelease(const Context& ctx, const Config& config,
                                                       const SigningKeys& keys, const std::string& name,
                                                       const presentation::RetentionLimits& limits) {
  const std::string dir = text::join(config.releaseRoot, name);
  // The path must pass the trust check for the configured mode before any of its bytes are read.
  ZORV_TRY(checkTrustedPath(dir, config.production()));
  auto info = fs::lstat(dir);
  // lstat does not follow a final link, so a link to a directory fails this check.
  if (!info || !info->isDir()) return fail("plain retained release directory required");
  const std::string raw = ZORV_TRY(readIn(dir, "manifest.json", kManifestLimit));
  const std::string signature = ZORV_TRY(readIn(dir, "manifest.sig", kCompiledSignatureReadLimit));
  DeclaredIdentity declared;
  // Only the two ids are taken from the unverified bytes. They choose the identity under which
  // VerifyManifest checks the signature, so a mismatching claim fails verification.
  if (!json::decodePlain(raw, declared)) return fail("release identity invalid");
  retainedCompiledRelease out;
  out.info = *info;
  out.release.manifest = ZORV_TRY(
      VerifyManifest(raw, encoding::bytesOf(signature), keys, declared.projectId, declared.profileId));
  out.release.manifestSha256 = manifestDigest(raw);
  // The directory name must be exactly the name derived from the verified manifest and its digest,
  // so a renamed or copied directory is refused.
  if (name != nameFor(out.release.manifest, out.release.manifestSha256)) {
    return fail("release name differs from signed metadata");
  }
  out.release.name = name;
  out.modified = time::Instant::fromUnix(info->mtimeSec, info->mtimeNsec);
  const time::Instant created = ZORV_TRY(time::parseRfc3339(out.release.manifest.createdAt));
  // Whichever is later is kept: a createdAt after the directory's mtime raises `modified`, and an
  // older createdAt leaves the mtime.
  if (created > out.modified) out.modified = created;
  // Releases of other formats return here with no graph and with `bytes` left at 0.
  if (out.release.manifest.formatVersion != 5) return out;
  const std::string graph = ZORV_TRY(readIn(dir, "compiled-presentation.json", kCompiledGraphReadLimit));
  const std::string graphSignature =
      ZORV_TRY(readIn(dir, "compiled-presentation.sig", kCompiledSignatureReadLimit));
  out.graph = ZORV_TRY(compiledGraph(graph, encoding::bytesOf(graphSignature), keys, out.release.manifest));
  const fs::File top = ZORV_TRY(fs::open(dir, kChildDirectory));
  const fs::FileInfo opened = ZORV_TRY(top.stat());
  // The descriptor opened for measuring must match the device and inode that lstat saw, so a
  // directory swapped in between the two calls is refused before its tree is measured.
  if (opened.dev != info->dev || opened.ino != info->ino)
    return fail("plain retained release directory required");
  out.bytes = ZORV_TRY(measureReleaseTree(ctx, top, limits));
  return out;
}

// The fixed root files that may sit beside releases without stopping a collection.
bool knownRootFile(std::string_view name) {
  return name == "current.json" || name == "presentation-current.json" || name == ".signing-trust.json" ||
         name == ".project-admissions.json";
}

// One entry of the release root; a release is added to `out`.
Status admitRootEntry(const Context& ctx, const Config& config, const SigningKeys& keys,
                      const presentation::RetentionLimits& limits, const std::string& name,
                      const fs::FileInfo& info, RetainedReleases& out) {
  // Entries are checked in this order: links, then directories, then the Viewer close request,
  // then the known root files. Anything else is refused.
  if (info.isSymlink())
    return fail(compiledRetentionRefusal("Link inatteso nelle release; raccolta rifiutata"));
  if (info.isDir()) {
    // The garbage area is skipped, neither inspected nor added to `out`.
    if (name == kGarbageArea) return ok();
    // A directory whose name is not an identifier is refused outright rather than inspected.
    if (!identifier(name)) {
      return fail(compiledRetentionRefusal("Workspace release incerto; recuperare prima della raccolta"));
    }
    auto inspected = inspectRetainedRelease(ctx, config, keys, name, limits);
    if (!inspected) {
      return fail(compiledRetentionRefusal("Release trattenuta non autenticabile; nessuna raccolta applicata",
                                           inspected.error()));
    }
    // Keyed by directory name, which inspectRetainedRelease has already tied to the signed
    // metadata.
    out.emplace(name, std::move(*inspected));
    return ok();
  }
  if (info.isRegular() && name == "viewer-close.json") {
    auto request = readViewerClose(config.mode, config.identity.projectId, config.identity.profileId,
                                   config.releaseRoot);
    // Only a request that reads back and is non-empty lets the entry pass. An empty request is
    // refused without a cause, and a read failure is refused with its error attached.
    if (request && !request->empty()) return ok();
    constexpr std::string_view kUnverifiable =
        "Richiesta di chiusura Viewer non verificabile; nessuna raccolta applicata";
    return fail(request ? compiledRetentionRefusal(std::string(kUnverifiable))
                        : compiledRetentionRefusal(std::string(kUnverifiable), request.error()));
  }
  if (info.isRegular() && knownRootFile(name)) return ok();
  return fail(compiledRetentionRefusal("File inatteso nelle release; raccolta rifiutata"));
}

// A transfer directory's five files as read, and what they prove.
struct StoredTransfer {
  // The transfer id, which is also the directory name.
  std::string directory;
  compiledTransfer record;
  // The raw state.json is kept so that listedPlanDependencies can re-read it to see which
  // dependency lists were written.
  std::string stateBytes;
  Manifest manifest;
  presentation::Manifest graph;
  // Derived from the verified manifest and its digest, in the same way as a retained release name.
  std::string name;
};

// Each file a transfer directory must hold, with the most bytes that may be read from it.
constexpr std::array<std::pair<std::string_view, std::size_t>, 5> kTransferFiles{{
    {"state.json", kCompiledTransferReadLimit},
    {"manifest.json", kManifestLimit},
    {"manifest.sig", kCompiledSignatureReadLimit},
    {"compiled-presentation.json", kCompiledGraphReadLimit},
    {"compiled-presentation.sig", kCompiledSignatureReadLimit},
}};

// Steps 3 to 5: the directory trusted, holding exactly the five files, each
// read within its bound. Returns the files by name.
Result<std::map<std::string, std::string>> readTransferFiles(const Config& config, const fs::File& parent,
                                                             const std::string& id, std::int64_t& bytesRead) {
  const std::string dir = text::join(presentationTransfersRoot(config), id);
  if (auto trusted = checkTrustedPath(dir, config.production()); !trusted) {
    return fail(compiledRetentionRefusal("Trasferimento non protetto", trusted.error()));
  }
  constexpr std::string_view kIncomplete = "Trasferimento incompleto o incerto";
  auto opened = fs::openAt(parent.fd(), id, kChildDirectory);
  if (!opened) return fail(compiledRetentionRefusal(std::string(kIncomplete), opened.error()));
  // Asks for one name beyond five, so a sixth entry shows up in the count check below.
  auto names = fs::readDirNames(*opened, kTransferFiles.size() + 1);
  if (!names) return fail(compiledRetentionRefusal(std::string(kIncomplete), names.error()));
  // Together with the table lookup below, exactly five names that are each in the table and unique
  // in the directory must be the five expected files.
  if (names->size() != kTransferFiles.size()) return fail(compiledRetentionRefusal(std::string(kIncomplete)));
  std::map<std::string, std::string> files;
  for (const std::string& name : *names) {
    const auto* bound = std::find_if(kTransferFiles.begin(), kTransferFiles.end(),
                                     [&](const auto& f) { return f.first == name; });
    auto info = fs::lstatAt(*opened, name);
    if (bound == kTransferFiles.end() || !info || !info->isRegular()) {
      return fail(compiledRetentionRefusal("File di trasferimento inatteso"));
    }
    // The file is read by path under the transfer directory, bounded by its table entry.
    auto content = readIn(dir, name, bound->second);
    if (!content)
      return fail(compiledRetentionRefusal("Metadati di trasferimento non leggibili", content.error()));
    // The counter is added to as each file is read, so it keeps growing across calls even when a
    // later file or transfer is refused.
    bytesRead += static_cast<std::int64_t>(content->size());
    files.emplace(name, std::move(*content));
  }
  return files;
}

// Steps 6 to 12: the record decoded, authenticated and checked against its
// signed graph.
Result<StoredTransfer> authenticateTransfer(const SigningKeys& keys, const std::string& id,
                                            std::map<std::string, std::string>& files) {
  StoredTransfer t;
  t.directory = id;
  // Every key is present because readTransferFiles accepted exactly the five names, so operator[]
  // inserts nothing here.
  t.stateBytes = std::move(files["state.json"]);
  // `r` refers to `t.record`, so the checks below see what strictJSON has just decoded.
  const compiledTransfer& r = t.record;
  // The record's transfer id must equal the directory name, and its identity ids must be
  // identifiers before they are used to pick signing keys.
  if (!strictJSON(t.stateBytes, t.record) || r.formatVersion != 1 || r.status.transferId != id ||
      !identifier(r.identity.projectId) || !identifier(r.identity.profileId)) {
    return fail(compiledRetentionRefusal("Stato di trasferimento corrotto"));
  }
  // updatedAt only has to parse; the value is not kept.
  if (auto at = time::parseRfc3339(r.updatedAt); !at) {
    return fail(compiledRetentionRefusal("Data del trasferimento non valida", at.error()));
  }
  constexpr std::string_view kUnsigned = "Firma del trasferimento non verificabile";
  const std::string& raw = files["manifest.json"];
  auto verified = VerifyManifest(raw, encoding::bytesOf(files["manifest.sig"]), keys, r.identity.projectId,
                                 r.identity.profileId);
  if (!verified) return fail(compiledRetentionRefusal(std::string(kUnsigned), verified.error()));
  const std::string sha = manifestDigest(raw);
  // The signed manifest must be format 5, and its digest must be the one the record states.
  if (verified->formatVersion != 5 || sha != r.status.manifestSha256) {
    return fail(compiledRetentionRefusal(std::string(kUnsigned)));
  }
  t.manifest = std::move(*verified);
  auto graph = compiledGraph(files["compiled-presentation.json"],
                             encoding::bytesOf(files["compiled-presentation.sig"]), keys, t.manifest);
  if (!graph)
    return fail(compiledRetentionRefusal("Graph del trasferimento non autenticabile", graph.error()));
  t.graph = std::move(*graph);
  const PresentationStatus& s = r.status;
  // The plan must be for the same base as the status, and for the presentation, engine and control
  // contract of the authenticated graph.
  if (s.formatVersion != 1 || s.feature != "compiled-presentation-v1" || !s.available || !s.plan ||
      s.plan->base != s.base || s.plan->presentationId != t.graph.presentationId ||
      s.plan->engineId != t.graph.engineId || s.plan->controlContractId != t.graph.controlContractId) {
    return fail(compiledRetentionRefusal("Piano del trasferimento incoerente"));
  }
  // The stored bytes are decoded a second time so that an empty dependency list that was written
  // can be told apart from a missing one.
  auto listed = listedPlanDependencies(t.stateBytes);
  Status planned = listed ? validateRetainedCompiledPlan(*s.plan, t.graph, *listed) : fail(listed.error());
  if (!planned) {
    return fail(compiledRetentionRefusal("Oggetti o base del trasferimento incoerenti", planned.error()));
  }
  t.name = nameFor(t.manifest, sha);
  return t;
}

// Reads `*s.plan` without a check; authenticateTransfer has already refused any record without a
// plan.
bool consistentReceipt(const StoredTransfer& t) {
  const PresentationStatus& s = t.record.status;
  const TransferPlan& plan = *s.plan;
  if (!s.receipt) return false;
  const PresentationReceipt& r = *s.receipt;
  // The generation must be at least 1 and at least the plan's base generation, and it may equal
  // the base only for an "unchanged" plan. With base generation 3, receipt generation 3 needs
  // "unchanged" while generation 4 accepts any change class.
  return r.transferId == s.transferId && r.manifestSha256 == s.manifestSha256 &&
         r.presentationId == t.graph.presentationId && r.buildId == t.manifest.buildId && r.generation >= 1 &&
         r.generation >= plan.base.generation &&
         (r.generation != plan.base.generation || plan.change == "unchanged") && s.releaseName == t.name;
}

// Step 13: what the transfer's phase makes of its release.
Status classifyTransfer(StoredTransfer& t, const presentation::Base& current,
                        const RetainedReleases& retained, RetainedReferences& references,
                        TransferInventory& out) {
  const PresentationStatus& s = t.record.status;
  // A finished transfer only marks its release as known; it pins nothing.
  if (s.phase == "active") {
    if (!consistentReceipt(t)) return fail(compiledRetentionRefusal("Ricevuta di attivazione incoerente"));
    out.known.insert(t.name);
    return ok();
  }
  if (s.phase == "rolled_back") {
    if (s.receipt || s.releaseName != t.name)
      return fail(compiledRetentionRefusal("Ricevuta di rollback incoerente"));
    out.known.insert(t.name);
    return ok();
  }
  // Only the four unfinished phases go on; any other phase string is refused.
  if (s.phase != "prepared" && s.phase != "receiving" && s.phase != "staged" && s.phase != "activating") {
    return fail(compiledRetentionRefusal("Esito trasferimento incerto; raccolta rifiutata"));
  }
  // An unfinished transfer has no receipt yet, and any release name it records must be the derived
  // one.
  if (s.receipt || (!s.releaseName.empty() && s.releaseName != t.name)) {
    return fail(compiledRetentionRefusal("Esito sospeso del trasferimento incoerente"));
  }
  // Staged and activating transfers must already record the release name; prepared and receiving
  // ones may leave it empty.
  const bool staged = s.phase == "staged" || s.phase == "activating";
  if (staged && s.releaseName != t.name)
    return fail(compiledRetentionRefusal("Nome della release sospesa incoerente"));
  // A pending transfer prepared against a base other than the current one is treated like a
  // finished one, marked known and not pinned.
  if (s.base != current) {
    out.known.insert(t.name);
    return ok();
  }
  ++out.pending;
  const auto held = retained.find(t.name);
  // A staged release must already be in the retained inventory. An earlier phase may have none
  // yet, and nothing is pinned for it.
  if (staged && held == retained.end()) return fail(compiledRetentionRefusal("Release sospesa mancante"));
  if (held != retained.end()) {
    if (auto pinned = references.add(t.name, held->second.release.manifestSha256); !pinned) {
      return fail(compiledRetentionRefusal("Pin del trasferimento incoerente", pinned.error()));
    }
  }
  // The graph is moved out, so `t` must not be read after this call.
  out.future.push_back({.graph = std::move(t.graph), .name = t.name});
  return ok();
}

}  // namespace

Error compiledRetentionRefusal(std::string message, std::optional<Error> cause) {
  // Every refusal carries the same operation code, the operator message and the optional cause.
  return Error::operation(std::string(kCompiledRetentionBlocked), std::move(message), std::move(cause));
}

Status RetainedReferences::add(std::string_view name, std::string_view manifestSha256) {
  if (!identifier(name) || !digest(manifestSha256)) return fail("invalid retained release reference");
  // emplace leaves an existing entry alone, so a name keeps its first digest. Adding the same pair
  // again is accepted, while a different digest for the name fails.
  const auto [it, added] = entries_.emplace(name, manifestSha256);
  if (!added && it->second != manifestSha256) return fail("conflicting retained release reference");
  return ok();
}

Result<RetainedReleases> inventoryRetainedReleases(const Context& ctx, const Config& config,
                                                   const SigningKeys& keys,
                                                   const presentation::RetentionLimits& limits) {
  constexpr std::string_view kUnreadable = "Inventario release non leggibile";
  auto root = fs::openDirectory(config.releaseRoot);
  if (!root) return fail(compiledRetentionRefusal(std::string(kUnreadable), root.error()));
  // Reads one more than the bound so that more entries than allowed are detected.
  auto names = fs::readDirNames(*root, kReleaseRootEntries + 1);
  if (!names) return fail(compiledRetentionRefusal(std::string(kUnreadable), names.error()));
  if (names->size() > kReleaseRootEntries) {
    return fail(compiledRetentionRefusal("Inventario release oltre il limite di raccolta"));
  }
  RetainedReleases out;
  for (const std::string& name : *names) {
    // Cancellation is checked once per entry, so a long listing can be stopped between entries.
    ZORV_TRY(ctx.err());
    auto info = fs::lstatAt(*root, name);
    if (!info) return fail(compiledRetentionRefusal(std::string(kUnreadable), info.error()));
    // The first entry refused ends the inventory, and the releases gathered so far are not
    // returned.
    ZORV_TRY(admitRootEntry(ctx, config, keys, limits, name, *info, out));
  }
  return out;
}

Result<TransferInventory> inventoryCompiledTransfers(const Context& ctx, const Config& config,
                                                     const SigningKeys& keys,
                                                     const presentation::Base& current,
                                                     const RetainedReleases& retained,
                                                     RetainedReferences& references) {
  TransferInventory out;
  auto root = fs::openDirectory(presentationTransfersRoot(config));
  // A transfers root that does not exist means no transfers, an empty inventory rather than a
  // refusal.
  if (!root && root.error().isNotFound()) return out;
  if (!root) return fail(compiledRetentionRefusal("Trasferimenti non leggibili", root.error()));
  auto names = fs::readDirNames(*root, kTransferDirectories + 1);
  if (!names) return fail(compiledRetentionRefusal("Trasferimenti non leggibili", names.error()));
  if (names->size() > kTransferDirectories) {
    return fail(compiledRetentionRefusal("Archivio ricevute oltre il limite di raccolta"));
  }
  for (const std::string& id : *names) {
    ZORV_TRY(ctx.err());
    auto info = fs::lstatAt(*root, id);
    // Every entry must be a directory, not followed through a link, and named by a canonical UUID;
    // anything else is refused.
    if (!info || !info->isDir() || !encoding::isCanonicalUuid(id)) {
      return fail(compiledRetentionRefusal("Trasferimento inatteso; nessuna raccolta applicata"));
    }
    auto files = ZORV_TRY(readTransferFiles(config, *root, id, out.transferBytes));
    // Files are read first, then authenticated, then classified. Classification can add pins to
    // `references` and entries to `out`.
    StoredTransfer stored = ZORV_TRY(authenticateTransfer(keys, id, files));
    ZORV_TRY(classifyTransfer(stored, current, retained, references, out));
  }
  return out;
}

Status validateRetainedCompiledPlan(const TransferPlan& plan, const presentation::Manifest& graph) {
  std::vector<bool> listed;
  // Without stored bytes, a list counts as written only when it is non-empty, matching how the
  // plan encodes.
  for (const presentation::Artifact& a : plan.missing) listed.push_back(!a.dependencies.empty());
  return validateRetainedCompiledPlan(plan, graph, listed);
}

Status validateRetainedCompiledPlan(const TransferPlan& plan, const presentation::Manifest& graph,
                                    const std::vector<bool>& listedDependencies) {
  const presentation::Base& base = plan.base;
  // A non-zero generation means a release is active, and both base ids must be SHA-256 digests.
  // Generation 0 means none is active: both ids must be empty and the change class must be
  // "full-release".
  if (base.generation != 0) {
    if (!digest(base.releaseId) || !digest(base.presentationId))
      return fail("active transfer base is invalid");
  } else if (!base.releaseId.empty() || !base.presentationId.empty() || plan.change != "full-release") {
    return fail("inactive transfer has a nonempty base");
  }
  if (plan.change != "unchanged" && plan.change != "presentation" && plan.change != "full-release") {
    return fail("transfer change class is invalid");
  }
  std::set<std::string> seen;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < plan.missing.size(); ++i) {
    const presentation::Artifact& a = plan.missing[i];
    // A graph's empty list reads back as no list, so a plan that writes an
    // empty one names no artifact of any graph.
    const bool emptyListed = i < listedDependencies.size() && listedDependencies[i] && a.dependencies.empty();
    const bool inGraph =
        std::any_of(graph.artifacts.begin(), graph.artifacts.end(),
                    [&](const presentation::Artifact& g) { return g.path == a.path && g == a; });
    // Each artifact's digest must be unique within the plan, it must not be an explicitly written
    // empty list, and it must equal a graph artifact with the same path.
    if (!seen.insert(a.sha256).second || emptyListed || !inGraph) {
      return fail("pending object is not in authenticated graph");
    }
    // The sum is checked for overflow as it grows. Artifacts of 10 and 20 bytes give 30, which
    // must equal plan.transferBytes.
    if (__builtin_add_overflow(sum, a.bytes, &sum)) return fail("pending transfer byte count differs");
  }
  if (sum != plan.transferBytes) return fail("pending transfer byte count differs");
  return ok();
}

Result<std::vector<bool>> listedPlanDependencies(std::string_view stateBytes) {
  ListedTransfer listed;
  ZORV_TRY(json::decodePlain(stateBytes, listed));
  std::vector<bool> out;
  // A record with no plan yields an empty vector, so every artifact then counts as not having
  // written its list.
  if (!listed.status.plan) return out;
  // True when the "dependencies" key was present, even with an empty list.
  for (const ListedArtifact& a : listed.status.plan->missing) out.push_back(a.dependencies.has_value());
  return out;
}

}  // namespace zorv::manager
