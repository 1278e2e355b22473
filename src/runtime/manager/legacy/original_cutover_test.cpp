/*
 * Tests the initial original-recovery cutover gate on a production device laid out by the
 * conversion tool, along with the preparation's policy digests and the recovery status report.
 * Device writes a complete, passing record set into a fresh tree, and each case breaks exactly one
 * thing through its rewrite helpers or clock. OneChangePerStep pins each failure to its exact
 * message and checks that the gate changes nothing on disk. The verification seams count the bytes
 * read from the retained copy, showing that a proof is reused only inside one operation context. A
 * Python script independently recomputes the three policy digests.
 */
#include "runtime/manager/legacy/original_cutover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/crypto/python_oracle_test_util.hpp"
#include "base/encoding/encoding.hpp"
#include "base/time/clock.hpp"
#include "core/originalcopy/copy.hpp"
#include "runtime/manager/legacy/original_capture_transaction_linux.hpp"
#include "runtime/manager/legacy/original_copy_linux.hpp"
#include "runtime/manager/legacy/original_key_linux.hpp"
#include "runtime/manager/legacy/original_source_enrollment.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/instant.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/original_conversion.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using testing::hex64;
using testing::OriginalConversion;
using zorv::testing::at;

// The operation id is both the gate's argument and part of the preparation file name, so the two
// always agree.
const std::string kLegacyRequest = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
// These are the exact messages of the gate's steps; several cases share each one, so a case proves
// which step refused, not merely that one did.
const std::string kPrepare =
    "prepare the complete saved original and recovery key for this cutover operation first";
const std::string kDiffers = "original recovery differs from the selected source/operation/signed release";
const std::string kCapture = "exact completed original capture required before cutover";
const std::string kCopy = "confirmed saved original copy required before cutover";
const std::string kRetained = "retained original bytes or saved-copy proof changed";
const std::string kFresh = "fresh separately saved original recovery-key proof required before cutover";
const std::string kPolicies = "protected original capture/database/owner policies differ";

// This is the release the preparation selects; changing any of its name, build, digest, project or
// profile makes the gate answer kDiffers.
Release candidateRelease(const Config& config) {
  Release r;
  r.name = "build-42-0123456789abcdef";
  r.manifest.projectId = config.identity.projectId;
  r.manifest.profileId = config.identity.profileId;
  r.manifest.buildId = "build-42";
  r.manifestSha256 = hex64('1');
  return r;
}

// Production mode is required, since in development mode the gate reads nothing at all.
Config productionUnder(const std::string& root) {
  Config c = testing::withRootsUnder(testing::validConfig(), root);
  c.mode = "production";
  return c;
}

// A converted production device, laid out by the conversion tool, with a
// clock five minutes after the key challenge was issued.
struct Device {
  // Both calls build the same config from the same root. tree is initialized before conv because
  // members initialize in declaration order, so tree.path() is valid here. write() leaves every
  // record in place, which makes "the full set" pass.
  Device()
      : conv(productionUnder(tree.path()), tree / "etc", kLegacyRequest,
             candidateRelease(productionUnder(tree.path()))) {
    conv.write();
  }
  // The host holds a pointer to the clock, so a case's clock.set changes the time the gate sees.
  InitialOwnerHost host() const { return {.clock = &clock, .conversionPolicies = {}, .paths = &conv.paths}; }
  Status gate(const Context& ctx = Context::background(), bool fresh = true) {
    ::alarm(30);
    Status s =
        checkInitialOriginalRecoveryLocked(ctx, kLegacyRequest, fresh, conv.config, conv.candidate, host());
    ::alarm(0);
    return s;
  }
  std::string data(const std::string& name) const { return conv.config.stateRoot + "/data/" + name; }
  std::string captureFile() const { return data("original-capture-" + conv.captureId + ".json"); }
  std::string copyFile() const { return data("original-copy-" + conv.captureId + ".json"); }
  std::string pointerFile() const { return data("original-key-verified-" + conv.captureId + ".json"); }
  std::string preparationFile() const { return data("original-cutover-" + kLegacyRequest + ".json"); }
  // The rewrite helpers re-encode the in-memory record after a case edits it, writing to the same
  // file name the loaders read.
  void rewritePreparation() {
    testing::writeOriginalRecord(conv.config, "original-cutover-" + kLegacyRequest + ".json",
                                 conv.preparation);
  }
  void rewriteCapture() {
    testing::writeOriginalRecord(conv.config, "original-capture-" + conv.captureId + ".json", conv.capture);
  }
  void rewriteJournal() {
    testing::writeOriginalRecord(conv.config, "original-copy-" + conv.captureId + ".json", conv.journal);
  }

