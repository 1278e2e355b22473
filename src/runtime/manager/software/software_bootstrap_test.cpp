/*
 * Exercises the Manager software bootstrap from request to receipt. It covers the strict decoder
 * of the bootstrap request and its digest, and the fence that reads a receipt's phase to decide
 * whether a bootstrap is pending. It also covers the protected file reader, the eight-entry file
 * set that bootstrapFiles builds, and the check of a receipt against a rebuilt set. Each test
 * builds a fresh BootstrapFixture in its own tree, changes one input and compares the error text,
 * so the expected sentences here are the contract. Some tests run python3, desktop-file-validate
 * or systemd-analyze against the generated content.
 */
#include "runtime/manager/software/software_bootstrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/software/software_bootstrap_test_support.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/private_mounts.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::writeFile;
using testing::BootstrapFixture;

// Each case starts from the fixture's valid encoded request and changes one thing; an empty
// expected error means the decode must succeed, and "*" means the error the update's own Validate
// gives for the same change, so that sentence is not repeated here.
TEST(SoftwareBootstrapRequest, TheDecoderRefusesEachFaultWithItsSentence) {
  BootstrapFixture f;
  const std::string good = json::encode(f.request);
  const std::string strict = "strict scoped inactive Manager bootstrap request required";
  const std::string key = "explicit RSA software key of at least 3072 bits required";
  // Copies the fixture's request, applies the change and re-encodes it, so these cases are
  // well-formed JSON that differ from the good request in one field only.
  auto with = [&](const std::function<void(SoftwareBootstrapRequest&)>& change) {
    SoftwareBootstrapRequest r = f.request;
    change(r);
    return json::encode(r);
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // good.substr(1) drops the opening brace, so prefixing a key keeps the object well formed;
  // prefixing formatVersion therefore gives that key twice. The padded case appends spaces until
  // the whole input is exactly 65537 bytes, still valid JSON, so only its size can cause the
  // refusal.
  const std::vector<Case> cases = {
      {"accepted", good, ""},
      {"format version 2", with([](auto& r) { r.formatVersion = 2; }), strict},
      {"an identifier starting with a hyphen", with([](auto& r) { r.projectId = "-plant"; }), strict},
      {"an upper-case digest", with([](auto& r) { r.expectedUnitSha256[0] = 'A'; }), strict},
      {"trailing content", good + "x", strict},
      {"a duplicate key", R"({"formatVersion":1,)" + good.substr(1), strict},
      {"an unknown key", R"({"extra":1,)" + good.substr(1), strict},
      {"65537 bytes", good + std::string(65537 - good.size(), ' '), strict},
      {"an invalid update", with([](auto& r) { r.update.package = "update.zip"; }), "*"},
      {"a 2048-bit key", with([](auto& r) { r.publicKey = testing::smallReleaseKey().pem(); }), key},
      {"no key", with([](auto& r) { r.publicKey = "key"; }), key},
  };
  for (const Case& c : cases) {
    SoftwareBootstrapRequest decoded;
    Status st = decodeSoftwareBootstrap(c.bytes, decoded);
    // The expected text is computed by running Validate on the same change; the status must also
    // be a failure, so two empty texts cannot pass by accident.
    if (c.error == "*") {
      SoftwareBootstrapRequest r = f.request;
      r.update.package = "update.zip";
      EXPECT_EQ(errorText(st), errorText(r.update.Validate())) << c.name;
      EXPECT_FALSE(st) << c.name;
    } else {
      EXPECT_EQ(errorText(st), c.error) << c.name;
    }
  }
  // After the fault cases, a plain decode of the good bytes must give back the fixture's request
  // field for field.
  SoftwareBootstrapRequest decoded;
  ASSERT_TRUE(decodeSoftwareBootstrap(good, decoded));
  EXPECT_EQ(decoded, f.request);
}

TEST(SoftwareBootstrapRequest, TheDigestIsOfTheContentAsThePythonOracleEncodesIt) {
  BootstrapFixture f;
  // A key holding '<', '&' and '>' exercises the escaping that the digest's canonical form applies
  // to those characters.
  f.request.publicKey = "<key & more>";
  // Reordered keys and white space: another file, the same request.
  const std::string reordered = R"({ "update": )" + json::encode(f.request.update, true) + R"(,
    "publicKey": "\u003ckey \u0026 more>", "profileId": ")" +
                                f.request.profileId + R"(", "projectId": ")" + f.request.projectId +
                                R"(", "formatVersion": 1,
    "expectedDesktopSha256": ")" +
                                f.request.expectedDesktopSha256 + R"(", "expectedUnitSha256": ")" +
                                f.request.expectedUnitSha256 + R"(", "expectedProvisionSha256": ")" +
                                f.request.expectedProvisionSha256 + R"(" }
)";
  SoftwareBootstrapRequest decoded;
  (void)decodeSoftwareBootstrap(reordered, decoded);
  EXPECT_EQ(decoded, f.request);
  EXPECT_EQ(bootstrapDigest(decoded), bootstrapDigest(f.request));

  const std::string file = writeFile(f.s.tree / "request.json", reordered, 0600);
  const std::string script =
      "import json,hashlib,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "keys=['formatVersion','projectId','profileId','expectedProvisionSha256','expectedUnitSha256',"
      "'expectedDesktopSha256','publicKey','update']\n"
      "o={k:d[k] for k in keys}\n"
      "o['update']={k:d['update'][k] for k in ['package','sha256','expectedBinarySha256','envelope']}\n"
      "s=json.dumps(o,separators=(',',':'),ensure_ascii=False)\n"
      "s=s.replace('<','\\\\u003c').replace('>','\\\\u003e').replace('&','\\\\u0026')\n"
      "print(hashlib.sha256(s.encode()).hexdigest(),end='')\n";
  const std::string py = writeFile(f.s.tree / "digest.py", script, 0600);
  EXPECT_EQ(zorv::testing::shellOutput("/usr/bin/python3 " + py + " " + file), bootstrapDigest(f.request));
}

