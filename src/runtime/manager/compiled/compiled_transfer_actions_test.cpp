/*
 * Exercises the compiled presentation transfer actions end to end through `Presentation`, against
 * a test manager laid out in a temporary tree with an Ed25519 signer. The fixture builds signed
 * releases in their own scratch roots, drops envelope and object files into the inbox under a
 * request id, and runs requests scoped to the configured identity. `stored` rereads the transfer
 * record from disk so each answer can be checked against what was written. A recording neighbours
 * double logs calls such as `reserveCompiledTransfer` and can be told to fail one of them once.
 * The filesystem fault hook fails the n-th write under a prefix, and loops raise n until the fault
 * is no longer reached, so every durable step is covered. Most tests walk the required order:
 * prepare, object, stage, then activate or receipt.
 */
#include "runtime/manager/compiled/compiled_transfer_actions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs/fault.hpp"
#include "base/io/reader.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/wire_test_support.hpp"
#include "core/presentation/manifest_fixture.hpp"
#include "core/presentation/store.hpp"
#include "runtime/manager/compiled/compiled_activation.hpp"
#include "runtime/manager/compiled/compiled_retention.hpp"
#include "runtime/manager/json.hpp"
#include "tests/support/compiled_promotion.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace fsys = std::filesystem;
using managerwire::PresentationRequest;
using managerwire::testing::kUuid;
using managerwire::testing::kUuid2;
using testing::GraphKind;
using testing::hexSha256;

// Request id for most runs. Inbox uploads are named after the request that reads them, so envelope
// files uploaded under this id are the ones "prepare" picks up.
const std::string kRequest = "5e0c6e9a-3f1d-4d2b-8a7c-9b1e2d3f4a5b";
// 64 << 20 = 67108864 bytes. In the delta-base test a size of exactly this still qualifies, and
// one byte more does not.
constexpr std::int64_t k64MiB = 64LL << 20;

// An operation error by its code, any other by its text.
std::string outcome(const Status& s) {
  // An operation error is rendered as "code: message", which is how expectations such as
  // "presentation_base_changed: ..." are spelled; every other error is compared by its text alone.
  if (s) return "ok";
  if (auto op = findOperationError(s.error())) return op->code + ": " + op->message;
  return s.error().text();
}

class TransferActionsTest : public ::testing::Test {
 protected:
  // The manager is built over the temporary tree with the fixture's signer. Its neighbours are
  // then swapped for the recording double that shares `log`, so tests can read which calls were
  // made.
  void SetUp() override {
    manager = testing::compiledTestManager(t.path(), signer);
    config = manager.config;
    manager.neighbours = neighbours;
  }

