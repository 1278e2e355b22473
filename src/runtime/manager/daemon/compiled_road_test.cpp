// A device's road from a managed release through three compiled ones, each
// sent as the daemon's "presentation" commands: the real supervisor runs
// the stand-in backend of whatever release is active, so every generation
// the Manager chooses is one a started process saw.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/presentation/delta_fixture.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_transfer.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using managerwire::PresentationRequest;
using testing::CompiledRelease;

// Builds a presentation request with only action, transfer id and base; callers add the
// action-specific fields such as digests and delta afterwards.
PresentationRequest action(std::string name, std::string transferId, presentation::Base base) {
  PresentationRequest q;
  q.action = std::move(name);
  q.transferId = std::move(transferId);
  q.base = std::move(base);
  return q;
}

// Wires a real supervisor over StandInNeighbours, recording state and recording neighbours into a
// Manager and then a Daemon, so presentation commands run end to end against a real process.
class CompiledRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets the mode of the tree root, which every configured root sits under, before any roots are
    // made.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(testing::validConfig(), t / "roots");
    // The one trusted key is the test signer's public key, so every release laid with signer
    // verifies.
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    for (const std::string& d : {config.stateRoot + "/data", config.releaseRoot, config.inbox,
                                 config.runtimeDataRoot + "/data", t / "world", t / "scratch"}) {
      sfs::create_directories(d);
    }
    // The fake runtime's binary bytes become the backend packed into each release; an empty read
    // would pack an empty backend.
    standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty());
    processNeighbours = std::make_shared<testing::StandInNeighbours>(config.runtimeDataRoot);
    auto made = NewProcessServices(config, ProcessOptions{}, processNeighbours);
    ASSERT_TRUE(made) << made.error().text();
    backends = *made;
    state = std::make_shared<testing::RecordingState>(log, t / "world", config);
    neighbours = std::make_shared<testing::RecordingNeighbours>(log);
    auto built = New(backends, state, neighbours, config);
    ASSERT_TRUE(built) << built.error().text();
    daemon =
        std::make_unique<Daemon>(std::move(*built), DaemonOptions{.Version = std::string(kManagerVersion)});
  }
  void TearDown() override {
    // Skipped when SetUp failed before the supervisor existed.
    if (backends) testing::stopLeftBackend(*backends, daemon->Manager);
  }

  // A compiled release built aside, with this backend program and page.
  CompiledRelease compiled(const std::string& backend, const std::string& page) {
    // Each call lays its release under a fresh scratch/N, N counting from 1, so no two releases
    // share a root and the configured release root is left alone.
    Config scratch = config;
    scratch.releaseRoot = t / ("scratch/" + std::to_string(++scratches));
    sfs::create_directories(scratch.releaseRoot);
    return testing::layCompiledRelease(scratch, signer,
                                       {.kind = testing::GraphKind::web,
                                        .files = {{"bin/zorv-runtime", backend}, {"web/app.js", page}},
                                        .editGraph = {},
                                        .editManifest = {}});
  }

  // Ids share a fixed prefix and end in the counter as four hex digits: the third call ends in
  // 0003.
  std::string nextId() { return fmt::format("7c9e6679-7425-40de-944b-e07fc1f9{:04x}", ++requests); }

  ControlResponse send(const std::string& requestId, const PresentationRequest& q) {
    // Each command is scoped to the configured identity with a 60-second deadline; cancel releases
    // the timeout once the answer is back.
    ControlRequest r{.requestId = requestId, .command = "presentation", .scope = config.identity};
    r.presentation = q;
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    ControlResponse answer = daemon->execute(ctx, r);
    cancel();
    return answer;
  }
  static std::string errorOf(const ControlResponse& r) {
    // Flattens an answer to ok or to code: message so a failed assertion shows the daemon's error.
    return r.error ? r.error->code + ": " + r.error->message : "ok";
  }

  void upload(const std::string& name, const std::string& bytes) {
    // Files go into the inbox named after the request they belong to, e.g. <id>.manifest.json,
    // with mode 0644.
    fs::testing::writeFile(config.inbox + "/" + name, bytes, 0644);
  }

  // Prepares, sends what is missing (a changed backend as a delta when the
  // plan offers its base), stages and activates the release's transfer
  // against the device's presentation; the activation's answer.
  struct Sent {
    ControlResponse prepared;
    ControlResponse activated;
    // The activation's id and request are kept so the test can send it again later.
    std::string activateId;
    PresentationRequest activate;
    // How many missing objects went as patches instead of whole content.
    int deltas = 0;
  };
  Sent transfer(const CompiledRelease& r, const std::string& transferId,
                const std::map<std::string, std::string>& previousFiles = {}) {
    Sent out;
    // The device's current base, taken from a status command, is sent with every later step; with
    // no presentation yet it is an empty base.
    const ControlResponse device = send(nextId(), action("status", "", {}));
    EXPECT_EQ(errorOf(device), "ok");
    const presentation::Base base = device.presentation ? device.presentation->base : presentation::Base{};
    const std::string prepareId = nextId();
    // The manifest, its signature, the graph and its signature are placed under the prepare's id
    // before prepare names their digests.
    upload(prepareId + ".manifest.json", r.release.manifestBytes);
    upload(prepareId + ".manifest.sig", fs::testing::slurp(r.release.dir + "/manifest.sig"));
    upload(prepareId + ".graph.json", r.graphBytes);
    upload(prepareId + ".graph.sig", std::string(r.graphSignature.begin(), r.graphSignature.end()));
    PresentationRequest q = action("prepare", transferId, base);
    q.manifestSha256 = r.release.manifestSha256;
    q.signatureSha256 = testing::hexSha256(fs::testing::slurp(r.release.dir + "/manifest.sig"));
    out.prepared = send(prepareId, q);
    EXPECT_EQ(errorOf(out.prepared), "ok");
    // Without a plan nothing is sent or staged; the caller gets the prepare's answer and an empty
    // activation.
    if (!out.prepared.presentation || !out.prepared.presentation->plan) return out;
    const PresentationStatus& plan = *out.prepared.presentation;
    for (const presentation::Artifact& a : plan.plan->missing) {
      const std::string id = nextId();
      PresentationRequest object = action("object", transferId, base);
      object.objectSha256 = a.sha256;
      const std::string& content = r.files.at(a.path);
      // An artifact goes as a delta only when the plan lists a delta base producing it and the
      // caller holds a previous file whose digest is that base, e.g. B's backend against A's
      // bin/zorv-runtime; otherwise the whole content is uploaded as <id>.object.
      const auto delta =
          std::find_if(plan.deltaBases.begin(), plan.deltaBases.end(),
                       [&](const PresentationDeltaBase& d) { return d.outputSha256 == a.sha256; });
      const auto held = delta == plan.deltaBases.end()
                            ? previousFiles.end()
                            : std::find_if(previousFiles.begin(), previousFiles.end(), [&](const auto& f) {
                                return testing::hexSha256(f.second) == delta->baseSha256;
                              });
      if (held != previousFiles.end()) {
        const std::string& old = held->second;
        auto patch = presentation::testing::zstdPatch(t / "scratch", old, content);
        EXPECT_TRUE(patch) << patch.error().text();
        if (!patch) return out;
        object.delta = presentation::testing::describe(old, content, *patch);
        upload(id + ".patch", *patch);
        ++out.deltas;
      } else {
        upload(id + ".object", content);
      }
      EXPECT_EQ(errorOf(send(id, object)), "ok") << a.path;
    }
    // Staging comes after every missing object has been sent, and activation after staging.
    EXPECT_EQ(errorOf(send(nextId(), action("stage", transferId, base))), "ok");
    out.activateId = nextId();
    out.activate = action("activate", transferId, base);
    out.activated = send(out.activateId, out.activate);
    return out;
  }

  std::optional<PresentationPointer> pointer() const {
    // An error fails the test and yields nullopt, the same as having no pointer.
    auto p = readPresentationPointerWithTrust(checkTrustedPath, config);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::nullopt;
  }
  fakes::FakeReport standInReport() {
    ProcessRecord record;
    EXPECT_TRUE(
        json::decodeStrict(fs::testing::slurp(config.stateRoot + "/data/backend-process.json"), record));
    // Waits for a report that is listening with the pid the record names, so a report from an
    // earlier backend is not taken for the current one.
    return fakes::waitForReport(config.runtimeDataRoot, [&](const fakes::FakeReport& rep) {
      return rep.listening && rep.pid == record.processId;
    });
  }
  static presentation::Base servedBy(const fakes::FakeReport& r) {
    return {r.presentation.base.releaseId, r.presentation.base.presentationId,
            r.presentation.base.generation};
  }

  // After a full activation of r: the backend's environment, what it serves,
  // the pointer, the switch's journal and the receipt agree on the base.
  void expectStartedOn(const CompiledRelease& r, std::uint64_t generation, const ControlResponse& answer) {
    // The expected base is the release's manifest digest, its graph's presentation id and the
    // given generation.
    const presentation::Base base{r.release.manifestSha256, r.graph.presentationId, generation};
    const fakes::FakeReport report = standInReport();
    ASSERT_TRUE(pointer());
    ASSERT_FALSE(report.environment.empty());
    // The generation reaches the backend as its last environment entry.
    EXPECT_EQ(report.environment.back(), "ZORV_PRESENTATION_GENERATION=" + std::to_string(generation));
    EXPECT_EQ(servedBy(report), base);
    EXPECT_EQ(pointer()->base, base);
    EXPECT_EQ(pointer()->backendReleaseName, r.release.name);
    EXPECT_EQ(daemon->Manager.readJournal().journal.compiledPresentationBase, base);
    ASSERT_TRUE(answer.presentation && answer.presentation->receipt);
    EXPECT_EQ(answer.presentation->phase, "active");
    EXPECT_EQ(answer.presentation->receipt->generation, generation);
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  std::string standIn;
  // One log is shared by the recording state and neighbours.
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::StandInNeighbours> processNeighbours;
  std::shared_ptr<ProcessServices> backends;
  std::shared_ptr<testing::RecordingState> state;
  std::shared_ptr<testing::RecordingNeighbours> neighbours;
  std::unique_ptr<Daemon> daemon;
  int scratches = 0;
  int requests = 0;
};

