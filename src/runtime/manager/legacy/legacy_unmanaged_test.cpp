/*
 * Tests the unmanaged legacy handover end to end against a fixture that provides a temporary tree,
 * fake Docker engine state for api, gateway and mysql, an enrollment, a journal, a source record
 * and a probe request. Engine edits take effect only after serve(), and most tables restore the
 * pristine copies before each case. The cases cover the digest encoders, the guarded reading of
 * records, the source and request scope rules and the journal shapes per phase. They also cover
 * source and stop verification, owner exits, hook configuration and each hook's own errors.
 */
#include "runtime/manager/legacy/legacy_unmanaged.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "core/handover/read_catalog.hpp"
#include "runtime/manager/legacy/legacy_unmanaged_test_support.hpp"
#include "runtime/manager/releases/candidate.hpp"
#include "runtime/manager/releases/release.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/managed_release.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::hex64;
using testing::hexOf;

// Expected error texts shared by several tables; they are compared with errorText as exact
// strings.
const std::string kProtected = "protected original handover document required";
const std::string kPrivate = "private regular original handover document required";
const std::string kChanged = "original handover document changed or incomplete";
const std::string kScope = "original handover context scope invalid";
const std::string kDiffers = "original readback request differs from protected handover";
const std::string kIncomplete = "original readback acknowledgement is incomplete";
const std::string kNoRequest = "original handover success has no readback request";
const std::string kReceiptRequired = "original read-only release and owner-exit receipt required";
const std::string kOwners = "exact original owners must remain cleanly exited with restart disabled";

// Joins the gtest fixture with the installation fixture and adds helpers that rewrite one record
// and repoint the journal's digest at it.
class Unmanaged : public ::testing::Test, public testing::UnmanagedInstallation {
 protected:
  // Writes the record and points the journal at its digest.
  void rewriteSource(legacyJournal& j, const unmanagedLegacySource& s) const {
    j.unmanaged->contextSha256 = writeRecord(sourcePath(), json::encode(s, true));
  }
  void rewriteRequest(legacyJournal& j, const handover::Request& q) const {
    // The request is encoded compactly, unlike the source record, and its digest goes into
    // requestSha256.
    j.unmanaged->requestSha256 = writeRecord(probePath(), json::encode(q));
  }
};

TEST(MigrationDigests, EqualAnIndependentEncoder) {
  migrationContainer c;
  c.ID = hex64('3');
  c.Image = "sha256:" + hex64('7');
  c.Name = "/plant-mysql-1";
  c.Config.Env = std::vector<std::string>{"NOTE=<&>", "A=1"};
  c.Config.Labels = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  c.State = {.Running = true, .Status = "running", .StartedAt = "2026-03-01T10:00:00Z", .Pid = 4242};
  c.NetworkSettings.Networks = std::map<std::string, migrationNetwork>{
      {"plant_default", {.IPAddress = "172.18.0.2", .Aliases = std::vector<std::string>{"db", "mysql"}}}};
  const std::string script = R"(
import hashlib, json, sys
def digest(v):
    out = json.dumps(v, separators=(",", ":"), ensure_ascii=False)
    out = out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    return hashlib.sha256(out.encode()).hexdigest()
config = {"Env": ["NOTE=<&>", "A=1"], "Labels": {"a": "2", "z": "1"}}
whole = {"ID": "3" * 64, "Image": "sha256:" + "7" * 64, "Name": "/plant-mysql-1", "Config": config,
         "State": {"Running": True, "Restarting": False, "Dead": False, "OOMKilled": False, "Status": "running",
                   "StartedAt": "2026-03-01T10:00:00Z", "Pid": 4242},
         "NetworkSettings": {"Networks": {"plant_default": {"IPAddress": "172.18.0.2", "GlobalIPv6Address": "",
                                                             "Aliases": ["db", "mysql"]}}},
         "Mounts": None}
sys.stdout.write(digest({"Config": config, "Mounts": None}) + " " + digest(whole))
)";
  EXPECT_EQ(migrationConfigDigest(c) + " " + migrationContainerDigest(c),
            zorv::testing::runPython(script, ""));

  // Only the state changes here, so the config digest must stay equal while the whole-container
  // digest must differ.
  migrationContainer stopped = c;
  stopped.State = {.Status = "exited", .StartedAt = "2026-03-02T10:00:00Z"};
  EXPECT_EQ(migrationConfigDigest(stopped), migrationConfigDigest(c)) << "the state is not configuration";
  EXPECT_NE(migrationContainerDigest(stopped), migrationContainerDigest(c));
}