  // Declared first so the tree exists before conv is built from its path.
  fs::testing::TestTree tree{"/var/lib"};
  // The challenge was issued at 10:00 and expires at 10:10: 10:09 passes, while 10:10, 10:11 and
  // 09:59:59 fail, so the window includes its start and excludes its end.
  time::FakeClock clock{at("2026-12-14T10:05:00Z")};
  OriginalConversion conv;
};

TEST(OriginalCutoverGate, DevelopmentReadsNothing) {
  // A state root that does not exist and empty LegacyPaths: the empty result shows the development
  // gate succeeds without opening any file.
  Config config = testing::validConfig();
  config.stateRoot = "/var/lib/zorv-no-such-state-root";
  InitialOwnerHost host;
  LegacyPaths nowhere;
  host.paths = &nowhere;
  EXPECT_EQ(errorText(checkInitialOriginalRecoveryLocked(Context::background(), kLegacyRequest, true, config,
                                                         Release{}, host)),
            "");
}

// Every case starts from a fresh Device, so changes never accumulate. The cases follow the gate's
// order, and each step's failures come before any later step is reached.
TEST(OriginalCutoverGate, OneChangePerStep) {
  using Arrange = std::function<std::string(Device&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    bool cancelAfterFirstRead = false;
  };
  // is makes a case that changes nothing and only names the result the gate should give.
  auto is = [](std::string want) { return [want](Device&) { return want; }; };
  // Mode 0640 leaves group read set, which is enough for the protected readers to refuse the file.
  auto chmodTo = [](std::function<std::string(const Device&)> file, mode_t mode, std::string want) {
    return [=](Device& d) {
      EXPECT_EQ(::chmod(file(d).c_str(), mode), 0);
      return want;
    };
  };
  // policies edits the in-memory policies and then writes all of them, so the gate recomputes the
  // source from the edited files.
  auto policies = [](std::function<void(OriginalConversion&)> edit, std::string want) {
    return [=](Device& d) {
      edit(d.conv);
      d.conv.writePolicies();
      return want;
    };
  };
  // candidate edits only the release handed to the gate; no file changes.
  auto candidate = [](std::function<void(Release&)> edit) {
    return [=](Device& d) {
      edit(d.conv.candidate);
      return kDiffers;
    };
  };
  // The old file is removed first because create_symlink and mkfifo fail when the path already
  // exists.
  auto replaceRetained = [](std::function<void(const std::string&)> make) {
    return [=](Device& d) {
      std::filesystem::remove(d.conv.retainedPath());
      make(d.conv.retainedPath());
      return kRetained;
    };
  };
  auto clockAt = [](std::string t, std::string want) {
    return [=](Device& d) {
      d.clock.set(at(t));
      return want;
    };
  };
  const Case cases[] = {
      {"the full set", is("")},
      // Step 2: the preparation.
      {"no preparation",
       [](Device& d) {
         std::filesystem::remove(d.preparationFile());
         return kPrepare;
       }},
      {"a 0640 preparation",
       chmodTo(&Device::preparationFile, 0640, "protected original-recovery preparation required")},
      // Step 3: the source recomputed from the policies.
      {"an unreadable owner policy",
       [](Device& d) {
         ::chmod(d.conv.paths.legacyPolicy.c_str(), 0640);
         // The expected text comes from the policy reader itself, so the case shows the gate
         // passes that error on unchanged.
         return errorText(
             readOriginalSourcePolicy(d.conv.paths.legacyPolicy, 65536, d.conv.config, d.conv.paths));
       }},
      {"an owner policy that is not valid",
       policies([](auto& c) { c.owner.apiPort = 80; }, "protected original owner enrollment required")},
      {"a database policy of another profile", policies([](auto& c) { c.source.profileId = "line.b"; },
                                                        "protected original database enrollment differs")},
      {"a capture policy that pins another database",
       policies([](auto& c) { c.capturePolicy.containers["mysql"] = testing::originalPin('9', '7'); },
                kPolicies)},
      {"a capture policy that binds the compact database digest",
       [](Device& d) {
         // The policies are written correctly first, and then the capture policy is overwritten to
         // bind the compact digest of the database policy. In the files form the digest is taken
         // over the stored bytes, so the two differ.
         d.conv.writePolicies();
         d.conv.capturePolicy.sourcePolicySha256 = originalPolicyDigest(d.conv.source);
         fs::testing::writeFile(d.conv.paths.capturePolicy, json::encode(d.conv.capturePolicy), 0600);
         return kPolicies;
       }},
      // Step 4: the reading context.
      {"no private settings",
       [](Device& d) {
         std::filesystem::remove(d.conv.paths.privateSettings);
         // The expected text is CheckPrivateSettings' own error for the missing file.
         return errorText(CheckPrivateSettings(d.conv.paths.privateSettings, d.conv.config));
       }},
      // The recovery check, step 2.
      {"the owner's build edited", policies([](auto& c) { c.owner.buildId = "legacy-4.3"; }, kDiffers)},
      {"the owner policy edited", policies([](auto& c) { c.owner.apiPort = 8081; }, kDiffers)},
      {"the database policy edited", policies(
                                         [](auto& c) {
                                           // Both are changed so the capture policy still pins the
                                           // same database as the source, passes the policy check,
                                           // and differs only from the digests the preparation
                                           // recorded.
                                           c.source.mysqlContainer = testing::originalPin('9', '7');
                                           c.capturePolicy.containers["mysql"] = c.source.mysqlContainer;
                                         },
                                         kDiffers)},
      {"the capture policy edited",
       policies([](auto& c) { c.capturePolicy.protocolVersion = "v4"; }, kDiffers)},
      {"the preparation's source edited",
       [](Device& d) {
         // The preparation's recorded source no longer equals the one recomputed from the
         // unchanged policies.
         d.conv.preparation.source.capturePolicySha256 = hex64('e');
         d.rewritePreparation();
         return kDiffers;
       }},
      {"another candidate name", candidate([](Release& r) { r.name = "build-42-fedcba9876543210"; })},
      {"another candidate build", candidate([](Release& r) { r.manifest.buildId = "build-43"; })},
      {"another candidate digest", candidate([](Release& r) { r.manifestSha256 = hex64('2'); })},
      {"a candidate of another project", candidate([](Release& r) { r.manifest.projectId = "plant-8"; })},
      {"a candidate of another profile", candidate([](Release& r) { r.manifest.profileId = "line.b"; })},
      // Step 3: the capture.
      {"no capture",
       [](Device& d) {
         std::filesystem::remove(d.captureFile());
         return kCapture;
       }},
      {"a preparation naming another capture",
       [](Device& d) {
         // This is a well-formed id, but no capture file exists under it.
         d.conv.preparation.captureId = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
         d.rewritePreparation();
         return kCapture;
       }},
      {"a 0640 capture record", chmodTo(&Device::captureFile, 0640, kCapture)},
      {"a capture taken under another policy",
       [](Device& d) {
         d.conv.capture.policySha256 = hex64('e');
         d.rewriteCapture();
         return kCapture;
       }},
      {"a sealed capture",
       [](Device& d) {
         // A sealed capture is not a completed one, and the gate accepts only a complete capture.
         d.conv.capture.phase = "sealed";
         d.rewriteCapture();
         return kCapture;
       }},
      {"one reference member different",
       [](Device& d) {
         // A different but well-formed reference id: a single mismatched member is enough to
         // reject the capture.
         d.conv.preparation.reference.id = "6ba7b810-9dad-11d1-80b4-00c04fd430c9";
         d.rewritePreparation();
         return kCapture;
       }},
      // Step 4: the copy journal.
      {"no journal",
       [](Device& d) {
         std::filesystem::remove(d.copyFile());
         return kCopy;
       }},
      {"a journal that does not load", chmodTo(&Device::copyFile, 0640, kCopy)},
      {"a journal without its receipt",
       [](Device& d) {
         // The journal still loads, but its copy receipt is gone.
         d.conv.journal.copy.reset();
         d.rewriteJournal();
         return kCopy;
       }},
      // Step 5: the retained copy.
      {"the retained copy replaced by a link",
       replaceRetained([](const std::string& p) { std::filesystem::create_symlink("/etc/hostname", p); })},
      {"the retained copy replaced by a FIFO",
       replaceRetained([](const std::string& p) { ::mkfifo(p.c_str(), 0600); })},
      {"one byte of the retained copy changed",
       [](Device& d) {
         std::string bytes = d.conv.retained;
         // Flipping the low bit changes the content but not the length, so only the content check
         // can catch it.
         bytes[1000] ^= 1;
         fs::testing::writeFile(d.conv.retainedPath(), bytes, 0600);
         return kRetained;
       }},
      {"the retained copy one byte longer",
       [](Device& d) {
         fs::testing::writeFile(d.conv.retainedPath(), d.conv.retained + "x", 0600);
         return kRetained;
       }},
      {"one hex digit of the saved proof changed",
       [](Device& d) {
         std::string& proof = d.conv.journal.copy->proof;
         // The digit is toggled between '0' and '1', so it always changes and stays hex.
         proof[5] = proof[5] == '0' ? '1' : '0';
         d.rewriteJournal();
         return kRetained;
       }},
      {"cancelled after the first buffer", is(kRetained), true},
      // Step 6: the recovery key.
      {"no pointer",
       [](Device& d) {
         std::filesystem::remove(d.pointerFile());
         return kFresh;
       }},
      {"nine minutes after issue", clockAt("2026-12-14T10:09:00Z", "")},
      {"eleven minutes after issue", clockAt("2026-12-14T10:11:00Z", kFresh)},
      {"exactly at expiry", clockAt("2026-12-14T10:10:00Z", kFresh)},
      {"before issue", clockAt("2026-12-14T09:59:59Z", kFresh)},
      {"a proof of another passphrase",
       [](Device& d) {
         fs::testing::writeFile(
             d.conv.paths.privateSettings,
             R"({"port":8080,"environment":null,"backupPassphrase":"another passphrase of the device"})",
             0600);
         return kFresh;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const std::string want = c.arrange(d);
    // The snapshot is taken after arrange, so only writes made by the gate itself can differ.
    const auto before = zorv::testing::treeState(d.tree.path());
    auto [ctx, cancel] = Context::background().withCancel();
    // The hook cancels the context after the first buffer; the verify step then reports kRetained,
    // not the "context canceled" message a cancellation before the call gives.
    if (c.cancelAfterFirstRead) {
      originalcopy::detail::setVerifyFileSeams({.afterRead = [c2 = cancel](std::size_t) { c2(); }});
    }
    EXPECT_EQ(errorText(d.gate(ctx)), want);
    // The hook is cleared after every case so it cannot fire in the next one.
    originalcopy::detail::setVerifyFileSeams({});
    EXPECT_EQ(zorv::testing::treeState(d.tree.path()), before) << "the gate writes nothing";
  }
}

// Longer than a copy needs to settle before its proof may be kept: file
// times come from a clock that lags by a scheduler tick.
constexpr auto kSettle = std::chrono::milliseconds(150);

// The gate's result and the bytes it asked of the retained copy.
std::pair<std::string, std::uint64_t> gateReading(Device& d, const Context& ctx,
                                                  std::function<void()> beforeOpen = {}) {
  // asked adds up every read of the retained copy; zero means the gate reused a proof and did not
  // open the file's bytes.
  std::uint64_t asked = 0;
  originalcopy::detail::setVerifyFileSeams(
      {.beforeOpen = std::move(beforeOpen), .afterRead = [&asked](std::size_t n) { asked += n; }});
  std::string result = errorText(d.gate(ctx));
  originalcopy::detail::setVerifyFileSeams({});
  return {result, asked};
}

// Two checks share one operation context. The first always reads the whole copy; the second reads
// it only when the copy's state no longer allows reuse of the first proof.
TEST(OriginalCutoverGate, OneOperationReadsTheRetainedCopyOnce) {
  struct Case {
    std::string name;
    // Whether the copy is written again (the same bytes) as the first
    // check looks at it, so that its change has not settled.
    bool changedAsLookedAt;
    // The change between the operation's two checks; gives the second
    // check's result.
    std::function<std::string(Device&)> between;
    bool readAgain;
  };
  auto is = [](std::string want) { return [want](Device&) { return want; }; };
  const Case cases[] = {
      {"unchanged", false, is(""), false},
      {"the copy rewritten in place, its modification time restored", false,
       [](Device& d) {
         // The copy is rewritten with one bit flipped and its access and modification times are
         // put back. The gate still reads it again and finds the change, so equal times alone do
         // not let a proof be reused.
         struct stat before {};
         EXPECT_EQ(::stat(d.conv.retainedPath().c_str(), &before), 0);
         std::string bytes = d.conv.retained;
         bytes[1000] ^= 1;
         fs::testing::writeFile(d.conv.retainedPath(), bytes, 0600);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, d.conv.retainedPath().c_str(), times, 0), 0);
         return kRetained;
       },
       true},
      {"the copy replaced by another file of the same bytes", false,
       [](Device& d) {
         // A different file with identical bytes is read again, and it passes.
         fs::testing::replaceFile(d.conv.retainedPath(), d.conv.retained, 0600, d.tree / "replacement");
         return std::string();
       },
       true},
      {"the copy changed as the first check looked at it", true, is(""), true},
      {"the key's window passed", false,
       [](Device& d) {
         // Once the key's window has passed, the second check refuses with kFresh and reads no
         // bytes of the copy.
         d.clock.set(at("2026-12-14T10:11:00Z"));
         return kFresh;
       },
       false},
  };
  // whole is one more than the copy's size; a full verification of an unchanged copy asks for
  // exactly this many bytes.
  const std::uint64_t whole = Device().conv.retained.size() + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    // The wait lets the freshly written copy settle; without it even the unchanged case would have
    // to read again.
    std::this_thread::sleep_for(kSettle);
    // One context per case, used by both checks, stands for one operation.
    const Context operation = withRetainedCopyProofs(Context::background());
    std::function<void()> rewrite;
    if (c.changedAsLookedAt)
      rewrite = [&d] { fs::testing::writeFile(d.conv.retainedPath(), d.conv.retained, 0600); };
    EXPECT_EQ(gateReading(d, operation, rewrite), std::pair(std::string(), whole));
    const std::string want = c.between(d);
    EXPECT_EQ(gateReading(d, operation), std::pair(want, c.readAgain ? whole : 0));
  }

  // Each operation proves the copy for itself; a check outside any
  // operation reads it every time.
  Device d;
  std::this_thread::sleep_for(kSettle);
  const Context first = withRetainedCopyProofs(Context::background());
  EXPECT_EQ(gateReading(d, first).second, whole);
  // Wrapping an operation context again keeps its proofs, so nothing is read.
  EXPECT_EQ(gateReading(d, withRetainedCopyProofs(first)).second, 0u) << "the same operation, further in";
  // A new operation started from background shares no proofs with the first one.
  EXPECT_EQ(gateReading(d, withRetainedCopyProofs(Context::background())).second, whole);
  // Without withRetainedCopyProofs no proof is kept, so both checks read the whole copy.
  EXPECT_EQ(gateReading(d, Context::background()).second, whole);
  EXPECT_EQ(gateReading(d, Context::background()).second, whole);
}

