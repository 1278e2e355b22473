/*
 * Tests managed Linux provisioning through a ManagedHost fixture whose bootstrap and final status
 * are doubles, except in the end-to-end test. Covered are the privilege and version gate, the
 * strict request reader and decoder, the artifact proof that stages the signed archive into a
 * workspace, receipt matching, building the bootstrap request, and whole runs. Helpers snapshot
 * the tree so a refused run can be shown to leave the host exactly as it was. Most tests check
 * both the exact error text and that no workspace outlives the run. ReceiptPhases rewrites the
 * receipt before each row and restores the completed bytes afterwards, so its rows share one
 * installed host.
 */
#include "runtime/manager/provisioning/provision_managed_linux.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "base/text/paths.hpp"
#include "runtime/manager/private_settings.hpp"
#include "runtime/manager/provisioning/provision_managed_fixture.hpp"
#include "runtime/manager/software/software_device.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::kManagedVersion;
using testing::ManagedHost;
namespace sfs = std::filesystem;

// Every failed final verification returns exactly this text, whether a status field is wrong or
// the status callback fails; the split literals only wrap one sentence.
const std::string kFinal =
    "signed inactive Manager/recovery pair did not pass final verification; inspect enrollment without "
    "project "
    "cutover";
// Only runs with recover set return this, for an absent receipt and for the creating-account and
// account-created phases alike.
const std::string kRecoverNeedsReceipt = "software recovery requires completed matching initial provisioning";
// matchingProvisionReceipt returns this for every identity mismatch and for undecodable bytes;
// whole runs return it when the receipt names another executable.
const std::string kReceiptDiffers = "initial installation receipt differs from this exact request/executable";

// The tree apart from the stand-ins' own records, the running service's
// and the workspace parent: what a refusal must leave exactly as it was.
std::map<std::string, zorv::testing::EntryState> installed(const ManagedHost& m) {
  // Keyed by absolute path, so changed() can compare two snapshots entry by entry.
  std::map<std::string, zorv::testing::EntryState> out;
  for (auto& [path, e] : zorv::testing::treeState(m.r)) {
    const std::string name = sfs::path(path).filename();
    // The name tests look only at the final component, so a "manager…" or "fake-manager." entry is
    // dropped wherever it sits in the tree, not only under the bin directories.
    if (path.starts_with(m.r + "/usr/bin/") || path.starts_with(m.r + "/usr/sbin/") ||
        path == m.h.paths.workspaceParent || name.starts_with("fake-manager.") ||
        name.starts_with("manager")) {
      continue;
    }
    // Each remaining entry keeps its full EntryState, so a change of mode or owner counts, not
    // only a change of content.
    out[path] = e;
  }
  return out;
}

// The paths whose entry differs between two snapshots.
std::vector<std::string> changed(const std::map<std::string, zorv::testing::EntryState>& before,
                                 const std::map<std::string, zorv::testing::EntryState>& after) {
  // Added and modified paths come first, in the order of after; removed paths follow. An empty
  // vector means the snapshots are equal.
  std::vector<std::string> out;
  for (const auto& [path, e] : after) {
    auto it = before.find(path);
    // A path that is new, or whose state is unequal, counts once here.
    if (it == before.end() || !(it->second == e)) out.push_back(path);
  }
  for (const auto& [path, e] : before) {
    // Paths present only before were removed by the run.
    if (!after.contains(path)) out.push_back(path);
  }
  return out;
}

