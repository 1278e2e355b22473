/*
 * Builds a test installation enrolled for native protocol 31. Its current and recovery Manager is
 * one signed executable whose self-test reports the features member. A NativeHostDouble holds the
 * two policy files. setUp must run before any other helper: it installs the Manager, writes the
 * software journal, copies the recovery executable and seeds the host with one active inspection
 * and policy files encoded from the config and viewer(). review() and stepped() read the host's
 * files at the moment they are called, so they follow whatever earlier steps left. refresh drives
 * RefreshNativeCompatibility; phase, journal, seen and journalBytes read back what it left.
 */
#pragma once

// Test-only: a production installation enrolled for native protocol 31,
// whose current Manager (also the protected recovery copy) is a stand-in
// that declares every feature the native steps ask for, with the two policy
// files held by a host double.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/json/record.hpp"
#include "core/managerwire/native_compatibility.hpp"
#include "runtime/manager/software/native_compatibility.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "tests/support/native_host_double.hpp"
#include "tests/support/stand_in_manager.hpp"

namespace zorv::manager::testing {

using Protocols = std::vector<json::Int>;

// Default for the features member. setUp builds the Manager from that member, so changing it
// before setUp changes what the self-test declares.
inline const std::vector<std::string> kNativeStepFeatures = {
    "native-protocol-32-v1", "manager-native-compatibility-refresh-v1", "native-protocol-33-v1",
    "manager-native-numeric-compatibility-v1", "compiled-presentation-abi2-v1"};

// The self-test report of a stand-in Manager of version that declares
// features.
inline std::string selfTestReport(const std::vector<std::string>& features, const std::string& version) {
  std::string list;
  // Quotes each feature and joins them with commas: {"a", "b"} gives "a","b". Features are not
  // escaped, so they must not contain quotes or backslashes.
  for (const std::string& f : features) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  return R"({"application":"Zorv Runtime Manager","features":[],"managerProtocol":1,"plcContacted":false,)"
         R"("projectFeatures":[)" +
         list + R"(],"servicesStarted":false,"stateSchema":1,"version":")" + version + R"("})";
}

inline SignedManager nativeManager(const std::vector<std::string>& features,
                                   const std::string& version = "0.47.32") {
  zorv::testing::StandInManager m;
  // The Manager's script only writes this self-test report, and the script is then signed under
  // the given version.
  m.writes.push_back({.text = selfTestReport(features, version)});
  return signedManager(version, zorv::testing::standInManagerScript(m));
}

inline json::Bytes bytesOfText(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string textOf(const json::Bytes& b) { return {b.begin(), b.end()}; }
inline std::string hexOf(const json::Bytes& b) { return encoding::hexEncode(crypto::sha256(b)); }

inline constexpr std::string_view kNativeId = "5b3f0c9e-7d2a-4e61-9f08-1c2d3e4f5a6b";

// The installation with its host; setUp builds it afresh.
struct NativeBench {
  void setUp() {
    // Sets protocol 31 before the config is copied into the updater and encoded into the host's
    // enrollment, so running config and files agree.
    s.config.nativeProtocols = Protocols{31};
    s.updater.Config = s.config;
    manager = nativeManager(features);
    s.updater.Policy.bootstrap = manager.record;
    s.install(manager);
    s.writeJournal({.formatVersion = 1, .current = manager.record});
    // The recovery copy is the same executable, so review() can give one digest for both Manager
    // and recovery.
    fs::testing::writeFile(s.paths.recoveryExecutable, manager.executable, 0755);
    host = std::make_shared<NativeHostDouble>();
    host->inspections = {health()};
    // Reports the journal phase on disk at each host call; seen() pairs it with the op name.
    host->observe = [this] { return phase(); };
    host->files = {.Enrollment = bytesOfText(json::encode(s.config) + "\n"),
                   .Viewer = bytesOfText(json::encode(viewer()))};
    s.updater.Host = host;
  }

  ViewerEnrollment viewer(const Protocols& protocols = {31}) const {
    ViewerEnrollment v;
    v.formatVersion = 1;
    v.mode = s.config.mode;
    v.platform = s.config.platform;
    v.projectId = s.config.identity.projectId;
    v.profileId = s.config.identity.profileId;
    v.releaseRoot = s.config.releaseRoot;
    v.trustedKeys = s.config.trustedKeys;
    v.backendProtocols = s.config.backendProtocols;
    v.nativeProtocols = protocols;
    // Nonzero and distinct accounts, as matchingPair requires.
    v.backendUid = 990;
    v.rendererUid = 991;
    v.nativeSocketDirectory = "/run/zorv-runtime-native";
    return v;
  }

  SoftwareHealth health(std::string state = "active") const {
    return {.projectId = s.config.identity.projectId,
            .profileId = s.config.identity.profileId,
            .version = manager.record.version,
            .sha256 = manager.record.sha256,
            .state = state,
            .buildId = state == "inactive" ? "" : "build-7"};
  }

  // The review of the files the host holds now, confirmed.
  managerwire::ManagerNativeCompatibility review(json::Int target = 0) const {
    // Uses the digests of the host's files as they are now. With the default target 0, the review
    // asks for the step from {31} to {31, 32}.
    return {.expectedEnrollmentSha256 = hexOf(host->files.Enrollment),
            .expectedViewerSha256 = hexOf(host->files.Viewer),
            .expectedManagerSha256 = manager.record.sha256,
            .expectedRecoverySha256 = manager.record.sha256,
            .allowRuntimeRestart = true,
            .targetProtocol = target};
  }

  std::string journalPath() const { return nativeCompatibilityPath(s.paths.stateRoot); }

  // The phase on disk, "" without a journal.
  std::string phase() const {
    // Gives "" without a journal and "?" for one that does not decode, so a test can tell absent
    // from corrupt.
    if (!std::filesystem::exists(journalPath())) return "";
    nativeCompatibilityJournal j;
    if (!json::decodeStrict(fs::testing::slurp(journalPath()), j)) return "?";
    return j.phase;
  }

  nativeCompatibilityJournal journal() const {
    nativeCompatibilityJournal j;
    // A decode failure fails the test, not the call, and a default journal is then returned.
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(journalPath()), j));
    return j;
  }

