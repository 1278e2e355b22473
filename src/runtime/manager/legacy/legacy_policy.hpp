#pragma once

// The reference to the encrypted copy of the original installation's data,
// as the capture records carry it. Its members equal those of the original
// copy's own reference, but it is checked by other rules and stays a type of
// its own.

#include <string>

#include "base/json/record.hpp"

namespace zorv::manager {

struct OriginalBundleReference {
  json::Int formatVersion = 0;
  std::string projectId{};
  std::string profileId{};
  std::string id{};
  std::string buildId{};
  std::string protocolVersion{};
  // Size of the encrypted file.
  json::Int bytes = 0;
  // SHA-256 of the encrypted file.
  std::string sha256{};

  friend bool operator==(const OriginalBundleReference&, const OriginalBundleReference&) = default;
};

constexpr auto jsonFields(json::Tag<OriginalBundleReference>) {
  using json::field;
  using R = OriginalBundleReference;
  return json::record<R>(
      "OriginalBundleReference", field("formatVersion", &R::formatVersion), field("projectId", &R::projectId),
      field("profileId", &R::profileId), field("id", &R::id), field("buildId", &R::buildId),
      field("protocolVersion", &R::protocolVersion), field("bytes", &R::bytes), field("sha256", &R::sha256));
}

}  // namespace zorv::manager