// Counts whole-line matches only. For text "a\nxa\na\n" and line "a", the hits are at index 0
// (text start) and index 5 (after a line feed); the hit at index 3 follows 'x' and is skipped,
// giving 2. A last line that has no line feed is never counted.
int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::size_t at = 0;
  const std::string needle = line + "\n";
  while ((at = text.find(needle, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') ++n;
    // Resuming past the whole needle means overlapping matches are not possible and the loop
    // always ends.
    at += needle.size();
  }
  return n;
}

// Both calls name a request path that does not exist, so getting the refusal text rather than a
// read error shows the check happens before the file is opened.
TEST(ManagedProvision, AnUnprivilegedCallerOrABadVersionIsRefusedBeforeAnythingIsRead) {
  const std::string kRefused = "explicit privileged Linux initial installation required";
  const ManagedProvisionHost host;
  // The request path does not exist: reading it would give another error.
  EXPECT_EQ(errorText(ProvisionManagedLinux(Context::background(), "/nonexistent/managed.json", "0.50", false,
                                            host)),
            kRefused);
  // Dropping privileges in a forked child keeps the test process itself root for the tests that
  // follow.
  const pid_t child = ::fork();
  if (child == 0) {
    // The gid is set before the uid, because once the uid is not root the process may no longer
    // change its gid. Any failed step makes refused false and the child exits 1.
    const bool refused = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                         errorText(ProvisionManagedLinux(Context::background(), "/nonexistent/managed.json",
                                                         kManagedVersion, false, host)) == kRefused;
    ::_exit(refused ? 0 : 1);
  }
  // _exit in the child skips the inherited gtest state, so only this exit code carries the result;
  // the 10s bound keeps a hung child from stalling the suite.
  EXPECT_EQ(zorv::testing::exitCodeWithin(child, 10s), 0) << "a caller that is not root";
}

// Runs as root: the rows chown files to other owners. Each row is expected to fail at its own step
// before any later step applies.
TEST(ManagedProvisionRequest, TheReaderRefusesInStepOrderAndAcceptsRootOrTheOperator) {
  ManagedHost m;
  const std::string good = json::encode(m.request, true) + "\n";
  const std::string dir = m.r + "/requests";
  sfs::create_directories(dir + "/real");
  // A directory link, so the "link in a directory" row reaches a good file through a link in a
  // parent component.
  sfs::create_directory_symlink(dir + "/real", dir + "/linked");
  const std::string kCanonical = "canonical absolute private installation request required";
  const std::string kBounded = "owner-only bounded installation request required";
  const std::string kOwner = "installation request does not belong to the enrolled operator";
  ManagedProvisionRequest unknownOperator = m.request;
  // An operator account the fixture's users do not know. Even a root-owned file carrying it is
  // refused as not belonging to the operator.
  unknownOperator.provision.operatorAccount = "nobody-here";
  struct Case {
    std::string name;
    std::string path;
    std::function<void(const std::string&)> lay;
    std::string want;  // "" accepts
  };
  // Sets both owner and group to uid. The accepted "the operator" row shows that uid 1000 is the
  // enrolled operator on this fixture.
  const auto file = [](const std::string& bytes, mode_t mode, uid_t uid) {
    return [=](const std::string& p) {
      writeFile(p, bytes, mode);
      EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    };
  };
  // Rows run in step order. Path form comes first (nothing is laid), then the open, which refuses
  // a link in a parent directory and a final link. Next comes the file type, mode and size bound:
  // 1048577 bytes is refused, while the operator row pads to exactly 1048576 and is accepted.
  // Strict decoding and the owner check come last.
  const std::vector<Case> cases = {
      {"empty", "", nullptr, kCanonical},
      {"relative", "requests/real/a.json", nullptr, kCanonical},
      {"unclean", dir + "/real/../real/a.json", nullptr, kCanonical},
      {"trailing slash", dir + "/real/a.json/", nullptr, kCanonical},
      {"link in a directory", dir + "/linked/a.json", file(good, 0600, 0), "not a directory"},
      {"final link", dir + "/real/link.json",
       [&](const std::string& p) {
         writeFile(dir + "/real/target.json", good, 0600);
         sfs::create_symlink(dir + "/real/target.json", p);
       },
       "too many levels of symbolic links"},
      {"missing", dir + "/real/missing.json", nullptr, "no such file or directory"},
      {"a directory", dir + "/real/dir.json", [](const std::string& p) { sfs::create_directory(p); },
       kBounded},
      {"a pipe", dir + "/real/pipe.json", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, kBounded},
      {"mode 0640", dir + "/real/a.json", file(good, 0640, 0), kBounded},
      {"empty file", dir + "/real/a.json", file("", 0600, 0), kBounded},
      {"1048577 bytes", dir + "/real/a.json", file(good + std::string(1048577 - good.size(), ' '), 0600, 0),
       kBounded},
      {"strict decoding", dir + "/real/a.json", file(good + "{}", 0600, 0),
       "strict signed initial installation request required"},
      {"a third account", dir + "/real/a.json", file(good, 0600, 4242), kOwner},
      {"an unknown operator", dir + "/real/a.json", file(json::encode(unknownOperator), 0600, 0), kOwner},
      {"root", dir + "/real/a.json", file(good, 0600, 0), ""},
      {"the operator", dir + "/real/a.json", file(good + std::string(1048576 - good.size(), ' '), 0600, 1000),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows reuse a.json, so the previous row's file is removed first. The empty path is
    // skipped, and its row lays nothing.
    if (!c.path.empty()) sfs::remove(c.path);
    if (c.lay) c.lay(c.path);
    auto got = readManagedProvisionRequest(c.path, m.h.host.users);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // Compares encodings, so any decoded field that differs from the fixture's request shows up.
      // The trailing spaces of the padded row must not change the result.
      EXPECT_EQ(json::encode(*got), json::encode(m.request));
    } else {
      EXPECT_NE(errorText(got).find(c.want), std::string::npos) << errorText(got);
    }
  }
}

// Each row is meant to fail at exactly one step and return that step's exact text.
TEST(ManagedProvisionRequest, TheDecoderRefusesInStepOrder) {
  ManagedHost m;
  const std::string kStrict = "strict signed initial installation request required";
  const std::string kKey = "initial Manager enrollment requires an explicit RSA key of at least 3072 bits";
  const auto with = [&](const std::function<void(ManagedProvisionRequest&)>& change) {
    ManagedProvisionRequest r = m.request;
    change(r);
    return json::encode(r);
  };
  const std::string good = json::encode(m.request);
  ManagedProvisionRequest badProvision = m.request;
  badProvision.provision.port = 0;
  // The expected text is whatever Validate gives for port 0, so the decoder must pass the
  // provision error through unchanged rather than wrap it.
  const std::string provisionError = errorText(Validate(badProvision.provision));
  ASSERT_FALSE(provisionError.empty());
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no bytes", "", kStrict},
      {"1048577 bytes", good + std::string(1048577 - good.size(), ' '), kStrict},
      {"a duplicate key", R"({"formatVersion":1,"formatVersion":1})", kStrict},
      {"an unknown key", good.substr(0, good.size() - 1) + R"(,"extra":1})", kStrict},
      {"trailing content", good + "[]", kStrict},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }), kStrict},
      {"a bad provision", json::encode(badProvision), provisionError},
      {"a bad software", with([](auto& r) { r.software.package = "update.zip"; }),
       "content-addressed signed Manager update and expected current binary required"},
      {"an envelope of 32769 bytes", with([](auto& r) { r.software.envelope.resize(32769, ' '); }),
       "content-addressed signed Manager update and expected current binary required"},
      {"an envelope that is no release", with([](auto& r) {
         // A parseable envelope whose release metadata is not strict is refused by its own later
         // step.
         r.software.envelope = testing::bytesOf(R"({"payload":{},"signature":"","x":1})");
       }),
       "strict bounded Manager release metadata required"},
      {"a 2048-bit key", with([](auto& r) { r.publicKey = testing::smallReleaseKey().pem(); }), kKey},
      {"an EC key", with([](auto& r) {
         r.publicKey = zorv::testing::publicKeyPem("-algorithm ec -pkeyopt ec_paramgen_curve:P-256");
       }),
       kKey},
      {"no key", with([](auto& r) { r.publicKey = ""; }), kKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(DecodeManagedProvisionRequest(c.bytes)), c.want);
  }
  // After every refusal, the unchanged encoding still decodes.
  EXPECT_TRUE(DecodeManagedProvisionRequest(good));
}

