/*
 * Sets up, for gtest cases, a fresh software installation whose current Manager is a signed native
 * build offering managed-host-control-v1. The same build is also copied to the recovery path. The
 * updater's Host is a ServiceHostDouble holding the unit text, the enrollment bytes and a
 * host-control change; its observe hook reports the refresh journal's phase on disk, so each
 * recorded host call carries the phase it saw. review builds the reviewed input from what the
 * double shows now, journalOf builds the journal a refresh of that input would write, and refresh
 * runs RefreshService. setUp must run first, since every helper reads s, manager and host.
 */
#pragma once

// Test-only: a never-activated production installation whose current
// Manager (also the protected recovery copy) is a stand-in that serves host
// control, with the unit file and the enrollment held by a host double. The
// installed unit is the one the bootstrap recorded, older than the one this
// Manager generates.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/software/service_refresh.hpp"
#include "tests/support/service_host_double.hpp"

namespace zorv::manager::testing {

// Default request id for journals, receipts and refresh calls; tests pass another id to show that
// lookups are keyed by it.
inline constexpr std::string_view kServiceId = "3a8c1f20-6b4d-4e9f-a1c2-d3e4f5a6b7c8";

// Hex of the text's SHA-256, the form every expected*Sha256 field of the reviewed input and the
// journal takes.
inline std::string hexOfText(std::string_view s) { return encoding::hexEncode(crypto::sha256(s)); }

// An unfinished refresh journal of the installation's enrollment, begun
// while release ran.
inline void writeUnfinishedServiceJournal(const SoftwareInstallation& s, const SoftwareRelease& release) {
  // The input digests below are taken from these same strings, so the journal's before and after
  // bytes agree with its reviewed input; after equals the unit the bench's double generates.
  const std::string before = "[Unit]\n", after = "[Unit]\nDescription=Manager\n";
  serviceRefreshState j;
  j.formatVersion = 1;
  j.identity = s.config.identity;
  j.requestId = std::string(kServiceId);
  j.candidate = release;
  j.health = {.projectId = s.config.identity.projectId,
              .profileId = s.config.identity.profileId,
              .version = release.version,
              .sha256 = release.sha256,
              .state = "inactive"};
  j.before = bytesOfText(before);
  j.after = bytesOfText(after);
  // A phase other than complete or recovered, so the journal counts as pending.
  j.phase = "stopping";
  j.updatedAt = "2026-12-16T07:00:00Z";
  j.input.expectedBinarySha256 = release.sha256;
  j.input.expectedUnitSha256 = hexOfText(before);
  j.input.expectedTemplateSha256 = hexOfText(after);
  fs::testing::writeFile(serviceRefreshPath(s.paths.stateRoot), json::encode(j, true) + "\n", 0600);
}

// Holds the installation, its signed Manager and the host double; ServiceLab runs setUp before
// each gtest case.
struct ServiceBench {
  // Lays the installation down afresh; the tree and the release are kept.
  void setUp() {
    // Removes the journals and receipts a previous case left, so each case starts with no refresh
    // on disk.
    std::filesystem::remove_all(s.paths.stateRoot + "/data");
    std::filesystem::create_directories(s.paths.stateRoot + "/data");
    s.updater.Config = s.config;
    s.updater.CodeRoot = s.paths.codeRoot;
    s.updater.write = nullptr;
    // The signed Manager is built once and reused by later setUp calls; an empty record name means
    // none was built yet.
    if (manager.record.name.empty()) manager = nativeManager({"managed-host-control-v1"});
    // serviceTemplatesFor accepts the bootstrap receipt only when its candidate equals this policy
    // record.
    s.updater.Policy.bootstrap = manager.record;
    s.install(manager);
    s.writeJournal({.formatVersion = 1, .current = manager.record});
    // The recovery copy holds the current Manager's bytes, which verifyHostControlPair requires
    // before host control.
    fs::testing::writeFile(s.paths.recoveryExecutable, manager.executable, 0755);
    host = std::make_shared<ServiceHostDouble>();
    // One inactive health report matching this release, with no build id.
    host->inspections = {health()};
    // Lets the double store, with each call, the journal phase on disk at that moment; seen()
    // reads it back.
    host->observe = [this] { return phase(); };
    host->recorded = "[Unit]\nDescription=Manager as the bootstrap wrote it\n";
    host->generated = "[Unit]\nDescription=Manager\n";
    host->hostControlUnit = "[Unit]\nDescription=Manager with host control\n";
    // The installed unit starts as the recorded one, so a plain refresh moves it to generated and
    // a host-control refresh moves it to hostControlUnit.
    host->unit = host->recorded;
    Config on = s.config;
    on.hostControl = true;
    // Pretty JSON with a trailing newline, the same shape HostControlTemplate builds for its after
    // bytes.
    host->enrollment = bytesOfText(json::encode(s.config, true) + "\n");
    host->change = hostControlServiceChange{.before = host->enrollment,
                                            .after = bytesOfText(json::encode(on, true) + "\n"),
                                            .privateSha256 = std::string(64, 'b')};
    // Mirrors the real publication switching the updater's Config: forward turns hostControl on,
    // reverse turns it off.
    host->switched = [this](bool reverse) { s.updater.Config.hostControl = !reverse; };
    s.updater.Host = host;
  }

