#pragma once

// Test-only: an installation whose journal names the enrolled release, a
// host double that sees the journal's phase at every call, and signed
// update uploads (zips of the stand-in Manager) placed in the inbox.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/managerwire/software.hpp"
#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/software_host_double.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/zip_tools.hpp"

namespace zorv::manager::testing {

// A signed release archive of the stand-in Manager: its copy, tagged with
// the version, and the scenario it runs by (its version, then the given
// key=value lines), by default answering its self-test as staging expects.
struct Upload {
  std::string archive{};
  SignedManager release{};
  managerwire::ManagerSoftwareUpdate input{};
};

// Zipping and signing take the tools: each release once per test program.
// A size grows the executable to that many bytes with zeros that are never
// loaded.
inline const Upload& uploadOf(const std::string& version, const std::string& scenario = "",
                              std::size_t size = 0) {
  static std::map<std::tuple<std::string, std::string, std::size_t>, Upload> made;
  auto [it, fresh] = made.try_emplace({version, scenario, size});
  if (!fresh) return it->second;
  Upload& u = it->second;
  std::string executable = fs::testing::slurp(fakeProgram("zorv-fake-manager")) + "\n" + version + "\n";
  if (size != 0) executable.resize(size, '\0');
  u.archive = zorv::testing::zipTool(
      {{.name = "zorv-runtime-manager", .content = executable},
       {.name = "fake-manager.scenario", .content = "version=" + version + "\n" + scenario}});
  const std::string envelope = signedEnvelope(json::encode(managerMetadata(version, u.archive, executable)));
  const std::string digest = hexSha256(u.archive);
  u.release.executable = executable;
  u.release.record = {.name = version + "-" + digest.substr(0, 16),
                      .version = version,
                      .sha256 = hexSha256(executable),
                      .envelope = bytesOf(envelope)};
  u.input = {.package = "update-" + digest + ".zip",
             .sha256 = digest,
             .expectedBinarySha256 = "",
             .envelope = bytesOf(envelope)};
  return u;
}

inline constexpr std::string_view kUpdateId = "0d6f7c1e-3b2a-4c5d-8e9f-a0b1c2d3e4f5";

class UpdateLab : public ::testing::Test {
 protected:
  void SetUp() override {
    s.install(s.bootstrap);
    s.writeJournal({.formatVersion = 1, .current = s.bootstrap.record});
    host = std::make_shared<SoftwareHostDouble>();
    host->inspections = {healthOf(s.bootstrap.record)};
    host->observe = [this] { return journalPhase(); };
    s.updater.Host = host;
    s.updater.timings.preflight = std::chrono::seconds(2);
    s.updater.timings.preflightPoll = std::chrono::milliseconds(10);
  }

  SoftwareHealth healthOf(const SoftwareRelease& r, std::string state = "active") const {
    return {.projectId = s.config.identity.projectId,
            .profileId = s.config.identity.profileId,
            .version = r.version,
            .sha256 = r.sha256,
            .state = std::move(state),
            .buildId = "build-7"};
  }

  // Places the upload in the inbox and returns its input for the running
  // release.
  managerwire::ManagerSoftwareUpdate offer(const Upload& u) const {
    fs::testing::writeFile(s.config.inbox + "/" + u.input.package, u.archive, 0600);
    managerwire::ManagerSoftwareUpdate in = u.input;
    in.expectedBinarySha256 = s.bootstrap.record.sha256;
    return in;
  }

  std::string journalBytes() const { return fs::testing::slurp(softwareJournalPath(s.paths.stateRoot)); }

  SoftwareState journal() const {
    SoftwareState state;
    EXPECT_TRUE(json::decodeStrict(journalBytes(), state));
    return state;
  }

  // The phase on disk, "" when nothing is pending.
  std::string journalPhase() const {
    SoftwareState state;
    if (!json::decodeStrict(journalBytes(), state) || !state.pending) return "";
    return state.pending->phase;
  }

  SoftwareInstallation s;
  std::shared_ptr<SoftwareHostDouble> host;
};

}  // namespace zorv::manager::testing
