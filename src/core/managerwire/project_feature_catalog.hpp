#pragma once

// Project feature catalogs: what one Manager executable, bound to its bytes,
// version and platform, says it can serve. Version 3 carries the reviewed
// Native34 provider profile that justifies the native features.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/provider_profile.hpp"

namespace zorv::managerwire {

// The members both catalog versions share, in their JSON order.
struct ProjectFeatureCatalogFields {
  json::Int catalogVersion = 0;
  std::string feature;
  json::Int managerProtocol = 0;
  std::string managerVersion;
  std::string platform;
  std::string managerSha256;
  std::string legacyCatalogSha256;
  std::optional<std::vector<std::string>> features;
  std::optional<Native34ProviderProfile> providerProfile;
  // Unset is not false: producing a catalog must state both explicitly.
  std::optional<bool> servicesStarted;
  std::optional<bool> plcContacted;

  bool operator==(const ProjectFeatureCatalogFields&) const = default;
};

using ProviderCheck = std::function<Status(const Native34ProviderProfile&)>;

struct ProjectFeatureCatalogV2 : ProjectFeatureCatalogFields {
  [[nodiscard]] Status Validate(std::string_view expectedPlatform,
                                std::string_view expectedManagerSha256) const;

  // The check behind every catalog validator. An outside-gate failure is
  // waived only for a software update whose provider this Manager has not
  // reviewed.
  [[nodiscard]] Status validateWithProvider(std::string_view expectedPlatform,
                                            std::string_view expectedManagerSha256,
                                            int expectedCatalogVersion, std::string_view expectedFeature,
                                            const ProviderCheck& providerCheck, bool softwareUpdate) const;
};

struct ProjectFeatureCatalogV3 : ProjectFeatureCatalogFields {
  [[nodiscard]] Status Validate(std::string_view expectedPlatform,
                                std::string_view expectedManagerSha256) const;
  // For the catalog a Manager about to be installed prints: bound to the
  // signed version, and its provider held only to the contract.
  [[nodiscard]] Status ValidateForSoftwareUpdate(std::string_view expectedPlatform,
                                                 std::string_view expectedManagerSha256,
                                                 std::string_view signedVersion) const;

  [[nodiscard]] ProjectFeatureCatalogV2 asV2() const { return ProjectFeatureCatalogV2{*this}; }
};

// One field table for both versions: the members live in the shared base.
template <class T>
constexpr auto projectFeatureCatalogFields(std::string_view name) {
  using F = ProjectFeatureCatalogFields;
  using json::field;
  using json::omitEmpty;
  using Strings = std::optional<std::vector<std::string>>;
  return json::record<T>(
      name, field<T, json::Int>("catalogVersion", &F::catalogVersion),
      field<T, std::string>("feature", &F::feature),
      field<T, json::Int>("managerProtocol", &F::managerProtocol),
      field<T, std::string>("managerVersion", &F::managerVersion),
      field<T, std::string>("platform", &F::platform),
      field<T, std::string>("managerSha256", &F::managerSha256),
      field<T, std::string>("legacyCatalogSha256", &F::legacyCatalogSha256),
      field<T, Strings>("features", &F::features),
      field<T, std::optional<Native34ProviderProfile>>("providerProfile", &F::providerProfile, omitEmpty),
      field<T, std::optional<bool>>("servicesStarted", &F::servicesStarted),
      field<T, std::optional<bool>>("plcContacted", &F::plcContacted));
}

constexpr auto jsonFields(json::Tag<ProjectFeatureCatalogV2>) {
  return projectFeatureCatalogFields<ProjectFeatureCatalogV2>("ProjectFeatureCatalogV2");
}

constexpr auto jsonFields(json::Tag<ProjectFeatureCatalogV3>) {
  return projectFeatureCatalogFields<ProjectFeatureCatalogV3>("ProjectFeatureCatalogV3");
}

}  // namespace zorv::managerwire