// Each row changes one input to verifyManagedProvisionArtifact; the rows run in the order of the
// checks.
TEST(ManagedProvisionArtifact, EachStepRefusesInOrderAndTheSignedArchiveStages) {
  ManagedHost m;
  const std::string kExact = "initial installation must enroll the exact running executable";
  const std::string kPlatform = "supported Linux installation platform required";
  const std::string kDiffers = "signed initial release differs from the running installer";
  const std::string kArchive = "exact regular signed installation archive required";
  const std::string archive = testing::managedUpload().archive;
  std::string otherBytes = archive;
  // Changes one byte and keeps the size, so the archive passes the exact-size check and fails only
  // on its checksum.
  otherBytes[otherBytes.size() / 2] ^= 0x55;
  struct Case {
    std::string name;
    std::string want;  // a part of the error; "" stages
    std::function<void(std::string& version, std::string& digest, std::string& platform,
                       ManagedProvisionRequest& request, const std::string& workspace)>
        change;
    // By default a row leaves the workspace empty; rows that fail after staging has begun clear
    // laysNothing.
    Context ctx = Context::background();
    bool laysNothing = true;
  };
  // A context that is already cancelled, used for the row that fails inside staging.
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  std::vector<Case> cases = {
      {"a bad version", kExact, [](auto& v, auto&, auto&, auto&, auto&) { v = "0.50"; }},
      {"an unclean digest", kExact,
       [](auto&, auto& d, auto&, auto& r, auto&) {
         // An uppercase digest that matches the request's expected digest, so it is refused for
         // its form and not for a mismatch.
         d = std::string(64, 'A');
         r.software.expectedBinarySha256 = d;
       }},
      {"another executable", kExact, [](auto&, auto& d, auto&, auto&, auto&) { d = std::string(64, 'e'); }},
      {"no architecture", kPlatform, [](auto&, auto&, auto& p, auto&, auto&) { p = "linux"; }},
      {"another system", kPlatform, [](auto&, auto&, auto& p, auto&, auto&) { p = "windows-amd64"; }},
      {"another architecture", kPlatform, [](auto&, auto&, auto& p, auto&, auto&) { p = "linux-x86"; }},
      {"three parts", kPlatform, [](auto&, auto&, auto& p, auto&, auto&) { p = "linux-arm64-v8"; }},
      {"another key", "signature",
       [](auto&, auto&, auto&, auto& r, auto&) { r.publicKey = testing::smallReleaseKey().pem(); }},
      {"another architecture signed", "release scope/platform mismatch",
       [](auto&, auto&, auto& p, auto&, auto&) { p = "linux-arm64"; }},
      {"another version", kDiffers, [](auto& v, auto&, auto&, auto&, auto&) { v = "0.50.1"; }},
      {"another archive digest", kDiffers,
       [](auto&, auto&, auto&, auto& r, auto&) {
         // The package name is kept content-addressed to the new digest, so the request stays well
         // formed and only the signed release differs.
         r.software.sha256 = std::string(64, 'c');
         r.software.package = "update-" + r.software.sha256 + ".zip";
       }},
      {"no archive", "no such file or directory",
       [&](auto&, auto&, auto&, auto&, auto&) { sfs::remove(m.archivePath()); }},
      {"one byte longer", kArchive,
       [&](auto&, auto&, auto&, auto&, auto&) { m.placeArchive(archive + "x"); }},
      {"one byte shorter", kArchive,
       [&](auto&, auto&, auto&, auto&, auto&) { m.placeArchive(archive.substr(1)); }},
      {"a directory", kArchive,
       [&](auto&, auto&, auto&, auto&, auto&) {
         sfs::remove(m.archivePath());
         sfs::create_directory(m.archivePath());
       }},
      {"a link", "too many levels of symbolic links",
       [&](auto&, auto&, auto&, auto&, auto&) {
         // The archive is moved aside and reached through a link at its own path; the open refuses
         // the final link.
         m.placeArchive(archive);
         sfs::rename(m.archivePath(), m.inbox + "/elsewhere.zip");
         sfs::create_symlink(m.inbox + "/elsewhere.zip", m.archivePath());
       }},
      {"other bytes of the signed size", "checksum",
       [&](auto&, auto&, auto&, auto&, auto&) { m.placeArchive(otherBytes); }, Context::background(), false},
      {"an existing cache", "mkdir ",
       [&](auto&, auto&, auto&, auto&, const std::string& w) { sfs::create_directory(w + "/cache"); },
       Context::background(), false},
      {"a cancelled staging", "context canceled", nullptr, cancelled, false},
      {"the signed archive", "", nullptr, Context::background(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the genuine archive in the inbox and a new empty workspace; remove_all
    // also clears the directory laid by the "a directory" row.
    sfs::remove_all(m.archivePath());
    sfs::remove(m.inbox + "/elsewhere.zip");
    m.placeArchive(archive);
    const std::string workspace = m.r + "/var/tmp/ws";
    sfs::remove_all(workspace);
    sfs::create_directory(workspace);
    // The default inputs stage successfully: the fixture's version, the running executable's
    // digest and linux-amd64.
    std::string version(kManagedVersion), digest = m.digest, platform = "linux-amd64";
    ManagedProvisionRequest request = m.request;
    if (c.change) c.change(version, digest, platform, request, workspace);
    const std::string err = errorText(
        verifyManagedProvisionArtifact(c.ctx, version, digest, platform, request, m.inbox, workspace));
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
      // A successful proof leaves the staged executable at releases/<release
      // name>/zorv-runtime-manager, with cache and releases both mode 0700.
      const std::string staged = workspace + "/releases/" + testing::managedUpload().release.record.name;
      EXPECT_EQ(slurp(staged + "/zorv-runtime-manager"), testing::managedUpload().release.executable);
      EXPECT_EQ(ManagedHost::modeOf(workspace + "/cache"), 0700U);
      EXPECT_EQ(ManagedHost::modeOf(workspace + "/releases"), 0700U);
      continue;
    }
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    if (c.laysNothing) {
      EXPECT_TRUE(sfs::is_empty(workspace)) << "the workspace was written";
    }
    // A cancelled staging may create directories but must publish no release into releases.
    if (c.ctx.done()) {
      EXPECT_TRUE(sfs::is_empty(workspace + "/releases")) << "a cancelled staging published";
    }
  }
}

TEST(ManagedProvision, AnInstallerRequestIsANewCompactOwnerOnlyFile) {
  fs::testing::TestTree tree{"/var/lib"};
  // A zero umask means the expected 0600 has to come from the writer itself and not from the
  // process mask.
  const mode_t before = ::umask(0);
  struct Doc {
    std::string text;
  };
  const std::map<std::string, std::string> doc = {{"a", "<b>&"}};
  auto path = writeInstallerRequest(tree.path(), "provision.json", doc);
  ::umask(before);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, tree / "provision.json");
  // Compact JSON followed by one line feed, as writeInstallerRequest adds.
  EXPECT_EQ(slurp(*path), "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(ManagedHost::modeOf(*path), 0600U);
  // Never over an existing file, nor through a link.
  EXPECT_EQ(errorText(writeInstallerRequest(tree.path(), "provision.json", doc)),
            "open " + *path + ": file exists");
  // A link at the destination name that points to a missing target; the write must fail and must
  // not create the target through the link.
  sfs::create_symlink(tree / "elsewhere", tree / "bootstrap.json");
  EXPECT_NE(errorText(writeInstallerRequest(tree.path(), "bootstrap.json", doc)), "");
  EXPECT_FALSE(sfs::exists(tree / "elsewhere"));
  // A missing parent directory is not created; the open error names the full path.
  EXPECT_EQ(errorText(writeInstallerRequest(tree / "missing", "provision.json", doc)),
            "open " + tree / "missing/provision.json" + ": no such file or directory");
}

// The version, digest and request passed in are fixed; each row changes one receipt field away
// from good.
TEST(ManagedProvision, AReceiptMatchesOnlyThisRequestVersionAndExecutable) {
  const ProvisionRequest request = testing::sampleRequest();
  const std::string digest(64, 'd');
  // good matches every argument, so any failure of a row comes from that row's single change.
  const provisionReceipt good{.formatVersion = 1,
                              .projectId = request.projectId,
                              .profileId = request.profileId,
                              .version = "0.50.0",
                              .binarySha256 = digest,
                              .requestSha256 = provisionRequestDigest(request),
                              .backendUid = 998,
                              .backendGid = 997,
                              .phase = "complete",
                              .initialOwnerVersion = 1};
  const auto with = [&](const std::function<void(provisionReceipt&)>& change) {
    provisionReceipt r = good;
    change(r);
    return json::encode(r, true) + "\n";
  };
  ProvisionRequest other = request;
  // A request differing only in port gives a different provision request digest.
  other.port = 8081;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", kReceiptDiffers},
      {"an unknown key", R"({"formatVersion":1,"extra":1})", kReceiptDiffers},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }), kReceiptDiffers},
      {"another project", with([](auto& r) { r.projectId = "plant-8"; }), kReceiptDiffers},
      {"another profile", with([](auto& r) { r.profileId = "line.b"; }), kReceiptDiffers},
      {"another version", with([](auto& r) { r.version = "0.49.9"; }), kReceiptDiffers},
      {"another executable", with([](auto& r) { r.binarySha256 = std::string(64, 'e'); }), kReceiptDiffers},
      {"another request", with([&](auto& r) { r.requestSha256 = provisionRequestDigest(other); }),
       kReceiptDiffers},
      {"initial owner 2", with([](auto& r) { r.initialOwnerVersion = 2; }), kReceiptDiffers},
      {"initial owner -1", with([](auto& r) { r.initialOwnerVersion = -1; }), kReceiptDiffers},
      {"an unknown phase", with([](auto& r) { r.phase = "installing"; }),
       "unknown initial installation phase"},
      {"complete", with([](auto&) {}), ""},
      {"account-created", with([](auto& r) { r.phase = "account-created"; }), ""},
      {"creating-account", with([](auto& r) { r.phase = "creating-account"; }), ""},
      {"no initial owner", with([](auto& r) { r.initialOwnerVersion = 0; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(matchingProvisionReceipt(c.bytes, "0.50.0", digest, request)), c.want);
  }
}