// Builds a receipt in the given phase for the fixture's request, with the file set bootstrapFiles
// produces from the fixture's current inputs; the set is expected to build.
softwareBootstrapReceipt receiptOf(const BootstrapFixture& f, std::string phase) {
  return {.formatVersion = 1,
          .projectId = f.s.config.identity.projectId,
          .profileId = f.s.config.identity.profileId,
          .digest = bootstrapDigest(f.request),
          .phase = std::move(phase),
          .before = f.initial,
          .candidate = f.candidate,
          .files = bootstrapFiles(f.inputs(), f.unit, f.desktop).value()};
}

// With no receipt written the fence reports not pending; each phase is then written in turn to the
// receipt path and the fence's answer is checked.
TEST(SoftwareBootstrapFence, EachPhaseAndEachFault) {
  BootstrapFixture f;
  const std::string path = bootstrapReceiptPath(f.s.paths.stateRoot);
  EXPECT_EQ(bootstrapPending(f.s.config).value(), false);
  struct Case {
    std::string phase;
    bool pending;
    std::string error;
  };
  // Only complete and recovered end a bootstrap; every other listed phase is pending, and a phase
  // the fence does not know is an error rather than a guess.
  const Case cases[] = {
      {"prepared", true, ""},
      {"applying", true, ""},
      {"complete", false, ""},
      {"recovering", true, ""},
      {"recovered", false, ""},
      {"recovery_required", true, ""},
      {"done", true, "unknown Manager software bootstrap phase"},
  };
  for (const Case& c : cases) {
    writeFile(path, json::encode(receiptOf(f, c.phase), true), 0600);
    auto pending = bootstrapPending(f.s.config);
    EXPECT_EQ(errorText(pending), c.error) << c.phase;
    // Only a successful read has a pending flag to compare.
    if (pending) {
      EXPECT_EQ(*pending, c.pending) << c.phase;
    }
  }
  // A receipt in a finished phase but for another project is refused as an invalid fence, not read
  // as finished.
  softwareBootstrapReceipt other = receiptOf(f, "complete");
  other.projectId = "another-project";
  writeFile(path, json::encode(other, true), 0600);
  EXPECT_EQ(errorText(bootstrapPending(f.s.config)), "invalid Manager software bootstrap fence");

  // The receipt path is replaced by a symlink to the same content, which must also fail.
  std::filesystem::rename(path, path + ".real");
  std::filesystem::create_symlink(path + ".real", path);
  EXPECT_FALSE(bootstrapPending(f.s.config));
}

