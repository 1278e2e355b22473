#pragma once

// An installed release: the directory name under the release root and the
// signed manifest it holds.

#include <string>

#include "base/json/record.hpp"
#include "runtime/manager/releases/manifest.hpp"

namespace zorv::manager {

struct Release {
  std::string name;
  Manifest manifest;
  // manifestDigest of the exact bytes of the release's manifest.json.
  std::string manifestSha256;
};

constexpr auto jsonFields(json::Tag<Release>) {
  using json::field;
  return json::record<Release>("Release", field("name", &Release::name),
                               field("manifest", &Release::manifest),
                               field("manifestSha256", &Release::manifestSha256));
}

}  // namespace zorv::manager
