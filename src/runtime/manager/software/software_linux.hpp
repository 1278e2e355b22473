#pragma once

// The software host of a Linux device: the only code that touches the
// Manager's own systemd service and its code aliases. Nothing about the
// running Manager is assumed: the service's main process is asked who it is
// over a socket whose peer must be exactly that process, the image it runs
// is hashed, and a process handle notices an exit during the check.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process/tools.hpp"
#include "base/process/users.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/native_compatibility_linux.hpp"
#include "runtime/manager/software/service_template_host.hpp"
#include "runtime/manager/software/software.hpp"

namespace zorv::manager {

// The Manager's two systemd units on a Linux host.
inline constexpr std::string_view kManagerService = "zorv-runtime-manager.service";
inline constexpr std::string_view kRecoveryService = "zorv-runtime-manager-recovery.service";

struct ControlRequest;
struct ControlResponse;
struct Manager;
struct ProcessRecord;
struct Release;
struct SelectedRelease;
struct StopEvidence;
class ProcessServices;

// The daemon's control client pinned to one process. The client stands on
// the daemon's floor, above this one, so whoever builds a host hands it in.
using ManagerControl = std::function<Result<ControlResponse>(
    const Context& ctx, std::int64_t processId, const Config& config, const ControlRequest& request)>;

// The systemctl runner: the arguments after the program, the combined output.
using SoftwareCommand =
    std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& args)>;

// The Runtime project beneath the Manager, as far as the host must prove it
// stopped.
class SoftwareProject {
 public:
  virtual ~SoftwareProject() = default;
  // The release the activation journal and the launch pointer select.
  virtual Result<SelectedRelease> selected(const Context& ctx) = 0;
  virtual Result<StopEvidence> FenceAndStop(const Context& ctx, const Release* release) = 0;
  // The backend process record; none when there is no record.
  virtual Result<std::optional<ProcessRecord>> load() = 0;
};

// The Manager the host asks which release is selected: the enrollment
// alone, with no supervisor or state controller behind it.
Manager softwareManager(const Config& config);

// A Manager built on the enrollment alone, beside the supervisor.
std::shared_ptr<SoftwareProject> processSoftwareProject(const Config& config,
                                                        std::shared_ptr<ProcessServices> services);

// Builds the project and its supervisor for an enrollment, as the host's
// builder did; a host whose enrollment changes swaps its project for one.
using SoftwareProjectBuilder = std::function<Result<std::shared_ptr<SoftwareProject>>(
    const Config& config, const PrivateSettings& settings)>;

// The project of the production host: a supervisor with the launch options
// of the private settings and the production neighbours.
Result<std::shared_ptr<SoftwareProject>> linuxSoftwareProject(const Config& config,
                                                              const PrivateSettings& settings);

// What the host generates and what the completed bootstrap recorded for the
// Manager unit.
struct ServiceTemplates {
  std::string generated{};
  std::string recorded{};
};

// The service snapshot systemd gives.
struct ServiceUnit {
  std::string ActiveState{};
  std::string SubState{};
  std::string Result{};
  std::int64_t MainPID = 0;

  friend bool operator==(const ServiceUnit&, const ServiceUnit&) = default;
};

// Where a host finds the host: production passes the production tables and
// the daemon's client.
struct SoftwareHostTools {
  const SoftwarePaths* paths = nullptr;
  process::Tools tools{};
  process::Users users{};
  ManagerControl control{};
};

