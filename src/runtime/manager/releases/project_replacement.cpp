/*
 * Decides which project a device may run and carries out a switch to another project. A protected
 * JSON inventory under the release root lists the project identities an operator has admitted
 * besides the enrolled one. The current deployment is derived from the release journal and hashed
 * into a revision. Scope checks compare control requests against that deployment; an interrupted
 * switch may be recovered under an admitted candidate's scope. replacementController picks one of
 * three modes of a replacementState wrapper (keep data, restore a stored snapshot, or replace the
 * project from the candidate's build-report catalog), and the wrapper's Prepare runs under the
 * plain controller's operation and owner locks.
 */
#include "runtime/manager/releases/project_replacement.hpp"

#include <algorithm>
#include <set>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/text/paths.hpp"
#include "core/database/sql.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/payload.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Upper bound on a candidate's build-report.json read in replacementController (1024 × 1024
// bytes).
constexpr std::size_t kMaxBuildReportBytes = 1048576;

// The two members are named as the operator's side hashes them.
struct deploymentRevision {
  Identity enrollment;
  Journal journal;
};

// The encoding of this record is what deploymentFromJournal hashes into the revision, so the
// member names "Enrollment" and "Journal" and their order decide every revision value; changing
// either changes all revisions.
constexpr auto jsonFields(json::Tag<deploymentRevision>) {
  using json::field;
  using R = deploymentRevision;
  return json::record<R>("deploymentRevision", field("Enrollment", &R::enrollment),
                         field("Journal", &R::journal));
}

// Orders by projectId, then profileId, using std::string's byte comparison, so uppercase sorts
// before lowercase: ("B","x") < ("a","y") < ("b","a") < ("b","z").
bool lessIdentity(const Identity& a, const Identity& b) {
  if (a.projectId != b.projectId) return a.projectId < b.projectId;
  return a.profileId < b.profileId;
}

// Only "active" and "inactive" count as settled; any other phase, such as "stopped", marks an
// interrupted operation that requireControlScope may let "recover" finish.
bool settled(const Journal& j) { return j.phase == "active" || j.phase == "inactive"; }

// Refusal returned by requireProjectScope; it carries the same code as the refusal in
// projectAdmitted but a different message.
Error scopeRefused() {
  return Error::operation(
      "runtime_project_replacement_required",
      "Il dispositivo ospita un altro progetto. Per cambiarlo usare Sostituisci progetto e "
      "confermare il backup; nessuna modifica applicata.");
}

}  // namespace

std::string projectAdmissionsPath(const Config& config) {
  return text::join(config.releaseRoot, ".project-admissions.json");
}

// Starts from a default record that is returned as is when the file does not exist; every other
// read error, including an empty file, is returned unchanged.
Result<projectAdmissions> readProjectAdmissions(const TrustCheck& trust, const Config& config) {
  projectAdmissions out{.formatVersion = 1, .enrollment = config.identity, .projects = {}};
  const std::string path = projectAdmissionsPath(config);
  auto bytes = readBoundedFile(path, kProjectAdmissionsReadLimit);
  if (!bytes) {
    if (bytes.error().isNotFound()) return out;
    return fail(bytes.error());
  }
  // The trust check runs only after the bytes were read and before they are parsed, so a refusing
  // check wins even over a well-formed document.
  ZORV_TRY(trust(path, config.production()));
  projectAdmissions read;
  // The whole record is refused if any member is unknown or malformed, the format is not 1, the
  // enrollment differs from the configured identity, or more than kMaxAdmittedProjects (256)
  // entries are listed; exactly 256 is accepted.
  if (!strictJSON(*bytes, read) || read.formatVersion != 1 || !(read.enrollment == config.identity) ||
      read.projects.size() > kMaxAdmittedProjects) {
    return fail("invalid protected project admission record");
  }
  // Each entry must match the identifier pattern in both parts, must not be the enrolled identity,
  // and must not repeat an earlier pair; the first bad entry fails the whole read.
  std::set<std::pair<std::string, std::string>> seen;
  for (const Identity& id : read.projects) {
    if (!managerwire::identifierPattern.matches(id.projectId) ||
        !managerwire::identifierPattern.matches(id.profileId) || id == config.identity ||
        !seen.emplace(id.projectId, id.profileId).second) {
      return fail("invalid or duplicate admitted project identity");
    }
  }
  return read;
}

