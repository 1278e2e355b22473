/*
 * A test base that builds a Manager over recording doubles, with a presentation backend double,
 * and lays two signed compiled releases, A and B, that differ only in one web file. SetUp makes
 * fresh roots and a world directory, builds the doubles, and wraps the Manager's writer so a test
 * can make chosen paths fail. `running` puts the device on disk and in the doubles as if a release
 * were installed and serving. `stage` then writes a transfer record for one release, and
 * `activate` drives it. The readers `stored`, `pointerOnDisk` and `journalOnDisk` report what the
 * run left behind, and `verdict` reduces a Status to a comparable string.
 */
#pragma once

// Test-only: a Manager whose supervisor double offers the presentation
// channel, two compiled releases A and B of one project and engine, and a
// compiled transfer record staged for either.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_swap.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/durable_unix.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/presentation_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager::testing {

// The single transfer id that `stage` writes and `stored` reads back, so a case holds at most one
// staged transfer.
inline const std::string kTransferId = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline managerwire::PresentationRequest activateRequest() {
  managerwire::PresentationRequest r;
  r.action = "activate";
  return r;
}

class SwapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables set up afresh per case, each in roots of its own.
    const std::string round = std::to_string(rounds_++);
    // mkdtemp leaves the tree at mode 0700, and this widens it to 0755 before anything is made
    // under it.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    rootsDir = t / ("roots" + round);
    config = withRootsUnder(validConfig(), rootsDir);
    // Binds the key name to this fixture's signer, so the releases laid below with `signer` verify
    // against the config.
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.releaseRoot);
    worldDir = t / ("world" + round);
    const std::string& world = worldDir;
    std::filesystem::create_directories(world);
    log = std::make_shared<CallLog>();
    // Clears any failure hook set earlier, so a previous setup cannot make writes fail.
    failWrite = {};
    log->journalPath = config.stateRoot + "/data/journal.json";
    recording = std::make_shared<RecordingServices>(log, world + "/world.json");
    // The backend double wraps the recording services and becomes the Services the Manager is
    // built on, so its presentation calls reach the same world file.
    backend = std::make_shared<PresentationBackendDouble>(recording, config);
    state = std::make_shared<RecordingState>(log, world, config);
    neighbours = std::make_shared<RecordingNeighbours>(log);
    // Must follow the doubles, because `build` passes `state` and `neighbours` to New.
    m = build(backend);
    // `backendFiles` is read here, so a case must set it before SetUp runs.
    a = layCompiledRelease(
        config, signer, {.kind = GraphKind::web, .files = backendFiles, .editGraph = {}, .editManifest = {}});
    std::map<std::string, std::string> filesOfB = backendFiles;
    // Changing this one file gives B a manifest digest different from A's while engine and project
    // stay the same.
    filesOfB["web/app.js"] = "another page";
    b = layCompiledRelease(config, signer,
                           {.kind = GraphKind::web, .files = filesOfB, .editGraph = {}, .editManifest = {}});
    // Lets the backend double map each release's manifest digest to its presentation id; `running`
    // carries this map over when it resets the model.
    backend->model.presentationOf = {{a.release.manifestSha256, a.graph.presentationId},
                                     {b.release.manifestSha256, b.graph.presentationId}};
  }

  Manager build(std::shared_ptr<Services> services) {
    auto built = New(std::move(services), state, neighbours, config);
    EXPECT_TRUE(built) << built.error().text();
    Manager made = *built;
    // A fixed clock keeps every timestamp the Manager writes the same from run to run.
    made.now = [] { return time::Instant::fromUnix(1765706400, 5); };
    auto inner = made.write;
    made.write = [this, inner](std::string_view path, std::string_view encoded, mode_t mode,
                               std::size_t limit) -> Status {
      // When the hook returns true for a path, the write fails with the path in the message and
      // the real writer is never called.
      if (failWrite && failWrite(path)) return fail("injected write failure: " + std::string(path));
      return inner(path, encoded, mode, limit);
    };
    return made;
  }

  // The device runs the release with this pointer's base, backend admitted.
  void running(const CompiledRelease& r, std::uint64_t generation,
               const CompiledRelease* selected = nullptr) {
    Journal j;
    j.formatVersion = 1;
    j.operationId = "5b6b3b3e-4a0b-4c38-9a77-8d1e2f3a4b5c";
    j.operation = "install";
    j.current = r.release.release();
    // Order matters: the journal is saved first, then the world, the pointer and the backend
    // model, so all of them agree on the running release before a case starts.
    ASSERT_TRUE(m.save(j, "active"));
    recording->setWorld({.running = r.release.name, .admitted = true});
    // With `selected`, the pointer shows one release while another runs. For example, running(a,
    // 3, &b) records releaseName b, backendReleaseName a and base {b's digest, b's presentation
    // id, 3}.
    const CompiledRelease& shown = selected != nullptr ? *selected : r;
    ASSERT_TRUE(writePresentationPointer(m, pointer(shown, r, generation)));
    // Rebuilding the model unfenced and with no operation drops any earlier state, and only
    // `presentationOf` is copied across.
    backend->model = {.served = pointer(shown, r, generation).base,
                      .fenced = false,
                      .operationId = "",
                      .before = {},
                      .presentationOf = backend->model.presentationOf};
    backend->saveModel();
  }

  static PresentationPointer pointer(const CompiledRelease& shown, const CompiledRelease& runs,
                                     std::uint64_t generation) {
    return {.formatVersion = 1,
            .releaseName = shown.release.name,
            .backendReleaseName = runs.release.name,
            .manifestSha256 = shown.release.manifestSha256,
            .base = {shown.release.manifestSha256, shown.graph.presentationId, generation}};
  }

  compiledTransfer stage(const CompiledRelease& r, std::string change, const presentation::Base& base) {
    compiledTransfer tr;
    tr.formatVersion = 1;
    tr.identity = config.identity;
    tr.status = presentationStatusTemplate();
    tr.status.transferId = kTransferId;
    tr.status.phase = "staged";
    tr.status.base = base;
    tr.status.plan = TransferPlan{.base = base,
                                  .change = std::move(change),
                                  .engineId = r.graph.engineId,
                                  .controlContractId = r.graph.controlContractId,
                                  .presentationId = r.graph.presentationId};
    tr.status.releaseName = r.release.name;
    tr.status.manifestSha256 = r.release.manifestSha256;
    // The transfer directory is created before the write. The optional path is dereferenced
    // without a check, so the config must yield one.
    std::filesystem::create_directories(*transferDirectory(config, kTransferId));
    EXPECT_TRUE(writeTransfer(m, tr));
    return tr;
  }

  Status activate(compiledTransfer& tr, const CompiledRelease& r,
                  const managerwire::PresentationRequest& request = activateRequest(),
                  const Context& ctx = Context::background()) {
    // Only the release's manifest and graph reach the activation; the release's files are already
    // laid under the release root.
    return activateCompiledTransfer(ctx, m, tr,
                                    {.release = r.release.manifest, .graph = r.graph, .request = request});
  }

  [[nodiscard]] compiledTransfer stored() const {
    auto got = loadTransfer(m, kTransferId, config.identity.projectId, config.identity.profileId);
    EXPECT_TRUE(got) << got.error().text();
    // On a load failure the test is marked failed and an empty record is returned, so the caller
    // can still compare fields.
    return got ? *got : compiledTransfer{};
  }
  [[nodiscard]] std::optional<PresentationPointer> pointerOnDisk() const {
    // Reads the pointer through the same trust check the Manager applies to its paths.
    auto got = readPresentationPointerWithTrust(checkTrustedPath, config);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }
  [[nodiscard]] std::optional<presentationJournal> journalOnDisk() const {
    auto got = readPresentationJournal(m);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }
  [[nodiscard]] std::string journalPhase() const {
    auto j = journalOnDisk();
    // "none" stands for no presentation journal on disk, as distinct from any phase name.
    return j ? j->phase : "none";
  }
  // The base of a release's own presentation.
  static presentation::Base baseOf(const CompiledRelease& r, std::uint64_t generation) {
    // Equal to the `base` of `pointer(r, r, generation)`.
    return {r.release.manifestSha256, r.graph.presentationId, generation};
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  // The Manager's roots, and the doubles' world beside them.
  std::string rootsDir;
  std::string worldDir;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingServices> recording;
  std::shared_ptr<PresentationBackendDouble> backend;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<RecordingNeighbours> neighbours;
  // A null hook means every write goes straight to the Manager's own writer.
  std::function<bool(std::string_view)> failWrite;
  // Payload files every release of the case carries beside the graph's
  // defaults, set before SetUp: a real backend program, say.
  std::map<std::string, std::string> backendFiles;
  Manager m;
  CompiledRelease a;
  CompiledRelease b;

 private:
  int rounds_ = 0;
};

// The code and message of an error, or "ok".
inline std::string verdict(const Status& st) {
  if (st) return "ok";
  // Operation errors render as "code: message", and any other error falls back to its full text.
  auto code = findOperationError(st.error());
  return code ? code->code + ": " + code->message : st.error().text();
}

}  // namespace zorv::manager::testing
