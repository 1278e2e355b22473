/*
 * Covers release verification and the software journal of SoftwareUpdater. verifyMetadata checks a
 * release's signed envelope and identity, and verifyRelease hashes its bounded executable in the
 * code root. load validates a written journal, including each release it names, and persist writes
 * it through the updater's replaceable write function. finish ends the pending operation and
 * records a receipt, and the JSON tests pin key order and omission. The Journal fixture installs
 * the bootstrap release as current and an older signed release as previous.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/manager/software/software.hpp"
#include "runtime/manager/software/software_paths.hpp"
#include "runtime/manager/software/software_test_support.hpp"
#include "tests/support/child_wait.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
using testing::bytesOf;
using testing::managerMetadata;
using testing::signedEnvelope;
using testing::SignedManager;
using testing::signedManager;
using testing::SoftwareInstallation;

// pending() wraps this id in braces, and the test expects that braced form to load.
const std::string kRequest = "0123abcd-4567-89ef-0123-456789abcdef";
// Lowercase hex of digest length; an uppercase variant is refused as an invalid pending update.
const std::string kDigest(64, 'd');

SoftwareHealth healthOf(const SoftwareInstallation& s, const SoftwareRelease& r) {
  return {.projectId = s.config.identity.projectId,
          .profileId = s.config.identity.profileId,
          .version = r.version,
          .sha256 = r.sha256,
          .state = "active",
          .buildId = "build-1"};
}

// Envelope bytes as text so a case can edit them.
std::string envelopeText(const SoftwareRelease& r) {
  return std::string(r.envelope.begin(), r.envelope.end());
}

TEST(SoftwareRelease, VerifyMetadataChecksTheSignedIdentity) {
  SoftwareInstallation s;
  const SignedManager m = signedManager("0.47.33", "candidate manager");
  const std::string archiveHex = testing::hexSha256("archive of 0.47.33 candidate manager");
  struct Case {
    std::string name;
    std::function<void(SoftwareRelease&)> change;
    std::string error;
  };
  const std::string identity = "invalid Manager software identity";
  const std::string strict = "strict bounded Manager release metadata required";
  const std::string differs = "Manager software identity differs from signed release";
  // The name, version and digest must match both their patterns and the signed metadata. A prefix
  // of the executable's digest is refused, and so are 15 or 17 digits of the archive digest. The
  // envelope must be strict JSON and is refused at 32769 bytes.
  const std::vector<Case> cases = {
      {"signed", [](auto&) {}, ""},
      {"name pattern", [](SoftwareRelease& r) { r.name = "-" + r.name; }, identity},
      {"version pattern", [](SoftwareRelease& r) { r.version = "0.47"; }, identity},
      {"digest pattern", [](SoftwareRelease& r) { r.sha256[0] = 'A'; }, identity},
      {"envelope with trailing text", [](SoftwareRelease& r) { r.envelope.push_back('x'); }, strict},
      {"envelope with a duplicate key",
       [](SoftwareRelease& r) {
         std::string e = envelopeText(r);
         e.insert(e.size() - 1, R"(,"signature":"AA==")");
         r.envelope = bytesOf(e);
       },
       strict},
      {"envelope of 32769 bytes", [](SoftwareRelease& r) { r.envelope.resize(32769, ' '); }, strict},
      {"another key's signature",
       [](SoftwareRelease& r) {
         // Same metadata signed with another key, so only the signature check fails.
         auto meta = managerMetadata("0.47.33", "archive of 0.47.33 candidate manager", "candidate manager");
         r.envelope = bytesOf(signedEnvelope(json::encode(meta), testing::smallReleaseKey()));
       },
       "release metadata signature invalid"},
      {"name from the executable's digest",
       [](SoftwareRelease& r) { r.name = r.version + "-" + r.sha256.substr(0, 16); }, differs},
      {"name of 15 hex digits",
       [&](SoftwareRelease& r) { r.name = r.version + "-" + archiveHex.substr(0, 15); }, differs},
      {"name of 17 hex digits",
       [&](SoftwareRelease& r) { r.name = r.version + "-" + archiveHex.substr(0, 17); }, differs},
      {"another version", [](SoftwareRelease& r) { r.version = "0.47.34"; }, differs},
      {"another digest", [](SoftwareRelease& r) { r.sha256 = std::string(64, 'e'); }, differs},
  };
  for (const Case& c : cases) {
    SoftwareRelease r = m.record;
    c.change(r);
    EXPECT_EQ(errorText(s.updater.verifyMetadata(r)), c.error) << c.name;
  }

  // An unsigned release passes only as the bootstrap release; renaming it makes it unenrolled.
  SoftwareRelease unsignedBootstrap = s.bootstrap.record;
  unsignedBootstrap.envelope.clear();
  EXPECT_TRUE(s.updater.verifyMetadata(unsignedBootstrap));
  unsignedBootstrap.name = "0.47.32-ffffffffffffffff";
  EXPECT_EQ(errorText(s.updater.verifyMetadata(unsignedBootstrap)), "unenrolled Manager bootstrap binary");
}

TEST(SoftwareRelease, VerifyReleaseHashesTheBoundedExecutableInTheCodeRoot) {
  SoftwareInstallation s;
  const SignedManager m = signedManager("0.47.33", "candidate manager");
  struct Case {
    std::string name;
    std::function<void(const std::string& exe)> change;
    std::string error;
  };
  const std::string bounded = "bounded Manager executable required";
  const std::vector<Case> cases = {
      {"intact", [](auto&) {}, ""},
      {"empty", [](const std::string& exe) { writeFile(exe, "", 0755); }, bounded},
      {"sparse and one byte too long",
       [](const std::string& exe) { std::filesystem::resize_file(exe, 134217729); }, bounded},
      {"one byte changed", [](const std::string& exe) { writeFile(exe, "candidate managex", 0755); },
       "Manager executable integrity failed"},
      {"a link",
       [](const std::string& exe) {
         std::filesystem::rename(exe, exe + ".real");
         std::filesystem::create_symlink(exe + ".real", exe);
       },
       "symlink in manager trusted path"},
      {"missing", [](const std::string& exe) { std::filesystem::remove(exe); }, "*"},
  };
  for (const Case& c : cases) {
    // Removing the release directory lets each case install afresh.
    std::filesystem::remove_all(s.paths.codeRoot + "/" + m.record.name);
    const std::string exe = s.install(m);
    c.change(exe);
    Status st = s.updater.verifyRelease(m.record);
    if (c.error == "*") {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().isNotFound()) << st.error().text();
    } else {
      EXPECT_EQ(errorText(st), c.error) << c.name;
    }
  }
}

TEST(SoftwareRelease, AFifoAtTheExecutableIsRefusedWithoutBlocking) {
  SoftwareInstallation s;
  const SignedManager m = signedManager("0.47.33", "candidate manager");
  const std::string exe = s.install(m);
  std::filesystem::remove(exe);
  ASSERT_EQ(::mkfifo(exe.c_str(), 0755), 0);
  // Opening a FIFO for reading can block with no writer. Verifying in a child lets the 20-second
  // wait catch a hang instead of stalling the test. The child exits 0 only on the expected
  // refusal, and _exit skips the parent's exit handlers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Status st = s.updater.verifyRelease(m.record);
    ::_exit(!st && st.error().text() == "bounded Manager executable required" ? 0 : 1);
  }
  EXPECT_EQ(zorv::testing::exitCodeWithin(pid, std::chrono::seconds(20)), 0);
}

// A journal whose releases are installed: current the bootstrap release,
// previous an older signed one.
struct Journal {
  SoftwareInstallation s;
  SignedManager previous = signedManager("0.47.31", "older manager");
  SignedManager candidate = signedManager("0.47.33", "candidate manager");
  SoftwareState state;

  Journal() {
    s.install(s.bootstrap);
    s.install(previous);
    state.formatVersion = 1;
    state.current = s.bootstrap.record;
    state.previous = previous.record;
  }

  // before must equal the current release exactly, since an edited envelope is refused. Health
  // describes the current release as active with a build.
  SoftwareOperation pending() const {
    return {.requestId = "{" + kRequest + "}",
            .digest = kDigest,
            .phase = "stopping",
            .before = state.current,
            .candidate = candidate.record,
            .health = healthOf(s, state.current)};
  }
};

// Receipts differ only by their failure text, which makes their order checkable.
SoftwareReceipt receipt(int i) {
  return {.requestId = kRequest, .digest = kDigest, .failure = "failure " + std::to_string(i)};
}

TEST(SoftwareJournal, LoadRefusesEachFaultWithItsSentence) {
  struct Case {
    std::string name;
    std::function<void(Journal&)> change;
    std::string error;
  };
  const std::string invalidState = "invalid Manager software state";
  const std::string invalidPending = "invalid pending Manager update";
  const std::vector<Case> cases = {
      {"current and previous", [](Journal&) {}, ""},
      {"a pending update", [](Journal& j) { j.state.pending = j.pending(); }, ""},
      {"32 receipts", [](Journal& j) { j.state.receipts.assign(32, receipt(0)); }, ""},
      {"33 receipts", [](Journal& j) { j.state.receipts.assign(33, receipt(0)); }, invalidState},
      {"format version 2", [](Journal& j) { j.state.formatVersion = 2; }, invalidState},
      {"current executable changed",
       [](Journal& j) {
         // load verifies the releases it names, so a changed executable fails the whole load.
         writeFile(j.s.paths.codeRoot + "/" + j.state.current.name + "/zorv-runtime-manager", "x", 0755);
       },
       "Manager executable integrity failed"},
      {"previous not installed",
       [](Journal& j) { std::filesystem::remove_all(j.s.paths.codeRoot + "/" + j.previous.record.name); },
       "*"},
      {"pending id of no UUID form",
       [](Journal& j) {
         j.state.pending = j.pending();
         j.state.pending->requestId = "update-1";
       },
       invalidPending},
      {"pending digest in upper case",
       [](Journal& j) {
         j.state.pending = j.pending();
         j.state.pending->digest = std::string(64, 'D');
       },
       invalidPending},
      {"before differs in its envelope",
       [](Journal& j) {
         j.state.pending = j.pending();
         j.state.pending->before.envelope.back() = ' ';
       },
       invalidPending},
      {"phase complete",
       [](Journal& j) {
         j.state.pending = j.pending();
         j.state.pending->phase = "complete";
       },
       invalidPending},
      {"inactive health with a build",
       [](Journal& j) {
         j.state.pending = j.pending();
         // Health state and build id must agree: inactive with a build is refused, and so is
         // active without one.
         j.state.pending->health.state = "inactive";
       },
       "pending Manager scope/state mismatch"},
      {"active health without a build",
       [](Journal& j) {
         j.state.pending = j.pending();
         j.state.pending->health.buildId.clear();
       },
       "pending Manager scope/state mismatch"},
      {"candidate not signed",
       [](Journal& j) {
         j.state.pending = j.pending();
         // An unsigned candidate is treated as a bootstrap release and refused as unenrolled.
         j.state.pending->candidate.envelope.clear();
       },
       "unenrolled Manager bootstrap binary"},
  };
  for (const Case& c : cases) {
    Journal j;
    c.change(j);
    j.s.writeJournal(j.state);
    auto loaded = j.s.updater.load();
    if (c.error == "*") {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().isNotFound()) << loaded.error().text();
      continue;
    }
    EXPECT_EQ(errorText(loaded), c.error) << c.name;
    if (c.error.empty()) {
      // A loaded journal equals the state written.
      EXPECT_EQ(*loaded, j.state) << c.name;
    }
  }

  Journal none;
  // With no journal written, load reports not-found.
  auto missing = none.s.updater.load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
}

TEST(SoftwareJournal, PersistWritesAPrivateIndentedDocumentOrOnlyCallsTheReplacement) {
  Journal j;
  j.state.pending = j.pending();
  const std::string path = softwareJournalPath(j.s.paths.stateRoot);
  ASSERT_TRUE(j.s.updater.persist(j.state));
  // Indented encoding plus a trailing newline, with mode 0600.
  EXPECT_EQ(slurp(path), json::encode(j.state, true) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(j.s.updater.load().value(), j.state);

  std::filesystem::remove(path);
  std::vector<std::string> calls;
  // A copy whose write is replaced; persist then only calls it, with mode 384 (0600), and creates
  // no file.
  SoftwareUpdater u = j.s.updater;
  u.write = [&](std::string_view p, std::string_view doc, mode_t mode) {
    calls.push_back(std::string(p) + " " + std::to_string(mode) + " " + std::string(doc));
    return ok();
  };
  ASSERT_TRUE(u.persist(j.state));
  EXPECT_EQ(calls, (std::vector<std::string>{path + " 384 " + json::encode(j.state, true) + "\n"}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SoftwareJournal, FinishEndsThePendingOperationAndKeepsTheNewest32Receipts) {
  Journal j;
  j.state.pending = j.pending();
  for (int i = 0; i < 32; ++i) j.state.receipts.push_back(receipt(i));
  // Appending the 33rd receipt drops the oldest, leaving receipts 1 through 32 with nothing
  // pending.
  ASSERT_TRUE(j.s.updater.finish(j.state, receipt(32)));
  SoftwareState after = j.s.updater.load().value();
  EXPECT_FALSE(after.pending);
  ASSERT_EQ(after.receipts.size(), 32u);
  EXPECT_EQ(after.receipts.front(), receipt(1));
  EXPECT_EQ(after.receipts.back(), receipt(32));
}

TEST(SoftwareJournal, DocumentsKeepTheirKeyOrderAndOmitWhatIsAbsent) {
  SoftwareRelease current{
      .name = "0.47.32-0011223344556677", .version = "0.47.32", .sha256 = "c1", .envelope = bytesOf("env")};
  SoftwareRelease older{.name = "0.47.31-8899aabbccddeeff", .version = "0.47.31", .sha256 = "c0"};
  SoftwareState bare{.formatVersion = 1, .current = current};
  // Keys follow declaration order, the envelope bytes are base64-encoded, and absent optionals are
  // left out.
  EXPECT_EQ(
      json::encode(bare),
      R"({"formatVersion":1,"current":{"name":"0.47.32-0011223344556677","version":"0.47.32","sha256":"c1",)"
      R"("envelope":"ZW52"}})");

  SoftwareState full = bare;
  full.previous = older;
  full.pending = SoftwareOperation{.requestId = "r",
                                   .digest = "d",
                                   .phase = "starting",
                                   .before = older,
                                   .candidate = older,
                                   .health = {.projectId = "p",
                                              .profileId = "q",
                                              .version = "v",
                                              .sha256 = "s",
                                              .state = "active",
                                              .buildId = "b",
                                              .failureCode = "never written"}};
  // Each receipt always carries a full result, and its health omits an empty build id.
  full.receipts = {SoftwareReceipt{.requestId = "r", .digest = "d", .result = {.updated = true}},
                   SoftwareReceipt{.requestId = "r2", .digest = "d2", .failure = "why"}};
  const std::string o = R"({"name":"0.47.31-8899aabbccddeeff","version":"0.47.31","sha256":"c0"})";
  const std::string zero = R"({"projectId":"","profileId":"","version":"","sha256":"","state":""})";
  EXPECT_EQ(
      json::encode(full),
      R"({"formatVersion":1,"current":{"name":"0.47.32-0011223344556677","version":"0.47.32","sha256":"c1",)"
      R"("envelope":"ZW52"},"previous":)" +
          o + R"(,"pending":{"requestId":"r","digest":"d","phase":"starting","before":)" + o +
          R"(,"candidate":)" + o +
          R"(,"health":{"projectId":"p","profileId":"q","version":"v","sha256":"s","state":"active",)"
          R"("buildId":"b"}},"receipts":[{"requestId":"r","digest":"d","result":{"updated":true,)"
          R"("rolledBack":false,"health":)" +
          zero +
          R"(}},{"requestId":"r2","digest":"d2","result":{"updated":false,"rolledBack":false,"health":)" +
          zero + R"(},"failure":"why"}]})");

  SoftwareState back;
  ASSERT_TRUE(json::decodeStrict(json::encode(full), back));
  // failureCode is not encoded, so decoding matches only once it is cleared.
  full.pending->health.failureCode.clear();
  EXPECT_EQ(back, full);

  SoftwarePolicy policy{.formatVersion = 1, .publicKey = "k", .bootstrap = older};
  EXPECT_EQ(json::encode(policy), R"({"formatVersion":1,"publicKey":"k","bootstrap":)" + o + "}");
}

}  // namespace
}  // namespace zorv::manager