// Each case places something at the path and returns the digest passed to the reader; an empty
// want means success. A digest must be lowercase. A symbolic link or a missing file is refused as
// unprotected, and a 0640 file or a directory as not private. Bytes that differ from the digest,
// or an unknown member, count as changed. The limit kUnmanagedSourceLimit admits exactly 65,536
// bytes and refuses 65,537.
TEST_F(Unmanaged, ReadUnmanagedDocumentGuardsPathModeSizeAndBytes) {
  auto controller = this->controller();
  const std::string path = config.stateRoot + "/data/doc.json";
  const std::string good = R"({"pkiDirectory":"/srv/pki"})";
  struct Case {
    const char* name;
    std::function<std::string()> place;  // returns the expected digest
    std::string want;
  };
  const Case cases[] = {
      {"valid", [&] { return writeRecord(path, good); }, ""},
      {"upper-case digest",
       [&] {
         std::string d = writeRecord(path, good);
         for (char& ch : d) ch = static_cast<char>(std::toupper(ch));
         return d;
       },
       kProtected},
      {"missing", [&] { return hexOf(good); }, kProtected},
      {"a link",
       [&] {
         std::string aside = writeRecord(tree / "aside.json", good);
         sfs::create_symlink(tree / "aside.json", path);
         return aside;
       },
       kProtected},
      {"group-readable",
       [&] {
         std::string d = writeRecord(path, good);
         ::chmod(path.c_str(), 0640);
         return d;
       },
       kPrivate},
      {"a directory",
       [&] {
         sfs::create_directory(path);
         return hexOf(good);
       },
       kPrivate},
      {"re-indented",
       [&] {
         writeRecord(path, "{ \"pkiDirectory\": \"/srv/pki\" }");
         return hexOf(good);
       },
       kChanged},
      {"an unknown member", [&] { return writeRecord(path, R"({"pkiDirectory":"/srv/pki","x":1})"); },
       kChanged},
      {"65,537 bytes", [&] { return writeRecord(path, good + std::string(65537 - good.size(), ' ')); },
       kChanged},
      {"65,536 bytes", [&] { return writeRecord(path, good + std::string(65536 - good.size(), ' ')); }, ""},
  };
  for (const Case& c : cases) {
    // Clears whatever the previous case left, whether a file, a link or a directory.
    sfs::remove_all(path);
    std::string digest = c.place();
    unmanagedLegacySource target;
    EXPECT_EQ(errorText(controller->readUnmanagedDocument(path, digest, kUnmanagedSourceLimit, target)),
              c.want)
        << c.name;
  }

  // In production mode, a valid record is refused once its parent directory is group-writable
  // (0770).
  Config production = config;
  production.mode = "production";
  controller->enrollment = production;
  std::string digest = writeRecord(path, good);
  unmanagedLegacySource target;
  EXPECT_TRUE(controller->readUnmanagedDocument(path, digest, kUnmanagedSourceLimit, target));
  ASSERT_EQ(::chmod((config.stateRoot + "/data").c_str(), 0770), 0);
  EXPECT_EQ(errorText(controller->readUnmanagedDocument(path, digest, kUnmanagedSourceLimit, target)),
            kProtected)
      << "a group-writable directory in production";
}

// Each edit breaks one field and must give the same scope error. The table also shows the bounds:
// an endpoint of 8,193 bytes, a secret of 31 or 4,097 bytes and a key of 31 or 257 bytes are
// refused. Uppercase or wrong-length digests are refused, and the PKI directory must be absolute,
// not the root, and have no trailing slash.
TEST_F(Unmanaged, SourceRecordRules) {
  auto controller = this->controller();
  legacyJournal j = journal();
  using Edit = std::function<void(unmanagedLegacySource&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"version", [](auto& s) { s.formatVersion = 2; }},
      {"project", [](auto& s) { s.projectId = "plant-8"; }},
      {"profile", [](auto& s) { s.profileId = "line.b"; }},
      {"request", [](auto& s) { s.requestId = "11111111-2222-4333-8444-555555555555"; }},
      {"candidate", [](auto& s) { s.candidateBuildId = "candidate-2"; }},
      {"release name", [](auto& s) { s.releaseName = "-x"; }},
      {"owner policy", [](auto& s) { s.policySha256 = hex64('0'); }},
      {"policy set digest", [](auto& s) { s.policiesSha256 = std::string(64, 'A'); }},
      {"api digest", [](auto& s) { s.apiConfigSha256 = 'x'; }},
      {"gateway digest", [](auto& s) { s.gatewayConfigSha256 = ""; }},
      {"mysql digest", [](auto& s) { s.mysqlSha256 = hex64('g'); }},
      {"catalog digest", [](auto& s) { s.catalogSha256 = std::string(65, 'a'); }},
      {"no endpoint", [](auto& s) { s.endpoint = ""; }},
      {"endpoint of 8,193 bytes", [](auto& s) { s.endpoint = std::string(8193, 'e'); }},
      {"secret of 31 bytes", [](auto& s) { s.authSecret = std::string(31, 's'); }},
      {"secret of 4,097 bytes", [](auto& s) { s.authSecret = std::string(4097, 's'); }},
      {"key of 31 bytes", [](auto& s) { s.credentialsKey = std::string(31, 'k'); }},
      {"key of 257 bytes", [](auto& s) { s.credentialsKey = std::string(257, 'k'); }},
      {"pki at /", [](auto& s) { s.pkiDirectory = '/'; }},
      {"relative pki", [](auto& s) { s.pkiDirectory = "pki/own"; }},
      {"pki with a trailing slash", [](auto& s) { s.pkiDirectory = "/var/lib/pki/"; }},
      {"pki source digest", [](auto& s) { s.pki.sourceSha256 = ""; }},
      {"pki certificate digest", [](auto& s) { s.pki.certificateSha256 = std::string(64, 'F'); }},
  };
  const unmanagedLegacySource good = source();
  rewriteSource(j, good);
  ASSERT_TRUE(unmanagedSource(*controller, j)) << errorText(unmanagedSource(*controller, j));
  for (const auto& c : cases) {
    unmanagedLegacySource s = good;
    c.edit(s);
    rewriteSource(j, s);
    std::string got = errorText(unmanagedSource(*controller, j));
    EXPECT_EQ(got, kScope) << c.name;
    // The error text must not contain the secret, key or endpoint. Empty values are skipped, since
    // find on an empty string matches at 0.
    for (const std::string& secret : {s.authSecret, s.credentialsKey, s.endpoint}) {
      if (!secret.empty()) {
        EXPECT_EQ(got.find(secret), std::string::npos) << c.name;
      }
    }
  }
  // A journal without an unmanaged section is refused with its own message.
  j.unmanaged.reset();
  EXPECT_EQ(errorText(unmanagedSource(*controller, j)), "explicit unmanaged source receipt required");
}

