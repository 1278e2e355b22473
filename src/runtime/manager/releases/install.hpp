#pragma once

// Staging of an uploaded project package from the inbox, and the install
// that stages it and switches the Runtime to it in one operation, with the
// state controller wrapped for what the install changes besides the code:
// the Runtime's credentials, the project itself and the frame policy.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fs/temp_file.hpp"
#include "core/managerwire/install.hpp"
#include "core/platform/config.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {

// The largest upload accepted: 3 GiB.
inline constexpr std::uint64_t kMaxUploadBytes = 3221225472;
// The largest config.json or machine.key of the Runtime's store read.
inline constexpr std::size_t kMaxRuntimeStoreFileBytes = 16777216;

// The staged release, for the project and profile named, under the
// activation lock; the device must run that project already.
Result<Release> StageProjectInbox(const Context& ctx, const Manager& manager, const Identity& ids,
                                  const managerwire::ManagerInstall& install);

// Stages and switches to the package; the journal as the switch leaves it.
// Every refusal before the switch leaves journal, releases and Runtime
// untouched.
JournalResult InstallProject(const Context& ctx, const Manager& manager, const Identity& ids,
                             const managerwire::ManagerInstall& install);

// The staging both share: copies the inbox file once into a private upload
// copy, verifies and extracts it, or finds the same release already
// installed. The caller holds the activation lock.
Result<Release> stageInboxFor(const Context& ctx, const Manager& manager, const Identity& ids,
                              const managerwire::ManagerInstall& install);

// The controller one of an install's wrappers (credentials, replacement,
// frame policy) holds inside it; null for any other controller.
const StateController* wrappedStateController(const StateController* state);

// Whether the release's Runtime accepts a verified MySQL CA: its first
// "runtime" artifact with an x.y.z application version is 0.8.1 or newer.
bool backendSupportsCredentialCA(const Manifest& manifest);

// The state controller of an install that provisions the Runtime's
// credentials: the plain controller's own operations, with the credentials
// written into the Runtime's encrypted store inside the preparation, so
// that the switch's snapshot restore takes them back with the data tree.
class credentialState final : public StateController {
 public:
  credentialState(std::shared_ptr<PlainStateController> inner,
                  std::vector<managerwire::RuntimeCredential> incoming, std::string storeLabel);

  // Checks the request's credentials against the signed package and the
  // stored ones; true when storing them would change the store. Writes
  // nothing.
  Result<bool> plan(const Release& candidate);
  // The Runtime's store, its two files checked on the handles they are read
  // from; it never creates either.
  Result<platform::Store> store();

  PrepareResult Prepare(const Context& ctx, const Release* current, const Release& candidate,
                        const manager::Snapshot& snapshot) override;
  Status Restore(const Context& ctx, const manager::Snapshot& snapshot) override;
  Result<manager::Snapshot> Snapshot(const Context& ctx, const Release* current) override;
  Status ValidateChange(const Context& ctx, const Release* current, const Release& candidate) override;
  Status RecoverBackupWorkspace();

  [[nodiscard]] const std::shared_ptr<PlainStateController>& inner() const { return inner_; }
  [[nodiscard]] const std::vector<managerwire::RuntimeCredential>& incoming() const { return incoming_; }

 private:
  PrepareResult storeCredentials(const Release& candidate, bool innerChanged);

  std::shared_ptr<PlainStateController> inner_;
  std::vector<managerwire::RuntimeCredential> incoming_;
  std::string label_;
};

namespace detail {
// The upload copy of an opened inbox file, made in cacheDir and hashed on
// the way; removed when the returned file is dropped uncommitted.
Result<fs::TempFile> copyUpload(const Context& ctx, const fs::File& inbox, const std::string& cacheDir,
                                std::string_view sha256);
// Test seam: called once the inbox file's size was taken from its handle,
// before a byte of it is copied.
void setUploadSizedHook(std::function<void()> hook);
}  // namespace detail

}  // namespace zorv::manager
