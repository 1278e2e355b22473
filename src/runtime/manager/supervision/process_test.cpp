/*
 * Tests for the backend process supervisor. NewProcessServices must refuse each bad mix of config
 * and options with one exact message, and must keep its own completed copy of the backend
 * environment. BackendState must encode to fixed JSON. The Supervisor fixture covers the ownership
 * record: how save writes it, which values load accepts, and which damaged files load refuses. It
 * also covers Inspect against no backend, an ended child, and a running runtime driven through the
 * control channel. Expected errors are compared as text through errorText, where an empty string
 * means success.
 */
#include "runtime/manager/supervision/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/integer_edges.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

// Starts from the valid test config and only switches the mode, so the production-only checks in
// NewProcessServices apply.
Config production() {
  Config c = testing::validConfig();
  c.mode = "production";
  return c;
}

// Baseline options that pass in production: a fixed control port and a complete non-root backend
// account (UID and GID 1500). Every ChecksInOrder case applies its change to a fresh copy of
// these.
ProcessOptions productionOptions() {
  ProcessOptions o;
  o.Port = 8631;
  o.UID = 1500;
  o.GID = 1500;
  return o;
}

// Each case breaks one rule on top of productionOptions and expects the exact message
// NewProcessServices returns. An empty want means it succeeded. Several cases push a value just
// past a boundary, such as port 65536, a renderer id of 4294967295, or a UID equal to the
// backend's.
TEST(NewProcessServices, ChecksInOrder) {
  const char* kProduction =
      "production service forbids pilot/external inventory and requires fixed control port";
  const char* kNative = "explicit separate native desktop account and socket directory required";
  struct Case {
    const char* name;
    Config config;
    std::function<void(ProcessOptions&)> change;
    std::string want;
  };
  // Mode "staging" is meant to fail the enrollment check, which reports before any option is
  // looked at.
  Config broken = testing::validConfig();
  broken.mode = "staging";
  // Its operator uid equals the backend UID 1500 from productionOptions, which the
  // distinct-accounts rule refuses.
  Config operatorIsBackend = production();
  operatorIsBackend.operatorUid = 1500;
  // A complete native desktop setup. The socket directory lies outside the state root, and the
  // renderer account 1600 differs from the backend's 1500. Several later cases start from this and
  // undo one part.
  auto native = [](ProcessOptions& o) {
    o.NativeSocketDirectory = "/run/zorv-native";
    o.RendererUID = 1600;
    o.RendererGID = 1600;
  };
  const std::vector<Case> cases = {
      {"valid production", production(), [](ProcessOptions&) {}, ""},
      {"invalid enrollment", broken, [](ProcessOptions&) {},
       "explicit manager mode/project/profile enrollment required"},
      {"negative port", production(), [](ProcessOptions& o) { o.Port = -1; },
       "invalid backend loopback control port"},
      {"port 65536", production(), [](ProcessOptions& o) { o.Port = 65536; },
       "invalid backend loopback control port"},
      // The settings' port is 64 bits wide: no narrowing may turn it into a valid one.
      {"port 2^32 + 8080", production(), [](ProcessOptions& o) { o.Port = 4294975376LL; },
       "invalid backend loopback control port"},
      {"port 2^63 - 1", production(), [](ProcessOptions& o) { o.Port = INT64_MAX; },
       "invalid backend loopback control port"},
      {"production port 0", production(), [](ProcessOptions& o) { o.Port = 0; }, kProduction},
      {"production pilot", production(), [](ProcessOptions& o) { o.AllowPilot = true; }, kProduction},
      {"production inventory", production(), [](ProcessOptions& o) { o.DevelopmentInventory = "/i.json"; },
       kProduction},
      {"development port 0 and pilot", testing::validConfig(),
       [](ProcessOptions& o) {
         // Resets every option to its default before enabling pilot and inventory. Per the case
         // name, the port becomes 0, which is accepted together with pilot and inventory when the
         // config is not in production mode.
         o = {};
         o.AllowPilot = true;
         o.DevelopmentInventory = "/i.json";
       },
       ""},
      {"Windows SID", production(), [](ProcessOptions& o) { o.WindowsRendererSID = "S-1-5-21"; },
       "Windows desktop SID is not a Unix account override"},
      {"root backend", production(), [](ProcessOptions& o) { o.UID = o.GID = 0; },
       "complete explicit non-root backend UID/GID required"},
      {"development half account", testing::validConfig(), [](ProcessOptions& o) { o.GID = 0; },
       "complete explicit non-root backend UID/GID required"},
      {"operator is the backend", operatorIsBackend, [](ProcessOptions&) {},
       "backend and enrolled SSH operator accounts must be distinct"},
      {"unlisted setting", production(), [](ProcessOptions& o) { o.Environment["PATH"] = "/bin"; },
       "unsupported backend environment setting"},
      {"host control without enrollment", production(),
       [](ProcessOptions& o) { o.Environment["ZORV_GO_SYSTEM_ACTION_DIR"] = "/x"; },
       "host control requires explicit Manager enrollment"},
      {"native desktop", production(), native, ""},
      {"native without renderer group", production(),
       [&](ProcessOptions& o) {
         // The renderer account is left half set (GID 0), so it counts as incomplete.
         native(o);
         o.RendererGID = 0;
       },
       kNative},
      {"renderer account only", production(),
       [](ProcessOptions& o) {
         // A renderer account with no socket directory is also refused with the native-desktop
         // message.
         o.RendererUID = 1600;
         o.RendererGID = 1600;
       },
       kNative},
      {"renderer id 4294967295", production(),
       [&](ProcessOptions& o) {
         // 4294967295 is the largest 32-bit unsigned value. With everything else complete, it is
         // still refused as a renderer id.
         native(o);
         o.RendererUID = 4294967295U;
       },
       kNative},
      {"socket inside the state root", production(),
       [&](ProcessOptions& o) {
         native(o);
         // The socket directory is placed under the manager's own state directory, which the
         // native rule refuses.
         o.NativeSocketDirectory = "/var/lib/zorv-runtime-manager/native";
       },
       kNative},
      {"production renderer is the backend", production(),
       [&](ProcessOptions& o) {
         native(o);
         // In production, a renderer that shares the backend's UID is refused. The last case shows
         // the same setup passing in development mode.
         o.RendererUID = o.UID;
       },
       kNative},
      {"development renderer is the backend", testing::validConfig(),
       [&](ProcessOptions& o) {
         native(o);
         o.RendererUID = o.UID;
       },
       ""},
  };
  // Every case rebuilds its options from the baseline, so no change leaks into the next case.
  for (const auto& c : cases) {
    ProcessOptions o = productionOptions();
    c.change(o);
    EXPECT_EQ(errorText(NewProcessServices(c.config, o)), c.want) << c.name;
  }
}