// Any field of the request that departs from the protected handover gives the same kDiffers error.
// A source record that fails to load also reports kDiffers. An empty or non-UUID probe id, or no
// unmanaged section, needs a recorded probe.
TEST_F(Unmanaged, ProbeRequestMustMatchTheProtectedHandover) {
  auto controller = this->controller();
  legacyJournal j = journal();
  ASSERT_TRUE(unmanagedRequest(*controller, j)) << errorText(unmanagedRequest(*controller, j));
  const handover::Request good = request(source());
  using Edit = std::function<void(handover::Request&)>;
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"invalid", [](auto& q) { q.protocol = "v0"; }},
      {"project", [](auto& q) { q.projectId = "plant-8"; }},
      {"profile", [](auto& q) { q.profileId = "line.b"; }},
      {"source build", [](auto& q) { q.sourceBuildId = "legacy-4.3"; }},
      {"candidate build", [](auto& q) { q.candidateBuildId = "candidate-2"; }},
      {"operation", [](auto& q) { q.operationId = "11111111-2222-4333-8444-555555555555"; }},
      {"probe", [](auto& q) { q.probeId = "11111111-2222-4333-8444-555555555555"; }},
      {"certificate", [](auto& q) { q.clientCertificateSha256 = hex64('c'); }},
  };
  for (const auto& c : cases) {
    handover::Request q = good;
    c.edit(q);
    rewriteRequest(j, q);
    EXPECT_EQ(errorText(unmanagedRequest(*controller, j)), kDiffers) << c.name;
  }
  rewriteRequest(j, good);
  legacyJournal noSource = j;
  noSource.unmanaged->contextSha256 = hex64('0');
  EXPECT_EQ(errorText(unmanagedRequest(*controller, noSource)), kDiffers)
      << "the source record fails to load";

  for (const char* probe : {"", "probe-1"}) {
    legacyJournal bad = j;
    bad.unmanaged->probeId = probe;
    EXPECT_EQ(errorText(unmanagedRequest(*controller, bad)), "recorded original readback probe required")
        << probe;
  }
  legacyJournal none = j;
  none.unmanaged.reset();
  EXPECT_EQ(errorText(unmanagedRequest(*controller, none)), "recorded original readback probe required");
}

// While the phase is stopping_api, the probe and its readback may still be missing. Once stopped,
// a probe needs a readback that confirms, and no probe at all gives kNoRequest. In either phase, a
// request digest or a readback without a probe id gives kNoRequest.
TEST_F(Unmanaged, JournalShapes) {
  auto controller = this->controller();
  const legacyJournal full = journal();
  handover::Report unconfirmed = *full.unmanaged->readback;
  // Clearing one confirmation flag is enough to make the readback incomplete.
  unconfirmed.sessionsClosed = false;
  using Edit = std::function<void(legacyJournal&)>;
  auto noProbe = [](legacyJournal& j) {
    j.unmanaged->probeId.clear();
    j.unmanaged->requestSha256.clear();
    j.unmanaged->readback.reset();
  };
  const struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"probe and readback, stopped", [](auto&) {}, ""},
      {"probe and readback, stopping", [](auto& j) { j.phase = "stopping_api"; }, ""},
      {"probe without readback, stopping",
       [](auto& j) {
         j.phase = "stopping_api";
         j.unmanaged->readback.reset();
       },
       ""},
      {"probe without readback, stopped", [](auto& j) { j.unmanaged->readback.reset(); }, kIncomplete},
      {"readback that does not confirm", [&](auto& j) { j.unmanaged->readback = unconfirmed; }, kIncomplete},
      {"no probe, stopping",
       [&](auto& j) {
         noProbe(j);
         j.phase = "stopping_api";
       },
       ""},
      {"no probe, stopped", noProbe, kNoRequest},
      {"request digest without probe",
       [](auto& j) {
         j.phase = "stopping_api";
         j.unmanaged->probeId.clear();
         j.unmanaged->readback.reset();
       },
       kNoRequest},
      {"readback without probe",
       [](auto& j) {
         j.phase = "stopping_api";
         j.unmanaged->probeId.clear();
         j.unmanaged->requestSha256.clear();
       },
       kNoRequest},
  };
  for (const auto& c : cases) {
    legacyJournal j = full;
    c.edit(j);
    EXPECT_EQ(errorText(validateUnmanagedJournal(*controller, j)), c.want) << c.name;
  }
}