// bootstrapReadFile accepts only a regular, nonempty, size-bounded file of the exact requested
// mode; each case places a different object at the unit path.
TEST(SoftwareBootstrapFiles, TheProtectedReaderTakesOnlyARegularFileOfTheExactMode) {
  BootstrapFixture f;
  const std::string dir = f.s.tree / "etc/systemd/system";
  const std::string unit = dir + "/unit.service";
  struct Case {
    std::string name;
    std::function<void()> place;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0644", [&] { writeFile(unit, "[Unit]\n", 0644); }, ""},
      {"0640", [&] { writeFile(unit, "[Unit]\n", 0640); }, "unexpected protected bootstrap file: " + unit},
      {"a link to a 0644 file",
       [&] {
         // The link's target is a valid 0644 file, so only the link itself can cause the refusal.
         writeFile(unit + ".real", "[Unit]\n", 0644);
         std::filesystem::create_symlink(unit + ".real", unit);
       },
       "symlink in manager trusted path"},
      {"a FIFO", [&] { ::mkfifo(unit.c_str(), 0644); }, "unexpected protected bootstrap file: " + unit},
      {"empty", [&] { writeFile(unit, "", 0644); }, "regular bounded file required: unit.service"},
      {"262145 bytes", [&] { writeFile(unit, std::string(262145, 'u'), 0644); },
       "regular bounded file required: unit.service"},
  };
  for (const Case& c : cases) {
    // Both the unit and any link target left by an earlier case are removed, so each case starts
    // from an empty directory.
    std::filesystem::remove(unit);
    std::filesystem::remove(unit + ".real");
    c.place();
    // A blocking open of the FIFO would hang: the read runs in a child with
    // a limit.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child checks the error text and, on success, the content, and reports the match only
    // through its exit code; _exit skips the atexit handlers and static destructors the child
    // inherited from the test process.
    if (pid == 0) {
      auto r = bootstrapReadFile(unit, 0644);
      ::_exit(errorText(r) == c.error && (!r || *r == "[Unit]\n") ? 0 : 1);
    }
    // The case passes only if the child exits with 0 within 20 seconds.
    EXPECT_EQ(zorv::testing::exitCodeWithin(pid, std::chrono::seconds(20)), 0) << c.name;
  }
}

// Each row gives the expected path, whether the entry is a link, whether it exists before the
// bootstrap, its mode and its current content.
TEST(SoftwareBootstrapFiles, TheEightEntriesInTheirFixedOrder) {
  BootstrapFixture f;
  auto files = bootstrapFiles(f.inputs(), f.unit, f.desktop);
  ASSERT_TRUE(files) << files.error().text();
  const SoftwarePaths& p = f.s.paths;
  const std::string initialExe = p.codeRoot + "/" + f.initial.name + "/zorv-runtime-manager";
  const std::string candidateExe = p.codeRoot + "/" + f.candidate.name + "/zorv-runtime-manager";
  auto text = [](const json::Bytes& b) { return std::string(b.begin(), b.end()); };
  struct Row {
    std::string path;
    bool link, exists;
    std::uint32_t mode;
    std::string before;
  };
  // In the fixture only the main unit, the desktop entry and the control alias exist beforehand;
  // links carry mode 0 and hold their target path as content, which for the control alias is the
  // initial release's executable.
  const std::vector<Row> rows = {
      {p.updatePolicy, false, false, 0600, ""},
      {p.stateRoot + "/data/software-state.json", false, false, 0600, ""},
      {p.recoveryUnit, false, false, 0644, ""},
      {p.mainUnit, false, true, 0644, f.unit},
      {p.desktopEntry, false, true, 0644, f.desktop},
      {p.controlAlias, true, true, 0, initialExe},
      {p.commandAlias, true, false, 0, ""},
      {p.daemonAlias, true, false, 0, ""},
  };
  ASSERT_EQ(files->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const softwareBootstrapFile& e = (*files)[i];
    EXPECT_EQ(e.path, rows[i].path) << i;
    EXPECT_EQ(e.link, rows[i].link) << i;
    EXPECT_EQ(e.exists, rows[i].exists) << i;
    EXPECT_EQ(e.mode, rows[i].mode) << i;
    EXPECT_EQ(text(e.before), rows[i].before) << i;
    // Every link entry is rewritten to point at the candidate release's executable.
    if (e.link) {
      EXPECT_EQ(text(e.after), candidateExe) << i;
    }
  }
  SoftwarePolicy policy;
  // The policy must decode strictly to version 1 with the request's key and the candidate as
  // bootstrap release, and its bytes must be the pretty encoding plus one newline.
  ASSERT_TRUE(json::decodeStrict(text((*files)[0].after), policy));
  EXPECT_EQ(policy,
            (SoftwarePolicy{.formatVersion = 1, .publicKey = f.request.publicKey, .bootstrap = f.candidate}));
  EXPECT_EQ(text((*files)[0].after), json::encode(policy, true) + "\n");
  EXPECT_EQ(text((*files)[1].after),
            json::encode(SoftwareState{.formatVersion = 1, .current = f.candidate}, true) + "\n");
  // The recovery unit, main unit and desktop entry must equal what the generators produce byte for
  // byte. The fixture's initial unit names the control alias, while the new main unit names the
  // daemon alias and the recovery executable. The new desktop entry runs the command alias.
  EXPECT_EQ(text((*files)[2].after), SoftwareRecoverySystemdUnit(p.recoveryExecutable, f.s.config).value());
  EXPECT_EQ(text((*files)[3].after),
            SystemdUnit(f.s.config, p.daemonAlias, p.enrollment, p.privateSettings, "", p.recoveryExecutable)
                .value());
  EXPECT_EQ(text((*files)[4].after),
            DesktopEntry(p.commandAlias, p.viewerEnrollment, "/home/viewer/.local/state/zorv-runtime-viewer")
                .value());
}