  // Matches the current release and reports inactive with no build id; the journal checks refuse
  // any other project, version, executable, state or a build id.
  SoftwareHealth health() const {
    return {.projectId = s.config.identity.projectId,
            .profileId = s.config.identity.profileId,
            .version = manager.record.version,
            .sha256 = manager.record.sha256,
            .state = "inactive"};
  }

  // The review of what the host shows now.
  managerwire::ManagerServiceRefresh review(bool enableHostControl = false) const {
    // Digests come from host->unit at call time, so a review made after a publication describes
    // the new unit; with host control the template digest is the host-control unit's and the
    // enrollment and private digests come from the change.
    managerwire::ManagerServiceRefresh in;
    in.expectedBinarySha256 = manager.record.sha256;
    in.expectedUnitSha256 = hexOfText(host->unit);
    in.expectedTemplateSha256 = hexOfText(enableHostControl ? host->hostControlUnit : host->generated);
    if (enableHostControl) {
      in.enableHostControl = true;
      in.expectedConfigSha256 = hexOf(host->change->before);
      in.expectedPrivateSha256 = host->change->privateSha256;
    }
    return in;
  }

  // The journal a new attempt of input would write now, in phase.
  serviceRefreshState journalOf(const managerwire::ManagerServiceRefresh& input,
                                const std::string& phase = "stopping") const {
    // before is the unit installed now and after the unit the input asks for; the enrollment
    // change is set only with host control, since the journal checks refuse a change without it
    // and host control without one.
    serviceRefreshState j{
        .formatVersion = 1,
        .identity = s.config.identity,
        .requestId = std::string(kServiceId),
        .input = input,
        .candidate = manager.record,
        .health = health(),
        .before = bytesOfText(host->unit),
        .after = bytesOfText(input.enableHostControl ? host->hostControlUnit : host->generated),
        .phase = phase,
        .updatedAt = "2026-12-16T07:00:00.5Z"};
    if (input.enableHostControl) j.enrollment = *host->change;
    return j;
  }

  void writeJournal(const serviceRefreshState& j) const {
    fs::testing::writeFile(journalPath(), json::encode(j, true) + "\n", 0600);
  }

  std::string journalPath() const { return serviceRefreshPath(s.paths.stateRoot); }
  std::string receiptPath(std::string_view id = kServiceId) const {
    return serviceReceiptDirectory(s.paths.stateRoot) + "/" + std::string(id) + ".json";
  }

  // The phase on disk, "" without a journal.
  std::string phase() const {
    // "?" marks a journal that is present but does not strictly decode.
    if (!std::filesystem::exists(journalPath())) return "";
    serviceRefreshState j;
    if (!json::decodeStrict(fs::testing::slurp(journalPath()), j)) return "?";
    return j.phase;
  }

  serviceRefreshState journal() const {
    serviceRefreshState j;
    // EXPECT rather than ASSERT: an undecodable journal fails the case yet returns a default
    // state.
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(journalPath()), j));
    return j;
  }

  Status refresh(const managerwire::ManagerServiceRefresh& input, bool recover = false,
                 std::string_view id = kServiceId) const {
    return s.updater.RefreshService(Context::background(), id, input, recover);
  }

  // The host calls as "Op@phase on disk".
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& c : host->calls) out.push_back(c.op + "@" + c.seen);
    return out;
  }

  // Fails the nth call of op (1 the first) and no other.
  void failOnce(const std::string& op, int nth, const Error& e) {
    // Counting runs in the double's after hook, which replaces any earlier hook. For nth 3: calls
    // 1 and 2 pass, after call 2 the count is 2 and arms the failure, call 3 fails, and after it
    // the count is 3 and disarms it. For nth 1 the failure is armed before the first call.
    auto count = std::make_shared<int>(0);
    if (nth == 1) host->failures.emplace(op, e);
    host->after = [=, this](const std::string& called) {
      if (called != op) return;
      ++*count;
      if (*count == nth - 1) host->failures.emplace(op, e);
      if (*count == nth) host->failures.erase(op);
    };
  }

  // Every file of the data directory but the lock, with its digest.
  std::map<std::string, std::string> dataFiles() const {
    std::map<std::string, std::string> out;
    // Keyed by file name alone, not by path, and compared by digest; the lock file is left out.
    for (const auto& e : std::filesystem::recursive_directory_iterator(s.paths.stateRoot + "/data")) {
      if (e.is_regular_file() && e.path().filename() != "software-update.lock")
        out[e.path().filename().string()] = hexOfText(fs::testing::slurp(e.path().string()));
    }
    return out;
  }

  SoftwareInstallation s;
  SignedManager manager;
  std::shared_ptr<ServiceHostDouble> host;
};

class ServiceLab : public ::testing::Test, public ServiceBench {
 protected:
  void SetUp() override { setUp(); }
};

}  // namespace zorv::manager::testing
