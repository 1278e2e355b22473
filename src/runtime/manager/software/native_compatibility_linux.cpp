/*
 * Carries out the Linux host's part of the native compatibility step: reading the two protected
 * policy files, proving the right Viewer runs, and publishing new files. scanNativeViewers walks
 * the process table and keeps only renderer-account processes whose command line runs view with
 * the fixed Viewer policy. For each one, while an observer handle holds the process, it checks the
 * canonical arguments, a root-owned image that group and others cannot write, and that image's
 * digest. PublishNativeCompatibility needs the Manager service stopped and, except for a rollback
 * to the journaled before files, a verified Viewer. It then accepts only disk files matching one
 * side, replaces both files and rebuilds the services and config from the new enrollment.
 */
#include "runtime/manager/software/native_compatibility_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/fs/dir.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_bootstrap.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

// Both limits are read one past their value, so an overfull table or an overlong command line is
// detected instead of being silently cut short.
constexpr std::size_t kMaxProcessEntries = 65536;
constexpr std::size_t kMaxCommandLine = 65536;

constexpr std::string_view kNoViewer =
    "Aprire Zorv Runtime dal desktop con il Manager aggiornato prima della migrazione nativa";
constexpr std::string_view kIdentity = "Identita visualizzatore non verificabile; riaprire il visualizzatore";

// Splits at every NUL. A trailing NUL yields a final empty part, so "a\0b\0" gives {"a", "b", ""},
// and an empty string gives {""}.
std::vector<std::string_view> splitNul(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t nul = s.find('\0');
    parts.push_back(s.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    s.remove_prefix(nul + 1);
  }
}

