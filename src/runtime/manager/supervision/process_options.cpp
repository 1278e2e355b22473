/*
 * Builds the launch options for a supervisor's backend by copying the private settings field by
 * field. allowPilot is passed through unchanged, and the development inventory is left empty.
 */
#include "runtime/manager/supervision/process_options.hpp"

#include <map>
#include <string>

namespace zorv::manager {

ProcessOptions processOptions(const Config&, const PrivateSettings& settings, bool allowPilot) {
  // A missing environment in the settings becomes an empty map.
  return ProcessOptions{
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

}  // namespace zorv::manager