  // Each build gets its own scratch release root numbered by `scratches` (the first is
  // "scratch-1"). This keeps `config.releaseRoot` holding only what a stage puts there, which
  // several tests assert.
  testing::CompiledRelease build(const testing::CompiledReleaseSpec& spec = {}) {
    Config scratch = config;
    scratch.releaseRoot = t.path() + "/scratch-" + std::to_string(++scratches);
    fsys::create_directories(scratch.releaseRoot);
    return testing::layCompiledRelease(scratch, signer, spec);
  }
  void upload(const std::string& name, const std::string& bytes) {
    fs::testing::writeFile(config.inbox + "/" + name, bytes, 0644);
  }
  // The four envelope uploads of request id `id` for the release.
  void uploadEnvelope(const std::string& id, const testing::CompiledRelease& r) {
    upload(id + ".manifest.json", r.release.manifestBytes);
    upload(id + ".manifest.sig", fs::testing::slurp(r.release.dir + "/manifest.sig"));
    upload(id + ".graph.json", r.graphBytes);
    // The graph signature is held as a byte container; it is copied into a string so it can be
    // written as the upload.
    upload(id + ".graph.sig", std::string(r.graphSignature.begin(), r.graphSignature.end()));
  }
  // Prepare compares these two hashes with the uploaded envelope. The "checksum" case replaces the
  // signature hash with 64 zeros and is refused.
  PresentationRequest prepareRequest(const testing::CompiledRelease& r,
                                     const std::string& transferId = kUuid) {
    PresentationRequest q;
    q.action = "prepare";
    q.transferId = transferId;
    q.manifestSha256 = r.release.manifestSha256;
    q.signatureSha256 = hexSha256(fs::testing::slurp(r.release.dir + "/manifest.sig"));
    return q;
  }
  PresentationRequest actionRequest(const std::string& action, const std::string& transferId = kUuid) {
    PresentationRequest q;
    q.action = action;
    q.transferId = transferId;
    return q;
  }
  // Every run is scoped to `config.identity`. It defaults to `kRequest`, the id the envelope
  // uploads are named after.
  PresentationResult run(const PresentationRequest& q, const std::string& requestId = kRequest) {
    return Presentation(Context::background(), manager, requestId, config.identity, q);
  }
  // A prepared transfer of r under kUuid.
  PresentationStatus prepared(const testing::CompiledRelease& r) {
    uploadEnvelope(kRequest, r);
    PresentationResult got = run(prepareRequest(r));
    EXPECT_EQ(outcome(got.status), "ok");
    return got.presentation.value_or(PresentationStatus{});
  }
  // Uploads and sends every object of the release's graph.
  void sendObjects(const testing::CompiledRelease& r) {
    // Each object gets its own request id, whose last two hex digits count up: the first
    // artifact's upload is "...8c01", the second "...8c02". A failing ASSERT here returns only
    // from this helper.
    int n = 0;
    for (const presentation::Artifact& a : r.graph.artifacts) {
      const std::string id = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c" + fmt::format("{:02x}", ++n);
      upload(id + ".object", r.files.at(a.path));
      PresentationRequest q = actionRequest("object");
      q.objectSha256 = a.sha256;
      ASSERT_EQ(outcome(run(q, id).status), "ok") << a.path;
    }
  }
  // A transfer's files live in a directory named by its transfer id under the transfers root.
  std::string transferDir(const std::string& id = kUuid) const {
    return presentationTransfersRoot(config) + "/" + id;
  }
  std::vector<std::string> releaseRootNames() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(config.releaseRoot)) out.push_back(e.path().filename());
    return out;
  }
  // The record is loaded from disk on every call, so comparisons see what the actions actually
  // wrote, not a cached copy.
  compiledTransfer stored(const std::string& id = kUuid) {
    auto loaded = loadTransfer(manager, id, config.identity.projectId, config.identity.profileId);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded.value_or(compiledTransfer{});
  }
  // r's transfer, prepared and moved on to "activating" as a swap leaves it.
  compiledTransfer activatingTransfer(const testing::CompiledRelease& r) {
    prepared(r);
    compiledTransfer activating = stored();
    // The phase is set and written directly; no swap runs. This leaves a record in the state
    // receipts are read from.
    activating.status.phase = "activating";
    EXPECT_TRUE(writeTransfer(manager, activating));
    return activating;
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::RecordingNeighbours> neighbours =
      std::make_shared<testing::RecordingNeighbours>(log);
  Manager manager;
  int scratches = 0;
};

