/*
 * Loads one enrollment file that bundles the owner (legacy), database source and capture policies,
 * checks that the three bind to each other and to the configured identity, and serves each
 * policy's bytes by its production path. The loader checks the file's type and permissions, then
 * its path trust, then reads it under a size bound, parses it strictly, and runs
 * `originalSourcePolicies::validate`; the set digest is compared last. `readOriginalSourcePolicy`
 * reads the separate file when no enrollment exists. When an enrollment exists,
 * `requireNoSplitOriginalPolicies` must first pass, so a separate policy file can never sit beside
 * the enrolled copy.
 */
#include "runtime/manager/legacy/original_source_enrollment.hpp"

#include <set>

#include "base/fs/fs.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/migration_gate.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

namespace {

constexpr const char* kDamaged = "original source enrollment is incomplete or damaged";

// In production the given path is used unchanged; otherwise only its base name is kept, under
// stateRoot/config. For example, a table path ending in "original-capture.json" becomes
// "<stateRoot>/config/original-capture.json".
std::string configPath(const Config& config, const std::string& production) {
  if (config.production()) return production;
  return text::join(text::join(config.stateRoot, "config"), text::base(production));
}

bool digestText(std::string_view s) { return s.size() == 64 && sha256Pattern.matches(s); }

// The image must be "sha256:" followed by a 64-character digest, so a valid image string is
// exactly 71 characters long.
bool fullPin(const LegacyPin& pin) {
  return digestText(pin.id) && pin.image.starts_with("sha256:") &&
         digestText(std::string_view(pin.image).substr(7));
}

bool boundedProtocol(std::string_view v) {
  // The explicit length 3 is needed because a plain C string would end at the leading NUL and give
  // an empty set, which would let NUL, CR and LF through.
  return !v.empty() && v.size() <= 32 && v.find_first_of(std::string_view("\0\r\n", 3)) == v.npos;
}

bool sameIdentity(const Config& config, json::Int version, const std::string& project,
                  const std::string& profile) {
  // Only format version 1 is accepted; the project and profile must equal the configured identity
  // exactly.
  return version == 1 && project == config.identity.projectId && profile == config.identity.profileId;
}

// The two provenance forms exclude each other. An unmanaged source must match the owner policy's
// identity, build, compose project and containers, and the capture's protocol, and it must carry
// no package, package digest or web override. A managed capture needs an absolute,
// already-normalised, non-root package path, a digest and a bounded protocol string.
bool validProvenance(const originalSourcePolicies& p) {
  const originalInstallationPolicy& c = p.capture;
  if (c.unmanaged) {
    return c.unmanaged->matches(p.legacy.projectId, p.legacy.profileId, p.legacy.buildId, c.protocolVersion,
                                c.containers, p.legacy.composeProject) &&
           c.package.empty() && c.packageSha256.empty() && c.approvedWebOverride.empty();
  }
  return c.package.starts_with("/") && text::clean(c.package) == c.package && c.package != "/" &&
         digestText(c.packageSha256) && boundedProtocol(c.protocolVersion);
}

bool validContainers(const originalInstallationPolicy& c) {
  static const std::set<std::string, std::less<>> names = {"api",   "gateway",    "web",
                                                           "mysql", "camera-app", "camera-mediamtx"};
  // The count of 4 or 6, together with the core and camera-pair checks below, allows only the four
  // core roles, or those four plus both camera roles; five entries fail here.
  if (c.containers.size() != 4 && c.containers.size() != 6) return false;
  std::set<std::string, std::less<>> ids;
  for (const auto& [name, pin] : c.containers) {
    // A false second from insert means two roles share one container id, as when web reuses the
    // api id.
    if (!names.contains(name) || !fullPin(pin) || !ids.insert(pin.id).second) return false;
  }
  for (const char* core : {"api", "gateway", "web", "mysql"}) {
    if (!c.containers.contains(core)) return false;
  }
  if (c.containers.contains("camera-app") != c.containers.contains("camera-mediamtx")) return false;
  // at("web") cannot throw here, because the core loop above already required web.
  return c.approvedWebOverride.empty() || c.approvedWebOverride == c.containers.at("web").image;
}

}  // namespace

