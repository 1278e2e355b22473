/*
 * Lays out a managed release whose manifest and build report carry the same runtime contract, with
 * the storage provider and required manager features taken from a shape, and whose report can hold
 * a catalogue of one line with one machine. The default shape is the fit case, and a test changes
 * one field to make the release unfit.
 */
#pragma once

// Test-only: an installed managed release fit for the first Runtime
// initialization: its contract requires the feature, names the storage
// provider, and its build report carries the compiled catalogue.

#include <string>
#include <vector>

#include "core/runtimecatalog/catalog.hpp"
#include "tests/support/managed_release.hpp"

namespace zorv::manager::testing {

// One line with one machine.
inline runtimecatalog::Catalog initializationCatalogue() {
  runtimecatalog::Catalog c;
  c.formatVersion = 1;
  c.lines.emplace().push_back({.id = "L1", .name = "Line one", .description = ""});
  c.machines.emplace().push_back({.id = "M1",
                                  .lineId = "L1",
                                  .name = "Press",
                                  .moduleType = "press",
                                  .position = 0,
                                  .revision = 1,
                                  .enabled = true});
  return c;
}

// The defaults give the fit case: build-1, sqlite storage, the catalogue present and the
// initialization feature required.
struct InitializationReleaseShape {
  std::string buildId = "build-1";
  std::string provider = "sqlite";
  bool catalogue = true;
  std::vector<std::string> features = {"runtime-initialization-v1"};
};

inline ManagedRelease layInitializationRelease(const Config& config,
                                               const zorv::testing::Ed25519Signer& signer,
                                               const InitializationReleaseShape& shape = {}) {
  // A single edit is applied to both the manifest and the report, so their contracts agree. The
  // manifest's runtime is dereferenced, so it must be present.
  auto contract = [shape](RuntimeContract& c) {
    c.storageProvider = shape.provider;
    c.requiredManagerFeatures = shape.features;
  };
  return layManagedRelease(config, signer,
                           {.buildId = shape.buildId,
                            .editManifest = [contract](Manifest& m) { contract(*m.runtime); },
                            .editReport =
                                [contract, shape](BuildReport& r) {
                                  contract(r.runtime);
                                  // Only the report gets the catalogue. When catalogue is false,
                                  // the field stays as layManagedRelease left it.
                                  if (shape.catalogue) r.initialization = initializationCatalogue();
                                }});
}

}  // namespace zorv::manager::testing
