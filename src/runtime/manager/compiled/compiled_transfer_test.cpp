/*
 * Tests the compiled presentation transfer records: their JSON forms, the owner-only state.json
 * each transfer keeps in its own directory, the check of the envelope files stored beside it, and
 * the bounded read of uploads from the inbox. The record tests share a fixture with a fixed clock
 * and a durable writer, and all of its roots sit in a temporary tree. Each transfer's directory
 * must be made by store before writeTransfer can succeed. The envelope and inbox fixtures build on
 * that one, so each starts from the same config, trusted key and directories. Most checks compare
 * error text through outcome, so the exact messages are part of what is tested.
 */
#include "runtime/manager/compiled/compiled_transfer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/encoding/encoding.hpp"
#include "base/fs/fault.hpp"
#include "base/time/time.hpp"
#include "core/managerwire/wire_test_support.hpp"
#include "runtime/manager/compiled/compiled_graph.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/releases/compatibility.hpp"
#include "tests/support/compiled_release_builder.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using managerwire::testing::kUuid;
using managerwire::testing::kUuid2;
using managerwire::testing::roundTrip;

// 64 characters, the length of a hex SHA-256 digest, used wherever a digest or id of that shape is
// needed.
const std::string kHex = std::string(64, 'a');
// The base record with every member at its empty or zero value. It is still written in full inside
// each status and plan.
const std::string kBase = R"({"releaseId":"","presentationId":"","generation":0})";

TEST(CompiledTransferRecords, StatusTemplateWritesOnlyWhatIsAlwaysThere) {
  // The second text leaves out framePolicyVersion but keeps base and phase, so of these members
  // only that one may be absent.
  roundTrip<PresentationStatus>(R"({"formatVersion":1,"feature":"compiled-presentation-v1","available":true,)"
                                R"("supportsDelta":true,"framePolicyVersion":1,"base":)" +
                                kBase + R"(,"phase":"inactive"})");
  // Even false flags are written: a reader must not take them for unknown.
  roundTrip<PresentationStatus>(R"({"formatVersion":0,"feature":"","available":false,"supportsDelta":false,)"
                                R"("base":)" +
                                kBase + R"(,"phase":""})");
}

TEST(CompiledTransferRecords, PreparedAndActiveTransfer) {
  PresentationStatus s = roundTrip<PresentationStatus>(
      R"({"formatVersion":1,"feature":"compiled-presentation-v1","available":true,"supportsDelta":true,)"
      R"("framePolicyVersion":1,"base":{"releaseId":")" +
      kHex + R"(","presentationId":"p1","generation":18446744073709551615},"transferId":")" + kUuid +
      R"(","phase":"active","plan":{"base":)" + kBase +
      R"(,"change":"presentation","engineId":"e","controlContractId":")" + kHex +
      R"(","presentationId":"p2","missing":[{"path":"a/b.bin","role":"asset","bytes":9,"sha256":")" + kHex +
      R"("}],"transferBytes":9},"deltaBases":[{"outputSha256":")" + kHex + R"(","baseSha256":")" + kHex +
      R"(","baseBytes":4294967296}],"releaseName":"b1-0123456789abcdef","manifestSha256":")" + kHex +
      R"(","receipt":{"transferId":")" + kUuid + R"(","manifestSha256":")" + kHex +
      R"(","presentationId":"p2","buildId":")" + kHex + R"(","generation":18446744073709551615}})");
  ASSERT_TRUE(s.receipt.has_value());
  // The receipt's generation is the largest 64-bit unsigned value, so it must come back exact
  // rather than narrowed or rounded.
  EXPECT_EQ(s.receipt->generation, 18446744073709551615ULL);
  // 2^32 is one past what 32 bits can hold, so this checks that baseBytes keeps its 64-bit width.
  EXPECT_EQ(s.deltaBases.at(0).baseBytes, 4294967296LL);
}