// With hostControl on, NewProcessServices adds the host-control flag and its two directories to
// its stored environment. The map the caller passed in stays unchanged.
TEST(NewProcessServices, KeepsACompletedCopyOfTheEnvironment) {
  Config config = production();
  config.hostControl = true;
  ProcessOptions o = productionOptions();
  o.Environment = {{"ZORV_GO_SQLITE_FILE", "/a.db"}};
  // A snapshot taken before the call, used to prove that the caller's map was not completed in
  // place.
  const auto callers = o.Environment;
  auto services = NewProcessServices(config, o);
  ASSERT_TRUE(services) << services.error().text();
  EXPECT_EQ(o.Environment, callers);
  // The caller's own SQLite entry survives beside the three added host-control keys.
  EXPECT_EQ((*services)->options().Environment,
            (BackendEnvironment{
                {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
                {"ZORV_GO_NETWORK_CONTROL_DIR", "/var/lib/zorv-runtime/host-control/network"},
                {"ZORV_GO_SQLITE_FILE", "/a.db"},
                {"ZORV_GO_SYSTEM_ACTION_DIR", "/var/lib/zorv-runtime/host-control/system/requests"},
            }));
}

// Per these goldens, stopped, admissionEnabled and maintenanceSuspended are always written.
// processId is left out when it is 0, and apiAdmissionFenced is left out when it is false.
TEST(BackendStateEncoding, Golden) {
  EXPECT_EQ(json::encode(BackendState{.Stopped = true}),
            R"({"stopped":true,"admissionEnabled":false,"maintenanceSuspended":false})");
  EXPECT_EQ(json::encode(BackendState{.Stopped = false, .ProcessID = 812, .AdmissionEnabled = true}),
            R"({"stopped":false,"processId":812,"admissionEnabled":true,"maintenanceSuspended":false})");
  EXPECT_EQ(
      json::encode(BackendState{.ProcessID = 812, .APIAdmissionFenced = true, .MaintenanceSuspended = true}),
      R"({"stopped":false,"processId":812,"admissionEnabled":false,"apiAdmissionFenced":true,)"
      R"("maintenanceSuspended":true})");
}

// A supervisor over a private state root.
class Supervisor : public ::testing::Test {
 protected:
  // Roots are moved under the private tree and both data directories are created first, so the
  // record path and lock paths exist. The services are built from the development config with
  // empty options. The record holds valid values: its 64-character secret clears the 32-character
  // minimum that RecordRules probes.
  void SetUp() override {
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(config, tree.path());
    std::filesystem::create_directories(config.stateRoot + "/data");
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    auto made = NewProcessServices(config, ProcessOptions{});
    ASSERT_TRUE(made) << made.error().text();
    services = *made;
    record.releaseName = "build-1-0123456789abcdef";
    record.buildId = "build-1";
    record.projectId = "plant-7";
    record.processId = 4242;
    record.port = 8631;
    record.secret = std::string(64, 'k');
    record.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
    release.name = record.releaseName;
    release.manifest.projectId = "plant-7";
    release.manifest.buildId = "build-1";
    release.manifest.protocolVersion = "1";
  }
  std::string recordPath() { return config.stateRoot + "/data/backend-process.json"; }
  // Writes raw text with truncation, which bypasses save so that load sees exactly this content.
  void writeRecord(const std::string& text) { std::ofstream(recordPath(), std::ios::trunc) << text; }
  // load reads shared supervisor state, so this helper takes services->mu as the supervisor's own
  // callers do.
  Result<std::optional<ProcessRecord>> load() {
    std::lock_guard lock(services->mu);
    return services->load();
  }

  TestTree tree;
  Config config = testing::validConfig();
  std::shared_ptr<ProcessServices> services;
  ProcessRecord record;
  Release release;
};

// With no record file, load succeeds and returns an empty optional rather than an error.
TEST_F(Supervisor, MissingRecordIsNone) {
  auto got = load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
}

// save writes mode 0600 pretty JSON with a two-space indent, a fixed key order and a trailing
// newline. Empty optional fields such as preparedOperationId and hostBootId are not written at
// all.
TEST_F(Supervisor, SaveWritesThePrivateRecordAndLoadReadsItBack) {
  ASSERT_TRUE(services->save(record));
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  std::stringstream text;
  text << std::ifstream(recordPath()).rdbuf();
  EXPECT_EQ(text.str(),
            "{\n"
            "  \"releaseName\": \"build-1-0123456789abcdef\",\n"
            "  \"buildId\": \"build-1\",\n"
            "  \"projectId\": \"plant-7\",\n"
            "  \"processId\": 4242,\n"
            "  \"port\": 8631,\n"
            "  \"secret\": \"" +
                record.secret +
                "\",\n"
                "  \"startupOperationId\": \"6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d\",\n"
                "  \"admissionEnabled\": false,\n"
                "  \"exitVerified\": false\n"
                "}\n");
  // The loaded record must equal the saved one field by field.
  auto got = load();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, record);

  // What load returned is a copy: only save changes what the next load sees.
  (*got)->admissionEnabled = true;
  EXPECT_FALSE((*load())->admissionEnabled);
  // A second save replaces the whole file, so the new prepared operation id shows up on the next
  // load.
  record.preparedOperationId = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a";
  ASSERT_TRUE(services->save(record));
  EXPECT_EQ(**load(), record);
}

