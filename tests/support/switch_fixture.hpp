/*
 * A test base for the release switch and its recovery. It builds a Manager over recording doubles
 * and passes every durable write through an optional hook that can delegate, alter or fail it. It
 * also offers readers for the raw and parsed journal and pointer. `layCompiledRelease` lays a
 * signed format 5 release whose compiled artifact the neighbours double accepts.
 */
#pragma once

// Test-only: a Manager over a private tree with recording doubles and
// installed managed releases, for the release switch and its recovery. The
// Manager's roots lie under <tree>/roots and the doubles' world under
// <tree>/world, so that a fault hook limited to the roots counts only the
// Manager's own durable steps.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/releases/activation.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// A compiled (format 5) release whose compiled part the neighbours double
// accepts; releases built with the same applicationVersion may share data.
inline ManagedRelease layCompiledRelease(const Config& config, const zorv::testing::Ed25519Signer& signer,
                                         const std::string& buildId,
                                         const std::function<void(Manifest&)>& edit = {}) {
  // The caller's `edit` runs last, after these defaults, so a case can override any of them.
  return layManagedRelease(config, signer,
                           {.buildId = buildId,
                            .payload = {{"payload/bin/zorv-runtime", "x"}},
                            .editManifest = [edit](Manifest& m) {
                              m.formatVersion = 5;
                              // A compiled release carries no payload report digest.
                              m.payloadReportSha256.clear();
                              m.artifacts = {{.name = "compiled-presentation.json",
                                              .component = "runtime",
                                              .applicationVersion = "1.0.0",
                                              .image = "",
                                              .imageId = ""}};
                              // A fixed 64-character digest, not computed from any file's content.
                              m.hashes = {{"compiled-presentation.json", std::string(64, 'f')}};
                              // Only a Manager that offers this feature may take the release.
                              m.runtime->requiredManagerFeatures = {"compiled-presentation-v1"};
                              if (edit) edit(m);
                            }});
}

class SwitchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    config = validConfig();
    config.stateRoot = t / "roots/state";
    config.releaseRoot = t / "roots/releases";
    config.runtimeDataRoot = t / "roots/data-root";
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(t / "world");
    std::filesystem::create_directories(config.releaseRoot);
    log->journalPath = config.stateRoot + "/data/journal.json";
    services = std::make_shared<RecordingServices>(log, t / "world/world.json");
    state = std::make_shared<RecordingState>(log, t / "world", config);
    neighbours = std::make_shared<RecordingNeighbours>(log);
    // The recording state double is the controller by default, and `build` takes another one when
    // a case needs it.
    m = build(state);
  }

  Manager build(std::shared_ptr<StateController> controller) {
    auto built = New(services, std::move(controller), neighbours, config);
    EXPECT_TRUE(built) << built.error().text();
    Manager made = *built;
    made.now = [] { return time::Instant::fromUnix(1765706400, 5); };
    auto inner = made.write;
    // The hook is read on each call, not at build time, so a case may set or clear it after the
    // Manager exists.
    made.write = [this, inner](std::string_view path, std::string_view encoded, mode_t mode,
                               std::size_t limit) {
      // The hook gets the real writer as its last argument, so it can pass a write through, change
      // its bytes or refuse it.
      return writeHook ? writeHook(path, encoded, mode, limit, inner) : inner(path, encoded, mode, limit);
    };
    return made;
  }

  [[nodiscard]] std::string journalBytes() const { return fs::testing::slurp(m.journalPath()); }
  [[nodiscard]] std::string pointerBytes() const { return fs::testing::slurp(m.pointerPath()); }
  [[nodiscard]] Journal journal() const {
    JournalResult r = m.readJournal();
    // A failed read marks the test failed, but the journal as read is still returned.
    EXPECT_TRUE(r.status) << r.status.error().text();
    return r.journal;
  }
  [[nodiscard]] bool pointerExists() const { return std::filesystem::exists(m.pointerPath()); }

  using Writer = std::function<Status(std::string_view, std::string_view, mode_t, std::size_t)>;
  std::function<Status(std::string_view, std::string_view, mode_t, std::size_t, const Writer&)> writeHook;

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingServices> services;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<RecordingNeighbours> neighbours;
  Manager m;
};

}  // namespace zorv::manager::testing