TEST(OriginalCutoverGate, CancellationFreshnessAndLocks) {
  Device d;
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelling before the call makes the gate return ErrCanceled with its plain text, rather than
  // a step's message.
  cancel();
  Status s = d.gate(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrCanceled()));
  EXPECT_EQ(s.error().text(), "context canceled");

  // An expired proof still shows the saved copy and the key; only the fresh
  // gate refuses it.
  d.clock.set(at("2026-12-14T11:00:00Z"));
  EXPECT_EQ(errorText(d.gate()), kFresh);
  EXPECT_EQ(errorText(d.gate(Context::background(), false)), "");
  auto tx = enrolledOriginalTransaction(d.conv.config, d.conv.paths, d.clock);
  ASSERT_TRUE(tx);
  // Called directly with fresh false, the check still reports the 10:10 expiry. It marks the
  // secret as not escrowed because the proof has expired.
  auto status = checkCutoverRecovery(*tx, Context::background(), d.conv.preparation, false,
                                     d.conv.expectedSource(), d.conv.candidate);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_FALSE(status->recoverySecretEscrowed);
  EXPECT_EQ(status->recoveryKeyVerificationExpiresAt, "2026-12-14T10:10:00Z");

  // The callers hold their operation's locks while the gate runs; it takes
  // none of its own.
  d.clock.set(at("2026-12-14T10:05:00Z"));
  zorv::testing::LockHolder activation(d.conv.config.stateRoot + "/activation.lock");
  zorv::testing::LockHolder owner(d.conv.config.stateRoot + "/data/state-operation.lock");
  EXPECT_EQ(errorText(d.gate()), "");
}