  Status refresh(const managerwire::ManagerNativeCompatibility& input, bool recover = false,
                 std::string_view id = kNativeId) {
    return s.updater.RefreshNativeCompatibility(Context::background(), id, input, recover);
  }

  // The files of the step from the host's files now.
  nativeCompatibilityFiles stepped(json::Int target = 0) const {
    // The call to value() presumes the step is legal for the host's current files.
    return nativeCompatibilityChangeTarget(host->files.Enrollment, host->files.Viewer, target,
                                           s.updater.Config)
        .value();
  }

  // The host calls as "Op@phase on disk".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& c : host->calls) out.push_back(c.op + "@" + c.seen);
    return out;
  }

  // Fails the nth call of op (1 the first) and no other; then runs also.
  void failOnce(const std::string& op, int nth, const Error& e, std::function<void()> also = {}) {
    // Arms the failure at once when nth is 1. Otherwise it is armed after call nth-1, so only call
    // nth meets it. It is removed after call nth, and then also runs. Example with nth 3: call 2
    // arms it, call 3 fails and disarms. Assigning after replaces any earlier hook, so only the
    // last failOnce is in force.
    auto count = std::make_shared<int>(0);
    if (nth == 1) host->failures.emplace(op, e);
    host->after = [=, this](const std::string& called) {
      if (called != op) return;
      ++*count;
      if (*count == nth - 1) host->failures.emplace(op, e);
      if (*count == nth) {
        host->failures.erase(op);
        if (also) also();
      }
    };
  }

  std::string journalBytes() const {
    // Holds the raw journal text, "" when absent, for comparing journals byte for byte.
    return std::filesystem::exists(journalPath()) ? fs::testing::slurp(journalPath()) : "";
  }

  SoftwareInstallation s;
  // What the current Manager declares.
  std::vector<std::string> features = kNativeStepFeatures;
  SignedManager manager;
  std::shared_ptr<NativeHostDouble> host;
};

// gtest fixture that rebuilds the bench before each test.
class NativeLab : public ::testing::Test, public NativeBench {
 protected:
  void SetUp() override { setUp(); }
};

}  // namespace zorv::manager::testing