TEST_F(CompiledRoadTest, FromAManagedReleaseThroughThreeCompiledOnes) {
  // The device runs a managed (format 4) release.
  testing::ManagedRelease managed = testing::layManagedRelease(
      config, signer,
      {.buildId = "managed",
       .payload = {{"bin/zorv-runtime", standIn}, {"web/index.html", "<html></html>"}}});
  {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    ASSERT_TRUE(daemon->Manager.Activate(ctx, managed.name).status);
    cancel();
  }
  // Activating a managed release leaves no presentation pointer.
  ASSERT_FALSE(pointer());
  // The managed release's presentation is the first generation: A's is the
  // second.

  // A, in full: every object sent, the backend switched.
  const CompiledRelease a = compiled(standIn, "page a");
  const Sent sentA = transfer(a, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(errorOf(sentA.activated), "ok");
  EXPECT_EQ(sentA.prepared.presentation->plan->change, "full-release");
  // A full release restarts the backend on generation 2.
  expectStartedOn(a, 2, sentA.activated);

  // B changes the backend: sent as a delta against A's, switched again.
  const std::string backendB = standIn + std::string(4096, '\0');
  const CompiledRelease b = compiled(backendB, "page a");
  const Sent sentB = transfer(b, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", a.files);
  ASSERT_EQ(errorOf(sentB.activated), "ok");
  // Only the changed backend was missing and went as a patch; the page is unchanged from A.
  EXPECT_EQ(sentB.deltas, 1);
  EXPECT_EQ(sentB.prepared.presentation->plan->change, "full-release");
  expectStartedOn(b, 3, sentB.activated);
  const std::int64_t pidB = standInReport().pid;

  // C changes the page alone: swapped into B's running backend.
  const CompiledRelease c = compiled(backendB, "page c");
  const Sent sentC = transfer(c, "6ba7b810-9dad-41d1-80b4-00c04fd430c8", b.files);
  ASSERT_EQ(errorOf(sentC.activated), "ok");
  // Only the page changed, so the plan is a presentation change and B's process keeps running, now
  // serving generation 4.
  EXPECT_EQ(sentC.prepared.presentation->plan->change, "presentation");
  const presentation::Base swapped{c.release.manifestSha256, c.graph.presentationId, 4};
  EXPECT_EQ(standInReport().pid, pidB);
  EXPECT_EQ(servedBy(standInReport()), swapped);
  // The pointer names C's release but keeps B's as the backend release.
  EXPECT_EQ(*pointer(), (PresentationPointer{.formatVersion = 1,
                                             .releaseName = c.release.name,
                                             .backendReleaseName = b.release.name,
                                             .manifestSha256 = c.release.manifestSha256,
                                             .base = swapped}));
  ASSERT_TRUE(sentC.activated.presentation->receipt);
  EXPECT_EQ(sentC.activated.presentation->receipt->generation, 4U);

  // B again, its backend restarted to ask for a full activation now: B
  // starts on its own presentation.
  processNeighbours->extra[b.release.name] = "fullActivationRequired=true\n";
  {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    const Release rb = b.release.release();
    // Restarts B's backend through the supervisor alone, outside any transfer; the new process
    // serves the swapped presentation as generation 5.
    ASSERT_TRUE(backends->FenceAndStop(ctx, &rb));
    ASSERT_TRUE(backends->StartFenced(ctx, rb));
    ASSERT_TRUE(backends->Ready(ctx, rb));
    ASSERT_TRUE(backends->Enable(ctx, rb));
    cancel();
  }
  EXPECT_EQ(servedBy(standInReport()), (presentation::Base{swapped.releaseId, swapped.presentationId, 5}));
  const std::string againId = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";
  // Sent with no previous files: nothing is missing because B's objects are already held.
  const Sent again = transfer(b, againId);
  ASSERT_EQ(errorOf(again.activated), "ok");
  EXPECT_EQ(again.prepared.presentation->plan->missing, std::vector<presentation::Artifact>{});
  // The full activation started a new process, now on generation 6.
  EXPECT_NE(standInReport().pid, pidB);
  expectStartedOn(b, 6, again.activated);

  // The receipt of the last transfer, and every request sent again answers
  // as it did, running nothing.
  const ControlResponse receipt = send(nextId(), action("receipt", againId, again.activate.base));
  ASSERT_EQ(errorOf(receipt), "ok");
  EXPECT_EQ(receipt.presentation->receipt, again.activated.presentation->receipt);
  const std::int64_t pidNow = standInReport().pid;
  // Each activation sent again under its original id returns its recorded answer; the pid check
  // after the loop shows no backend was restarted.
  for (const Sent* s : {&sentA, &sentC, &again}) {
    const ControlResponse replayed = send(s->activateId, s->activate);
    EXPECT_EQ(errorOf(replayed), "ok");
    EXPECT_EQ(replayed.presentation, s->activated.presentation);
  }
  EXPECT_EQ(standInReport().pid, pidNow);
  // The replays of A and C left the pointer on B's generation 6.
  EXPECT_EQ(pointer()->base, (presentation::Base{b.release.manifestSha256, b.graph.presentationId, 6}));
}

}  // namespace
}  // namespace zorv::manager
