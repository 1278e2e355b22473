#pragma once

// Test-only: a Manager over the switch fixture's tree whose services offer
// the boot and endpoint extensions, with one compiled release installed and
// helpers that write the journal and the launch pointer selecting it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/boot.hpp"
#include "tests/support/boot_doubles.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager::testing {

// The operation id of the journals the fixture writes.
inline constexpr const char* kOperation = "5b0c3a2e-7f1d-4c8a-9e6b-2d4f6a8c0e1f";

class BootFixture : public SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    boot = std::make_shared<RecordingBootServices>(log, t / "world/world.json");
    bm = withServices(boot);
    rel = layCompiledRelease(config, signer, "build-1");
  }

  Manager withServices(std::shared_ptr<Services> s, std::shared_ptr<ManagerNeighbours> n = nullptr) {
    auto built = New(std::move(s), state, n ? std::move(n) : neighbours, config);
    EXPECT_TRUE(built) << built.error().text();
    Manager made = *built;
    made.now = [] { return time::Instant::fromUnix(1765706400, 5); };
    return made;
  }

  // The journal in `phase`, with `release` as current when given, and the
  // launch pointer that matches it.
  void select(const ManagedRelease* release, const std::string& phase = "active") {
    Journal j;
    j.operationId = kOperation;
    j.operation = "activate";
    if (release != nullptr) j.current = release->release();
    ASSERT_TRUE(bm.save(j, phase));
    if (release != nullptr) {
      const Release r = release->release();
      ASSERT_TRUE(bm.point(&r, kOperation));
    }
  }
  void selectRel() { select(&rel); }
  void writePointer(const LaunchPointer& p) { ASSERT_TRUE(bm.writeJSON(bm.pointerPath(), p, 0644, 65536)); }
  [[nodiscard]] LaunchPointer matchingPointer() const {
    return {.formatVersion = 1,
            .releaseName = rel.name,
            .buildId = rel.manifest.buildId,
            .manifestSha256 = rel.manifestSha256,
            .operationId = kOperation};
  }
  void run(bool admitted) { boot->plain().setWorld({.running = rel.name, .admitted = admitted}); }
  // The lock is free again: another taker gets it.
  void expectLockFree() {
    auto again = bm.locked();
    ASSERT_TRUE(again) << again.error().text();
    (*again)();
  }
  [[nodiscard]] retainedBootScope expectedScope() const {
    return {.Identity = config.identity,
            .StateRoot = config.stateRoot,
            .OperationID = kOperation,
            .ReleaseName = rel.name,
            .ManifestSHA256 = rel.manifestSha256};
  }
  // Names of the calls that reached a service, the state or a neighbour,
  // without the release validation's compiled check.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& c : log->calls) {
      if (c.name != "validateCompiledReleaseForPurpose") out.push_back(c.name);
    }
    return out;
  }

  std::shared_ptr<RecordingBootServices> boot;
  Manager bm;
  ManagedRelease rel;
};

}  // namespace zorv::manager::testing