TEST(ManagedProvision, TheBootstrapRequestPinsTheReceiptBytesTheUnitAndTheDesktopEntry) {
  // The texts are arbitrary: only their digests and the copied request fields reach the bootstrap
  // request.
  ProvisionFiles files;
  files.unit = "[Unit]\n";
  files.desktop = "[Desktop Entry]\n";
  ManagedProvisionRequest request;
  request.provision = testing::sampleRequest();
  request.publicKey = "KEY";
  request.software = {.package = "update-" + std::string(64, 'a') + ".zip",
                      .sha256 = std::string(64, 'a'),
                      .expectedBinarySha256 = std::string(64, 'b'),
                      .envelope = testing::bytesOf("{}")};
  // The receipt bytes are passed raw, and their digest becomes expectedProvisionSha256; the
  // project and profile come from the provision request.
  const SoftwareBootstrapRequest got = managedBootstrapRequest("receipt\n", files, request);
  // The digests are sha256sum's of the three texts.
  EXPECT_EQ(json::encode(got),
            R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a",)"
            R"("expectedProvisionSha256":"6afd9c1cbf495f9221fe5f9d03d4f0e962babd83fd293c696e69686510611a63",)"
            R"("expectedUnitSha256":"ae6c63cff33bcfa3b6a2d6d0c9dd19521dedaa351146b1a642d2bfc9cf5a1e1f",)"
            R"("expectedDesktopSha256":"e3ce47ae42fa8d918330ddcf1b338b663e934549f558a8aeec080c5cdfd5f840",)"
            R"("publicKey":"KEY","update":{"package":"update-)" +
                std::string(64, 'a') + R"(.zip","sha256":")" + std::string(64, 'a') +
                R"(","expectedBinarySha256":")" + std::string(64, 'b') + R"(","envelope":"e30="}})");
}

