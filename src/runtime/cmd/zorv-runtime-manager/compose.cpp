#include "runtime/cmd/zorv-runtime-manager/compose.hpp"

#include "runtime/manager/interim.hpp"
#include "runtime/manager/supervision/process_neighbours.hpp"

namespace zorv::cli {

manager::ProcessOptions processOptions(const manager::Config&, const manager::PrivateSettings& settings,
                                       bool allowPilot) {
  return manager::ProcessOptions{
      .Port = settings.port,
      .Environment = settings.environment.value_or(std::map<std::string, std::string>{}),
      .UID = settings.uid,
      .GID = settings.gid,
      .NativeSocketDirectory = settings.nativeSocketDirectory,
      .RendererUID = settings.rendererUid,
      .RendererGID = settings.rendererGid,
      .WindowsRendererSID = settings.windowsRendererSid,
      .DevelopmentInventory = "",
      .AllowPilot = allowPilot,
  };
}

Result<ComposedManager> composeManager(const manager::Config& config,
                                       const manager::PrivateSettings& settings) {
  // The supervisor validates the settings against the enrollment before
  // anything else is built.
  ZORV_TRY(manager::NewProcessServices(config, processOptions(config, settings, config.mode == "development"),
                                       manager::productionProcessNeighbours()));
  // The Runtime state controller is whole only with its backup retention.
  return fail(manager::notExposedYet());
}

}  // namespace zorv::cli