// Debian's python3 takes the digests from the files as they lie: the owner
// and capture policies re-encoded compact, the database policy as served
// (its stored bytes, or its compact encoding out of an enrollment).
const char* kSourceOracle = R"PY(
import hashlib, json
def s(t):
    out = '"'
    for ch in t:
        o = ord(ch)
        if ch == '"': out += '\\"'
        elif ch == '\\': out += '\\\\'
        elif ch == '\n': out += '\\n'
        elif ch == '\t': out += '\\t'
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029): out += '\\u%04x' % o
        else: out += ch
    return out + '"'
def enc(v):
    if isinstance(v, dict): return '{' + ','.join(s(k) + ':' + enc(x) for k, x in v.items()) + '}'
    if isinstance(v, list): return '[' + ','.join(enc(x) for x in v) + ']'
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, int): return str(v)
    return s(v)
def digest(b): return hashlib.sha256(b).hexdigest()
def load(p): return json.loads(open(p, 'rb').read())
if '{MODE}' == 'files':
    owner, capture = load('{LEGACY}'), load('{CAPTURE}')
    served = open('{MIGRATION}', 'rb').read()
else:
    e = load('{SOURCE}')['policies']
    owner, capture = e['legacy'], e['capture']
    served = enc(e['source']).encode()
print('legacy', digest(enc(owner).encode()))
print('source', digest(served))
print('capture', digest(enc(capture).encode()))
)PY";