// A receipt that fails to decode fails the calling test and yields a default-constructed record.
provisionReceipt receiptOf(const ManagedHost& m) {
  provisionReceipt r;
  EXPECT_TRUE(json::decodeStrict(slurp(m.h.paths.provisionReceipt), r));
  return r;
}

// A fresh host must be installed, handed to the bootstrap once, and finally verified once.
TEST(ManagedProvision, AFreshHostIsProvisionedAndHandedToTheBootstrapThroughAPrivateWorkspace) {
  ManagedHost m;
  auto result = m.run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(json::encode(*result),
            R"({"installed":true,"recovered":false,"managerVersion":"0.50.0","serviceEnabled":true,)"
            R"("backendStarted":false,"desktopChanged":false,"recovery":)" +
                json::encode(*m.status.recovery) + "}");
  EXPECT_EQ(receiptOf(m).phase, "complete");
  EXPECT_TRUE(m.workspaces().empty());
  ASSERT_EQ(m.bootstraps.size(), 1U);
  const testing::BootstrapCall& call = m.bootstraps[0];
  EXPECT_EQ(call.version, kManagedVersion);
  EXPECT_FALSE(call.recover);
  // The bootstrap request sits in a zorv-initial-install-* directory directly under
  // workspaceParent.
  EXPECT_EQ(text::dir(text::dir(call.path)), m.h.paths.workspaceParent);
  EXPECT_TRUE(text::base(text::dir(call.path)).starts_with("zorv-initial-install-"));
  EXPECT_EQ(text::base(call.path), "bootstrap.json");
  // The double records these modes while the workspace still exists; by the time run returns, the
  // workspace is gone.
  EXPECT_EQ(call.workspaceMode, 0700U);
  EXPECT_EQ(call.provisionMode, 0600U);
  EXPECT_EQ(call.requestMode, 0600U);
  // Compact, one final line feed.
  EXPECT_EQ(call.bytes.find('\n'), call.bytes.size() - 1);
  SoftwareBootstrapRequest handed;
  ASSERT_TRUE(json::decodeStrict(call.bytes, handed));
  // Each handed digest matches the installed file as it is on disk, so the bootstrap can detect
  // later edits.
  EXPECT_EQ(handed.expectedProvisionSha256, bootstrapSHA(slurp(m.h.paths.provisionReceipt)));
  EXPECT_EQ(handed.expectedUnitSha256, bootstrapSHA(slurp(m.h.paths.mainUnit)));
  EXPECT_EQ(handed.expectedDesktopSha256, bootstrapSHA(slurp(m.h.paths.desktopEntry)));
  EXPECT_EQ(handed.publicKey, m.request.publicKey);
  EXPECT_EQ(handed.update, m.request.software);
  EXPECT_EQ(m.statusCalls, 1);
  const std::string systemctl = m.h.calls("systemctl");
  // The final systemd call is the enablement check behind serviceEnabled.
  EXPECT_TRUE(systemctl.ends_with("is-enabled --quiet zorv-runtime-manager.service\n")) << systemctl;

  // Again: provisioning is skipped, the bootstrap answers for itself.
  m.bootstrapResult = {.installed = true};
  // Saved before the second run so that any new account creation would show up.
  const std::string useradd = m.h.calls("useradd");
  ASSERT_TRUE(m.run());
  EXPECT_EQ(m.h.calls("useradd"), useradd);
  // Still a single daemon-reload across both runs, so the second run did not provision again.
  EXPECT_EQ(countLines(m.h.calls("systemctl"), "daemon-reload"), 1);
  EXPECT_EQ(m.bootstraps.size(), 2U);
  EXPECT_TRUE(m.workspaces().empty());
}

