#pragma once

// The reviewed description of a Compose deployment no installer manages, and
// the narrow readers that look into its running containers through Docker
// inspection.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"
#include "runtime/manager/legacy/legacy.hpp"

namespace zorv::manager {

struct UnmanagedComposeSource {
  json::Int formatVersion = 0;
  std::string kind{};
  std::string projectId{};
  std::string profileId{};
  std::string buildId{};
  std::string protocolVersion{};
  std::string composeProject{};
  std::string runtimeRoot{};
  std::map<std::string, LegacyPin> containers{};
  std::map<std::string, std::string> imageReferences{};
  // Relative path under the Compose root to the file's SHA-256.
  std::map<std::string, std::string> deploymentFiles{};
  std::vector<std::string> transientDirectories{};

  [[nodiscard]] Status validate() const;
  [[nodiscard]] bool matches(std::string_view projectId, std::string_view profileId, std::string_view buildId,
                             std::string_view protocolVersion,
                             const std::map<std::string, LegacyPin>& containers,
                             std::string_view composeProject) const;

  friend bool operator==(const UnmanagedComposeSource&, const UnmanagedComposeSource&) = default;
};

constexpr auto jsonFields(json::Tag<UnmanagedComposeSource>) {
  using json::field;
  using S = UnmanagedComposeSource;
  return json::record<S>(
      "UnmanagedComposeSource", field("formatVersion", &S::formatVersion), field("kind", &S::kind),
      field("projectId", &S::projectId), field("profileId", &S::profileId), field("buildId", &S::buildId),
      field("protocolVersion", &S::protocolVersion), field("composeProject", &S::composeProject),
      field("runtimeRoot", &S::runtimeRoot), field("containers", &S::containers),
      field("imageReferences", &S::imageReferences), field("deploymentFiles", &S::deploymentFiles),
      field("transientDirectories", &S::transientDirectories, json::omitEmpty));
}

// The reviewed subset of one container inspection. The keys are the
// engine's; lists and maps the engine left out stay absent and are written
// as null, so that the digests over these records see what was inspected.
struct migrationConfig {
  std::optional<std::vector<std::string>> Env{};
  std::optional<std::map<std::string, std::string>> Labels{};

  friend bool operator==(const migrationConfig&, const migrationConfig&) = default;
};

constexpr auto jsonFields(json::Tag<migrationConfig>) {
  using json::field;
  using C = migrationConfig;
  return json::record<C>("migrationConfig", field("Env", &C::Env), field("Labels", &C::Labels));
}

struct migrationState {
  bool Running = false;
  bool Restarting = false;
  bool Dead = false;
  bool OOMKilled = false;
  std::string Status{};
  std::string StartedAt{};
  json::Int Pid = 0;

  friend bool operator==(const migrationState&, const migrationState&) = default;
};

constexpr auto jsonFields(json::Tag<migrationState>) {
  using json::field;
  using S = migrationState;
  return json::record<S>("migrationState", field("Running", &S::Running), field("Restarting", &S::Restarting),
                         field("Dead", &S::Dead), field("OOMKilled", &S::OOMKilled),
                         field("Status", &S::Status), field("StartedAt", &S::StartedAt),
                         field("Pid", &S::Pid));
}

struct migrationNetwork {
  std::string IPAddress{};
  std::string GlobalIPv6Address{};
  std::optional<std::vector<std::string>> Aliases{};

  friend bool operator==(const migrationNetwork&, const migrationNetwork&) = default;
};

constexpr auto jsonFields(json::Tag<migrationNetwork>) {
  using json::field;
  using N = migrationNetwork;
  return json::record<N>("migrationNetwork", field("IPAddress", &N::IPAddress),
                         field("GlobalIPv6Address", &N::GlobalIPv6Address), field("Aliases", &N::Aliases));
}

struct migrationNetworkSettings {
  std::optional<std::map<std::string, migrationNetwork>> Networks{};

  friend bool operator==(const migrationNetworkSettings&, const migrationNetworkSettings&) = default;
};

constexpr auto jsonFields(json::Tag<migrationNetworkSettings>) {
  using json::field;
  return json::record<migrationNetworkSettings>("migrationNetworkSettings",
                                                field("Networks", &migrationNetworkSettings::Networks));
}

struct migrationMount {
  std::string Type{};
  std::string Source{};
  std::string Destination{};

  friend bool operator==(const migrationMount&, const migrationMount&) = default;
};

constexpr auto jsonFields(json::Tag<migrationMount>) {
  using json::field;
  using M = migrationMount;
  return json::record<M>("migrationMount", field("Type", &M::Type), field("Source", &M::Source),
                         field("Destination", &M::Destination));
}

struct migrationContainer {
  std::string ID{};
  std::string Image{};
  // With the engine's leading "/".
  std::string Name{};
  migrationConfig Config{};
  migrationState State{};
  migrationNetworkSettings NetworkSettings{};
  std::optional<std::vector<migrationMount>> Mounts{};

  friend bool operator==(const migrationContainer&, const migrationContainer&) = default;
};

constexpr auto jsonFields(json::Tag<migrationContainer>) {
  using json::field;
  using C = migrationContainer;
  return json::record<C>("migrationContainer", field("ID", &C::ID), field("Image", &C::Image),
                         field("Name", &C::Name), field("Config", &C::Config), field("State", &C::State),
                         field("NetworkSettings", &C::NetworkSettings), field("Mounts", &C::Mounts));
}

inline constexpr std::size_t kContainerInspectionLimit = 1048576;

// The raw output of `container inspect` for one id.
using containerInspector = std::function<Result<std::string>(const Context&, std::string_view id)>;

Result<migrationContainer> reviewedMigrationContainer(const Context& ctx, std::string_view id,
                                                      std::string_view image, std::string_view service,
                                                      const containerInspector& inspect,
                                                      const LegacyPolicy& policy);

// The API's database URL pointed at the one address of the reviewed MySQL
// container on a network both share.
Result<std::string> legacyMySQLURL(const Context& ctx, std::string_view mysqlId, std::string_view mysqlImage,
                                   std::string_view expectedSecret, const containerInspector& inspect,
                                   const LegacyPolicy& policy);

// The host directory that holds the gateway's OPC UA PKI.
Result<std::string> gatewayPKIMount(const migrationContainer& gateway);

Result<std::string> originalAPISecret(const migrationContainer& api);

}  // namespace zorv::manager
