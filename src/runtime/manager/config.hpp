#pragma once

// The enrollment: which device this is and where the Manager keeps its
// trees. Host provisioning writes it; every role reads and validates it
// before doing anything else, and nobody changes it afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/patterns.hpp"

namespace zorv::manager {

// The device's project and profile, written at the top level of the records
// that carry them.
struct Identity {
  std::string projectId;
  std::string profileId;
  friend bool operator==(const Identity&, const Identity&) = default;
};

constexpr auto jsonFields(json::Tag<Identity>) {
  using namespace json;
  return record<Identity>("Identity", field("projectId", &Identity::projectId),
                          field("profileId", &Identity::profileId));
}

struct Config {
  json::Int formatVersion = 0;
  std::string mode;
  Identity identity;
  std::string stateRoot;
  std::string releaseRoot;
  std::string runtimeDataRoot;
  std::string inbox;
  std::string platform;
  // Absent lists and maps are kept apart from empty ones: their encoding
  // must read back byte for byte.
  std::optional<std::map<std::string, std::string>> trustedKeys;
  std::optional<std::vector<std::string>> backendProtocols;
  std::optional<std::vector<json::Int>> nativeProtocols;
  json::Int backupDays = 0;
  std::uint32_t operatorUid = 0;
  bool hostControl = false;

  [[nodiscard]] bool production() const { return mode == "production"; }
  friend bool operator==(const Config&, const Config&) = default;
};

constexpr auto jsonFields(json::Tag<Config>) {
  using namespace json;
  return record<Config>(
      "Config", field("formatVersion", &Config::formatVersion), field("mode", &Config::mode),
      embed(&Config::identity), field("stateRoot", &Config::stateRoot),
      field("releaseRoot", &Config::releaseRoot), field("runtimeDataRoot", &Config::runtimeDataRoot),
      field("inbox", &Config::inbox), field("platform", &Config::platform),
      field("trustedKeys", &Config::trustedKeys), field("backendProtocols", &Config::backendProtocols),
      field("nativeProtocols", &Config::nativeProtocols), field("backupDays", &Config::backupDays),
      field("operatorUid", &Config::operatorUid, omitEmpty),
      field("hostControl", &Config::hostControl, omitEmpty));
}

// The owner-only private settings of the backend and the state backups.
// Nothing is checked on reading: each field is enforced where it is used.
struct PrivateSettings {
  json::Int port = 0;
  std::optional<std::map<std::string, std::string>> environment;
  std::string backupPassphrase;
  std::string mysqlAdminUrl;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string nativeSocketDirectory;
  std::uint32_t rendererUid = 0;
  std::uint32_t rendererGid = 0;
  std::string windowsRendererSid;

  friend bool operator==(const PrivateSettings&, const PrivateSettings&) = default;
};

constexpr auto jsonFields(json::Tag<PrivateSettings>) {
  using namespace json;
  using P = PrivateSettings;
  return record<P>(
      "PrivateSettings", field("port", &P::port), field("environment", &P::environment),
      field("backupPassphrase", &P::backupPassphrase), field("mysqlAdminUrl", &P::mysqlAdminUrl, omitEmpty),
      field("uid", &P::uid, omitEmpty), field("gid", &P::gid, omitEmpty),
      field("nativeSocketDirectory", &P::nativeSocketDirectory, omitEmpty),
      field("rendererUid", &P::rendererUid, omitEmpty), field("rendererGid", &P::rendererGid, omitEmpty),
      field("windowsRendererSid", &P::windowsRendererSid, omitEmpty));
}

// The identifier patterns every subsystem shares; compiled once.
using managerwire::featurePattern;
using managerwire::identifierPattern;
using managerwire::sha256Pattern;
using managerwire::versionPattern;
// Container image references of a legacy installation.
extern const managerwire::Pattern imageReferencePattern;
// The only transient directories a legacy installation's description may
// name, by name to host path.
extern const std::map<std::string, std::string> legacyTransientDirectories;

// Reads, decodes and validates the enrollment at path; in production the
// path itself must be absolute, normalized and root protected.
Result<Config> LoadConfig(std::string_view path);

// The rules that make an enrollment valid, checked in a fixed order; the
// first broken one is reported.
Status Validate(const Config& config);

// Creates the Manager's state directories and the release root where
// missing, and checks each as a trusted path.
Status PrepareLayout(const Config& config);

// The path rule for the private settings file.
Status CheckPrivateSettings(std::string_view path, const Config& config);

}  // namespace zorv::manager