// Each case breaks one input on a fresh fixture and expects bootstrapFiles to refuse with the
// given sentence. In the last case, padding the candidate's envelope to 25000 bytes makes the
// generated updates.json exceed its reader's limit.
TEST(SoftwareBootstrapFiles, RefusesInputsThatDoNotFitTheReviewedRequest) {
  struct Case {
    std::string name;
    std::function<void(BootstrapFixture&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another unit", [](BootstrapFixture& f) { f.unit += "\n"; },
       "initial service or prepared desktop differs from the reviewed bootstrap request"},
      {"a desktop entry made for another renderer's home",
       [](BootstrapFixture& f) {
         // The desktop entry and its expected digest change together, so the digest check passes
         // and the refusal can only come from the home differing from that of the renderer, uid
         // 1001.
         f.desktop = f.desktopFor("/home/other");
         f.request.expectedDesktopSha256 = bootstrapSHA(f.desktop);
       },
       "prepared desktop does not match the initial enrolled renderer"},
      {"an unknown renderer", [](BootstrapFixture& f) { f.settings.rendererUid = 4242; },
       "unknown user account: uid 4242"},
      {"a policy past its reader's bound",
       [](BootstrapFixture& f) { f.candidate.envelope.resize(25000, ' '); },
       "updates.json exceeds its read limit"},
  };
  for (const Case& c : cases) {
    BootstrapFixture f;
    c.change(f);
    EXPECT_EQ(errorText(bootstrapFiles(f.inputs(), f.unit, f.desktop)), c.error) << c.name;
  }
}

// Both the current and the generated desktop entry go through desktop-file-validate; the output
// "0\n" means no diagnostics (stderr is merged) and exit status 0.
TEST(SoftwareBootstrapFiles, TheGeneratedDesktopEntriesPassTheValidator) {
  BootstrapFixture f;
  auto files = bootstrapFiles(f.inputs(), f.unit, f.desktop).value();
  for (const json::Bytes& entry : {files[4].before, files[4].after}) {
    const std::string path =
        writeFile(f.s.tree / "zorv-runtime.desktop", std::string(entry.begin(), entry.end()));
    EXPECT_EQ(zorv::testing::shellOutput("/usr/bin/desktop-file-validate " + path + " 2>&1; echo $?"), "0\n");
  }
}