// Each case restores the engine and policies, rewrites the enrollment and removes any extra trust
// certificate. It then loads a fresh controller before applying the edit. Loading first keeps the
// hooks' own copy unchanged, so the enrollment case shows that verifySource rereads the enrollment
// from disk.
TEST_F(Unmanaged, VerifySourceNamesWhatChanged) {
  const legacyJournal j = journal();
  const unmanagedLegacySource s = source();
  using Edit = std::function<void()>;
  const struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"unchanged", [] {}, ""},
      {"a stopped api with its environment unchanged",
       [&] {
         api.running = false;
         api.pid = 0;
         api.status = "exited";
         api.startedAt = "2026-12-14T12:00:00Z";
       },
       ""},
      {"enrollment",
       [&] {
         policies.capture.hostPaths.push_back("/srv/plant/logs");
         writeEnrollment();
       },
       "original source enrollment changed during handover"},
      {"api environment", [&] { api.env.push_back("DEBUG=1"); },
       "original API configuration changed during handover"},
      {"gateway mounts", [&] { gateway.mounts = "[]"; },
       "original gateway configuration changed during handover"},
      {"restarted database",
       [&] {
         mysql.startedAt = "2026-12-14T12:00:00Z";
         mysql.pid = 5151;
       },
       "original database incarnation or network changed during handover"},
      {"PKI trust",
       [&] {
         testing::GatewayIdentity::put(pkiDirectory, "trusted/certs/more.der",
                                       testing::GatewayIdentity::shared().client);
       },
       "original OPC UA identity/trust changed during handover"},
  };
  const testing::EngineContainer api0 = api, gateway0 = gateway, mysql0 = mysql;
  const originalSourcePolicies policies0 = policies;
  for (const auto& c : cases) {
    api = api0;
    gateway = gateway0;
    mysql = mysql0;
    policies = policies0;
    writeEnrollment();
    sfs::remove(pkiDirectory + "/trusted/certs/more.der");
    auto controller = this->controller();
    ASSERT_TRUE(controller->unmanaged) << c.name;
    c.edit();
    serve();
    EXPECT_EQ(errorText(controller->unmanaged->verifySource(Context::background(), s)), c.want) << c.name;
  }
  (void)j;
}

// A stopped journal with a confirming readback yields a full receipt. A stopping journal still
// reports its phase and commandsReleased, but not stopped. An unconfirmed readback clears all
// three flags yet keeps the request id. A controller without hooks is refused. Changing the API
// environment shows that the stop verification also checks the source.
TEST_F(Unmanaged, StopVerification) {
  // The owners as the stop leaves them: api ended by SIGTERM, gateway clean.
  gateway.exitCode = 0;
  serve();
  auto controller = this->controller();
  legacyJournal j = journal();
  LegacyStopResult r = verifyUnmanagedStopped(Context::background(), *controller, j);
  EXPECT_EQ(errorText(r.status), "");
  EXPECT_EQ(r.receipt.requestId, testing::kRequestId);
  EXPECT_EQ(r.receipt.candidateBuildId, "candidate-1");
  EXPECT_TRUE(r.receipt.commandsReleased && r.receipt.sessionsClosed && r.receipt.stopped);

  legacyJournal stopping = j;
  stopping.phase = "stopping_api";
  r = verifyUnmanagedStopped(Context::background(), *controller, stopping);
  EXPECT_EQ(errorText(r.status), kReceiptRequired);
  EXPECT_EQ(r.receipt.phase, "stopping_api");
  EXPECT_TRUE(r.receipt.commandsReleased);
  EXPECT_FALSE(r.receipt.stopped);

  legacyJournal unconfirmed = j;
  unconfirmed.unmanaged->readback->readOnly = false;
  r = verifyUnmanagedStopped(Context::background(), *controller, unconfirmed);
  EXPECT_EQ(errorText(r.status), kIncomplete);
  EXPECT_FALSE(r.receipt.commandsReleased || r.receipt.sessionsClosed || r.receipt.stopped)
      << "the flags come from the report";
  EXPECT_EQ(r.receipt.requestId, testing::kRequestId);

  auto bare = this->controller();
  bare->unmanaged.reset();
  EXPECT_EQ(errorText(verifyUnmanagedStopped(Context::background(), *bare, j).status), kReceiptRequired)
      << "a controller loaded without an unmanaged source";

  api.env.push_back("DEBUG=1");
  serve();
  EXPECT_EQ(errorText(verifyUnmanagedStopped(Context::background(), *controller, j).status),
            "original API configuration changed during handover");
}