class linuxSoftwareHost final : public SoftwareHost,
                                public serviceTemplateHost,
                                public hostControlServiceHost,
                                public recoveryIdleHost,
                                public nativeCompatibilityHost {
 public:
  // The owner; its enrollment, policy, code root, journal and timings.
  SoftwareUpdater* updater = nullptr;
  std::shared_ptr<SoftwareProject> services{};
  // Control, command line and daemon, in the order Select switches them.
  std::vector<std::string> aliases{};
  SoftwareCommand command{};
  ManagerControl control{};
  process::Users users{};
  // The host tools host control is prepared against.
  process::Tools tools{};
  SoftwareProjectBuilder newProject = linuxSoftwareProject;

  Result<SoftwareHealth> Inspect(const Context& ctx) override;
  Status Select(const Context& ctx, const SoftwareRelease& release) override;
  Result<SoftwareHealth> Start(const Context& ctx, const SoftwareRelease& release,
                               const SoftwareHealth& expected) override;
  Result<SoftwareStopEvidence> Stop(const Context& ctx) override;

  Status PublishService(const Context& ctx, std::string_view reviewed, std::string_view next) override;
  Status ReloadService(const Context& ctx) override;
  Status ServiceInactive(const Context& ctx, bool initialInstallation) override;
  Status ServiceLoaded(const Context& ctx) override;
  Result<serviceTemplate> ServiceTemplate(const Context& ctx) override;
  Result<serviceTemplate> HostControlTemplate(const Context& ctx,
                                              const hostControlServiceChange* reviewed) override;
  Status PublishHostControl(const Context& ctx, const hostControlServiceChange& change,
                            std::string_view unitBefore, std::string_view unitAfter, bool reverse) override;
  Status RecoveryIdle(const Context& ctx) override;

  // The unit texts for an enrollment of this installation.
  Result<ServiceTemplates> serviceTemplatesFor(const Config& enrollment) const;
  // systemd has loaded exactly the unit file; reloadPending also admits a
  // daemon-reload that is still to come.
  Status serviceProperties(const Context& ctx, bool reloadPending) const;
  // The two protected policy files; only for the fixed production
  // enrollment of a root process.
  Result<nativeCompatibilityFiles> NativeCompatibilityFiles(const Context& ctx) override;
  Status NativeCompatibilityViewer(const Context& ctx, std::string_view expectedManagerSha256) override;
  Status PublishNativeCompatibility(const Context& ctx, const nativeCompatibilityFiles& current,
                                    const nativeCompatibilityFiles& next) override;
  // The Viewer scan's seams; production leaves them empty.
  NativeViewerScan viewerScan{};

  Result<ServiceUnit> unit(const Context& ctx) const;
  // The identity proof; startPost also admits a service still running its
  // start-post step.
  Result<SoftwareHealth> inspect(const Context& ctx, bool startPost) const;
  // The proof that the service runs the never-activated Manager of release,
  // for the bootstrap and its restoration. failedStart also admits a Manager
  // whose start ended in "recovery_required" before any activation.
  Result<SoftwareHealth> inspectInitial(const Context& ctx, const SoftwareRelease& release,
                                        bool failedStart = false) const;
  // The Runtime backend has stopped, with evidence for the selected release.
  Status confirmManagedStop(const Context& ctx) const;
  // The service has stopped and the project was never activated.
  Status requireInitialStopped(const Context& ctx) const;
  // Every alias names an executable the journal allows, or exactly the
  // single release when one is given.
  Status checkAliases(const SoftwareRelease* single, const SoftwareState& state) const;

 private:
  [[nodiscard]] std::string executableOf(const SoftwareRelease& release) const;
  Status switchAlias(const std::string& alias, const std::string& target) const;
};

// The host and its updater for the fixed production installation.
Result<std::shared_ptr<SoftwareUpdater>> NewLinuxSoftwareUpdater(const Config& config,
                                                                 const PrivateSettings& settings,
                                                                 const SoftwareHostTools& host);

// The same over a policy the caller established, with the project of
// newProject; not validated, since the bootstrap's first policy names the
// unsigned initial release.
Result<std::shared_ptr<SoftwareUpdater>> linuxSoftwareUpdaterWith(const Config& config,
                                                                  const PrivateSettings& settings,
                                                                  const SoftwareHostTools& host,
                                                                  SoftwarePolicy policy,
                                                                  const SoftwareProjectBuilder& newProject);

// /usr/bin/systemctl (the table's) with exactly args, in a fixed environment.
Result<std::string> managerSystemctl(const process::Tools& tools, const Context& ctx,
                                     const std::vector<std::string>& args);

// SHA-256 of the image the process runs, in lower-case hex; the proof of the
// same file, unchanged, when proofs are given.
Result<std::string> liveManagerSHA(const Context& ctx, pid_t pid, ExecutableProofs* proofs = nullptr);
// The same for an image named by a path that is followed, such as
// /proc/self/exe.
Result<std::string> liveManagerSHAAt(const Context& ctx, const std::string& image,
                                     ExecutableProofs* proofs = nullptr);

// `systemctl show` output cut into its properties; a line without "=" or a
// repeated key is no answer at all (invalid).
using ServiceProperties = std::map<std::string, std::string, std::less<>>;
Result<ServiceProperties> showProperties(std::string_view output, const Error& invalid);

// Parses `systemctl show` output of the four service properties.
Result<ServiceUnit> parseServiceUnit(std::string_view output);

}  // namespace zorv::manager