// A completed installation whose receipt each row replaces before a run,
// and puts back afterwards.
class ReceiptPhases : public ::testing::Test {
 protected:
  struct Case {
    std::string name;
    std::function<void()> lay;
    std::string want;  // "" succeeds
    // Provisioning ran to its end again: the host changed.
    bool provisions = false;
  };

  // Installs once, then keeps both the decoded receipt and its exact bytes for phase() and
  // restore().
  void SetUp() override {
    ASSERT_TRUE(m.run());
    complete = receiptOf(m);
    completeBytes = slurp(m.h.paths.provisionReceipt);
  }

  // Rewrites the completed receipt with another phase and the same backend uid and gid; the
  // creating-account rows pass 0.
  std::function<void()> phase(const std::string& p, std::uint32_t backend) {
    return [this, p, backend] {
      provisionReceipt r = complete;
      r.phase = p;
      r.backendUid = r.backendGid = backend;
      m.writeReceipt(r);
    };
  }
  std::function<void()> absent() {
    return [this] { sfs::remove(m.h.paths.provisionReceipt); };
  }
  std::function<void()> restore() {
    return [this] { writeFile(m.h.paths.provisionReceipt, completeBytes, 0600); };
  }
  std::function<void()> otherExecutable() {
    return [this] {
      provisionReceipt r = complete;
      r.binarySha256 = std::string(64, 'e');
      m.writeReceipt(r);
    };
  }

  // Success means one more bootstrap call carrying the same recover flag; the status is read and
  // recovery reported only without recover; the receipt ends complete. Failure means no bootstrap
  // call and no status call.
  void runRows(bool recover, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.lay();
      const auto before = installed(m);
      const std::size_t bootstraps = m.bootstraps.size();
      const int statusCalls = m.statusCalls;
      auto got = m.run(recover);
      if (c.want.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(m.bootstraps.size(), bootstraps + 1);
        EXPECT_EQ(m.bootstraps.back().recover, recover);
        EXPECT_EQ(m.statusCalls, statusCalls + (recover ? 0 : 1));
        EXPECT_EQ(got->recovery.has_value(), !recover);
        EXPECT_EQ(receiptOf(m).phase, "complete");
      } else {
        EXPECT_NE(errorText(got).find(c.want), std::string::npos) << errorText(got);
        EXPECT_EQ(m.bootstraps.size(), bootstraps);
        EXPECT_EQ(m.statusCalls, statusCalls);
      }
      // Managed provisioning itself writes nothing outside its workspace.
      if (!c.provisions) {
        EXPECT_EQ(changed(before, installed(m)), std::vector<std::string>{}) << "the host changed";
      }
      EXPECT_TRUE(m.workspaces().empty());
      // Restoring after every row, pass or fail, makes the next row start from a complete
      // installation.
      restore()();
    }
  }

  ManagedHost m;
  provisionReceipt complete;
  std::string completeBytes;
};

TEST_F(ReceiptPhases, WithoutRecoverProvisioningRunsUnlessComplete) {
  // Without a receipt, the already installed files make the installer refuse. Account-created lets
  // provisioning finish again, and complete goes straight to the bootstrap.
  runRows(false, {
                     {"absent", absent(), "installer destination already exists or cannot be verified: "},
                     {"creating-account", phase("creating-account", 0),
                      "backend account creation/enrollment incomplete; explicit review required"},
                     {"account-created", phase("account-created", complete.backendUid), "", true},
                     {"complete", restore(), ""},
                     {"another executable", otherExecutable(), kReceiptDiffers},
                     {"an unknown phase", phase("installing", complete.backendUid),
                      "unknown initial installation phase"},
                 });
}