Status projectAdmitted(std::string_view projectId, std::string_view profileId, const TrustCheck& trust,
                       const Config& config) {
  // The enrolled identity is admitted before any file access, so a broken inventory never blocks
  // the running project.
  if (projectId == config.identity.projectId && profileId == config.identity.profileId) return ok();
  projectAdmissions admissions = ZORV_TRY(readProjectAdmissions(trust, config));
  for (const Identity& id : admissions.projects) {
    if (id.projectId == projectId && id.profileId == profileId) return ok();
  }
  return fail(Error::operation("runtime_project_replacement_required",
                               "Il dispositivo ospita un altro progetto. Confermare Sostituisci progetto da "
                               "Studio; nessun progetto viene sostituito automaticamente."));
}

Status admitProject(const Manager& manager, std::string_view projectId, std::string_view profileId) {
  const Config& config = manager.config;
  if (projectId == config.identity.projectId && profileId == config.identity.profileId) return ok();
  // Trust is checked with checkTrustedPath here, unlike projectAdmitted, which takes the check
  // from its caller.
  projectAdmissions admissions = ZORV_TRY(readProjectAdmissions(checkTrustedPath, config));
  // An identity already listed returns without writing, so re-admitting is a no-op.
  for (const Identity& id : admissions.projects) {
    if (id.projectId == projectId && id.profileId == profileId) return ok();
  }
  // The cap is checked only for new identities: with 256 entries, an already listed one still
  // succeeds, while a new one is refused.
  if (admissions.projects.size() >= kMaxAdmittedProjects) {
    return fail("project admission inventory is full; review retained projects before replacing");
  }
  admissions.projects.push_back({std::string(projectId), std::string(profileId)});
  // Sorting keeps the written document independent of admission order, so the same set of
  // identities always yields the same bytes.
  std::sort(admissions.projects.begin(), admissions.projects.end(), lessIdentity);
  return manager.writeJSON(projectAdmissionsPath(config), admissions, 0644, kProjectAdmissionsReadLimit);
}

managerwire::ProjectDeployment deploymentFromJournal(const Manager& manager, const Journal& journal) {
  managerwire::ProjectDeployment d;
  d.feature = "project-replacement-v1";
  // The revision is the hex SHA-256 of the enrollment and the whole decoded journal, so any
  // journal change, even of a recorded time, yields a new revision.
  d.revision = encoding::hexEncode(crypto::sha256(
      json::encode(deploymentRevision{.enrollment = manager.config.identity, .journal = journal})));
  // Without a current release the identity falls back to the enrolled one; a current release's
  // manifest overrides it, together with its build and manifest hash.
  d.projectId = manager.config.identity.projectId;
  d.profileId = manager.config.identity.profileId;
  if (journal.current) {
    d.projectId = journal.current->manifest.projectId;
    d.profileId = journal.current->manifest.profileId;
    d.buildId = journal.current->manifest.buildId;
    d.manifestSha256 = journal.current->manifestSha256;
  }
  d.projectName = journal.projectName;
  d.state = journal.phase;
  return d;
}

DeploymentResult ProjectDeployment(const Manager& manager) {
  JournalResult read = manager.readJournal();
  // An unreadable journal yields an empty deployment beside the read error.
  if (!read.status) return {{}, read.status};
  managerwire::ProjectDeployment d = deploymentFromJournal(manager, read.journal);
  // The deployment is returned even when invalid, so callers can see the values next to the
  // validator's error.
  Status verdict = d.Validate();
  return {std::move(d), std::move(verdict)};
}

Status requireProjectScope(const Manager& manager, std::string_view projectId, std::string_view profileId) {
  DeploymentResult got = ProjectDeployment(manager);
  // A journal read or validation error is returned before the identity comparison.
  ZORV_TRY(got.status);
  // Both parts must match; the same project with another profile is refused as well.
  if (got.deployment.projectId != projectId || got.deployment.profileId != profileId) {
    return fail(scopeRefused());
  }
  return ok();
}