// Each case writes a full encoded record with one field changed, then checks load's error text.
// Boundaries covered: a secret of 31 characters is refused and 32 is accepted; a pid of 2^31−1 is
// accepted and 2^31 is refused; 4294967297 would become 1 if cut to 32 bits, yet it is refused. An
// empty projectId is allowed. The service host fields use their own message and need a positive
// host pid paired with a request id, with the host not being the backend.
TEST_F(Supervisor, RecordRules) {
  const char* kInvalid = "backend ownership record invalid";
  const char* kSCM = "backend SCM ownership record invalid";
  struct Case {
    const char* name;
    std::function<void(ProcessRecord&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"port 0", [](ProcessRecord& r) { r.port = 0; }, kInvalid},
      {"port 65536", [](ProcessRecord& r) { r.port = 65536; }, kInvalid},
      {"secret of 31", [](ProcessRecord& r) { r.secret = std::string(31, 'k'); }, kInvalid},
      {"secret of 32", [](ProcessRecord& r) { r.secret = std::string(32, 'k'); }, ""},
      {"process 0", [](ProcessRecord& r) { r.processId = 0; }, kInvalid},
      {"largest pid", [](ProcessRecord& r) { r.processId = 2147483647; }, ""},
      {"process 2^31", [](ProcessRecord& r) { r.processId = 2147483648; }, kInvalid},
      {"process that narrows to 1", [](ProcessRecord& r) { r.processId = 4294967297; }, kInvalid},
      {"process 2^63-1", [](ProcessRecord& r) { r.processId = INT64_MAX; }, kInvalid},
      {"release name", [](ProcessRecord& r) { r.releaseName = "-x"; }, kInvalid},
      {"build id", [](ProcessRecord& r) { r.buildId = ""; }, kInvalid},
      {"project id", [](ProcessRecord& r) { r.projectId = "a b"; }, kInvalid},
      {"no project id", [](ProcessRecord& r) { r.projectId = ""; }, ""},
      {"startup operation", [](ProcessRecord& r) { r.startupOperationId = "launch"; }, kInvalid},
      {"prepared operation", [](ProcessRecord& r) { r.preparedOperationId = "drain"; }, kInvalid},
      {"service request without host",
       [](ProcessRecord& r) { r.serviceRequestId = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a"; }, kSCM},
      {"negative service host", [](ProcessRecord& r) { r.serviceHostPid = -1; }, kSCM},
      {"service host is the backend",
       [](ProcessRecord& r) {
         r.serviceHostPid = r.processId;
         r.serviceRequestId = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a";
       },
       kSCM},
      {"service host with its request",
       [](ProcessRecord& r) {
         r.serviceHostPid = 77;
         r.serviceRequestId = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a";
       },
       ""},
  };
  for (const auto& c : cases) {
    // Each case starts from the fixture's valid record, so only the one change under test can fail
    // it.
    ProcessRecord r = record;
    c.change(r);
    writeRecord(json::encode(r, true));
    EXPECT_EQ(errorText(load()), c.want) << c.name;
  }
}

// The record's integers are 64 bits wide: values past 32 bits reach the
// record's own rules, and only a value past 64 bits is the decoder's.
TEST_F(Supervisor, RecordIntegersReachTheRecordRules) {
  const char* kInvalid = "backend ownership record invalid";
  const char* kSCM = "backend SCM ownership record invalid";
  // Setting serviceHostPid to 1 gives the encoded document a serviceHostPid key for
  // edges::withNumber to rewrite. The request id stays empty.
  ProcessRecord withHost = record;
  withHost.serviceHostPid = 1;
  const std::string doc = json::encode(withHost, true);
  struct Case {
    std::string_view key;
    std::string_view number;
    std::string want;
  };
  // Values past 32 bits and the largest int reach the record rules and get their messages. Only a
  // value past 64 bits fails earlier in the decoder, with the field's qualified name.
  const std::vector<Case> cases = {
      {"port", edges::kPast32Bits, kInvalid},
      {"port", edges::kLargestInt, kInvalid},
      {"port", edges::kPast64Bits, edges::pastIntError("ProcessRecord.port")},
      {"processId", edges::kPast64Bits, edges::pastIntError("ProcessRecord.processId")},
      // A service host without its request id.
      {"serviceHostPid", edges::kPast32Bits, kSCM},
      {"serviceHostPid", edges::kLargestInt, kSCM},
      {"serviceHostPid", edges::kPast64Bits, edges::pastIntError("ProcessRecord.serviceHostPid")},
  };
  // Each case rewrites one number in the same valid document, so every other field stays valid.
  for (const auto& c : cases) {
    writeRecord(edges::withNumber(doc, c.key, c.number));
    EXPECT_EQ(errorText(load()), c.want) << c.key << " " << c.number;
  }
}

TEST_F(Supervisor, DamagedRecordFilesAreRefused) {
  // The padding puts spaces just before the last two characters, so the JSON stays valid but grows
  // to 65537 bytes.
  std::string valid = json::encode(record, true);
  std::string big = valid;
  big.insert(big.size() - 2, std::string(65537 - valid.size(), ' '));
  ASSERT_EQ(big.size(), 65537U);
  // Four files that load refuses: the oversized one, an unknown extra key, a duplicated port key,
  // and a second JSON value after the first.
  for (const std::string& text : {big, valid.substr(0, valid.size() - 2) + ",\"extra\":1}",
                                  "{\"port\":1," + valid.substr(1), valid + "{}"}) {
    writeRecord(text);
    EXPECT_FALSE(load()) << text.substr(0, 60);
  }
  // Dropping one space brings the size to 65536, which load accepts, so the limit is exclusive of
  // 65537.
  big.erase(big.size() - 3, 1);
  writeRecord(big);
  EXPECT_TRUE(load()) << "65,536 bytes are within the bound";

  // A symlink at the record path is refused even though its target holds a valid record.
  std::filesystem::remove(recordPath());
  std::ofstream(tree / "elsewhere.json") << valid;
  ASSERT_EQ(::symlink((tree / "elsewhere.json").c_str(), recordPath().c_str()), 0);
  EXPECT_FALSE(load());
}

// With no record file, Inspect reports the record as missing.
TEST_F(Supervisor, InspectWithoutALiveBackend) {
  EXPECT_EQ(errorText(services->Inspect(Context::background(), release)), "backend ownership record missing");

  // A verified exit: neither the process nor the channel is consulted.
  record.exitVerified = true;
  // A port with nothing listening on it, so any channel call would fail. The Stopped result
  // therefore shows no call was made.
  record.port = fakes::freeLoopbackPort();
  ASSERT_TRUE(services->save(record));
  auto stopped = services->Inspect(Context::background(), release);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, BackendState{.Stopped = true});

  // A different release name, or the same name with a different buildId, both count as another
  // release's backend.
  Release other = release;
  other.name = "build-1-fedcba9876543210";
  EXPECT_EQ(errorText(services->Inspect(Context::background(), other)),
            "backend ownership differs from selected release");
  other = release;
  other.manifest.buildId = "build-2";
  EXPECT_EQ(errorText(services->Inspect(Context::background(), other)),
            "backend ownership differs from selected release");
}

// A child that has exited but is not yet reaped gives one unconfirmed-exit message. Once it is
// reaped, its pid can no longer be watched exactly, which gives a second message whose cause
// refuses to assume an exit from the pid or a timeout. Neither case is ever reported as Stopped.
TEST_F(Supervisor, InspectNeverTakesAnEndedBackendForStopped) {
  auto child = process::start({.program = "/bin/true", .args = {}, .env = {}});
  ASSERT_TRUE(child) << child.error().text();
  {
    // The observer's Wait returns once /bin/true exits. The test still holds the unreaped child,
    // so its pid stays allocated.
    auto observer = observeProcess(child->pid());
    ASSERT_TRUE(observer);
    ASSERT_TRUE((*observer)->Wait(Context::background()));
  }
  record.processId = child->pid();
  ASSERT_TRUE(services->save(record));
  auto ended = services->Inspect(Context::background(), release);
  ASSERT_FALSE(ended);
  auto op = findOperationError(ended.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_exit_unconfirmed");
  EXPECT_EQ(op->message, "Backend terminato senza una conferma di arresto sicuro");

  // Reaping the child frees its pid, which moves Inspect to the "not verified" message.
  ASSERT_TRUE(child->wait(Context::background()));
  auto vanished = services->Inspect(Context::background(), release);
  ASSERT_FALSE(vanished);
  op = findOperationError(vanished.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_exit_unconfirmed");
  EXPECT_EQ(op->message, "Stato del precedente backend non verificato; recupero richiesto");
  ASSERT_TRUE(vanished.error().cause());
  EXPECT_EQ(vanished.error().cause()->text(),
            "exact process observation unavailable; refusing PID/timeout based exit assumptions");
}

// The stand-in backend, launched by the test with the record it would get.
TEST_F(Supervisor, InspectARunningBackend) {
  // The runtime from fakes::installFakeRuntime is started with a scenario that matches the release
  // identity, and with the same three manager variables backendCommand adds: secret, start-fenced
  // flag and startup operation. The record is saved before the test waits for the listener, just
  // as launch saves it after the spawn.
  std::string dataRoot = config.runtimeDataRoot;
  fakes::writeScenario(dataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n");
  record.port = fakes::freeLoopbackPort();
  std::vector<std::string> env = processEnvironment({}, dataRoot);
  env.push_back("ZORV_GO_MANAGER_SECRET=" + record.secret);
  env.push_back("ZORV_GO_START_FENCED=1");
  env.push_back("ZORV_GO_MANAGER_OPERATION=" + record.startupOperationId);
  std::string releaseDir = config.releaseRoot + "/" + release.name;
  auto child = process::start({.program = fakes::installFakeRuntime(releaseDir),
                               .args = fakes::fakeRuntimeArgs(dataRoot, record.port),
                               .env = env,
                               .dir = releaseDir});
  ASSERT_TRUE(child) << child.error().text();
  record.processId = child->pid();
  ASSERT_TRUE(services->save(record));
  fakes::waitListening(dataRoot);

  // A fenced start reports admission off and the API fence on, which is consistent with a record
  // where admissionEnabled is false.
  auto paused = services->Inspect(Context::background(), release);
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_EQ(json::encode(*paused), fmt::format(R"({{"stopped":false,"processId":{},"admissionEnabled":false,)"
                                               R"("apiAdmissionFenced":true,"maintenanceSuspended":false}})",
                                               child->pid()));

  // Admitted by the backend but not yet in the record: inconsistent.
  backendControlRequest body{.buildId = "build-1", .operationId = "op", .projectId = "plant-7"};
  backendAdmissionAcknowledgement ack;
  // The backend now admits while the record still says it does not, so Inspect reports
  // inconsistency until the record is saved with admissionEnabled set.
  ASSERT_TRUE(services->request(Context::background(), record, "POST", "activate", body, ack));
  EXPECT_EQ(errorText(services->Inspect(Context::background(), release)),
            "backend lifecycle state inconsistent");
  record.admissionEnabled = true;
  ASSERT_TRUE(services->save(record));
  auto admitted = services->Inspect(Context::background(), release);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(*admitted, (BackendState{.Stopped = false, .ProcessID = child->pid(), .AdmissionEnabled = true}));

  // Status failures pass through unchanged.
  ProcessRecord wrongSecret = record;
  // With a wrong secret the backend answers 401. Inspect returns exchange's refusal message
  // unchanged.
  wrongSecret.secret = std::string(64, 'w');
  ASSERT_TRUE(services->save(wrongSecret));
  auto refused = services->Inspect(Context::background(), release);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Operazione backend rifiutata (HTTP 401)");
  // The correct record is restored before the remaining steps.
  ASSERT_TRUE(services->save(record));

  // Drained but not stopped: inconsistent.
  backendDrainProof proof;
  // After prepare-update the backend reports it is ready to stop. A drained backend that is still
  // running is still reported as inconsistent.
  ASSERT_TRUE(services->request(Context::background(), record, "POST", "prepare-update", body, proof));
  EXPECT_TRUE(proof.readyToStop);
  EXPECT_EQ(errorText(services->Inspect(Context::background(), release)),
            "backend lifecycle state inconsistent");

  // Shut down: it ends, and an end without a verified stop is never "stopped".
  backendShutdownAcknowledgement bye;
  // After shutdown is accepted, the observer waits for the process to end. Inspect then reports an
  // end without a verified exit, and the child's own exit status is reported as an error.
  ASSERT_TRUE(services->request(Context::background(), record, "POST", "shutdown", body, bye));
  EXPECT_TRUE(bye.shutdownAccepted);
  auto observer = observeProcess(child->pid());
  ASSERT_TRUE(observer);
  ASSERT_TRUE((*observer)->Wait(Context::background()));
  auto ended = services->Inspect(Context::background(), release);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "Backend terminato senza una conferma di arresto sicuro");
  auto exit = child->wait(Context::background());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->err());

  // The runtime's report lists every request it received. Each path must start with
  // /internal/manager/, the prefix exchange always builds.
  fakes::FakeReport report = fakes::waitListening(dataRoot);
  ASSERT_FALSE(report.requests.empty());
  for (const auto& r : report.requests) EXPECT_EQ(r.path.rfind("/internal/manager/", 0), 0U) << r.path;
}

}  // namespace
}  // namespace zorv::manager