// oracleSource fills the placeholders into the script and runs it; mode "files" reads the three
// policy files, while any other mode reads the enrollment. The build id comes from the in-memory
// owner policy, not from Python.
originalCutoverSource oracleSource(const Device& d, const std::string& mode) {
  std::string script = kSourceOracle;
  auto fill = [&](const std::string& name, const std::string& value) {
    // Every occurrence is replaced, and each search starts again from the beginning.
    for (auto at = script.find(name); at != std::string::npos; at = script.find(name)) {
      script.replace(at, name.size(), value);
    }
  };
  fill("{MODE}", mode);
  fill("{LEGACY}", d.conv.paths.legacyPolicy);
  fill("{MIGRATION}", d.conv.paths.migrationPolicy);
  fill("{CAPTURE}", d.conv.paths.capturePolicy);
  fill("{SOURCE}", d.conv.paths.originalSource);
  auto out = crypto::testing::runPythonOracle(script);
  // Three named outputs are expected; fewer means the script failed or did not run.
  EXPECT_EQ(out.size(), 3u) << "the python oracle did not run";
  return {d.conv.owner.buildId, encoding::hexEncode(out["legacy"]), encoding::hexEncode(out["source"]),
          encoding::hexEncode(out["capture"])};
}

TEST(OriginalCutoverSource, DigestsOfBothPolicyForms) {
  // Separate files, migration.json indented: its digest is over the stored
  // bytes, never over a re-encoding.
  Device files;
  auto source = enrolledOriginalCutoverSource(files.conv.config, files.conv.paths);
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(*source, oracleSource(files, "files"));
  // The indented stored bytes differ from the compact encoding, so the source digest must not
  // equal the compact one.
  EXPECT_NE(source->sourcePolicySha256, originalPolicyDigest(files.conv.source));
  EXPECT_EQ(errorText(files.gate()), "");

  // An enrollment serves the compact encoding.
  Device enrolled;
  enrolled.conv.enrollPolicies();
  source = enrolledOriginalCutoverSource(enrolled.conv.config, enrolled.conv.paths);
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(*source, oracleSource(enrolled, "enrolled"));
  // For an enrollment the served bytes are the compact encoding, so the two digests match.
  EXPECT_EQ(source->sourcePolicySha256, originalPolicyDigest(enrolled.conv.source));

  // A policy split between the enrollment and a file: the reader's error,
  // unchanged.
  fs::testing::writeFile(enrolled.conv.paths.capturePolicy, "{}", 0600);
  // Writing a capture policy file next to an enrollment splits the policies; the reader's own
  // error text is what the source loader must return.
  const std::string split = errorText(readOriginalSourcePolicy(enrolled.conv.paths.legacyPolicy, 65536,
                                                               enrolled.conv.config, enrolled.conv.paths));
  ASSERT_NE(split, "");
  EXPECT_EQ(errorText(enrolledOriginalCutoverSource(enrolled.conv.config, enrolled.conv.paths)), split);
}