Status requireControlScope(const Manager& manager, std::string_view projectId, std::string_view profileId,
                           std::string_view command) {
  // Exception for "recover": only while the journal is unsettled and its candidate's manifest
  // names exactly the requested identity, and then only if that identity is admitted; otherwise
  // the request falls through to the ordinary scope check.
  if (command == "recover") {
    JournalResult read = manager.readJournal();
    ZORV_TRY(read.status);
    const Journal& j = read.journal;
    if (!settled(j) && j.candidate && j.candidate->manifest.projectId == projectId &&
        j.candidate->manifest.profileId == profileId) {
      return projectAdmitted(projectId, profileId, checkTrustedPath, manager.config);
    }
  }
  return requireProjectScope(manager, projectId, profileId);
}

std::shared_ptr<replacementState> replacementState::keepData(std::shared_ptr<StateController> inner) {
  // Constructed with new because the constructor is private and std::make_shared cannot reach it;
  // keep mode sets neither plain_, stored_ nor catalog_.
  std::shared_ptr<replacementState> s(new replacementState());
  s->inner_ = std::move(inner);
  s->keep_ = true;
  return s;
}

std::shared_ptr<replacementState> replacementState::restoring(std::shared_ptr<StateController> inner,
                                                              std::shared_ptr<PlainStateController> plain,
                                                              manager::Snapshot stored) {
  std::shared_ptr<replacementState> s(new replacementState());
  s->inner_ = std::move(inner);
  s->plain_ = std::move(plain);
  s->stored_ = std::move(stored);
  return s;
}

std::shared_ptr<replacementState> replacementState::replacing(std::shared_ptr<StateController> inner,
                                                              std::shared_ptr<PlainStateController> plain,
                                                              runtimecatalog::Catalog catalog) {
  std::shared_ptr<replacementState> s(new replacementState());
  s->inner_ = std::move(inner);
  s->plain_ = std::move(plain);
  s->catalog_ = std::move(catalog);
  return s;
}

Result<manager::Snapshot> replacementState::Snapshot(const Context& ctx, const Release* current) {
  return inner_->Snapshot(ctx, current);
}

Status replacementState::Restore(const Context& ctx, const manager::Snapshot& snapshot) {
  return inner_->Restore(ctx, snapshot);
}

// Loads the backend environment from the plain controller's private environment and config, then
// opens the state database; the caller must close the returned handle.
Result<database::DB> replacementState::openDatabase(const Context& ctx) {
  BackendEnvironment env = ZORV_TRY(loadBackendEnvironment(plain_->privateEnvironment(), plain_->config()));
  return plain_->openStateDatabase(ctx, env);
}

Status replacementState::ValidateChange(const Context& ctx, const Release* current,
                                        const Release& candidate) {
  // The inner controller is consulted first; its refusal stops the check before any database is
  // opened.
  ZORV_TRY(inner_->ValidateChange(ctx, current, candidate));
  // Only replace mode (a catalog present) requires the panel row; keep and restore modes accept
  // whatever the inner controller accepts.
  if (!catalog_) return ok();
  database::DB db = ZORV_TRY(openDatabase(ctx));
  const database::Value panel = plain_->config().identity.profileId;
  auto row = database::queryRow(ctx, db, "SELECT id FROM panel_profiles WHERE id=?", std::span(&panel, 1));
  // Closed before the result is examined, so the handle is released on both the found and the
  // not-found path.
  db.close();
  // Covers both a missing panel_profiles table and a table without the enrolled profile's row; the
  // query error is kept as the cause.
  if (!row) {
    return fail(
        Error::operation("runtime_project_replacement_access_required",
                         "Associazione del pannello fisico non disponibile. Inizializzare gli accessi "
                         "prima di sostituire il progetto; Runtime invariato.",
                         row.error()));
  }
  return ok();
}