// Table of accepted exits: the API with 143 or 1, the gateway with 0 or 143; the API with 2 and
// the gateway with 1 are refused. Any owner still running, with restart enabled, restarted since
// the journal, recorded with a differently written start time, or unknown to the engine is
// refused.
TEST_F(Unmanaged, OwnersMustStayCleanlyExited) {
  gateway.exitCode = 0;
  const testing::EngineContainer api0 = api, gateway0 = gateway;
  auto controller = this->controller();
  const legacyJournal j = journal();
  using Edit = std::function<void(legacyJournal&)>;
  const struct {
    const char* name;
    std::function<void()> engine;
    Edit journal;
    std::string want;
  } cases[] = {
      {"api 143, gateway 0", [] {}, [](auto&) {}, ""},
      {"api 1 of the same container", [&] { api.exitCode = 1; }, [](auto&) {}, ""},
      {"api 2", [&] { api.exitCode = 2; }, [](auto&) {}, kOwners},
      {"gateway 1", [&] { gateway.exitCode = 1; }, [](auto&) {}, kOwners},
      {"gateway 143", [&] { gateway.exitCode = 143; }, [](auto&) {}, ""},
      {"api still running",
       [&] {
         api.running = true;
         api.status = "running";
         api.pid = 4100;
       },
       [](auto&) {}, kOwners},
      {"restart enabled", [&] { gateway.restart = "always"; }, [](auto&) {}, kOwners},
      {"restarted since", [&] { api.startedAt = "2026-12-14T12:00:00Z"; }, [](auto&) {}, kOwners},
      {"start time written with a fraction", [] {},
       [](auto& edited) { edited.before["api"].StartedAt = "2026-12-14T10:00:00.000Z"; }, kOwners},
      {"unknown to the engine", [&] { sfs::remove(tree / ("bin/inspect-" + api.id + ".json")); },
       [](auto&) {}, kOwners},
  };
  for (const auto& c : cases) {
    api = api0;
    gateway = gateway0;
    serve();
    c.engine();
    // The second serve() is skipped for the removal case alone, leaving the engine as the removal
    // left it.
    if (std::string(c.name) != "unknown to the engine") serve();
    legacyJournal jj = j;
    c.journal(jj);
    EXPECT_EQ(errorText(unmanagedOwnersExited(Context::background(), *controller, jj)), c.want) << c.name;
  }

  // The first start asks for this check from inside the activation that
  // starts the new backend: the owners alone decide, whatever the activation
  // journal reads (the first-start gate answers for a Go admission itself).
  api = api0;
  serve();
  // An activation journal in phase starting and a go-admission.json that is a directory are
  // placed, yet the check passes with the same owners.
  fs::testing::writeFile(config.stateRoot + "/data/journal.json",
                         R"({"formatVersion":1,"operationId":"","operation":"install","phase":"starting",)"
                         R"("updatedAt":"2026-12-14T11:00:00Z","stateMayHaveChanged":true,)"
                         R"("servicesStopped":false,"startAttempted":true,"enableAttempted":false})",
                         0600);
  ASSERT_EQ(::mkdir((config.stateRoot + "/data/go-admission.json").c_str(), 0700), 0);
  EXPECT_EQ(errorText(unmanagedOwnersExited(Context::background(), *controller, j)), "");
}

// Hooks are installed only for a consistent unmanaged enrollment on the Docker transport. A
// different API port is refused and leaves no hooks. A non-Docker host is refused. A managed
// original or a missing enrollment succeeds without hooks, even on the non-Docker host.
TEST_F(Unmanaged, ConfigureInstallsHooksOnlyForAnUnmanagedSource) {
  EXPECT_TRUE(controller()->unmanaged);
  auto withHost = [&](const LegacyPolicy& policy) {
    auto c = std::make_shared<testing::TestController>();
    c->enrollment = config;
    c->policy = policy;
    c->paths = &paths;
    c->host = *newLegacyDockerHost(config, policy, docker);
    return c;
  };
  auto other = policies.legacy;
  other.apiPort = 8081;
  auto c = withHost(other);
  EXPECT_EQ(errorText(configureUnmanagedLegacy(*c)),
            "unmanaged source enrollment differs from original owner policy");
  EXPECT_FALSE(c->unmanaged);

  // Implements legacyHost but is not the reviewed Docker host, so it exercises the transport
  // check.
  class HostDouble final : public legacyHost {
   public:
    Result<LegacyContainer> Inspect(const Context&, std::string_view) override { return fail("unused"); }
    Status RestartPolicy(const Context&, std::string_view, std::string_view, json::Int) override {
      return ok();
    }
    Status Start(const Context&, std::string_view) override { return ok(); }
    Status Stop(const Context&, std::string_view) override { return ok(); }
  };
  c = withHost(policies.legacy);
  c->host = std::make_shared<HostDouble>();
  EXPECT_EQ(errorText(configureUnmanagedLegacy(*c)),
            "reviewed Docker transport required for unmanaged original");

  policies.capture.unmanaged.reset();
  policies.capture.package = "/var/lib/legacy/zorv-runtime-4.2.pkg";
  policies.capture.packageSha256 = hex64('a');
  policies.capture.tools = {{"/usr/local/libexec/zorv-runtime", hex64('b')},
                            {"/usr/local/libexec/zorv-runtime-maintenance", hex64('c')},
                            {"/usr/local/libexec/zorv-runtime-recovery.py", hex64('d')}};
  writeEnrollment();
  c = withHost(policies.legacy);
  EXPECT_TRUE(configureUnmanagedLegacy(*c));
  EXPECT_FALSE(c->unmanaged) << "a managed original";

  sfs::remove(config.stateRoot + "/config/original-source.json");
  c = withHost(policies.legacy);
  c->host = std::make_shared<HostDouble>();
  EXPECT_TRUE(configureUnmanagedLegacy(*c));
  EXPECT_FALSE(c->unmanaged) << "no enrollment";
}