// Both templates share every member up to base and differ only in phase: inactive for status,
// prepared for preparation. Neither writes a transferId, plan or receipt.
TEST(CompiledTransferRecords, TemplatesWriteTheirFixedMembersOnly) {
  const std::string fixed = R"({"formatVersion":1,"feature":"compiled-presentation-v1","available":true,)"
                            R"("supportsDelta":true,"framePolicyVersion":1,"base":)" +
                            kBase;
  EXPECT_EQ(json::encode(presentationStatusTemplate()), fixed + R"(,"phase":"inactive"})");
  EXPECT_EQ(json::encode(presentationPreparationTemplate()), fixed + R"(,"phase":"prepared"})");
}

TEST(CompiledTransferRecords, PlanWritesNothingMissingAsAnEmptyList) {
  // Only change is set. The encoding below still writes every plan member, with empty strings,
  // zero bytes and missing as [] rather than leaving it out.
  TransferPlan p{.change = "unchanged"};
  EXPECT_EQ(json::encode(p), R"({"base":)" + kBase +
                                 R"(,"change":"unchanged","engineId":"","controlContractId":"",)"
                                 R"("presentationId":"","missing":[],"transferBytes":0})");
  roundTrip<TransferPlan>(json::encode(p));
}

// Reduces a result to "ok" or its error text, so tests can compare exact messages with EXPECT_EQ.
std::string outcome(const Status& s) { return s ? "ok" : s.error().text(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// A transfer with every member the record can hold.
compiledTransfer fullTransfer(const std::string& id) {
  // Every optional member is set, so a write and load that give back an equal record show that
  // none of them is dropped.
  compiledTransfer t;
  t.formatVersion = 1;
  t.identity = {"plant-7", "line.a"};
  t.status = presentationPreparationTemplate();
  // A different 64-character fill for each id keeps a swapped member from comparing equal by
  // chance.
  t.status.base = {.releaseId = kHex, .presentationId = std::string(64, 'b'), .generation = 7};
  t.status.transferId = id;
  t.status.phase = "active";
  t.status.plan = TransferPlan{
      .base = t.status.base,
      .change = "presentation",
      .engineId = "engine-1",
      .controlContractId = kHex,
      .presentationId = std::string(64, 'd'),
      .missing = {{.path = "web/app.js", .role = "asset", .bytes = 3, .sha256 = kHex, .dependencies = {}}},
      .transferBytes = 3};
  t.status.deltaBases = {{.outputSha256 = kHex, .baseSha256 = std::string(64, 'e'), .baseBytes = 5}};
  t.status.releaseName = "b1-0123456789abcdef";
  t.status.manifestSha256 = kHex;
  // The receipt carries the same id as status.transferId, and its generation of 8 is one past the
  // base's 7.
  t.status.receipt = PresentationReceipt{.transferId = id,
                                         .manifestSha256 = kHex,
                                         .presentationId = std::string(64, 'd'),
                                         .buildId = kHex,
                                         .generation = 8};
  // One origin; a load case later makes the record invalid by adding a path to it.
  t.framePolicy = managerwire::FramePolicy{.formatVersion = 1,
                                           .origins = std::vector<std::string>{"https://hmi.example"}};
  return t;
}

class TransferRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All roots are moved under the temporary tree, and the signer's public key becomes the only
    // trusted key.
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    // The state data directory, release root and inbox must exist before any transfer directory or
    // upload is made under them.
    for (const std::string& dir : {config.stateRoot + "/data", config.releaseRoot, config.inbox}) {
      std::filesystem::create_directories(dir);
    }
    manager.config = config;
    manager.write = writeDocumentDurable;
    // A fixed clock at +02:00 with half a second. The written updatedAt shows it turned into UTC,
    // two hours earlier, with the fraction kept.
    manager.now = [] { return time::parseRfc3339("2026-12-14T12:00:00.5+02:00").value(); };
  }
  // Each transfer lives in a directory named by its id under the transfers root, and its record is
  // that directory's state.json.
  std::string dirOf(const std::string& id) const { return presentationTransfersRoot(config) + "/" + id; }
  std::string stateOf(const std::string& id) const { return dirOf(id) + "/state.json"; }
  // The transfer's directory, made as "prepare" makes it, and its record.
  void store(compiledTransfer& transfer) {
    std::filesystem::create_directories(dirOf(transfer.status.transferId));
    // Owner-only, as transfer directories are made. writeTransfer itself does not create the
    // directory, as a later test shows.
    ASSERT_EQ(::chmod(dirOf(transfer.status.transferId).c_str(), 0700), 0);
    ASSERT_TRUE(writeTransfer(manager, transfer));
  }
  // Loads as project plant-7 and profile line.a unless another project is given, and returns ok or
  // the error text.
  std::string load(const std::string& id, const std::string& project = "plant-7") {
    return outcome(loadTransfer(manager, id, project, "line.a"));
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  Manager manager;
};

TEST_F(TransferRecordTest, WritesIndentedOwnerOnlyAtTheClocksTimeInUtcAndLoadsItBack) {
  compiledTransfer written = fullTransfer(kUuid);
  // store fills updatedAt on the passed record from the manager's clock, so the test reads it back
  // from written.
  store(written);
  EXPECT_EQ(written.updatedAt, "2026-12-14T10:00:00.5Z");
  const std::string bytes = fs::testing::slurp(stateOf(kUuid));
  // The file is exactly the indented encoding followed by one newline.
  EXPECT_EQ(bytes, json::encode(written, true) + "\n");
  // The record opens with formatVersion, then identity, each indented by two spaces.
  EXPECT_EQ(bytes.rfind("{\n  \"formatVersion\": 1,\n  \"identity\": {", 0), 0U) << bytes;
  struct stat st {};
  ASSERT_EQ(::stat(stateOf(kUuid).c_str(), &st), 0);
  // Only the permission bits are compared; anything but 0600 would let others read or write the
  // record.
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  auto loaded = loadTransfer(manager, kUuid, "plant-7", "line.a");
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The loaded record, updatedAt included, equals what was written, and encoding it again
  // reproduces the file byte for byte.
  EXPECT_EQ(*loaded, written);
  EXPECT_EQ(json::encode(*loaded, true) + "\n", bytes);
}

TEST_F(TransferRecordTest, AWriteThatCannotFinishLeavesThePreviousRecord) {
  compiledTransfer first = fullTransfer(kUuid);
  store(first);
  const std::string previous = fs::testing::slurp(stateOf(kUuid));
  // Checks that the record still has the bytes it had before the attempt and that no temporary
  // file is left beside state.json.
  auto untouched = [&](const std::string& label) {
    EXPECT_EQ(fs::testing::slurp(stateOf(kUuid)), previous) << label;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dirOf(kUuid)))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"state.json"}) << label;
  };

  // Every step before the rename failing leaves the previous record; only
  // the directory's sync after it leaves the whole new one.
  compiledTransfer next = first;
  next.status.phase = "rolled_back";
  next.status.receipt.reset();
  std::vector<std::uint64_t> replacedAt;
  std::uint64_t n = 1;
  // Fails the nth filesystem step counted under the transfer's directory, for n = 1, 2, and so on,
  // until a write finishes in fewer than n steps. That last write must succeed.
  for (;; ++n) {
    fs::fault::arm({.at = n, .action = fs::fault::Action::fail, .prefix = dirOf(kUuid)});
    Status st = writeTransfer(manager, next);
    // counted() tells whether the write got as far as step n. If it did not, the fault never fired
    // and the loop ends.
    const bool reached = fs::fault::counted() >= n;
    fs::fault::disarm();
    if (!reached) {
      EXPECT_TRUE(st) << outcome(st);
      break;
    }
    EXPECT_FALSE(st) << n;
    // A failed write either left the old bytes untouched or, once past the rename, the complete
    // new record. Nothing in between is accepted.
    if (fs::testing::slurp(stateOf(kUuid)) == previous) {
      untouched("step " + std::to_string(n));
    } else {
      EXPECT_EQ(fs::testing::slurp(stateOf(kUuid)), json::encode(next, true) + "\n") << n;
      replacedAt.push_back(n);
      // Restores the previous record so the next step count starts from the same file.
      fs::testing::writeFile(stateOf(kUuid), previous, 0600);
    }
  }
  // The write takes at least three counted steps, so the loop tried failing each of them.
  EXPECT_GT(n, 3U);
  // Only the final step, n - 1, leaves the new record. With five counted steps the loop ends at n
  // = 6 and replacedAt holds just 5.
  EXPECT_EQ(replacedAt, std::vector<std::uint64_t>{n - 1});

  // Refused before anything is written: its reader could never load it.
  store(first);
  compiledTransfer huge = first;
  // A release name as long as the whole read limit makes the encoded record larger than load would
  // accept.
  huge.status.releaseName = std::string(kCompiledTransferReadLimit, 'a');
  EXPECT_EQ(outcome(writeTransfer(manager, huge)), "state.json exceeds its read limit");
  untouched("over the read limit");
}