TEST_F(ReceiptPhases, WithRecoverOnlyACompleteInstallationReachesTheBootstrap) {
  // With recover, every phase short of complete is refused before anything is done, because only
  // an interrupted software enrollment is restored.
  runRows(true, {
                    {"absent", absent(), kRecoverNeedsReceipt},
                    {"creating-account", phase("creating-account", 0), kRecoverNeedsReceipt},
                    {"account-created", phase("account-created", complete.backendUid), kRecoverNeedsReceipt},
                    {"complete", restore(), ""},
                    {"another executable", otherExecutable(), kReceiptDiffers},
                });
}

TEST(ManagedProvision, AReceiptChangedAfterProvisioningOrAnEditedEnrollmentStopsBeforeTheBootstrap) {
  ManagedHost m;
  // Downgrades the phase after provisioning returns, so the second reading of the receipt no
  // longer finds it complete.
  m.host.afterProvision = [&] {
    provisionReceipt r = receiptOf(m);
    r.phase = "account-created";
    m.writeReceipt(r);
  };
  EXPECT_EQ(errorText(m.run()), "completed initial provisioning was not verified");
  EXPECT_TRUE(m.bootstraps.empty());
  EXPECT_TRUE(m.workspaces().empty());
  // With the hook cleared, the same host now installs, so the rows below start from a finished
  // installation.
  m.host.afterProvision = nullptr;
  ASSERT_TRUE(m.run());

  const SoftwarePaths& p = m.h.paths;
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> edit;
    std::string want;
  };
  // Each row changes one installed destination: its contents, its mode or its owner. The bootstrap
  // destination check refuses it before the bootstrap is called.
  const std::vector<Case> cases = {
      {"enrollment", p.enrollment, [&] { writeFile(p.enrollment, slurp(p.enrollment) + " ", 0600); },
       "bootstrap destination contents differ: " + p.enrollment},
      {"private settings", p.privateSettings, [&] { ::chmod(p.privateSettings.c_str(), 0640); },
       "bootstrap destination mode differs: " + p.privateSettings},
      {"viewer", p.viewerEnrollment, [&] { ::chown(p.viewerEnrollment.c_str(), 1000, 1000); },
       "bootstrap destination is not root owned: " + p.viewerEnrollment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = slurp(c.path);
    const mode_t mode = ManagedHost::modeOf(c.path);
    c.edit();
    const std::size_t bootstraps = m.bootstraps.size();
    EXPECT_EQ(errorText(m.run()), c.want);
    EXPECT_EQ(m.bootstraps.size(), bootstraps);
    EXPECT_TRUE(m.workspaces().empty());
    // Puts back the bytes, mode and root ownership so the next row, and the final run, see an
    // untouched installation.
    writeFile(c.path, bytes, mode);
    ::chown(c.path.c_str(), 0, 0);
  }
  EXPECT_TRUE(m.run());
}

// Each row breaks one condition of the status the final verification
// reads; with recover there is no final verification at all.
void finalVerificationRows(
    ManagedHost& m, const std::vector<std::pair<std::string, std::function<void(SoftwareStatus&)>>>& rows) {
  for (const auto& [name, breakIt] : rows) {
    SCOPED_TRACE(name);
    m.status = m.goodStatus();
    breakIt(m.status);
    EXPECT_EQ(errorText(m.run()), kFinal);
    EXPECT_TRUE(m.workspaces().empty());
  }
  auto recovered = m.run(true);
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_FALSE(recovered->recovery);
}

TEST(ManagedProvision, FinalVerificationRequiresTheInactiveSignedManager) {
  ManagedHost m;
  ASSERT_TRUE(m.run());
  finalVerificationRows(
      m, {
             {"a health error", [](auto& s) { s.healthError = "Manager service is not running"; }},
             {"a pending update", [](auto& s) { s.pending = "prepared"; }},
             {"no health", [](auto& s) { s.health.reset(); }},
             {"an active Manager", [](auto& s) { s.health->state = "active"; }},
             {"a build", [](auto& s) { s.health->buildId = "build-7"; }},
             {"another version", [](auto& s) { s.current.version = "0.50.1"; }},
             {"another executable", [](auto& s) { s.current.sha256 = std::string(64, 'e'); }},
         });
  // A failing status callback is reported as the same final verification failure, not as its own
  // error.
  m.host.status = [](const Context&, const Config&, const PrivateSettings&) -> Result<SoftwareStatus> {
    return fail("software status unavailable");
  };
  EXPECT_EQ(errorText(m.run()), kFinal) << "a status that fails";
  // The updater of the enrollment cannot be built before a bootstrap wrote
  // its policy: its own error is returned.
  m.host.status = nullptr;
  const std::string err = errorText(m.run());
  EXPECT_NE(err.find(m.h.paths.updatePolicy), std::string::npos) << err;
}