// The hooks no operation of this system calls keep their contract.
class UnmanagedHooks : public Unmanaged {
 protected:
  // Installs the fake systemctl as an executable in the tree and bounds the catalog read to two
  // seconds.
  void SetUp() override {
    options.readback.tools.systemctl = tree / "bin/systemctl";
    sfs::copy_file(testing::fakeBinaryPath("zorv-fake-systemctl"), options.readback.tools.systemctl);
    ASSERT_EQ(::chmod(options.readback.tools.systemctl.c_str(), 0755), 0);
    options.catalogLimit = std::chrono::seconds(2);
  }
  // Drops the hooks loaded with the controller and installs new ones built from this fixture's
  // options.
  std::shared_ptr<LegacyController> hooked() const {
    auto c = controller();
    c->unmanaged.reset();
    EXPECT_TRUE(configureUnmanagedLegacy(*c, options));
    return c;
  }
  UnmanagedHookOptions options;
};

// The fake systemctl answers from its .show and .scenario files. A not-found unit whose show
// command exits 1 counts as exited. A unit still deactivating with a main process counts as
// unconfirmed. A probe id that is not a UUID is refused before systemd is asked.
TEST_F(UnmanagedHooks, ProbeExitedAsksSystemdForTheProbeUnit) {
  auto c = hooked();
  writeFile(tree / "bin/systemctl.show",
            "LoadState=not-found\nActiveState=inactive\nSubState=dead\nMainPID=0\nControlPID=0\n");
  writeFile(tree / "bin/systemctl.scenario", "showExit=1\n");
  EXPECT_TRUE(c->unmanaged->probeExited(Context::background(), testing::kUnmanagedProbe));
  writeFile(tree / "bin/systemctl.show",
            "LoadState=loaded\nActiveState=deactivating\nSubState=stop\nMainPID=9\nControlPID=0\n");
  writeFile(tree / "bin/systemctl.scenario", "showExit=0\n");
  EXPECT_EQ(errorText(c->unmanaged->probeExited(Context::background(), testing::kUnmanagedProbe)),
            "previous read-only probe exit is unconfirmed; no new owner may start");
  EXPECT_EQ(errorText(c->unmanaged->probeExited(Context::background(), "probe-1")),
            "fresh scoped original readback probe UUID required");
}

// The default Compose project has no known updater protocol. After switching to the known project,
// the digest chain is recomputed: the source's legacy digest from the legacy policy, the capture's
// copy of it, then the capture's source digest. While the lock is held a second lock fails, and
// after the releaser runs it can be taken again.
TEST_F(UnmanagedHooks, LockHoldsTheOriginalUpdaterLockUntilReleased) {
  EXPECT_EQ(errorText(hooked()->unmanaged->lock()),
            "original unmanaged updater lock protocol is not supported")
      << "the lock's error is returned";

  // The one Compose project whose updater protocol is known.
  policies.legacy.composeProject = "r4417-0018";
  policies.capture.unmanaged->composeProject = "r4417-0018";
  policies.source.legacyPolicySha256 = originalPolicyDigest(policies.legacy);
  policies.capture.legacyPolicySha256 = policies.source.legacyPolicySha256;
  policies.capture.sourcePolicySha256 = originalPolicyDigest(policies.source);
  writeEnrollment();
  sfs::create_directories(tree / "lock");
  paths.unmanagedUpdateLock = tree / "lock/r4417-0018-update.lock";
  auto c = hooked();
  ASSERT_TRUE(c->unmanaged);
  auto release = c->unmanaged->lock();
  ASSERT_TRUE(release) << errorText(release);
  EXPECT_EQ(errorText(c->unmanaged->lock()), "another original Runtime operation is active");
  (*release)();
  auto again = c->unmanaged->lock();
  EXPECT_TRUE(again) << errorText(again);
}