PrepareResult replacementState::Prepare(const Context& ctx, const Release* current, const Release& candidate,
                                        const manager::Snapshot& snapshot) {
  // Keep mode returns the inner controller's result, including its changed flag; the restore and
  // replace modes below always report changed.
  if (keep_) return inner_->Prepare(ctx, current, candidate, snapshot);
  // A rollback to the previous project puts back that project's data as it
  // was saved before the replacement, not the snapshot of the data now.
  if (stored_) return {true, inner_->Restore(ctx, *stored_)};
  // The inner Prepare runs before the replacement; its failure is returned as changed, without
  // taking any lock.
  if (PrepareResult inner = inner_->Prepare(ctx, current, candidate, snapshot); !inner.status) {
    return {true, inner.status};
  }
  return replaceProject(ctx);
}

PrepareResult replacementState::replaceProject(const Context& ctx) {
  // Each lock call returns a release callable; the operation lock is taken first, then the owner
  // lock, and they are released in reverse order on every path below.
  auto releaseOperation = plain_->operationLock();
  if (!releaseOperation) return {true, fail(releaseOperation.error())};
  auto releaseOwner = plain_->ownerLock();
  if (!releaseOwner) {
    (*releaseOperation)();
    return {true, fail(releaseOwner.error())};
  }
  // The replacement starts only after stateRestoreComplete succeeds; its failure still releases
  // both locks without opening the database.
  Status result = plain_->stateRestoreComplete();
  if (result) {
    if (auto db = openDatabase(ctx); !db) {
      result = fail(db.error());
    } else {
      // Empties the project's data for the enrolled profile, stamped with the plain controller's
      // clock, and loads the candidate's catalog; a failure here still closes the database and
      // releases both locks.
      result = plain_->ReplaceRuntimeProject(ctx, *db, plain_->config().identity.profileId, plain_->now(),
                                             *catalog_);
      db->close();
    }
  }
  (*releaseOwner)();
  (*releaseOperation)();
  return {true, result};
}

Result<std::shared_ptr<StateController>> replacementController(
    const Manager& manager, std::shared_ptr<StateController> inner,
    const std::optional<manager::Snapshot>& restore, const Release& candidate) {
  DeploymentResult deployment = ProjectDeployment(manager);
  ZORV_TRY(deployment.status);
  // Only the project id is compared, so a candidate of the running project with another profile
  // keeps its data.
  if (deployment.deployment.projectId == candidate.manifest.projectId) {
    return std::shared_ptr<StateController>(replacementState::keepData(std::move(inner)));
  }
  // The Manager's own state controller must be plain; the inner controller passed in is not what
  // decides.
  auto plain = std::dynamic_pointer_cast<PlainStateController>(manager.state);
  if (!plain) return fail("transactional SQL archive controller required for project replacement");
  // A snapshot to restore takes precedence over the build report, which is then not read.
  if (restore) return std::shared_ptr<StateController>(replacementState::restoring(inner, plain, *restore));
  // The report is read from <releaseRoot>/<candidate name>/build-report.json, bounded by
  // kMaxBuildReportBytes.
  auto bytes =
      readBoundedFile(text::join(text::join(manager.config.releaseRoot, candidate.name), "build-report.json"),
                      kMaxBuildReportBytes);
  if (bytes) {
    BuildReport report;
    // Accepted only when the report parses strictly and carries an initialization catalog that
    // passes its own validation.
    if (strictJSON(*bytes, report) && report.initialization && report.initialization->Validate()) {
      return std::shared_ptr<StateController>(
          replacementState::replacing(std::move(inner), plain, std::move(*report.initialization)));
    }
  }
  std::optional<Error> cause;
  // The cause is attached only when the file could not be read (for example, not found); a report
  // that parses badly or lacks a valid catalog fails without a cause.
  if (!bytes) cause = bytes.error();
  return fail(Error::operation("runtime_project_replacement_compiler_required",
                               "Il nuovo pacchetto non contiene il catalogo necessario alla sostituzione. "
                               "Ricompilare con un compilatore aggiornato.",
                               cause));
}

}  // namespace zorv::manager