// Each arrange returns either recoveryStatus's expected error or an empty string. On success the
// three flags and the expiry are compared, and the fields every complete, verified-on-request
// capture shares are checked too.
TEST(OriginalRecoveryStatus, Table) {
  struct Case {
    std::string name;
    std::function<std::string(Device&)> arrange;
    bool confirmed;
    bool escrowed;
    std::string expiresAt;
  };
  const std::string expires = "2026-12-14T10:10:00Z";
  auto dropCopy = [](Device& d) {
    d.conv.journal.copy.reset();
    d.rewriteJournal();
  };
  const Case cases[] = {
      {"the full set", [](Device&) { return std::string(); }, true, true, expires},
      {"no copy journal", [](Device& d) { return std::filesystem::remove(d.copyFile()), std::string(); },
       false, false, ""},
      {"a journal without its receipt, no pointer",
       [&](Device& d) {
         dropCopy(d);
         std::filesystem::remove(d.pointerFile());
         return std::string();
       },
       false, false, ""},
      {"no pointer", [](Device& d) { return std::filesystem::remove(d.pointerFile()), std::string(); }, true,
       false, ""},
      {"a pointer with a journal lacking its receipt",
       [&](Device& d) {
         // A pointer without a saved-copy receipt is an error, not merely an unconfirmed status.
         return dropCopy(d), std::string("recovery-key confirmation requires a saved original-copy receipt");
       },
       false, false, ""},
      {"another passphrase",
       [](Device& d) {
         fs::testing::writeFile(
             d.conv.paths.privateSettings,
             R"({"port":8080,"environment":null,"backupPassphrase":"another passphrase of the device"})",
             0600);
         return std::string("protected recovery-key confirmation authentication failed");
       },
       false, false, ""},
      {"a 0640 copy journal",
       [](Device& d) {
         ::chmod(d.copyFile().c_str(), 0640);
         return errorText(loadOriginalCopy(d.conv.capture, d.conv.config));
       },
       false, false, ""},
      {"a damaged pointer",
       [](Device& d) {
         fs::testing::writeFile(d.pointerFile(), "{\"formatVersion\":2}", 0600);
         // The expected text comes from loadVerifiedOriginalKey itself, for a pointer carrying
         // only a format version.
         return errorText(loadVerifiedOriginalKey(d.conv.config, d.conv.journal.transfer));
       },
       false, false, ""},
      {"valid when confirmed, expired now",
       [](Device& d) { return d.clock.set(at("2026-12-14T10:30:00Z")), std::string(); }, true, false,
       expires},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    const std::string want = c.arrange(d);
    auto tx = enrolledOriginalTransaction(d.conv.config, d.conv.paths, d.clock);
    ASSERT_TRUE(tx) << tx.error().text();
    auto s = recoveryStatus(*tx, d.conv.capture, true);
    EXPECT_EQ(errorText(s), want);
    if (!s) continue;
    EXPECT_EQ(s->savedCopyConfirmed, c.confirmed);
    EXPECT_EQ(s->recoverySecretEscrowed, c.escrowed);
    EXPECT_EQ(s->recoveryKeyVerificationExpiresAt, c.expiresAt);
    EXPECT_TRUE(s->encryptedCopyVerifiedOnRequest);
    EXPECT_FALSE(s->needsRecovery);
    EXPECT_FALSE(s->readyForCutover || s->preparedCutover);
  }

  // A sealed capture without a journal still needs recovery.
  Device d;
  std::filesystem::remove(d.copyFile());
  auto tx = enrolledOriginalTransaction(d.conv.config, d.conv.paths, d.clock);
  ASSERT_TRUE(tx);
  originalCaptureRecord sealed = d.conv.capture;
  sealed.phase = "sealed";
  // With a sealed capture and false as the last argument, encryptedCopyVerifiedOnRequest is false
  // and needsRecovery is true.
  auto s = recoveryStatus(*tx, sealed, false);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->needsRecovery);
  EXPECT_FALSE(s->savedCopyConfirmed);
  // The encoding pins the field names, their order and the nested reference; the digest is taken
  // from the fixture because it depends on the written bytes.
  EXPECT_EQ(
      json::encode(*s),
      R"({"projectId":"plant-7","profileId":"line.a","requestId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301",)"
      R"("phase":"sealed","reference":{"formatVersion":1,"projectId":"plant-7","profileId":"line.a",)"
      R"("id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","buildId":"legacy-4.2","protocolVersion":"v3",)"
      R"("bytes":307211,"sha256":")" +
          d.conv.capture.reference->sha256 +
          R"("},"needsRecovery":true,"encryptedCopyVerifiedOnRequest":false,"savedCopyConfirmed":false,)"
          R"("recoverySecretEscrowed":false,"readyForCutover":false})");
}

}  // namespace
}  // namespace zorv::manager