TEST_F(TransferRecordTest, WriteNeedsTheTransfersOwnDirectory) {
  compiledTransfer missing = fullTransfer(kUuid2);
  // With no directory for kUuid2, the write fails and does not create one.
  EXPECT_FALSE(writeTransfer(manager, missing));
  EXPECT_FALSE(std::filesystem::exists(dirOf(kUuid2)));
  // No other spelling of an id names a directory, and no text escapes the
  // transfers.
  for (const std::string& id : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::string(""),
                                std::string("../../releases")}) {
    compiledTransfer other = fullTransfer(id);
    EXPECT_EQ(outcome(writeTransfer(manager, other)), "compiled transfer scope differs") << id;
  }
  // An empty id would have pointed the record at the transfers root itself; nothing was written
  // there.
  EXPECT_FALSE(std::filesystem::exists(presentationTransfersRoot(config) + "/state.json"));
}

TEST_F(TransferRecordTest, LoadRefusesARecordOfAnotherScope) {
  // Every case below collapses into this one message, whatever part of the record is wrong.
  const std::string scope = "compiled transfer scope differs";
  compiledTransfer good = fullTransfer(kUuid);
  store(good);
  const std::string valid = fs::testing::slurp(stateOf(kUuid));
  // Replaces the first occurrence of from in the stored indented text. The EXPECT_NE catches a
  // pattern that no longer matches the layout.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string s = valid;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string content;
  };
  // Each case breaks one rule of the reader: unknown or repeated keys, extra bytes after the
  // object, another format version, another identity or transfer id, an invalid frame policy, or
  // text that is not JSON.
  const std::vector<Case> cases = {
      {"undeclared key", edited("\"formatVersion\": 1,", "\"formatVersion\": 1, \"extra\": 1,")},
      {"undeclared key inside", edited("\"phase\": \"active\",", "\"phase\": \"active\", \"extra\": 1,")},
      {"duplicate key", edited("\"formatVersion\": 1,", "\"formatVersion\": 1, \"formatVersion\": 1,")},
      {"trailing content", valid + "{}"},
      {"format 2", edited("\"formatVersion\": 1,", "\"formatVersion\": 2,")},
      {"another project", edited("\"projectId\": \"plant-7\"", "\"projectId\": \"plant-8\"")},
      {"another profile", edited("\"profileId\": \"line.a\"", "\"profileId\": \"line.b\"")},
      {"another transfer", edited("\"transferId\": \"" + kUuid, "\"transferId\": \"" + kUuid2)},
      {"invalid frame policy", edited("\"https://hmi.example\"", "\"https://hmi.example/path\"")},
      {"not JSON", "state"},
  };
  for (const Case& c : cases) {
    fs::testing::writeFile(stateOf(kUuid), c.content, 0600);
    EXPECT_EQ(load(kUuid), scope) << c.name;
  }
  fs::testing::writeFile(stateOf(kUuid), valid, 0600);
  ASSERT_EQ(load(kUuid), "ok");
  // The valid record is still refused when asked for under another project.
  EXPECT_EQ(load(kUuid, "plant-8"), scope);

  // The record under another spelling of its id, or in a directory it does
  // not name, is not found.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Copies of the whole directory, record included, under the uppercase spelling and under kUuid2,
  // whose copied record still names kUuid.
  std::filesystem::copy(dirOf(kUuid), dirOf(upper));
  std::filesystem::copy(dirOf(kUuid), dirOf(kUuid2));
  // Each of these ids ends in the scope error, including kUuid2, whose directory holds another
  // transfer's record.
  for (const std::string& id : {upper, "{" + kUuid + "}", std::string("../presentation-transfers/") + kUuid,
                                std::string(""), kUuid2}) {
    EXPECT_EQ(load(id), scope) << id;
  }
}

