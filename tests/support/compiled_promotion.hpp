#pragma once

// Test-only: what "stage" hands the promotion of a compiled release: a
// transfer directory holding the four envelope files as uploaded, with its
// record, and a staged payload directory in a ".compiled-payload-" directory
// of the release root. The release is laid out first under a scratch
// release root, so that the real one starts without it.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/time/time.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// A Manager with its roots under root, trusting signer as "company-2026",
// writing durably, its clock fixed.
inline Manager compiledTestManager(const std::string& root, const zorv::testing::Ed25519Signer& signer) {
  Manager m;
  m.config = withRootsUnder(validConfig(), root);
  m.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
  for (const std::string& dir : {m.config.stateRoot + "/data", m.config.releaseRoot, m.config.inbox}) {
    std::filesystem::create_directories(dir);
  }
  m.write = writeDocumentDurable;
  m.now = [] { return time::parseRfc3339("2026-12-14T12:00:00Z").value(); };
  return m;
}

// A Linux native release qualified against the reviewed Native34 provider,
// as promotion's compatibility check wants one from a device that accepts
// protocol 34.
inline void qualifyNative(Manifest& m) {
  m.artifacts[0].applicationVersion = "0.11.13";
  RuntimeContract& c = *m.runtime;
  c.managerFeatureCatalogVersion = 3;
  c.requiredManagerFeatures = {"compiled-presentation-abi2-v1",
                               "compiled-presentation-v1",
                               "manager-native-state-compatibility-v1",
                               "manager-project-feature-catalog-v2",
                               "manager-project-feature-catalog-v3",
                               "native-protocol-33-v1",
                               "native-protocol-34-v1"};
  c.providerQualificationId = "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
  c.providerRuntimeVersion = "0.11.13";
}

struct CompiledStaging {
  CompiledRelease built;
  compiledTransfer transfer;
  std::string target;  // <releaseRoot>/<release name>

  // A fresh copy of the release's payload, as assemble leaves it.
  [[nodiscard]] std::string stagePayload(const Config& config) const {
    static int count = 0;
    const std::string parent = config.releaseRoot + "/.compiled-payload-test" + std::to_string(++count);
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 0700);
    const std::string staged = parent + "/stage";
    std::filesystem::copy(built.release.dir + "/payload", staged, std::filesystem::copy_options::recursive);
    return staged;
  }
};

// The transfer's record and envelope under id, for the release that options
// builds; the manager's config must trust signer under "company-2026". Each
// staging needs an id of its own.
inline CompiledStaging compiledStaging(const Manager& manager, const zorv::testing::Ed25519Signer& signer,
                                       const std::string& scratchRoot, const std::string& id,
                                       const CompiledReleaseSpec& spec = {}) {
  CompiledStaging out;
  Config scratch = manager.config;
  scratch.releaseRoot = scratchRoot;
  std::filesystem::create_directories(scratchRoot);
  out.built = layCompiledRelease(scratch, signer, spec);
  out.target = manager.config.releaseRoot + "/" + out.built.release.name;
  out.transfer.formatVersion = 1;
  out.transfer.identity = manager.config.identity;
  out.transfer.status = presentationPreparationTemplate();
  out.transfer.status.transferId = id;
  out.transfer.status.manifestSha256 = out.built.release.manifestSha256;
  const std::string dir = presentationTransfersRoot(manager.config) + "/" + id;
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(writeTransfer(manager, out.transfer));
  for (const char* name :
       {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
    std::filesystem::copy_file(out.built.release.dir + "/" + name, dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((dir + "/" + name).c_str(), 0600);
  }
  return out;
}

}  // namespace zorv::manager::testing