// Without a signed candidate receipt, prepare stops at its first step. run returns the release
// validation's error unchanged. The catalog on port 1 finds no database, but with a changed API
// environment the source check fails first.
TEST_F(UnmanagedHooks, PrepareRunAndCatalogReturnTheirStepsErrors) {
  auto c = hooked();
  legacyJournal j = journal();
  EXPECT_EQ(errorText(c->unmanaged->prepare(Context::background(), j, "candidate-1-0123456789abcdef")),
            "signed candidate with original readback capability required before stopping");

  const unmanagedLegacySource s = source();
  handover::Request q = request(s);
  auto pki = LoadLegacyNodePKI(pkiDirectory);
  ASSERT_TRUE(pki);
  auto never = [](const Context&) -> Status { return fail("not reached"); };
  EXPECT_EQ(errorText(c->unmanaged->run(Context::background(), s, q, *pki, never)),
            errorText(ValidateRelease(Context::background(), s.releaseName, config)))
      << "the release validation's error as is";

  unmanagedLegacySource closed = s;
  // Port 1 on the loopback address gives an endpoint whose database cannot be opened.
  closed.endpoint = "mysql://plant:pw@127.0.0.1:1/plant_db";
  EXPECT_EQ(errorText(c->unmanaged->catalog(Context::background(), closed).status),
            "original command catalog database unavailable");
  api.env.push_back("DEBUG=1");
  serve();
  EXPECT_EQ(errorText(c->unmanaged->catalog(Context::background(), closed).status),
            "original API configuration changed during handover")
      << "the source is verified first";
}

TEST_F(UnmanagedHooks, PrepareReviewsTheLiveSourceBeforeTheCatalog) {
  zorv::testing::Ed25519Signer signer;
  config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
  config.releaseRoot = tree / "releases";
  sfs::create_directories(config.releaseRoot);
  // Lays a signed release whose report and manifest require one feature, then writes a matching
  // candidate receipt with originalReadback set. It returns the release name.
  auto lay = [&](bool readback) {
    testing::ManagedReleaseSpec spec;
    spec.buildId = "candidate-1";
    std::vector<std::string> features = {readback ? "unmanaged-owner-readback-v1"
                                                  : "compiled-presentation-v1"};
    spec.editReport = [features](BuildReport& r) { r.runtime.requiredManagerFeatures = features; };
    spec.editManifest = [features](Manifest& m) { m.runtime->requiredManagerFeatures = features; };
    testing::ManagedRelease r = testing::layManagedRelease(config, signer, spec);
    candidateCheckReceipt receipt{.formatVersion = 1,
                                  .projectId = "plant-7",
                                  .profileId = "line.a",
                                  .requestId = testing::kRequestId,
                                  .releaseName = r.name,
                                  .buildId = "candidate-1",
                                  .manifestSha256 = r.manifestSha256,
                                  .reportSha256 = hexOf(r.reportBytes),
                                  .checkedAt = "2026-12-14T09:00:00Z",
                                  .originalReadback = true};
    writeFile(config.stateRoot + "/data/initial-candidate-" + testing::kRequestId + ".json",
              json::encode(receipt), 0600);
    return r.name;
  };
  // Both owners live in the incarnation the journal recorded.
  for (testing::EngineContainer* owner : {&api, &gateway}) {
    // Both owners are served running with process id 4100, and the journal is taken afterwards, so
    // its recorded incarnation matches.
    owner->running = true;
    owner->status = "running";
    owner->pid = 4100;
  }
  serve();
  const legacyJournal j = journal();
  const testing::EngineContainer api0 = api, gateway0 = gateway, mysql0 = mysql;
  const std::string plain = lay(false);
  EXPECT_EQ(errorText(hooked()->unmanaged->prepare(Context::background(), j, plain)),
            "compile the candidate for unmanaged original handover before stopping");
  // The plain release is removed before a second release with the same build id is laid.
  sfs::remove_all(config.releaseRoot + "/" + plain);
  const std::string name = lay(true);
  EXPECT_EQ(errorText(hooked()->unmanaged->prepare(Context::background(), j, "candidate-1-0000000000000000")),
            "signed candidate with original readback capability required before stopping")
      << "another release than the receipt names";
  const struct {
    const char* name;
    std::function<void()> engine;
    std::string want;
  } cases[] = {
      // Every review passed: the record is complete up to its catalog.
      {"live source", [] {}, "original command catalog database unavailable"},
      {"api restarted", [&] { api.startedAt = "2026-12-14T10:30:00Z"; },
       "original API incarnation changed before stop"},
      {"gateway of another process", [&] { gateway.pid = 4200; },
       "original gateway incarnation changed before stop"},
      {"two credentials keys", [&] { api.env.push_back("CREDENTIALS_KEY=" + std::string(40, 'x')); },
       "unique bounded original credentials key required"},
      {"database stopped",
       [&] {
         mysql.running = false;
         mysql.status = "exited";
         mysql.pid = 0;
       },
       "reviewed MySQL source is not running"},
      {"database as process 1", [&] { mysql.pid = 1; }, "original MySQL incarnation missing before stop"},
      {"PKI outside a gateway mount", [&] { gateway.mounts = "[]"; },
       "protected original OPC UA identity required"},
  };
  for (const auto& c : cases) {
    api = api0;
    gateway = gateway0;
    mysql = mysql0;
    c.engine();
    serve();
    EXPECT_EQ(errorText(hooked()->unmanaged->prepare(Context::background(), j, name)), c.want) << c.name;
  }
}