// The order of checks matters. The owner policy validates itself first. The source must then bind
// the owner digest, and the capture must bind the same owner digest plus the source digest, so
// editing any policy without re-binding breaks the chain. The container pins are compared after
// that, then the provenance and container rules, then host paths and tools.
Status originalSourcePolicies::validate(const Config& config) const {
  ZORV_TRY(legacy.validate(config));
  const std::string legacyDigest = originalPolicyDigest(legacy);
  if (!sameIdentity(config, source.formatVersion, source.projectId, source.profileId) ||
      source.legacyPolicySha256 != legacyDigest ||
      !sameIdentity(config, capture.formatVersion, capture.projectId, capture.profileId) ||
      capture.legacyPolicySha256 != source.legacyPolicySha256 ||
      capture.sourcePolicySha256 != originalPolicyDigest(source)) {
    return fail(kDamaged);
  }
  // A missing role yields a default-constructed pin, so two missing entries compare equal.
  auto pin = [&](const char* name) {
    auto it = capture.containers.find(name);
    return it == capture.containers.end() ? LegacyPin{} : it->second;
  };
  auto owner = [&](const char* name) {
    auto it = legacy.containers.find(name);
    return it == legacy.containers.end() ? LegacyPin{} : it->second;
  };
  // api and mysql are tested with contains, because absent entries on both sides would otherwise
  // compare equal as default pins. A missing gateway is caught later by validContainers.
  if (!capture.containers.contains("api") || pin("api") != owner("api") ||
      pin("gateway") != owner("gateway") || !capture.containers.contains("mysql") ||
      pin("mysql") != source.mysqlContainer || !validProvenance(*this) || !validContainers(capture)) {
    return fail(kDamaged);
  }
  // 512 caps the number of host path entries, not their length.
  ZORV_TRY(validateOriginalPathInventory(capture.hostPaths, 512));
  return validateOriginalTools(config, capture);
}

Result<std::optional<originalSourceEnrollment>> loadOriginalSourceEnrollment(const Config& config,
                                                                             const LegacyPaths& paths) {
  const std::string path = configPath(config, paths.originalSource);
  Result<fs::FileInfo> info = fs::lstat(path);
  // A missing file means no enrollment, and that is not an error. Every other lstat failure falls
  // through to the protection error.
  if (!info && info.error().isNotFound()) return std::optional<originalSourceEnrollment>();
  // lstat does not follow links, so a symlink, even a dangling one, counts as not regular. The 077
  // mask refuses any group or other bit: 0640 fails on 040, while 0600 passes.
  if (!info || !info->isRegular() || (info->perm() & 077) != 0) {
    return fail("protected regular original source enrollment required");
  }
  ZORV_TRY(checkTrustedPath(path, config.production()));
  Result<std::string> data = readBoundedFile(path, kOriginalSourceEnrollmentLimit);
  originalSourceEnrollment e;
  // The short-circuit order means validate runs only on a fully parsed record. A read failure,
  // including an oversized file, is reported as damage too.
  if (!data || !strictJSON(*data, e) || !sameIdentity(config, e.formatVersion, e.projectId, e.profileId) ||
      !digestText(e.reviewSha256) || !e.policies.validate(config)) {
    return fail(kDamaged);
  }
  // The digest is compared as an exact string, so an upper-cased copy of the right digest fails.
  // It also covers the stored order of lists, so reordered host paths change it.
  if (e.policiesSha256 != originalPolicyDigest(e.policies)) {
    return fail("original source policy set checksum differs");
  }
  return std::optional<originalSourceEnrollment>(std::move(e));
}

std::array<std::string, 3> originalPolicyPaths(const Config& config, const LegacyPaths& paths) {
  // The order is owner, source, capture; callers and tests index into this array.
  return {configPath(config, paths.legacyPolicy), configPath(config, paths.migrationPolicy),
          configPath(config, paths.capturePolicy)};
}

Status requireNoSplitOriginalPolicies(const Config& config, const LegacyPaths& paths) {
  for (const std::string& path : originalPolicyPaths(config, paths)) {
    Result<fs::FileInfo> info = fs::lstat(path);
    // Any lookup error other than not-found is treated as existence. A path that cannot be checked
    // is therefore never taken to be absent.
    if (info || !info.error().isNotFound()) {
      return fail(
          "existing separate original policies require explicit administrator review; they cannot be "
          "shadowed");
    }
  }
  return ok();
}

Result<std::string> readOriginalSourcePolicy(std::string_view path, std::size_t limit, const Config& config,
                                             const LegacyPaths& paths) {
  std::optional<originalSourceEnrollment> enrollment = ZORV_TRY(loadOriginalSourceEnrollment(config, paths));
  // With no enrollment, the separate file at the requested path is read by privateMigrationFile.
  if (!enrollment) return privateMigrationFile(path, limit);
  ZORV_TRY(requireNoSplitOriginalPolicies(config, paths));
  std::string compact;
  // The path is matched against the table's production names, not the mapped configPath. Callers
  // therefore pass production paths even in development.
  if (path == paths.legacyPolicy) {
    compact = json::encode(enrollment->policies.legacy);
  } else if (path == paths.migrationPolicy) {
    compact = json::encode(enrollment->policies.source);
  } else if (path == paths.capturePolicy) {
    compact = json::encode(enrollment->policies.capture);
  } else {
    return fail("unknown original source policy");
  }
  // The limit is inclusive: a compact encoding of exactly limit bytes is returned.
  if (compact.size() > limit) return fail("original source policy exceeds limit");
  return compact;
}

}  // namespace zorv::manager