std::optional<pid_t> processId(std::string_view name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Accepts only names that are entirely a positive decimal number, so entries such as "self" or
  // "12x" are not process ids.
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

enum class Finding { skipped, matching };

// The digest of the image the process runs and whether it is still the
// process the handle was opened on.
Result<Finding> identify(const Context& ctx, const NativeViewerScan& scan, const std::string& exe,
                         processObserver& handle) {
  const Error unverifiable = Error::msg(std::string(kIdentity));
  auto opened = fs::open(exe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!opened) return fail(unverifiable);
  auto digest = hashManagerExecutable(ctx, *opened, unverifiable);
  // Asks whether the process exited only after hashing its image, so a digest is judged only when
  // the observed process was still alive after the hash; an exited one is skipped.
  auto exited = handle.Exited();
  if (!digest || !exited) return fail(unverifiable);
  if (*exited) return Finding::skipped;
  // A live Viewer with any other digest fails the whole scan, not just this process.
  if (*digest != scan.expectedSha256) {
    return fail(
        "Visualizzatore precedente ancora attivo. Chiuderlo e riaprire Zorv Runtime dal desktop prima della "
        "migrazione");
  }
  return Finding::matching;
}

// One process of the renderer account, examined while its handle is open.
Result<Finding> examine(const Context& ctx, const NativeViewerScan& scan, pid_t pid,
                        processObserver& handle) {
  const std::string dir = text::join(scan.procRoot, std::to_string(pid));
  // The test hook runs before the second stat. Its purpose is to let the owner change or the
  // process vanish between the listing and this check.
  if (scan.betweenExaminations) scan.betweenExaminations(pid);
  auto again = fs::stat(dir);
  // A vanished directory means the process is gone, so it is skipped rather than failed.
  if (!again) return Finding::skipped;
  if (again->uid != scan.rendererUid)
    return fail("Identita account visualizzatore cambiata durante la verifica");
  const std::string cmdlinePath = text::join(dir, "cmdline");
  auto file =
      scan.openCommandLine ? scan.openCommandLine(cmdlinePath) : fs::open(cmdlinePath, O_RDONLY | O_CLOEXEC);
  if (!file) {
    if (file.error().isNotFound()) return Finding::skipped;
    return fail("Comando visualizzatore non verificabile; riaprire il visualizzatore");
  }
  auto bytes = file->readAtMost(kMaxCommandLine + 1);
  // An unreadable or oversized command line is skipped, not failed.
  if (!bytes || bytes->size() > kMaxCommandLine) return Finding::skipped;
  const std::vector<std::string_view> parts = splitNul(*bytes);
  // Only a process whose second argument is view and whose command line contains the fixed policy
  // path counts as a Viewer. Other processes of the account are ignored, but a counted Viewer must
  // then pass the strict argument check.
  if (parts.size() < 2 || parts[1] != "view" || bytes->find(kNativeViewerPolicy) == std::string::npos)
    return Finding::skipped;
  if (!nativeViewerArguments(*bytes, scan.stateDirectory))
    return fail("Chiudere e riaprire il visualizzatore gestito dal desktop; avvio non canonico");
  const std::string exe = text::join(dir, "exe");
  auto image = fs::stat(exe);
  if (!image) return Finding::skipped;
  // The image must be owned by root and writable by neither group nor others.
  if (image->uid != 0 || (image->mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("Visualizzatore non proveniente dal Manager verificato; riaprirlo dal desktop");
  return identify(ctx, scan, exe, handle);
}

json::Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::string_view textOf(const json::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

Config withoutProtocols(Config c) {
  c.nativeProtocols.reset();
  return c;
}

// The policy on disk is one of the two states of the publication.
bool eitherState(const nativeCompatibilityFiles& disk, const nativeCompatibilityFiles& current,
                 const nativeCompatibilityFiles& next) {
  // Checks each file on its own, so a disk with the enrollment already new and the Viewer still
  // current is accepted. An interrupted publish leaves exactly that, since the enrollment is
  // replaced first.
  return (disk.Enrollment == current.Enrollment || disk.Enrollment == next.Enrollment) &&
         (disk.Viewer == current.Viewer || disk.Viewer == next.Viewer);
}

}  // namespace

bool nativeViewerArguments(std::string_view cmdline, std::string_view stateDirectory) {
  // Drops one trailing NUL, which ends the last argument in a proc command line, so six arguments
  // split into exactly six parts.
  if (cmdline.ends_with('\0')) cmdline.remove_suffix(1);
  const std::vector<std::string_view> parts = splitNul(cmdline);
  // Requires exactly a program, view and two flag/value pairs. Equal flags are rejected, so one
  // flag cannot fill both roles, and unknown flags leave a value empty and fail. Example: prog
  // view --viewer-state S --viewer-enrollment P passes when P is the policy path and S the state
  // directory.
  if (parts.size() != 6 || parts[1] != "view" || parts[2] == parts[4]) return false;
  std::string_view enrollment;
  std::string_view state;
  for (std::size_t i : {2, 4}) {
    if (parts[i] == "--viewer-enrollment") enrollment = parts[i + 1];
    if (parts[i] == "--viewer-state") state = parts[i + 1];
  }
  return enrollment == kNativeViewerPolicy && state == stateDirectory;
}

Status scanNativeViewers(const Context& ctx, const NativeViewerScan& scan) {
  fs::File table = ZORV_TRY(fs::open(scan.procRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names = ZORV_TRY(fs::readDirNames(table, kMaxProcessEntries + 1));
  if (names.size() > kMaxProcessEntries) return fail("Inventario processi visualizzatore troppo grande");
  bool matched = false;
  for (const std::string& name : names) {
    std::optional<pid_t> pid = processId(name);
    if (!pid) continue;
    auto owner = fs::stat(text::join(scan.procRoot, name));
    // Takes the owner from the proc entry. Vanished entries and other accounts are skipped before
    // any handle is opened.
    if (!owner || owner->uid != scan.rendererUid) continue;
    auto handle = scan.observe ? scan.observe(*pid) : observeProcess(*pid);
    if (!handle) return fail("Processo visualizzatore non osservabile; riaprire il visualizzatore");
    auto found = examine(ctx, scan, *pid, **handle);
    (void)(*handle)->Close();
    if (!found) return fail(found.error());
    // Keeps scanning after a match, so one valid Viewer cannot hide another that fails a check.
    if (*found == Finding::matching) matched = true;
  }
  // Fails when no Viewer matched, even if nothing failed a check.
  if (!matched) return fail(std::string(kNoViewer));
  return ok();
}

Result<nativeCompatibilityFiles> linuxSoftwareHost::NativeCompatibilityFiles(const Context& ctx) {
  ZORV_TRY(ctx.err());
  const Config& running = updater->Config;
  if (running.mode != "production" || running.platform != "linux-amd64" || ::geteuid() != 0)
    return fail("fixed production LinuxAMD64 compatibility controller required");
  const SoftwarePaths& p = *updater->paths;
  for (const std::string* path : {&p.enrollment, &p.viewerEnrollment, &p.privateSettings}) {
    // Every path, private settings included, must pass the trusted-path check before any file is
    // read.
    ZORV_TRY(checkTrustedPath(*path, true));
  }
  // Reads with the same modes bootstrapReplace later writes the files with: 0600 for the
  // enrollment and 0644 for the Viewer policy.
  std::string enrollment = ZORV_TRY(bootstrapReadFile(p.enrollment, 0600));
  std::string viewer = ZORV_TRY(bootstrapReadFile(p.viewerEnrollment, 0644));
  Config e;
  ViewerEnrollment v;
  if (!strictJSON(enrollment, e) || !strictJSON(viewer, v))
    return fail("strict protected compatibility policy required");
  auto settings = ReadPrivateSettings(p.privateSettings);
  // Only the protocols may differ from the running enrollment. The Viewer's two account ids and
  // socket directory must equal the private settings. The raw bytes read are returned, not
  // re-encodings.
  if (withoutProtocols(e) != withoutProtocols(running) || !settings || v.backendUid != settings->uid ||
      v.rendererUid != settings->rendererUid || v.nativeSocketDirectory != settings->nativeSocketDirectory) {
    return fail("compatibility policy account or enrollment scope changed");
  }
  return nativeCompatibilityFiles{.Enrollment = bytesOf(enrollment), .Viewer = bytesOf(viewer)};
}

Status linuxSoftwareHost::NativeCompatibilityViewer(const Context& ctx,
                                                    std::string_view expectedManagerSha256) {
  PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(updater->paths->privateSettings));
  auto account = users.byUid(settings.rendererUid);
  // The home directory must be absolute, since the Viewer's state directory is derived from it.
  if (!account || account->home.empty() || !account->home.starts_with('/'))
    return fail("Account visualizzatore non verificabile");
  // Copies the host's configured scan, keeping its seams, and fills in the fields known only now.
  NativeViewerScan scan = viewerScan;
  scan.procRoot = updater->paths->procRoot;
  scan.rendererUid = settings.rendererUid;
  scan.stateDirectory = text::join(account->home, ".local/state/zorv-runtime-viewer");
  scan.expectedSha256 = std::string(expectedManagerSha256);
  return scanNativeViewers(ctx, scan);
}

Status linuxSoftwareHost::PublishNativeCompatibility(const Context& ctx,
                                                     const nativeCompatibilityFiles& current,
                                                     const nativeCompatibilityFiles& next) {
  auto manager = unit(ctx);
  // A MainPID of 0 counts as stopped. A failed query also refuses publication.
  if (!manager || manager->MainPID != 0)
    return fail("Manager service must be positively stopped before policy publication");
  SoftwareState state = ZORV_TRY(updater->load());
  if (Status viewer = NativeCompatibilityViewer(ctx, state.current.sha256); !viewer) {
    // A rollback to the files before the attempt proceeds with any Viewer.
    auto journal = readNativeCompatibility(updater->Config);
    // Without a readable journal, or when its before files are not what is being published, the
    // Viewer failure is returned.
    if (!journal || !*journal || (*journal)->before != next) return viewer;
  }
  nativeCompatibilityFiles disk = ZORV_TRY(NativeCompatibilityFiles(ctx));
  if (!eitherState(disk, current, next))
    return fail("unknown compatibility edits prevent publication or recovery");
  const SoftwarePaths& p = *updater->paths;
  // Replaces the enrollment before the Viewer. A failure in between leaves a mixed state that
  // eitherState accepts on a retry.
  ZORV_TRY(bootstrapReplace(textOf(next.Enrollment), p.enrollment, 0600));
  ZORV_TRY(bootstrapReplace(textOf(next.Viewer), p.viewerEnrollment, 0644));
  Config config;
  if (!strictJSON(textOf(next.Enrollment), config)) return fail("invalid fixed compatibility transition");
  const PrivateSettings settings = ZORV_TRY(ReadPrivateSettings(p.privateSettings));
  // Rebuilds the services and swaps the config only after both files are written. If newProject
  // fails, the files are already new but the updater keeps the old config.
  services = ZORV_TRY(newProject(config, settings));
  updater->Config = config;
  return ok();
}

}  // namespace zorv::manager