// The files are generated for the production paths so that systemd-analyze checks real locations.
// The expected unit and desktop digests are recomputed so that bootstrapFiles accepts the replaced
// inputs.
TEST(SoftwareBootstrapFiles, TheMainAndRecoveryUnitsPassSystemdVerification) {
  BootstrapFixture f;
  f.s.paths = SoftwarePaths::production();
  f.s.config.stateRoot = f.s.paths.stateRoot;
  f.s.config.releaseRoot = f.s.paths.releaseRoot;
  f.s.config.runtimeDataRoot = f.s.paths.runtimeDataRoot;
  f.s.config.inbox = "/var/lib/zorv-runtime-manager-inbox";
  f.unit =
      SystemdUnit(f.s.config, f.s.paths.controlAlias, f.s.paths.enrollment, f.s.paths.privateSettings, "", "")
          .value();
  f.desktop = f.desktopFor("/home/viewer");
  f.request.expectedUnitSha256 = bootstrapSHA(f.unit);
  f.request.expectedDesktopSha256 = bootstrapSHA(f.desktop);
  auto files = bootstrapFiles(f.inputs(), f.unit, f.desktop);
  ASSERT_TRUE(files) << files.error().text();
  // Writes the recovery unit (entry 2) and the main unit (entry 3) under systemd/system in the
  // directory etcUpper gives for the tree.
  const std::string units = zorv::testing::etcUpper(f.s.tree.path()) + "/systemd/system";
  std::filesystem::create_directories(units);
  for (int i : {2, 3}) {
    const softwareBootstrapFile& e = (*files)[static_cast<std::size_t>(i)];
    writeFile(units + "/" + text::base(e.path), std::string(e.after.begin(), e.after.end()), 0644);
  }
  // The units name executables on /opt and /usr/local: each gets a private
  // 0755 tmpfs holding a stand-in there.
  const std::string script =
      "set -e\n"
      "chmod 0755 /opt /usr/local\n"
      "for exe in " +
      f.s.paths.recoveryExecutable + " " + f.s.paths.daemonAlias +
      "; do\n"
      "  mkdir -p \"$(dirname \"$exe\")\"; printf '#!/bin/sh\\n' > \"$exe\"; chmod 0755 \"$exe\"\n"
      "done\n"
      "exec /usr/bin/systemd-analyze verify " +
      f.s.paths.mainUnit + " " + f.s.paths.recoveryUnit + " 2>&1\n";
  // The shell runs inside private mounts of the tree with /opt and /usr/local listed as private,
  // so the executables the script creates there do not reach the host.
  auto cmd = zorv::testing::inPrivateMounts(
      f.s.tree.path(),
      process::Command{
          .program = "/bin/sh", .args = {"-c", script}, .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
      {"/opt", "/usr/local"});
  ASSERT_TRUE(cmd) << cmd.error().text();
  // The run is cancelled after 60 seconds, and its output is captured up to 1 MiB and truncated
  // beyond; verify must succeed and print nothing.
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
  process::RunResult run = process::run(
      ctx, *cmd, process::RunOptions(process::Capture(1 << 20, process::Capture::Overflow::truncate)));
  cancel();
  EXPECT_TRUE(run.status) << run.output;
  EXPECT_EQ(run.output, "");
}

// validateBootstrapReceipt rebuilds the file set from the current inputs and compares it with an
// applying receipt. Changing the enrollment, the private settings or the renderer's home after the
// receipt was made gives invalidSet. Changing the request or the receipt itself gives differs.
TEST(SoftwareBootstrapReceipt, ARebuiltFileSetMustEqualTheRecordedOne) {
  struct Case {
    std::string name;
    std::function<void(BootstrapFixture&, softwareBootstrapReceipt&)> change;
    std::string error;
  };
  const std::string invalidSet = "bootstrap recovery file set is invalid";
  const std::string differs = "bootstrap receipt differs from the verified request";
  const std::vector<Case> cases = {
      {"intact", [](auto&, auto&) {}, ""},
      {"a changed enrollment", [](BootstrapFixture& f, auto&) { f.s.config.hostControl = true; }, invalidSet},
      {"changed private settings",
       [](BootstrapFixture& f, auto&) {
         f.settings.nativeSocketDirectory = "/run/zorv-runtime-manager/native";
       },
       invalidSet},
      {"a moved renderer home",
       [](BootstrapFixture& f, auto&) {
         // Moves uid 1001's home, so a set rebuilt for the renderer no longer fits the one the
         // receipt recorded.
         writeFile(f.users.passwdFile, "viewer:x:1001:1001::/home/viewer2:/bin/sh\n", 0644);
       },
       invalidSet},
      {"another request", [](BootstrapFixture& f, auto&) { f.request.expectedProvisionSha256[0] = 'c'; },
       differs},
      {"another candidate envelope",
       [](auto&, softwareBootstrapReceipt& r) { r.candidate.envelope.push_back(' '); }, differs},
      {"seven files", [](auto&, softwareBootstrapReceipt& r) { r.files.pop_back(); }, differs},
      {"an unknown phase", [](auto&, softwareBootstrapReceipt& r) { r.phase = "done"; },
       "unknown bootstrap receipt phase"},
  };
  for (const Case& c : cases) {
    BootstrapFixture f;
    softwareBootstrapReceipt receipt = receiptOf(f, "applying");
    c.change(f, receipt);
    EXPECT_EQ(errorText(validateBootstrapReceipt(f.inputs(), receipt)), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
