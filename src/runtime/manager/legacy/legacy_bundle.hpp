#pragma once

// The checks the readers of the original capture records apply to what the
// records point at: the encrypted copy's reference, the separately kept
// signing keys and the private backup file itself.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "runtime/manager/legacy/legacy_policy.hpp"

namespace zorv::manager {

// The reference's own rules; its identity is the caller's to compare.
Status validate(const OriginalBundleReference& reference);

// Key id to Ed25519 public key text (PEM SubjectPublicKeyInfo).
Status originalTrust(const std::map<std::string, std::string>& keys);

// The backup file opened read-only, provided it is the very regular,
// bounded, owner-only file that was examined. The caller closes it.
Result<fs::File> openPrivateBackupFile(std::string_view path);

namespace detail {
// Test seam: runs between the examination of the path and its opening.
void setBackupOpenHook(std::function<void()> hook);
}  // namespace detail

}  // namespace zorv::manager
