/*
 * Loads and checks the enrollment. LoadConfig reads at most 1 MiB, decodes it strictly, and runs
 * Validate. In production it also requires the file's own path to be absolute, normalized and
 * trusted. Validate checks these in order: format, mode and identity; operator account; the four
 * manager roots; platform; host control root; signing keys; protocol lists and backup retention.
 * PrepareLayout validates again, then creates the state and release directories with fixed modes
 * and checks each one's trust.
 */
#include "runtime/manager/config.hpp"

#include <array>

#include "base/text/paths.hpp"
#include "runtime/manager/directories.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/manifest.hpp"
#include "runtime/manager/supervision/host_control.hpp"
#include "runtime/manager/trust_unix.hpp"

namespace zorv::manager {

// The first character must be alphanumeric and at most 511 more may follow, so a reference is 1 to
// 512 characters long.
const managerwire::Pattern imageReferencePattern("^[A-Za-z0-9][A-Za-z0-9._:/@-]{0,511}$");

// Maps each transient directory name to the absolute host path it stands for.
const std::map<std::string, std::string> legacyTransientDirectories = {
    {"runtime/network-control", "/var/lib/r4417-0018/network-control"},
    {"runtime/system-actions", "/var/lib/r4417-0018/system-actions"},
};

namespace {

// 1 << 20 is 1,048,576 bytes, the most that is read from an enrollment file.
constexpr std::size_t kConfigLimit = 1 << 20;

// Pointers into `c`; they are valid only while that config lives.
std::array<const std::string*, 4> managerPaths(const Config& c) {
  return {&c.stateRoot, &c.releaseRoot, &c.runtimeDataRoot, &c.inbox};
}

// The path must be non-empty and absolute, and unchanged by cleaning, so it is already normalized.
// The `dir` check rejects a filesystem root, whose parent is itself. An embedded NUL is refused
// too.
bool usablePath(const std::string& p) {
  return !p.empty() && p.front() == '/' && text::clean(p) == p && text::dir(p) != p &&
         p.find('\0') == std::string::npos;
}

// True when `inner` equals `outer` or lies below it, element by element: a
// sibling that merely shares a prefix ("/a" and "/ab") does not count, and
// neither does a path that only looks like a parent step ("..b").
bool within(const std::string& outer, const std::string& inner) {
  // No relative path at all means the two are unrelated. For outer "/a": inner "/a/b" gives "b"
  // (inside), "/a" gives "." (equal, inside), "/ab" gives "../ab" (outside), and "/a/..b" gives
  // "..b" (inside).
  std::optional<std::string> r = text::rel(outer, inner);
  return r && *r != ".." && !r->starts_with("../");
}

Status validatePaths(const Config& c) {
  auto paths = managerPaths(c);
  for (const std::string* p : paths) {
    if (!usablePath(*p)) return fail("manager paths must be absolute, normalized and not filesystem roots");
  }
  // Every ordered pair is tested, 12 in all for four roots, so nesting in either direction fails,
  // and so do two equal roots. For example, stateRoot "/var/z" with inbox "/var/z/in" is refused.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t j = 0; j < paths.size(); ++j) {
      if (i != j && within(*paths[i], *paths[j]))
        return fail("manager/runtime/inbox path boundaries overlap");
    }
  }
  return ok();
}

Status validateTrustedKeys(const Config& c) {
  // An absent map counts as zero and fails here, so the dereference below is reached only when
  // keys are present. Between 1 and 32 keys are accepted. Each key id must match the identifier
  // pattern and each key text must parse as a public key, and the first failure is returned.
  std::size_t count = c.trustedKeys ? c.trustedKeys->size() : 0;
  if (count < 1 || count > 32) return fail("explicit company signing keys required");
  for (const auto& [id, text] : *c.trustedKeys) {
    if (!identifierPattern.matches(id)) return fail("invalid signing key id");
    ZORV_TRY(publicKey(text));
  }
  return ok();
}

}  // namespace

Status Validate(const Config& c) {
  // Only format version 1 and the two named modes pass, and both ids must match the identifier
  // pattern.
  if (c.formatVersion != 1 || (c.mode != "production" && c.mode != "development") ||
      !identifierPattern.matches(c.identity.projectId) || !identifierPattern.matches(c.identity.profileId)) {
    return fail("explicit manager mode/project/profile enrollment required");
  }
  if (c.operatorUid == UINT32_MAX) return fail("invalid enrolled operator account");
  ZORV_TRY(validatePaths(c));
  if (c.platform != "linux-amd64") return fail("manager enrollment platform differs from this executable");
  ZORV_TRY(validateHostControlRoot(c));
  ZORV_TRY(validateTrustedKeys(c));
  // Absent lists count as zero entries. So an absent `backendProtocols` fails, since at least one
  // is needed, while an absent `nativeProtocols` passes. Backup retention must be 1 to 365 days.
  std::size_t backend = c.backendProtocols ? c.backendProtocols->size() : 0;
  std::size_t native = c.nativeProtocols ? c.nativeProtocols->size() : 0;
  if (c.backupDays < 1 || c.backupDays > 365 || backend < 1 || backend > 16 || native > 16) {
    return fail("explicit supported protocols and bounded backup retention required");
  }
  return ok();
}

Result<Config> LoadConfig(std::string_view path) {
  std::string data = ZORV_TRY(readBoundedFile(path, kConfigLimit));
  Config c;
  ZORV_TRY(strictJSON(data, c));
  ZORV_TRY(Validate(c));
  // The path rule follows Validate and applies only in production; development accepts any path
  // and skips the trust check.
  if (c.production()) {
    if (!text::isAbs(path) || text::clean(path) != path) {
      return fail("absolute normalized production enrollment path required");
    }
    ZORV_TRY(checkTrustedPath(path, true));
  }
  return c;
}

Status PrepareLayout(const Config& c) {
  ZORV_TRY(Validate(c));
  // The state tree and its data, cache and backups subdirectories are owner-only (0700), while the
  // release root is 0755. Each is created with that exact mode and then checked for trust under
  // the production flag.
  const struct {
    std::string path;
    mode_t mode;
  } dirs[] = {
      {c.stateRoot, 0700},
      {text::join(c.stateRoot, "data"), 0700},
      {text::join(c.stateRoot, "cache"), 0700},
      {text::join(c.stateRoot, "backups"), 0700},
      {c.releaseRoot, 0755},
  };
  for (const auto& d : dirs) {
    ZORV_TRY(mkdirAllExact(d.path, d.mode));
    ZORV_TRY(checkTrustedPath(d.path, c.production()));
  }
  return ok();
}

Status CheckPrivateSettings(std::string_view path, const Config& c) {
  // Development still checks trust with the production flag off. Production also demands an
  // absolute, normalized path before the stricter check.
  if (!c.production()) return checkTrustedPath(path, false);
  if (!text::isAbs(path) || text::clean(path) != path) {
    return fail("absolute normalized production private settings path required");
  }
  return checkTrustedPath(path, true);
}

}  // namespace zorv::manager