TEST_F(TransferRecordTest, LoadReturnsTheReadAndTrustErrors) {
  compiledTransfer good = fullTransfer(kUuid);
  store(good);
  const std::string path = stateOf(kUuid);
  const std::string valid = fs::testing::slurp(path);
  // A valid copy in the same directory for the link below to point at.
  fs::testing::writeFile(dirOf(kUuid) + "/elsewhere.json", valid, 0600);

  std::filesystem::remove(path);
  // A missing record stays a not-found error rather than becoming the scope error.
  EXPECT_TRUE(loadTransfer(manager, kUuid, "plant-7", "line.a").error().isNotFound());
  std::filesystem::create_symlink("elsewhere.json", path);
  // The expected text is whatever readBoundedFile itself reports for the link, so load passes read
  // errors through unchanged.
  const std::string linkError = outcome(readBoundedFile(path, kCompiledTransferReadLimit));
  ASSERT_NE(linkError, "ok");
  EXPECT_EQ(load(kUuid), linkError);
  std::filesystem::remove(path);
  fs::testing::writeFile(path, "", 0600);
  EXPECT_EQ(load(kUuid), "regular bounded file required: state.json");

  // In production the path is checked before it is read.
  fs::testing::writeFile(path, valid, 0620);
  // Mode 0620 adds group write. Production refuses the path for that bit, and going back to 0600
  // lets the same bytes load.
  manager.config.mode = "production";
  EXPECT_EQ(load(kUuid), "production manager config/code/state path is not root protected");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(load(kUuid), "ok");
}