// Builds a real MySQL schema with one connection and one machine holding one command, and reads it
// through a scripted connector. The first read yields one group with one leaf and the recorded PKI
// receipt. A trust certificate added when the machines query is sent then fails the read with the
// catalog's PKI message. That check runs before the final source check.
TEST_F(UnmanagedHooks, CatalogReadsTheOriginalDatabaseBetweenTwoSourceChecks) {
  auto schema = database::testing::TestSchema::create();
  ASSERT_TRUE(schema) << schema.error().text();
  database::DB admin = (*schema)->admin();
  for (
      const char* sql :
      {"CREATE TABLE machines (id VARCHAR(255) NULL, connection_id VARCHAR(255) NULL, config_json LONGBLOB "
       "NULL, "
       "enabled INT NOT NULL)",
       "CREATE TABLE opcua_connections (id VARCHAR(255) PRIMARY KEY, endpoint_url TEXT NOT NULL, "
       "security_mode "
       "TEXT NOT NULL, security_policy TEXT NOT NULL, username TEXT NULL, password TEXT NULL)",
       "INSERT INTO opcua_connections VALUES ('c1', 'opc.tcp://plc-1:4840', 'None', 'None', NULL, NULL)",
       R"(INSERT INTO machines VALUES ('m1', 'c1', '{"commands":[{"id":"a","mode":"hold","nodeId":"ns=2;s=a"}]}', 1))"}) {
    auto done = admin.exec(Context::background(), sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  admin.close();
  auto script = std::make_shared<database::testing::Script>();
  // Every pooled connection is wrapped so the script can run a callback when a given query is
  // sent.
  options.pool.wrap = [script](std::unique_ptr<database::Connector> inner) {
    return database::testing::scriptedConnector(std::move(inner), script);
  };
  auto c = hooked();
  unmanagedLegacySource s = source();
  s.credentialsKey = hex64('a');  // 32 key bytes in hex
  const char* host = std::getenv("ZORV_TEST_MYSQL_HOST");
  s.endpoint = std::string("mysql://root@") + (host ? host : "127.0.0.1") + ":" +
               std::getenv("ZORV_TEST_MYSQL_PORT") + "/" + (*schema)->name();
  unmanagedCatalogRead read = c->unmanaged->catalog(Context::background(), s);
  EXPECT_EQ(errorText(read.status), "");
  ASSERT_TRUE(read.catalog.groups);
  ASSERT_EQ(read.catalog.groups->size(), 1u);
  EXPECT_EQ((*read.catalog.groups)[0].leaves.size(), 1u);
  ASSERT_TRUE(read.pki);
  EXPECT_EQ(read.pki->Receipt(), s.pki);

  // The gateway's trust changes while the catalog is read.
  script->onSend(std::string(handover::kMachinesQuery), [&] {
    testing::GatewayIdentity::put(pkiDirectory, "trusted/certs/late.der",
                                  testing::GatewayIdentity::shared().client);
  });
  EXPECT_EQ(errorText(c->unmanaged->catalog(Context::background(), s).status),
            "original OPC UA identity changed during catalog read");
}

// The key must appear once under exactly CREDENTIALS_KEY and be between 32 and 256 bytes. A second
// entry, a longer variable name, a carriage return or a NUL is refused with the same message.
TEST(SourceCredentialKey, OneBoundedSingleLineValue) {
  const std::string refused = "unique bounded original credentials key required";
  const struct {
    const char* name;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"32 bytes", {"A=1", "CREDENTIALS_KEY=" + std::string(32, 'k')}, std::string(32, 'k')},
      {"256 bytes", {"CREDENTIALS_KEY=" + std::string(256, 'k')}, std::string(256, 'k')},
      {"31 bytes", {"CREDENTIALS_KEY=" + std::string(31, 'k')}, refused},
      {"257 bytes", {"CREDENTIALS_KEY=" + std::string(257, 'k')}, refused},
      {"twice",
       {"CREDENTIALS_KEY=" + std::string(32, 'k'), "CREDENTIALS_KEY=" + std::string(32, 'k')},
       refused},
      {"none", {"CREDENTIALS_KEYS=" + std::string(32, 'k')}, refused},
      {"carriage return", {"CREDENTIALS_KEY=" + std::string(32, 'k') + "\r"}, refused},
      {"NUL", {"CREDENTIALS_KEY=" + std::string(32, 'k') + std::string(1, '\0')}, refused},
  };
  for (const auto& c : cases) {
    migrationContainer api;
    api.Config.Env = c.env;
    auto key = sourceCredentialKey(api);
    EXPECT_EQ(key ? *key : key.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorv::manager
