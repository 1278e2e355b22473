/*
 * Turns a state manifest into the bytes of manifest.json through the record's JSON encoder.
 */
#include "runtime/manager/state/state_manifest.hpp"

namespace zorv::manager {

std::string encodeStateManifest(const stateManifest& manifest) { return json::encode(manifest); }

}  // namespace zorv::manager
