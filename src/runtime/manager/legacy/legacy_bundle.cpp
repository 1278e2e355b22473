/*
 * Checks what the original capture records point at: a bundle reference's fields against patterns
 * and inclusive bounds, a signing key map by count, id, text size and parse, and a backup path.
 * Each refusal is a fixed sentence, except that key parsing and a failed open pass on their own
 * errors. The backup is examined with lstat, an optional test hook runs, and then the path is
 * opened without following links and must still have the examined device and inode.
 */
#include "runtime/manager/legacy/legacy_bundle.hpp"

#include <fcntl.h>

#include <utility>

#include "core/managerwire/patterns.hpp"
#include "core/platform/private_unix.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {

namespace {

constexpr json::Int kMaxBundleBytes = 35433480192;     // 33 GiB
constexpr std::uint64_t kMaxBackupBytes = 8589934592;  // 8 GiB
// Inclusive bounds: 32 keys and 4096-byte texts pass, and one more of either is refused.
constexpr std::size_t kMaxSigningKeys = 32;
constexpr std::size_t kMaxKeyText = 4096;

// The hook is empty until a test sets it, so production opens run no hook.
std::function<void()>& backupOpenHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

namespace detail {
void setBackupOpenHook(std::function<void()> hook) { backupOpenHook() = std::move(hook); }
}  // namespace detail

Status validate(const OriginalBundleReference& r) {
  if (r.formatVersion != 1 || !identifierPattern.matches(r.projectId) ||
      !identifierPattern.matches(r.profileId) || !identifierPattern.matches(r.buildId) ||
      !managerwire::validUUID(r.id) || r.protocolVersion.empty() || r.protocolVersion.size() > 32 ||
      r.bytes < 1 || r.bytes > kMaxBundleBytes || !sha256Pattern.matches(r.sha256)) {
    return fail("exact scoped encrypted original-backup reference required");
  }
  return ok();
}

Status originalTrust(const std::map<std::string, std::string>& keys) {
  if (keys.empty() || keys.size() > kMaxSigningKeys) {
    return fail("separately retained original project signing keys required");
  }
  for (const auto& [id, text] : keys) {
    if (!identifierPattern.matches(id) || text.size() > kMaxKeyText) {
      return fail("bounded original signing key identity required");
    }
  }
  // Parsing runs only after every id and size has passed, so a bad id anywhere outranks an
  // unparsable key that comes earlier in map order.
  for (const auto& [id, text] : keys) ZORV_TRY(publicKey(text));
  return ok();
}

Result<fs::File> openPrivateBackupFile(std::string_view path) {
  auto examined = fs::lstat(path);
  // lstat does not follow links, so a symlink is refused here even when its target is a private
  // regular file.
  if (!examined || !examined->isRegular() || examined->size < 1 || examined->size > kMaxBackupBytes) {
    return fail("regular bounded private backup file required");
  }
  if (backupOpenHook()) backupOpenHook()();
  // A link or a pipe swapped in after the examination is neither followed
  // nor waited on: either is simply not the examined file.
  auto f = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!f) {
    // ELOOP means O_NOFOLLOW met a link that was swapped in after the lstat.
    if (f.error().sysErrno() == ELOOP) return fail("unchanged current-user private backup inode required");
    return fail(f.error());
  }
  auto opened = f->stat();
  if (!opened || opened->dev != examined->dev || opened->ino != examined->ino ||
      !platform::checkPrivateHandle(*f, false)) {
    return fail("unchanged current-user private backup inode required");
  }
  return std::move(*f);
}

}  // namespace zorv::manager
