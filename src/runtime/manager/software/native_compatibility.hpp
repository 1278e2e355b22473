#pragma once

// The journal of the native compatibility refresh, as the software
// operations read it.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/software/software_result.hpp"

namespace zorv::manager {

// The exact bytes of the two policy files.
struct nativeCompatibilityFiles {
  json::Bytes Enrollment{};
  json::Bytes Viewer{};

  friend bool operator==(const nativeCompatibilityFiles&, const nativeCompatibilityFiles&) = default;
};

constexpr auto jsonFields(json::Tag<nativeCompatibilityFiles>) {
  using json::field;
  using F = nativeCompatibilityFiles;
  return json::record<F>("nativeCompatibilityFiles", field("Enrollment", &F::Enrollment),
                         field("Viewer", &F::Viewer));
}

// <stateRoot>/data/native-compatibility.json.
struct nativeCompatibilityJournal {
  json::Int formatVersion = 0;
  Identity identity{};
  std::string requestId{};
  managerwire::ManagerNativeCompatibility input{};
  nativeCompatibilityFiles before{};
  nativeCompatibilityFiles after{};
  SoftwareHealth health{};
  std::string phase{};
  std::string updatedAt{};

  friend bool operator==(const nativeCompatibilityJournal&, const nativeCompatibilityJournal&) = default;
};

constexpr auto jsonFields(json::Tag<nativeCompatibilityJournal>) {
  using json::field;
  using J = nativeCompatibilityJournal;
  return json::record<J>("nativeCompatibilityJournal", field("formatVersion", &J::formatVersion),
                         json::embed(&J::identity), field("requestId", &J::requestId),
                         field("input", &J::input), field("before", &J::before), field("after", &J::after),
                         field("health", &J::health), field("phase", &J::phase),
                         field("updatedAt", &J::updatedAt));
}

// None when the journal does not exist. Until the refresh that writes it is
// part of this build, a journal present (or one that cannot be looked up) is
// refused rather than judged, so that no caller ever takes it for a pass.
Result<std::optional<nativeCompatibilityJournal>> readNativeCompatibility(const Config& config);

}  // namespace zorv::manager
