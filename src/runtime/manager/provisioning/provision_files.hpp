#pragma once

// Everything a first installation writes into the enrollment, derived from
// the provisioning request and the three local accounts alone. It reads and
// writes no file, so managed provisioning can derive it again and prove the
// files on disk are still exactly these.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/supervision/viewer.hpp"

namespace zorv::manager {

struct ProvisionRequest;

// One local account as the user database gives it.
struct SystemAccount {
  std::string name;
  std::string home;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const SystemAccount&, const SystemAccount&) = default;
};

struct ProvisionFiles {
  Config config{};
  PrivateSettings privateSettings{};
  ViewerEnrollment viewer{};
  std::string unit{};
  std::string sudoers{};
  std::string tmpfiles{};
  std::string desktop{};
};

// The operator's inbox and the Viewer's state directory, below the homes.
inline constexpr std::string_view kOperatorInbox = ".local/share/zorv-runtime/inbox";
inline constexpr std::string_view kViewerState = ".local/state/zorv-runtime-viewer";
inline constexpr std::int64_t kProvisionBackupDays = 7;

// The backend account's home below the Runtime data root.
std::string backendHome(const SoftwarePaths& paths);

// executable is the Manager copy in the code root that the unit and the
// desktop entry start; the fixed locations come from paths (production()
// outside tests).
Result<ProvisionFiles> LinuxProvisionFiles(const ProvisionRequest& request, const SystemAccount& backend,
                                           const SystemAccount& operatorAccount,
                                           const SystemAccount& renderer, std::string_view platform,
                                           std::string_view executable,
                                           const SoftwarePaths& paths = SoftwarePaths::production());

}  // namespace zorv::manager