TEST(ManagedProvision, FinalVerificationRequiresItsMatchingRecoveryExecutable) {
  ManagedHost m;
  ASSERT_TRUE(m.run());
  finalVerificationRows(
      m, {
             {"no recovery", [](auto& s) { s.recovery.reset(); }},
             {"a recovery error", [](auto& s) { s.recovery->error = "recovery executable unreadable"; }},
             {"a recovery refresh pending", [](auto& s) { s.recovery->pending = RecoveryRefreshPending{}; }},
             {"a recovery of another release", [](auto& s) { s.recovery->matchesCurrent = false; }},
             {"an incompatible recovery", [](auto& s) { s.recovery->compatible = false; }},
         });
}

TEST(ManagedProvision, ACancelledOrRefusedRunLeavesNoWorkspace) {
  // Both runs fail before provisioning, so no workspace remains and no receipt was ever written.
  ManagedHost m;
  auto [cancelled, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_NE(errorText(m.run(false, cancelled)), "");
  EXPECT_TRUE(m.workspaces().empty());
  // An archive one byte too long fails the artifact proof, which runs before provisioning touches
  // the host.
  m.placeArchive(testing::managedUpload().archive + "x");
  EXPECT_EQ(errorText(m.run()), "exact regular signed installation archive required");
  EXPECT_TRUE(m.workspaces().empty());
  EXPECT_FALSE(sfs::exists(m.h.paths.provisionReceipt));
}

// The real bootstrap over the stand-ins. The signed release's archive
// carries the scenario its staged copy runs by; the Runtime project beneath
// the Manager is a double. The final status is the fixture's double: the
// stand-in's answer to the recovery's catalog probe is not the enrolled
// feature set, so the software status is read afterwards for everything
// else it proves.
TEST(ManagedProvisionEndToEnd, TheSignedManagerRunsInactiveBesideItsRecoveryExecutable) {
  ManagedHost m;
  // These lines set the state, journal and identity the scenario reports; both the installed
  // scenario and the signed archive carry them.
  const std::string lines =
      "states=inactive\njournal={\"formatVersion\":1,\"phase\":\"inactive\"}\n"
      "projectId=plant-7\nprofileId=line.a\n";
  // The installed scenario adds the version that the currently installed Manager reports.
  m.h.scenario(lines + "version=0.50.0\n");
  const testing::Upload& upload =
      testing::uploadOf(std::string(kManagedVersion), "stateRoot=" + m.h.paths.stateRoot + "\n" + lines);
  m.offer(upload);
  // A real host has the directory of the command alias before any Manager.
  sfs::create_directories(m.r + "/usr/local/bin");
  auto project = std::make_shared<testing::ProjectDouble>();
  // The real bootstrap uses the fixture's paths, tools and users, plus the daemon's control
  // client.
  SoftwareBootstrapHost bootstrapHost{.paths = &m.h.paths,
                                      .tools = m.h.host.tools,
                                      .users = m.h.host.users,
                                      .control = testing::daemonControlClient()};
  // Bounds the health and restart-proof waits so that a failure ends the test instead of hanging
  // it.
  bootstrapHost.timings.serviceHealth = 10s;
  bootstrapHost.timings.restartProof = 10s;
  bootstrapHost.newProject = [project](const Config&, const PrivateSettings&) {
    return Result<std::shared_ptr<SoftwareProject>>(project);
  };
  // Replaces the fixture's bootstrap double with the real bootstrap; the final status callback
  // stays the fixture's double.
  m.host.bootstrap = [&](const Context& ctx, std::string_view path, std::string_view version, bool recover) {
    return BootstrapSoftwareLinux(ctx, path, version, recover, bootstrapHost);
  };

  auto first = m.run();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->installed);
  EXPECT_FALSE(first->recovered);
  // The recovery executable installed beside the Manager is byte for byte the signed release's
  // executable.
  EXPECT_EQ(slurp(m.h.paths.recoveryExecutable), upload.release.executable);
  EXPECT_TRUE(m.workspaces().empty());

  // Builds the updater from the enrollment and private settings the bootstrap wrote, then reads
  // the real software status.
  const Config config = LoadConfig(m.h.paths.enrollment).value();
  const PrivateSettings settings = ReadPrivateSettings(m.h.paths.privateSettings).value();
  auto updater = NewLinuxSoftwareUpdater(config, settings,
                                         {.paths = &m.h.paths,
                                          .tools = m.h.host.tools,
                                          .users = m.h.host.users,
                                          .control = testing::daemonControlClient()});
  ASSERT_TRUE(updater) << updater.error().text();
  auto status = softwareStatus(**updater, Context::background());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->current.version, kManagedVersion);
  EXPECT_EQ(status->current.sha256, m.digest);
  EXPECT_EQ(status->pending, "");
  ASSERT_TRUE(status->health);
  EXPECT_EQ(status->health->state, "inactive");
  EXPECT_EQ(status->health->sha256, m.digest);
  ASSERT_TRUE(status->recovery);
  EXPECT_TRUE(status->recovery->matchesCurrent);
  EXPECT_EQ(status->recovery->sha256, m.digest);

  // A second full run must skip provisioning (no new account creation), succeed through the real
  // bootstrap, and again leave no workspace.
  const std::string useradd = m.h.calls("useradd");
  auto second = m.run();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->installed);
  EXPECT_FALSE(second->recovered);
  EXPECT_EQ(m.h.calls("useradd"), useradd) << "provisioning ran again";
  EXPECT_TRUE(m.workspaces().empty());
}
}  // namespace
}  // namespace zorv::manager