class TransferEnvelopeTest : public TransferRecordTest {
 protected:
  // A prepared transfer of a signed compiled release: its four envelope
  // files as uploaded, and its record.
  compiledTransfer prepared(const testing::CompiledRelease& r) {
    compiledTransfer transfer;
    transfer.formatVersion = 1;
    transfer.identity = config.identity;
    transfer.status = presentationPreparationTemplate();
    transfer.status.transferId = kUuid;
    transfer.status.manifestSha256 = r.release.manifestSha256;
    // store makes the owner-only directory and the record first; the envelope files are then
    // copied into it.
    store(transfer);
    for (const char* name :
         {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
      // overwrite_existing lets prepared run again on the same kUuid directory, replacing the
      // files of an earlier release.
      std::filesystem::copy_file(r.release.dir + "/" + name, dirOf(kUuid) + "/" + name,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return transfer;
  }
  std::string envelope(const compiledTransfer& transfer) {
    return outcome(transferEnvelope(manager, transfer));
  }
};

TEST_F(TransferEnvelopeTest, VerifiesTheStoredEnvelopeAgain) {
  testing::CompiledRelease r = testing::layCompiledRelease(config, signer);
  compiledTransfer transfer = prepared(r);
  auto got = transferEnvelope(manager, transfer);
  ASSERT_TRUE(got) << got.error().text();
  // The envelope is read from the transfer directory, and it yields the same manifest and graph as
  // the release that was laid.
  EXPECT_EQ(got->release, r.release.manifest);
  EXPECT_EQ(got->graph, r.graph);

  // Another release of the same signer, or the record holding another
  // digest, is another envelope.
  const std::string changed = "compiled transfer envelope changed";
  testing::CompiledRelease other = testing::layCompiledRelease(
      config, signer,
      {.kind = testing::GraphKind::web, .files = {}, .editGraph = {}, .editManifest = [](Manifest& m) {
         m.projectRevision += 1;
       }});
  // The files are the other release's, but the record below is made to hold r's digest.
  compiledTransfer swapped = prepared(other);
  swapped.status.manifestSha256 = r.release.manifestSha256;
  EXPECT_EQ(envelope(swapped), changed);
  // A validly signed managed manifest, even one whose digest the record
  // holds.
  testing::ManagedRelease managed = testing::layManagedRelease(config, signer);
  // The compiled graph files stay r's, while the manifest and its signature are replaced by the
  // managed release's.
  compiledTransfer managedTransfer = prepared(r);
  std::filesystem::copy_file(managed.dir + "/manifest.json", dirOf(kUuid) + "/manifest.json",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(managed.dir + "/manifest.sig", dirOf(kUuid) + "/manifest.sig",
                             std::filesystem::copy_options::overwrite_existing);
  managedTransfer.status.manifestSha256 = managed.manifestSha256;
  EXPECT_EQ(envelope(managedTransfer), changed);
}

TEST_F(TransferEnvelopeTest, KeysAndCompatibilityAreConsultedAtEveryCall) {
  testing::CompiledRelease r = testing::layCompiledRelease(config, signer);
  compiledTransfer transfer = prepared(r);
  ASSERT_EQ(envelope(transfer), "ok");

  zorv::testing::Ed25519Signer stranger;
  // Same key name, another public key, so the stored manifest's signature no longer verifies.
  manager.config.trustedKeys = std::map<std::string, std::string>{{"company-2026", stranger.pem()}};
  const std::string signature = fs::testing::slurp(r.release.dir + "/manifest.sig");
  // The expected text is VerifyManifest's own error on the same bytes, so transferEnvelope passes
  // it through.
  const std::string unverified = outcome(VerifyManifest(r.release.manifestBytes, encoding::bytesOf(signature),
                                                        *manager.config.trustedKeys, "plant-7", "line.a"));
  ASSERT_NE(unverified, "ok");
  EXPECT_EQ(envelope(transfer), unverified);

  // Keys are restored so that only the platform change can refuse the next call.
  manager.config.trustedKeys = config.trustedKeys;
  manager.config.platform = "linux-arm64";
  const std::string incompatible = outcome(compatibleCompiledStage(manager.config, r.release.manifest));
  ASSERT_NE(incompatible, "ok");
  EXPECT_EQ(envelope(transfer), incompatible);
}

TEST_F(TransferEnvelopeTest, ReadAndGraphFailuresPassThrough) {
  testing::CompiledRelease r = testing::layCompiledRelease(config, signer);
  compiledTransfer transfer = prepared(r);
  const std::string graph = dirOf(kUuid) + "/compiled-presentation.json";
  std::filesystem::remove(dirOf(kUuid) + "/manifest.sig");
  // Without manifest.sig, the read fails as not found.
  EXPECT_TRUE(transferEnvelope(manager, transfer).error().isNotFound());
  // prepared copies all four files back, restoring manifest.sig.
  transfer = prepared(r);
  fs::testing::writeFile(graph, r.graphBytes + " ", 0600);
  // A trailing space changes the graph bytes while the signature stays the same. The expected text
  // is compiledGraph's own refusal of those bytes.
  const std::string refused =
      outcome(compiledGraph(r.graphBytes + " ", r.graphSignature, *config.trustedKeys, r.release.manifest));
  ASSERT_NE(refused, "ok");
  EXPECT_EQ(envelope(transfer), refused);
  // One byte over the graph's read limit fails as a bounded read, not with a graph error.
  fs::testing::writeFile(graph, std::string(kCompiledGraphReadLimit + 1, ' '), 0600);
  EXPECT_EQ(envelope(transfer), "regular bounded file required: compiled-presentation.json");
}

class PresentationInboxTest : public TransferRecordTest {
 protected:
  // Places a file in the inbox with mode 0644 and returns its path.
  std::string upload(const std::string& name, const std::string& content) {
    return fs::testing::writeFile(config.inbox + "/" + name, content, 0644);
  }
  // Returns "read " plus the content, or the error text, so success and failure compare as one
  // string.
  std::string read(const std::string& name, std::size_t limit, const Context& ctx = Context::background()) {
    auto got = readPresentationInbox(ctx, config, name, limit);
    return got ? "read " + *got : got.error().text();
  }
  // Clears the hook, whose lambdas capture this test's locals, so no later test runs it.
  void TearDown() override { detail::setPresentationUploadSizedHook(nullptr); }
};

TEST_F(PresentationInboxTest, ReadsABoundedRegularUploadAndLeavesItAsItWas) {
  const std::string bounded = "bounded regular presentation upload required";
  const std::string path = upload(kUuid + ".manifest.sig", std::string(64, 's'));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // 64 bytes pass with a limit of 64, and the same file fails with 63, so the limit is inclusive.
  EXPECT_EQ(read(kUuid + ".manifest.sig", 64), "read " + std::string(64, 's'));
  EXPECT_EQ(read(kUuid + ".manifest.sig", 63), bounded);
  upload("empty.graph.sig", "");
  // An empty upload is refused just like an oversized one.
  EXPECT_EQ(read("empty.graph.sig", 64), bounded);
  std::filesystem::create_directory(config.inbox + "/dir.object");
  EXPECT_EQ(read("dir.object", 64), bounded);
  // A named pipe is refused at once: nothing writes to it.
  ASSERT_EQ(::mkfifo((config.inbox + "/pipe.object").c_str(), 0600), 0);
  EXPECT_EQ(read("pipe.object", 64), bounded);

  // Content, mode, modification time and inode are unchanged, so the read neither rewrote nor
  // replaced the upload.
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(fs::testing::slurp(path), std::string(64, 's'));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(PresentationInboxTest, NoLinkIsFollowed) {
  upload("real.object", "x");
  std::filesystem::create_symlink(config.inbox + "/real.object", config.inbox + "/link.object");
  // Whatever error the link gives, the result must not begin with "read".
  EXPECT_NE(read("link.object", 64).rfind("read", 0), 0U);
  // A link on the inbox path itself.
  const std::string aliased = t / "aliased-inbox";
  std::filesystem::create_directory_symlink(config.inbox, aliased);
  // The inbox itself, reached through a directory link, is refused as well.
  config.inbox = aliased;
  EXPECT_NE(read("real.object", 64).rfind("read", 0), 0U);
  // A path with .. still names the same directory but is not canonical, and it has its own
  // message.
  config.inbox = t / "inbox/../inbox";
  EXPECT_EQ(read("real.object", 64), "canonical enrolled inbox path required");
}

TEST_F(PresentationInboxTest, AnUploadChangingWhileReadOrACancelledReadFails) {
  const std::string path = upload("u.object", "12345");
  // The hook runs after the size is taken, so growing or shrinking the file at that point fails
  // the read.
  detail::setPresentationUploadSizedHook([&] { fs::testing::writeFile(path, "123456", 0644); });
  EXPECT_EQ(read("u.object", 64), "presentation upload size changed");
  detail::setPresentationUploadSizedHook([&] { fs::testing::writeFile(path, "1234", 0644); });
  EXPECT_EQ(read("u.object", 64), "presentation upload size changed");
  // Grown past the limit: no more than limit + 1 bytes are read.
  upload("u.object", std::string(64, 'u'));
  detail::setPresentationUploadSizedHook(
      [&] { fs::testing::writeFile(path, std::string(1 << 20, 'u'), 0644); });
  EXPECT_EQ(read("u.object", 64), "presentation upload size changed");

  // The hook cancels the context partway through, and the read returns the context's own error.
  auto [ctx, cancel] = Context::background().withCancel();
  upload("u.object", "12345");
  detail::setPresentationUploadSizedHook([&cancel = cancel] { cancel(); });
  const std::string got = read("u.object", 64, ctx);
  // ctx.err() is false once the context is cancelled, which confirms that the hook ran.
  ASSERT_FALSE(ctx.err());
  EXPECT_EQ(got, ctx.err().error().text());
}

}  // namespace
}  // namespace zorv::manager