// The cases run in the order dispatch checks its refusals, each against the same prepared
// transfer. `before` and `after` change manager state for one case only and then restore it.
TEST_F(TransferActionsTest, DispatchRefusesInOrder) {
  const testing::CompiledRelease r = build();
  prepared(r);
  compiledTransfer rebased = stored();
  struct Case {
    const char* label;
    PresentationRequest request;
    std::string want;
    // "none", "device" or "stored": which status comes back.
    std::string status;
    std::function<void()> before = nullptr;
    std::function<void()> after = nullptr;
  };
  PresentationRequest invalid = actionRequest("bogus");
  // An upper-case spelling of a valid UUID is refused before any lookup, so no status comes back.
  PresentationRequest upper = actionRequest("stage", "0F8FAD5B-D9CB-469F-A165-70867728950E");
  PresentationRequest unknown = actionRequest("stage", kUuid2);
  PresentationRequest otherBase = actionRequest("stage");
  // A base with generation 1 and made-up hashes differs from the base recorded at preparation.
  otherBase.base = {std::string(64, 'a'), std::string(64, 'b'), 1};
  PresentationRequest otherFrames = actionRequest("activate");
  otherFrames.framePolicy = managerwire::FramePolicy{
      .formatVersion = 1, .origins = std::vector<std::string>{"https://hmi.example"}};
  // Holds the release function of the activation lock taken in the "activation lock held" case, so
  // `after` can release it.
  ReleaseFunc held;
  // Each case's `want` is either "*" for any failure, "*prefix" for an outcome starting with that
  // prefix, or an exact outcome.
  const std::vector<Case> cases = {
      {"invalid request", invalid, outcome(invalid.Validate()), "none"},
      {"another spelling of an id", upper, "compiled presentation transfer UUID required", "none"},
      {"another platform", actionRequest("stage"),
       "runtime_manager_upgrade_required: Moduli compilati non qualificati su questa piattaforma", "none",
       [&] { manager.config.platform = "linux-arm64"; }, [&] { manager.config.platform = config.platform; }},
      {"activation lock held", actionRequest("stage"), "*runtime_operation_active", "none",
       [&] { held = manager.locked().value(); }, [&] { held(); }},
      {"unknown transfer", unknown, "*", "device"},
      {"another base", otherBase, "compiled transfer base differs from preparation", "stored"},
      {"another frame policy", otherFrames, "frame policy differs from prepared publication", "stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.before) c.before();
    const PresentationResult got = run(c.request);
    if (c.after) c.after();
    const std::string text = outcome(got.status);
    if (c.want == "*") {
      EXPECT_NE(text, "ok");
    } else if (c.want[0] == '*') {
      // `rfind(prefix, 0) == 0` holds only when the text starts with the prefix.
      EXPECT_EQ(text.rfind(c.want.substr(1), 0), 0U) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // "none" means the request was refused before any status was read. "device" means the device's
    // status, here the template for a device without a compiled presentation. "stored" means the
    // transfer record's own status.
    if (c.status == "none") {
      EXPECT_FALSE(got.presentation);
    } else if (c.status == "device") {
      EXPECT_EQ(got.presentation, presentationStatusTemplate());
    } else {
      EXPECT_EQ(got.presentation, stored().status);
    }
  }

  // The device's presentation changed since the preparation.
  rebased.status.base = {std::string(64, 'a'), std::string(64, 'b'), 3};
  // The record now carries generation 3 and the request repeats that base, so the
  // request-versus-preparation check passes. The refusal therefore comes from the device's
  // presentation differing from the recorded base.
  ASSERT_TRUE(writeTransfer(manager, rebased));
  PresentationRequest q = actionRequest("stage");
  q.base = rebased.status.base;
  const PresentationResult changed = run(q);
  EXPECT_EQ(
      outcome(changed.status),
      "presentation_base_changed: Il Runtime e cambiato dopo la preparazione; aggiornare lo stato prima di "
      "pubblicare");
  EXPECT_EQ(changed.presentation, rebased.status);
  // Only the preparation reached the neighbours; none of the refused actions reserved anything.
  EXPECT_EQ(log->names(), std::vector<std::string>{"reserveCompiledTransfer"});
}

TEST_F(TransferActionsTest, StatusOfADeviceWithoutACompiledPresentation) {
  // "status" with an empty transfer id reports the device alone.
  const PresentationResult got = run(actionRequest("status", ""));
  ASSERT_EQ(outcome(got.status), "ok");
  EXPECT_EQ(got.presentation, presentationStatusTemplate());
}

TEST_F(TransferActionsTest, PrepareWritesThePlanAndTheEnvelope) {
  const testing::CompiledRelease r = build();
  const PresentationStatus answer = prepared(r);
  EXPECT_EQ(answer.phase, "prepared");
  EXPECT_EQ(answer.transferId, kUuid);
  ASSERT_TRUE(answer.plan);
  EXPECT_EQ(answer.plan->change, "full-release");
  EXPECT_EQ(answer.plan->presentationId, r.graph.presentationId);
  // The expected plan lists graph artifacts once per sha256, keeping the first occurrence in graph
  // order. Bytes are summed over those unique entries only: two artifacts sharing one 10-byte
  // object add 10, not 20.
  std::vector<presentation::Artifact> missing;
  std::int64_t bytes = 0;
  for (const presentation::Artifact& a : r.graph.artifacts) {
    if (std::any_of(missing.begin(), missing.end(), [&](const auto& m) { return m.sha256 == a.sha256; }))
      continue;
    missing.push_back(a);
    bytes += a.bytes;
  }
  EXPECT_EQ(answer.plan->missing, missing);
  EXPECT_EQ(answer.plan->transferBytes, bytes);
  // The store holds nothing yet, so no current object can serve as a delta base.
  EXPECT_TRUE(answer.deltaBases.empty());

  const compiledTransfer record = stored();
  EXPECT_EQ(record.status, answer);
  EXPECT_EQ(record.identity, config.identity);
  for (const char* name :
       {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
    struct stat st {};
    ASSERT_EQ(::stat((transferDir() + "/" + name).c_str(), &st), 0) << name;
    // Masking with 07777 keeps the permission and special bits. Each envelope file must be owner
    // read/write only.
    EXPECT_EQ(st.st_mode & 07777, 0600U) << name;
  }
  EXPECT_EQ(fs::testing::slurp(transferDir() + "/compiled-presentation.json"), r.graphBytes);
  EXPECT_EQ(log->names(), std::vector<std::string>{"reserveCompiledTransfer"});
  // The reservation is logged as "<transfer id> new <release name>".
  EXPECT_EQ(log->calls.at(0).release, kUuid + " new " + r.release.name);

  // The same id again: refused, the first transfer untouched.
  const PresentationResult again = run(prepareRequest(r));
  EXPECT_EQ(outcome(again.status), "transfer identity already exists; inspect its receipt");
  EXPECT_EQ(stored().status, answer);
}

// Every refusal still answers with the requested transfer id, and none leaves a transfer directory
// behind.
TEST_F(TransferActionsTest, PrepareRefusalsWriteNothing) {
  const testing::CompiledRelease r = build();
  uploadEnvelope(kRequest, r);
  PresentationRequest otherBase = prepareRequest(r);
  otherBase.base = {std::string(64, 'a'), std::string(64, 'b'), 1};
  PresentationRequest checksum = prepareRequest(r);
  checksum.signatureSha256 = std::string(64, '0');
  struct Case {
    const char* label;
    PresentationRequest request;
    std::string want;
    bool noRoom = false;
  };
  const std::vector<Case> cases = {
      {"another base", otherBase,
       "presentation_base_changed: La release installata e cambiata; nessuna modifica applicata"},
      {"checksum", checksum, "compiled envelope transfer checksum differs"},
      {"no room", prepareRequest(r), "compiled transfer limit", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Makes the next `reserveCompiledTransfer` fail, standing in for a device with no room for
    // another transfer.
    if (c.noRoom) log->failOnce.emplace("reserveCompiledTransfer", Error::msg("compiled transfer limit"));
    const PresentationResult got = run(c.request);
    EXPECT_EQ(outcome(got.status), c.want);
    ASSERT_TRUE(got.presentation);
    EXPECT_EQ(got.presentation->transferId, kUuid);
    EXPECT_FALSE(fsys::exists(transferDir()));
  }
  // A base that differs reads no upload.
  fsys::remove(config.inbox + "/" + kRequest + ".manifest.json");
  EXPECT_EQ(outcome(run(otherBase).status), cases[0].want);

  // Any write after the directory exists failing removes the directory.
  uploadEnvelope(kRequest, r);
  // Fails the n-th write under the transfers root, for n = 1, 2, …, until a prepare makes fewer
  // than n writes. Every earlier failure must leave no directory. The last run meets no fault, so
  // it completes and writes `state.json`.
  std::uint64_t n = 1;
  for (;; ++n) {
    fs::fault::arm({.at = n, .action = fs::fault::Action::fail, .prefix = presentationTransfersRoot(config)});
    const PresentationResult got = run(prepareRequest(r));
    const bool reached = fs::fault::counted() >= n;
    fs::fault::disarm();
    if (!reached) break;
    EXPECT_NE(outcome(got.status), "ok") << n;
    EXPECT_FALSE(fsys::exists(transferDir())) << n;
  }
  // More than eight counted writes shows the loop went through many durable steps rather than
  // stopping early.
  EXPECT_GT(n, 8U);
  EXPECT_TRUE(fsys::exists(transferDir() + "/state.json"));
}

TEST_F(TransferActionsTest, DeltaBasesOnlyForSmallIntactBackendObjects) {
  auto store = compiledStore(config);
  ASSERT_TRUE(store) << store.error().text();
  // A 64 MiB backend object made of 'b' bytes is put in the store so it can be offered as a delta
  // base.
  const std::string content(static_cast<std::size_t>(k64MiB), 'b');
  const presentation::Artifact held{.path = "bin/zorv-runtime",
                                    .role = std::string(presentation::role::backend),
                                    .bytes = k64MiB,
                                    .sha256 = hexSha256(content),
                                    .dependencies = {}};
  io::BytesReader reader(content);
  ASSERT_TRUE(store->Put(Context::background(), &reader, held));

  struct Case {
    const char* label;
    std::int64_t currentBytes;
    std::int64_t newBytes;
    bool damaged;
    bool delta;
  };
  const std::vector<Case> cases = {
      {"both at the bound", k64MiB, k64MiB, false, true},
      {"new one beyond", k64MiB, k64MiB + 1, false, false},
      {"current one beyond", k64MiB + 1, k64MiB, false, false},
      {"current one damaged", k64MiB, k64MiB, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The new graph's backend gets sha256 of 64 'd's and the case's size, so it differs from the
    // held object.
    const testing::CompiledRelease r =
        build({.kind = GraphKind::web, .files = {}, .editGraph = [&](presentation::Manifest& g) {
                 for (auto& a : g.artifacts) {
                   if (a.path == "bin/zorv-runtime") {
                     a.bytes = c.newBytes;
                     a.sha256 = std::string(64, 'd');
                   }
                 }
               }});
    presentation::Manifest current = r.graph;
    // The current graph's backend is the held object, with the case's size and either its real
    // hash or 64 'e's. The 'e' hash names no stored object, which stands for a damaged one.
    for (auto& a : current.artifacts) {
      if (a.path == held.path)
        a = {held.path, held.role, c.currentBytes, c.damaged ? std::string(64, 'e') : held.sha256, {}};
    }
    presentation::testing::seal(current);
    uploadEnvelope(kRequest, r);
    // Calls prepare directly with an empty current base and the given current graph, so the delta
    // choice depends only on that graph.
    const PresentationResult got = prepareCompiledTransfer(
        Context::background(), manager, kRequest, config.identity, prepareRequest(r, kUuid), {}, current);
    ASSERT_EQ(outcome(got.status), "ok");
    std::vector<PresentationDeltaBase> want;
    // A delta base entry pairs the new object's hash with the held object's hash and its 64 MiB
    // size.
    if (c.delta) want.push_back({std::string(64, 'd'), held.sha256, k64MiB});
    EXPECT_EQ(got.presentation->deltaBases, want);
    // Removes the transfer so the next case can prepare the same `kUuid` again.
    fsys::remove_all(transferDir());
  }
}

TEST_F(TransferActionsTest, ObjectsReachTheStoreOnlyAsTheGraphSaysAndStageBuildsTheRelease) {
  const testing::CompiledRelease r = build();
  prepared(r);
  const presentation::Artifact& first = r.graph.artifacts.front();
  auto send = [&](const std::string& sha, const std::string& id = kRequest) {
    PresentationRequest q = actionRequest("object");
    q.objectSha256 = sha;
    return run(q, id);
  };
  // A hash that appears nowhere in the graph is refused before any upload is read.
  EXPECT_EQ(outcome(send(std::string(64, '9')).status), "object is outside authenticated compiled graph");
  // One extra byte is enough for the size check to refuse the upload.
  upload(kRequest + ".object", r.files.at(first.path) + "!");
  EXPECT_EQ(outcome(send(first.sha256).status), "compiled object size differs");
  fsys::remove(config.inbox + "/" + kRequest + ".object");
  fsys::create_directory(config.inbox + "/" + kRequest + ".object");
  EXPECT_EQ(outcome(send(first.sha256).status), "regular compiled object upload required");
  fsys::remove(config.inbox + "/" + kRequest + ".object");
  // A FIFO, like the directory before it, is not a regular file and is refused. None of these
  // refusals moves the transfer out of "prepared".
  ASSERT_EQ(::mkfifo((config.inbox + "/" + kRequest + ".object").c_str(), 0644), 0);
  EXPECT_EQ(outcome(send(first.sha256).status), "regular compiled object upload required");
  EXPECT_EQ(stored().status.phase, "prepared");
  fsys::remove(config.inbox + "/" + kRequest + ".object");

  // "activate" before "stage".
  EXPECT_EQ(outcome(run(actionRequest("activate")).status),
            "compiled release must be staged before activation");

  sendObjects(r);
  // Sending the same objects a second time is accepted, and the transfer stays in "receiving".
  sendObjects(r);  // the same objects again are accepted
  EXPECT_EQ(stored().status.phase, "receiving");

  const PresentationResult staged = run(actionRequest("stage"));
  ASSERT_EQ(outcome(staged.status), "ok");
  EXPECT_EQ(staged.presentation->phase, "staged");
  EXPECT_EQ(staged.presentation->releaseName, r.release.name);
  EXPECT_EQ(stored().status, *staged.presentation);
  EXPECT_EQ(releaseRootNames(), std::vector<std::string>{r.release.name});
  // Staging reserves under "<transfer id> staging <release name>".
  EXPECT_EQ(log->calls.back().release, kUuid + " staging " + r.release.name);

  // Again: the stored answer, nothing reserved or built.
  const std::size_t calls = log->calls.size();
  EXPECT_EQ(run(actionRequest("stage")).presentation, staged.presentation);
  EXPECT_EQ(log->calls.size(), calls);
  upload(kRequest + ".object", r.files.at(first.path));
  // Once staged, the transfer no longer accepts objects.
  EXPECT_EQ(outcome(send(first.sha256).status), "compiled transfer is not receiving objects");
  // Activating a staged transfer is the swap's, tested with a backend beside it.

  // Another transfer of what the store holds has nothing to send and is
  // staged at once, onto the release already there.
  uploadEnvelope(kRequest, r);
  const PresentationResult second = run(prepareRequest(r, kUuid2));
  ASSERT_EQ(outcome(second.status), "ok");
  EXPECT_TRUE(second.presentation->plan->missing.empty());
  EXPECT_EQ(second.presentation->plan->transferBytes, 0);
  // The encoded answer keeps the empty `missing` list and the zero byte count instead of leaving
  // them out.
  EXPECT_NE(json::encode(*second.presentation).find(R"("missing":[],"transferBytes":0)"), std::string::npos);
  struct stat before {};
  ASSERT_EQ(::stat((config.releaseRoot + "/" + r.release.name).c_str(), &before), 0);
  EXPECT_EQ(run(actionRequest("stage", kUuid2)).presentation->phase, "staged");
  struct stat after {};
  ASSERT_EQ(::stat((config.releaseRoot + "/" + r.release.name).c_str(), &after), 0);
  // The inode is unchanged, so the second stage reused the existing release directory rather than
  // building it again.
  EXPECT_EQ(before.st_ino, after.st_ino);

  compiledTransfer active = stored();
  // An "activate" on a record already "active" answers ok with the stored status.
  active.status.phase = "active";
  ASSERT_TRUE(writeTransfer(manager, active));
  const PresentationResult answered = run(actionRequest("activate"));
  EXPECT_EQ(outcome(answered.status), "ok");
  EXPECT_EQ(answered.presentation, active.status);
}

TEST_F(TransferActionsTest, AStageThatFailsLeavesNoWorkspace) {
  const testing::CompiledRelease r = build();
  prepared(r);
  // Nothing was sent: the store cannot assemble the payload.
  const PresentationResult missing = run(actionRequest("stage"));
  EXPECT_NE(outcome(missing.status), "ok");
  EXPECT_EQ(missing.presentation, stored().status);
  EXPECT_TRUE(releaseRootNames().empty());

  sendObjects(r);
  // A refused reservation at stage time leaves no workspace and keeps the transfer in "receiving".
  log->failOnce.emplace("reserveCompiledTransfer", Error::msg("compiled transfer limit"));
  EXPECT_EQ(outcome(run(actionRequest("stage")).status), "compiled transfer limit");
  EXPECT_TRUE(releaseRootNames().empty());
  EXPECT_EQ(stored().status.phase, "receiving");
}

// An I/O error at any durable step of a stage in the release root: a stage
// that still succeeds may leave its finished workspace behind, and the next
// retention pass removes it before it takes stock, where it would refuse
// an uncertain workspace; the pass, and a stage after it, then work.
TEST_F(TransferActionsTest, AWorkspaceAStageCouldNotRemoveGoesAtTheNextPass) {
  const testing::CompiledRelease r = build();
  prepared(r);
  sendObjects(r);
  // Stage workspaces in the release root are the names starting with ".compiled-".
  auto workspaces = [&] {
    std::vector<std::string> out;
    for (const std::string& name : releaseRootNames()) {
      if (name.starts_with(".compiled-")) out.push_back(name);
    }
    return out;
  };
  int leftBehind = 0;
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("I/O error at step " + std::to_string(n));
    // Each step starts from an empty release root and a freshly prepared transfer, so one step's
    // leftovers never reach the next.
    for (const std::string& name : releaseRootNames()) fsys::remove_all(config.releaseRoot + "/" + name);
    fsys::remove_all(transferDir());
    uploadEnvelope(kRequest, r);
    ASSERT_EQ(outcome(run(prepareRequest(r)).status), "ok");
    // Faults are counted only for writes under the release root, that is, the stage's own
    // workspace and release.
    fs::fault::arm({.at = n, .action = fs::fault::Action::fail, .prefix = config.releaseRoot});
    const PresentationResult staged = run(actionRequest("stage"));
    const bool reached = fs::fault::counted() >= n;
    fs::fault::disarm();
    if (!reached) break;
    // Only stages that still succeeded are checked for leftovers. A failed stage is covered by the
    // previous test.
    if (!staged.status) continue;
    if (!workspaces().empty()) ++leftBehind;
    const CompiledRetentionPass pass = collectCompiledRetention(Context::background(), manager, std::nullopt,
                                                                "", false, "", kCompiledRetentionBudget);
    EXPECT_EQ(outcome(pass.status), "ok");
    EXPECT_TRUE(workspaces().empty());
  }
  EXPECT_GT(n, 8U);
  // At least one successful stage must have left a workspace, or the retention pass was never
  // exercised.
  EXPECT_GT(leftBehind, 0);
  // A stage after them all works as ever.
  fsys::remove_all(config.releaseRoot + "/" + r.release.name);
  fsys::remove_all(transferDir());
  uploadEnvelope(kRequest, r);
  ASSERT_EQ(outcome(run(prepareRequest(r)).status), "ok");
  EXPECT_EQ(outcome(run(actionRequest("stage")).status), "ok");
  EXPECT_EQ(releaseRootNames(), std::vector<std::string>{r.release.name});
}

TEST_F(TransferActionsTest, ADeltaOutsideThePlanOrWithoutItsBaseIsRefused) {
  auto store = compiledStore(config);
  ASSERT_TRUE(store);
  const std::string old = "old backend";
  const presentation::Artifact held{.path = "bin/zorv-runtime",
                                    .role = std::string(presentation::role::backend),
                                    .bytes = static_cast<std::int64_t>(old.size()),
                                    .sha256 = hexSha256(old),
                                    .dependencies = {}};
  io::BytesReader reader(old);
  // An 11-byte old backend is put in the store. With the current graph naming it, it becomes the
  // delta base in the plan.
  ASSERT_TRUE(store->Put(Context::background(), &reader, held));
  const testing::CompiledRelease r = build();
  presentation::Manifest current = r.graph;
  for (auto& a : current.artifacts) {
    if (a.path == held.path) a = held;
  }
  presentation::testing::seal(current);
  uploadEnvelope(kRequest, r);
  ASSERT_EQ(outcome(prepareCompiledTransfer(Context::background(), manager, kRequest, config.identity,
                                            prepareRequest(r), {}, current)
                        .status),
            "ok");
  const presentation::Artifact& backend =
      *std::find_if(r.graph.artifacts.begin(), r.graph.artifacts.end(),
                    [](const auto& a) { return a.path == "bin/zorv-runtime"; });
  PresentationRequest q = actionRequest("object");
  q.objectSha256 = backend.sha256;
  // The delta claims the old backend as base and the new backend as output. The 4 declared patch
  // bytes match the "diff" upload below.
  q.delta = presentation::BinaryDelta{.formatVersion = 1,
                                      .algorithm = presentation::kDeltaAlgorithm,
                                      .baseSha256 = held.sha256,
                                      .baseBytes = held.bytes,
                                      .outputSha256 = backend.sha256,
                                      .outputBytes = backend.bytes,
                                      .patchSha256 = std::string(64, 'f'),
                                      .patchBytes = 4};
  upload(kRequest + ".patch", "diff");
  PresentationRequest otherBase = q;
  // A base other than the planned one is refused.
  otherBase.delta->baseSha256 = std::string(64, 'e');
  EXPECT_EQ(outcome(run(otherBase).status), "binary delta differs from authenticated source/target graph");
  PresentationRequest longer = q;
  // A declared patch length of 5 against the planned delta is refused with the same message.
  longer.delta->patchBytes = 5;
  EXPECT_EQ(outcome(run(longer).status), "binary delta differs from authenticated source/target graph");

  // The base left the store since the plan: send the whole object instead.
  fsys::remove(store->object(held.sha256).value());
  const PresentationResult unavailable = run(q);
  EXPECT_EQ(outcome(unavailable.status),
            "presentation_delta_unavailable: Trasferire l'oggetto completo verificato");
  EXPECT_EQ(stored().status.phase, "prepared");
}

TEST_F(TransferActionsTest, ReceiptShowsACommitTheJournalsHoldWithoutWritingIt) {
  const testing::CompiledRelease r = build();
  const compiledTransfer activating = activatingTransfer(r);
  // The base a commit would leave: the release's manifest, the graph's presentation id and
  // generation 1.
  const presentation::Base committed{r.release.manifestSha256, r.graph.presentationId, 1};

  // A journal that matches the activating transfer in every respect the receipt checks. Each case
  // below breaks one of them.
  presentationJournal journal;
  journal.formatVersion = 1;
  journal.phase = "active";
  journal.transferId = kUuid;
  journal.change.operationId = kRequest;
  journal.change.base = activating.status.base;
  journal.previous = PresentationPointer{};
  journal.candidate = {.formatVersion = 1,
                       .releaseName = r.release.name,
                       .backendReleaseName = r.release.name,
                       .manifestSha256 = r.release.manifestSha256,
                       .base = committed};
  struct Case {
    const char* label;
    std::function<void(presentationJournal&)> edit;
    bool shown;
  };
  // Only the unedited journal shows the commit. Each other case changes phase, transfer id,
  // manifest, change base, presentation id or generation, and the answer is then the stored
  // record's status.
  const std::vector<Case> cases = {
      {"committed", [](presentationJournal&) {}, true},
      {"not active", [](presentationJournal& j) { j.phase = "switching"; }, false},
      {"another transfer", [](presentationJournal& j) { j.transferId = kUuid2; }, false},
      {"another manifest", [](presentationJournal& j) { j.candidate.manifestSha256 = std::string(64, 'a'); },
       false},
      {"another base", [](presentationJournal& j) { j.change.base.generation = 9; }, false},
      {"another presentation", [](presentationJournal& j) { j.candidate.base.presentationId = "other"; },
       false},
      {"generation not above", [](presentationJournal& j) { j.candidate.base.generation = 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    presentationJournal j = journal;
    c.edit(j);
    ASSERT_TRUE(writePresentationJournal(manager, j));
    const PresentationResult got = run(actionRequest("receipt"));
    ASSERT_EQ(outcome(got.status), "ok");
    if (!c.shown) {
      EXPECT_EQ(got.presentation, activating.status);
      continue;
    }
    EXPECT_EQ(got.presentation->phase, "active");
    EXPECT_EQ(got.presentation->receipt, (PresentationReceipt{.transferId = kUuid,
                                                              .manifestSha256 = r.release.manifestSha256,
                                                              .presentationId = r.graph.presentationId,
                                                              .buildId = r.release.manifest.buildId,
                                                              .generation = 1}));
    // The receipt is read, not written: the stored record stays at "activating".
    EXPECT_EQ(stored().status, activating.status);
  }
  // A receipt for a transfer id with no record fails.
  EXPECT_EQ(outcome(run(actionRequest("receipt", kUuid2)).status).empty(), false);
}

TEST_F(TransferActionsTest, ReceiptReadsAConfirmedFullActivation) {
  const testing::CompiledRelease r = build();
  const compiledTransfer activating = activatingTransfer(r);
  const presentation::Base committed{r.release.manifestSha256, r.graph.presentationId, 1};
  Journal j;
  j.operationId = "0f6e1c0a-7a38-4b1e-9a55-1d2c3b4a5f60";
  j.current = r.release.release();
  j.compiledTransferId = kUuid;
  j.compiledPresentationBase = committed;
  j.compiledCommitConfirmed = true;
  // A confirmed full activation journal that names the transfer and carries the committed base.
  ASSERT_TRUE(manager.save(j, "active"));
  EXPECT_EQ(presentationCommitForTransfer(manager, activating), committed);
  const PresentationResult got = run(actionRequest("receipt"));
  ASSERT_EQ(outcome(got.status), "ok");
  EXPECT_EQ(got.presentation->phase, "active");
  EXPECT_EQ(got.presentation->receipt->generation, 1U);

  // Without confirmation the commit is not reported, and neither is it when a failure code is set,
  // even with confirmation.
  j.compiledCommitConfirmed = false;
  ASSERT_TRUE(manager.save(j, "active"));
  EXPECT_EQ(presentationCommitForTransfer(manager, activating), std::nullopt);
  j.compiledCommitConfirmed = true;
  j.failureCode = "runtime_activation_failed";
  ASSERT_TRUE(manager.save(j, "active"));
  EXPECT_EQ(presentationCommitForTransfer(manager, activating), std::nullopt);
}

}  // namespace
}  // namespace zorv::manager
