// service-unit: the Manager service's unit text for this enrollment, made
// only after the private settings built a supervisor once, so that a unit is
// never printed for settings the service would refuse.

#include "runtime/cmd/zorv-runtime-manager/cli.hpp"
#include "runtime/cmd/zorv-runtime-manager/compose.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/releases/project_feature_catalog.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_neighbours.hpp"
#include "runtime/manager/supervision/process_options.hpp"
#include "runtime/manager/systemd.hpp"

namespace zorv::cli {

Status serviceUnitVerb(Invocation& inv) {
  const manager::Config& config = *inv.config;
  const GeneralFlags& f = *inv.flags;
  if (f.privateSettings.empty() || f.developmentPilot || !f.package.empty() || !f.release.empty() ||
      !f.requestId.empty()) {
    return fail("production enrollment and --private-settings required for service-unit");
  }
  ZORV_TRY(manager::CheckPrivateSettings(f.privateSettings, config));
  const manager::PrivateSettings settings = ZORV_TRY(manager::ReadPrivateSettings(f.privateSettings));
  ZORV_TRY(manager::NewProcessServices(config, manager::processOptions(config, settings, false),
                                       manager::productionProcessNeighbours()));
  const std::string executable = ZORV_TRY(manager::runningExecutablePath());
  return inv.io.out(ZORV_TRY(manager::SystemdUnit(config, executable, f.config, f.privateSettings,
                                                  settings.nativeSocketDirectory, "")));
}

}  // namespace zorv::cli
