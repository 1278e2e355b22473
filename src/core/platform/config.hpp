#pragma once

// The encrypted configuration store shared by the product's components: a
// JSON configuration file whose secret part (a token and named credentials)
// is sealed with AES-256-GCM under a random machine key kept beside it as
// "machine.key". The Runtime's own config.json is such a store.

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/beneath.hpp"
#include "base/json/record.hpp"

namespace zorv::platform {

// The additional-data label of the Runtime's store. The Runtime backend
// seals its own config.json with the same bytes, so this value is a
// contract with it and never changes.
inline constexpr std::string_view kRuntimeStoreLabel = "zorv-runtime1";
static_assert(kRuntimeStoreLabel.size() == 13, "the Runtime's store label has 13 bytes");

// The additional-data label of the Connector's store, which a store given
// no label uses. A contract with the Connector, as the Runtime's is.
inline constexpr std::string_view kConnectorStoreLabel = "zorv-connector1";
static_assert(kConnectorStoreLabel.size() == 15, "the Connector's store label has 15 bytes");

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kMachineKeyFileName = "machine.key";
inline constexpr std::size_t kMachineKeySize = 32;

struct CredentialValue {
  std::string username;
  std::string password;
  std::string privateKey;
  std::string passphrase;
  std::string ca;
  friend bool operator==(const CredentialValue&, const CredentialValue&) = default;
};

struct Credential {
  std::string name;
  CredentialValue value;
  friend bool operator==(const Credential&, const Credential&) = default;
};

// An SSH target.
struct Target {
  std::string id;
  std::string host;
  json::Int sshPort = 0;
  std::string sshUser;
  std::string hostFingerprint;
  std::string credentialRef;
  std::string transport;
  std::string runtimePlatform;

  // sshPort, or 22 when it is 0.
  [[nodiscard]] json::Int effectivePort() const { return sshPort == 0 ? 22 : sshPort; }
  // The same host, effective port, user and fingerprint.
  [[nodiscard]] bool matches(const Target& o) const {
    return host == o.host && effectivePort() == o.effectivePort() && sshUser == o.sshUser &&
           hostFingerprint == o.hostFingerprint;
  }
  friend bool operator==(const Target&, const Target&) = default;
};

struct Config {
  std::string id;  // binds the sealed part to this file
  std::string name;
  std::string studio;
  bool trustedLan = false;
  std::vector<std::string> allowedOrigins;
  std::vector<Target> targets;
  bool autoUpdate = false;
  std::string updateStudio;
  std::string updateFeed;
  std::string releaseKey;
  std::map<std::string, std::string> managerInstallerKeys;
  // Sealed, never written in the clear. Absent and empty differ in the
  // sealed text (null against {}); every Load yields a map.
  std::optional<std::map<std::string, Credential>> credentials;
  std::string token;  // sealed
};

// The clear part only: the sealed members have no key here.
constexpr auto jsonFields(json::Tag<CredentialValue>) {
  using namespace json;
  return record<CredentialValue>("CredentialValue", field("username", &CredentialValue::username, omitEmpty),
                                 field("password", &CredentialValue::password, omitEmpty),
                                 field("privateKey", &CredentialValue::privateKey, omitEmpty),
                                 field("passphrase", &CredentialValue::passphrase, omitEmpty),
                                 field("ca", &CredentialValue::ca, omitEmpty));
}

constexpr auto jsonFields(json::Tag<Credential>) {
  using namespace json;
  return record<Credential>("Credential", field("name", &Credential::name),
                            field("value", &Credential::value));
}

constexpr auto jsonFields(json::Tag<Target>) {
  using namespace json;
  return record<Target>("Target", field("id", &Target::id, omitEmpty), field("host", &Target::host),
                        field("sshPort", &Target::sshPort), field("sshUser", &Target::sshUser),
                        field("hostFingerprint", &Target::hostFingerprint),
                        field("credentialRef", &Target::credentialRef, omitEmpty),
                        field("transport", &Target::transport, omitEmpty),
                        field("runtimePlatform", &Target::runtimePlatform, omitEmpty));
}

constexpr auto jsonFields(json::Tag<Config>) {
  using namespace json;
  return record<Config>(
      "Config", field("id", &Config::id), field("name", &Config::name),
      field("studio", &Config::studio, omitEmpty), field("trustedLan", &Config::trustedLan, omitEmpty),
      field("allowedOrigins", &Config::allowedOrigins), field("targets", &Config::targets),
      field("autoUpdate", &Config::autoUpdate), field("updateStudio", &Config::updateStudio, omitEmpty),
      field("updateFeed", &Config::updateFeed, omitEmpty),
      field("releaseKey", &Config::releaseKey, omitEmpty),
      field("managerInstallerKeys", &Config::managerInstallerKeys, omitEmpty));
}

// For a caller whose store lies in a directory another account writes:
// check is called with each opened file ("config.json" or "machine.key")
// before a byte of it is read, and no file is read beyond readLimit bytes
// (more fails with "<name> exceeds its read limit").
struct StoreOptions {
  std::function<Status(const fs::File& file, std::string_view name)> check;
  std::size_t readLimit = std::numeric_limits<std::size_t>::max();
};

class Store {
 public:
  // The store of dir's config.json. label is the additional-data label of
  // the component whose store it is; an empty label is the Connector's.
  Store(fs::Root dir, std::string label, StoreOptions options = {});
  // The store of the file at configPath; its directory is opened first and
  // created with mode 0700 when missing.
  static Result<Store> open(std::string_view configPath, std::string label, StoreOptions options = {});

  // The configuration with its sealed part opened. Errors of reading either
  // file, absence included, are returned unchanged.
  Result<Config> Load();
  // Seals and writes config; creates machine.key first when it is missing.
  Status Save(const Config& config);
  // Load, change, Save under one hold of the lock; a failing change writes
  // nothing. The save seals with the key bytes the load read.
  Status Update(const std::function<Status(Config&)>& change);
  // Creates a new configuration when config.json is missing; an existing
  // one, even one that cannot be opened, is never replaced.
  Status Initialize();

  [[nodiscard]] const fs::Root& directory() const { return dir_; }

 private:
  struct Loaded;
  Store(fs::Root dir, std::string configName, std::string label, StoreOptions options);
  Result<std::string> readFile(std::string_view name) const;
  Result<Loaded> loadLocked() const;
  Result<std::string> readOrCreateKey() const;
  Status saveLocked(const Config& config, std::string_view key) const;
  Status replaceConfig(std::string_view content) const;

  fs::Root dir_;
  std::string configName_;
  std::unique_ptr<std::mutex> mu_;
  std::string label_;
  StoreOptions options_;
};

}  // namespace zorv::platform
