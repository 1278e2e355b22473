#pragma once

// The first installation of the Manager on a bare systemd Linux host. It
// never overwrites and can be run again: every file it would write is either
// missing or must already hold exactly its bytes, and its progress lives in
// a receipt that ties the installation to one request, one Manager version
// and one executable.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/process/tools.hpp"
#include "base/process/users.hpp"
#include "base/time/clock.hpp"
#include "core/remoteweb/config.hpp"
#include "runtime/manager/provisioning/provision_files.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_linux.hpp"
#include "runtime/manager/software/software_paths.hpp"

namespace zorv::fs {
class File;
}

namespace zorv::manager {

inline constexpr std::size_t kProvisionReceiptLimit = 1048576;

// The installation receipt's phases, in the order they are reached.
inline constexpr std::string_view kPhaseCreatingAccount = "creating-account";
inline constexpr std::string_view kPhaseAccountCreated = "account-created";
inline constexpr std::string_view kPhaseComplete = "complete";

struct provisionReceipt {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string version{};
  std::string binarySha256{};
  std::string requestSha256{};
  // 0 until the backend account exists.
  std::uint32_t backendUid = 0;
  std::uint32_t backendGid = 0;
  std::string phase{};
  std::optional<remoteweb::Report> remoteWeb{};
  // 1: the run must also record the installation's initial owner.
  json::Int initialOwnerVersion = 0;
};

constexpr auto jsonFields(json::Tag<provisionReceipt>) {
  using json::field;
  using R = provisionReceipt;
  return json::record<R>("provisionReceipt", field("formatVersion", &R::formatVersion),
                         field("projectId", &R::projectId), field("profileId", &R::profileId),
                         field("version", &R::version), field("binarySha256", &R::binarySha256),
                         field("requestSha256", &R::requestSha256), field("backendUid", &R::backendUid),
                         field("backendGid", &R::backendGid), field("phase", &R::phase),
                         field("remoteWeb", &R::remoteWeb, json::omitEmpty),
                         field("initialOwnerVersion", &R::initialOwnerVersion, json::omitEmpty));
}

struct ProvisionResult {
  bool installed = false;
  std::string managerVersion{};
  bool serviceEnabled = false;
  std::string managerState{};
  bool backendStarted = false;
  bool desktopChanged = false;
  std::optional<remoteweb::Report> remoteWeb{};
};

constexpr auto jsonFields(json::Tag<ProvisionResult>) {
  using json::field;
  using R = ProvisionResult;
  return json::record<R>(
      "ProvisionResult", field("installed", &R::installed), field("managerVersion", &R::managerVersion),
      field("serviceEnabled", &R::serviceEnabled), field("managerState", &R::managerState),
      field("backendStarted", &R::backendStarted), field("desktopChanged", &R::desktopChanged),
      field("remoteWeb", &R::remoteWeb, json::omitEmpty));
}

// What the installer finds the host through. The control client stands on
// the daemon's floor, above this one: whoever calls hands it in; it is
// called with process id 0, since the started Manager is not pinned.
struct ProvisionHost {
  const SoftwarePaths* paths = &SoftwarePaths::production();
  process::Tools tools = process::Tools::production();
  process::Users users = process::Users::production();
  ManagerControl control{};
  SoftwareTimings timings{};
  const time::Clock* clock = &time::systemClock();
  // Test seam: runs right before a fresh host's lookup of the backend
  // account, where a failing user database would show.
  std::function<void()> beforeBackendLookup{};
};

// The running executable's two steps: its digest as a stream, then its
// copy, read once more through the same open file a piece at a time.
Result<std::string> hashProvisionExecutable(const Context& ctx, const fs::File& executable);
Status copyProvisionExecutable(const fs::File& executable, std::string_view path);

// version is the running Manager's own version text.
Result<ProvisionResult> ProvisionLinux(const Context& ctx, std::string_view requestPath,
                                       std::string_view version, const ProvisionHost& host);

// The backend account the receipt was written for, still the local
// non-login service account of the password file.
Result<SystemAccount> verifiedProvisionBackend(const provisionReceipt& receipt, const ProvisionHost& host);

}  // namespace zorv::manager
