// The launch, readiness, admission and stop of real stand-in backends.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "core/lockfile/lockfile.hpp"
#include "runtime/manager/state/history_mapping.hpp"
#include "runtime/manager/supervision/admission.hpp"
#include "runtime/manager/supervision/environment.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/process_fixture.hpp"

namespace {

// While above zero, each thread creation of this test executable is refused
// as the system refuses it when no thread can be had.
std::atomic<int> refusedThreads{0};

}  // namespace

// Replaces the process's pthread_create symbol for this test executable. While refusedThreads is
// above zero, each call takes one unit off it and returns EAGAIN without creating a thread.
// Otherwise the call goes on to the next pthread_create found by dlsym(RTLD_NEXT). Example: with
// refusedThreads at 1, the next thread creation anywhere in the process gets EAGAIN and the
// counter drops to 0; the creation after that runs normally.
extern "C" int pthread_create(pthread_t* __restrict thread, const pthread_attr_t* __restrict attr,
                              void* (*routine)(void*), void* __restrict arg) noexcept {
  // compare_exchange_weak reloads n with the current value when it fails, so callers racing on the
  // counter each take at most one refusal and the counter never drops below zero. A spurious
  // failure only repeats the loop.
  for (int n = refusedThreads.load(); n > 0;) {
    if (refusedThreads.compare_exchange_weak(n, n - 1)) return EAGAIN;
  }
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // Function-local static: the lookup runs once, the first time a call gets past the refusals, and
  // C++ makes that initialisation safe across threads.
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attr, routine, arg);
}

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using testing::fileMode;
namespace sfs = std::filesystem;

// Success maps to an empty string, so a single EXPECT_EQ can check both the success case and the
// exact error message.
std::string statusText(const Status& st) { return st ? "" : st.error().text(); }

using RecordingNeighbours = testing::RecordingProcessNeighbours;

// The neighbour calls a development launch makes, in the order the tests expect them. The failure
// tests compare prefixes of this list to check that the launch stops at the first refusal.
const std::vector<std::string> kDevelopmentCalls = {"checkReleaseRecovery",      "stateRestoreComplete",
                                                    "migrationNotPending",       "ValidateRelease",
                                                    "requireReadyHistoryReader", "prepareCompiledStartup"};

// Whether this process holds a TCP connection to the loopback port: an
// exchange with the backend that listens there is under way.
bool connectedTo(int port) {
  // Gathers the inode numbers of this process's sockets. A descriptor link reads "socket:[N]", and
  // substr(8, size-9) strips the 8-character prefix and the closing bracket: "socket:[12345]" (14
  // chars) gives substr(8, 5) = "12345". Failed link reads leave an empty target, which the prefix
  // test skips.
  std::set<std::string> ours;
  for (const auto& fd : sfs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = sfs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  // Only the IPv4 table is read. Each row's remote address is hex "ip:port", so "0100007F:21B7"
  // gives port 0x21B7 = 8631. A row counts only if its inode is one of ours, which leaves out
  // other processes' sockets on the same port. The connection state is not checked.
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The fields are read in column order, and the inode is the tenth field. The remaining columns
    // of the row are ignored.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::size_t colon = remote.find(':');
    if (colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port &&
        ours.contains(inode)) {
      return true;
    }
  }
  return false;
}

// Fixture that launches real fake-runtime processes through ProcessServices. Config, release and
// recordFile come from the SupervisorTree base. Neighbour calls go to a recording double that the
// tests both script (failAt, onCall, validated) and inspect (calls).
class Launch : public testing::SupervisorTree {
 protected:
  // The order matters. The runtime contract must be set before neighbours->validated copies the
  // release, because a launch compares the two and reports "release changed" when they differ. The
  // scenario file must exist before any launch, because the fake reads it when it starts.
  void SetUp() override {
    SupervisorTree::SetUp();
    release.manifest.runtime = RuntimeContract{};
    neighbours->validated = release;
    dataRoot = config.runtimeDataRoot;
    releaseDir = config.releaseRoot + "/" + release.name;
    fakes::installFakeRuntime(releaseDir);
    scenario("");
    services = make(config, ProcessOptions{}, neighbours);
  }
  // Killing by PID only when the supervisor still holds a child means a test that stopped its
  // backend cleanly leaves nothing to do here.
  void TearDown() override {
    // A backend a failed test left running is no longer needed.
    if (services && ProcessServicesTestAccess::holdsChild(*services)) {
      ::kill(ProcessServicesTestAccess::childPid(*services), SIGKILL);
    }
  }
  // On failure this adds a non-fatal expectation failure and returns nullptr, so the calling test
  // fails without an exception.
  std::shared_ptr<ProcessServices> make(const Config& c, const ProcessOptions& o,
                                        std::shared_ptr<processNeighbours> n) {
    auto made = NewProcessServices(c, o, std::move(n));
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }
  // Every scenario starts with the identity lines the launch checks; extra adds behaviour
  // switches. A running fake does not reread this file, so a change only affects the next launch.
  void scenario(const std::string& extra) {
    fakes::writeScenario(dataRoot, "projectId=plant-7\nbuildId=build-1\nprotocolVersion=1\n" + extra);
  }
  // Returns nullopt both when the record is absent and when it does not decode strictly. A
  // malformed record therefore looks like a missing one to the tests.
  std::optional<ProcessRecord> readRecord() {
    if (!sfs::exists(recordFile())) return std::nullopt;
    ProcessRecord r;
    if (!json::decodeStrict(slurp(recordFile()), r)) return std::nullopt;
    return r;
  }
  // Blocks until the fake writes a report showing that it listens. The tests use this to know the
  // child really started before they act on it.
  fakes::FakeReport started() { return fakes::waitListening(dataRoot); }
  // Cancels the caller's context once the stop has its backend's answer to
  // the shutdown: the backend reported the request, and this process holds
  // no connection to it any more. Only the wait for its exit is left then;
  // a limit of the stop's own would race the exchanges before it.
  std::jthread cancelOnceShutdownAnswered(CancelFunc cancel) {
    // The thread waits until the fake has reported a request ending in "/shutdown". It then polls,
    // for up to 60 s, until this process holds no TCP connection to the recorded port, and only
    // then cancels. A cancel issued earlier could cut the status, prepare or shutdown exchange
    // rather than the exit wait.
    return std::jthread([this, cancel] {
      fakes::waitForReport(dataRoot, [](const fakes::FakeReport& r) {
        return std::ranges::any_of(r.requests, [](const auto& q) { return q.path.ends_with("/shutdown"); });
      });
      const std::optional<ProcessRecord> record = readRecord();
      EXPECT_TRUE(record &&
                  zorv::testing::eventually([&] { return !connectedTo(static_cast<int>(record->port)); },
                                            std::chrono::seconds(60)));
      cancel();
    });
  }
  // Each entry is "METHOD action": the 18-character "/internal/manager/" prefix is removed from
  // every path.
  std::vector<std::string> requestPaths() {
    std::vector<std::string> out;
    for (const auto& r : fakes::waitForReport(dataRoot, [](const auto&) { return true; }).requests)
      out.push_back(r.method + " " + r.path.substr(std::string("/internal/manager/").size()));
    return out;
  }
  // Defaults to a background context, so the stop only ends on its own outcome; tests that need
  // cancellation pass their own context.
  Result<StopEvidence> stop(const Context& ctx = Context::background()) {
    return services->FenceAndStop(ctx, &release);
  }
  // Shared between the fixture and every ProcessServices that make() builds, so scripted failures
  // and recorded calls persist when a test rebuilds the services.
  std::shared_ptr<RecordingNeighbours> neighbours = std::make_shared<RecordingNeighbours>();
  std::shared_ptr<ProcessServices> services;
  std::string dataRoot;
  std::string releaseDir;
};

// A failed result gives false. A successful one counts only if it names the given release and sets
// all four proof flags.
bool completeFor(const Result<StopEvidence>& e, const std::string& name) {
  return e && e->release == name && e->commandsReleased && e->sessionsClosed && e->externalOwnersExited &&
         e->backendStopped;
}

// The full development path: a fenced start, then Ready, Enable and a stop. The checks cover what
// the child was handed and the exact requests the supervisor sent.
TEST_F(Launch, StartReadyEnableAndStopWithEvidence) {
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  EXPECT_EQ(neighbours->calls, kDevelopmentCalls);
  std::optional<ProcessRecord> record = readRecord();
  ASSERT_TRUE(record);
  fakes::FakeReport report = started();

  // What the child was given.
  EXPECT_EQ(report.pid, record->processId);
  // Only the three standard descriptors reach the child; any other descriptor of the test process
  // is closed in it.
  EXPECT_EQ(report.fds, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(report.signalMask.empty());
  EXPECT_TRUE(report.ignoredSignals.empty());
  EXPECT_EQ(report.cwd, releaseDir);
  EXPECT_EQ(report.argv,
            (std::vector<std::string>{releaseDir + "/bin/zorv-runtime", "run", "--data-root", dataRoot,
                                      "--port", std::to_string(record->port), "--no-tray"}));
  // Order matters because the whole list is compared: the loaded backend environment comes first,
  // then the secret, the fenced flag and the startup operation, and the neighbour's presentation
  // entries last.
  std::vector<std::string> env = processEnvironment(*loadBackendEnvironment({}, config), dataRoot);
  env.push_back("ZORV_GO_MANAGER_SECRET=" + record->secret);
  env.push_back("ZORV_GO_START_FENCED=1");
  env.push_back("ZORV_GO_MANAGER_OPERATION=" + record->startupOperationId);
  env.insert(env.end(), neighbours->presentation.begin(), neighbours->presentation.end());
  EXPECT_EQ(report.environment, env);
  // The secret is 64 characters, all from the URL-safe base64 alphabet.
  EXPECT_EQ(record->secret.size(), 64U);
  EXPECT_EQ(
      record->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_TRUE(managerwire::validUUID(record->startupOperationId));
  EXPECT_EQ(record->releaseName, release.name);
  EXPECT_EQ(record->projectId, "plant-7");
  EXPECT_EQ(fileMode(config.stateRoot + "/data/backend-output.log"), 0600U);
  // Development keeps the Manager's account, groups and process group.
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  EXPECT_EQ(report.groups, std::vector<std::uint32_t>(groups.begin(), groups.end()));
  EXPECT_EQ(report.gid, ::getgid());
  EXPECT_EQ(report.uid, ::getuid());
  EXPECT_EQ(report.pgid, ::getpgrp());

  // Ready must succeed before Enable here. The record's admissionEnabled flag and a 0600 admission
  // receipt are the evidence that Enable took effect.
  ASSERT_TRUE(services->Ready(Context::background(), release));
  ASSERT_TRUE(services->Enable(Context::background(), release));
  EXPECT_TRUE(readRecord()->admissionEnabled);
  EXPECT_EQ(fileMode(config.stateRoot + "/data/go-admission.json"), 0600U);

  // The stop must leave the record with a verified exit and admission turned off, and the
  // supervisor must drop its child handle.
  auto evidence = stop();
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_TRUE(completeFor(evidence, release.name));
  record = readRecord();
  EXPECT_TRUE(record->exitVerified);
  EXPECT_FALSE(record->admissionEnabled);
  EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));

  // Every request, not just some, must carry the manager secret in an Authorization header.
  report = fakes::waitForReport(dataRoot, [](const auto&) { return true; });
  std::vector<std::string> paths;
  for (const auto& r : report.requests) {
    paths.push_back(r.method + " " + r.path);
    bool authorized = false;
    for (const auto& h : r.headers)
      authorized |= h == std::vector<std::string>{"Authorization", "ZorvManager " + record->secret};
    EXPECT_TRUE(authorized) << r.path;
  }
  // Traced from the calls above: Ready sends one status; Enable sends a status and then activate;
  // the stop sends a status, prepare-update and finally shutdown.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "GET /internal/manager/status", "GET /internal/manager/status",
                       "POST /internal/manager/activate", "GET /internal/manager/status",
                       "POST /internal/manager/prepare-update", "POST /internal/manager/shutdown"}));
  EXPECT_EQ(report.requests.back().path, "/internal/manager/shutdown");
  EXPECT_EQ(report.requests[report.requests.size() - 2].path, "/internal/manager/prepare-update");
  // The shutdown body is the same as the prepare-update body and contains the prepared operation
  // id the record keeps, which ties the two requests to one operation.
  EXPECT_EQ(report.requests.back().body, report.requests[report.requests.size() - 2].body);
  EXPECT_NE(report.requests.back().body.find(record->preparedOperationId), std::string::npos);

  // A second stop finds the verified exit.
  EXPECT_TRUE(completeFor(stop(), release.name));
}

// Each case checks how the manifest and options shape the argument list. Every "web" renderer
// entry, repeats included, adds a --web-root; "native" adds nothing; a development inventory adds
// --inventory. Format 5 runs the program from the payload directory while the working directory
// stays the release directory.
TEST_F(Launch, ArgumentList) {
  const std::string payload = releaseDir + "/payload";
  fakes::installFakeRuntime(payload);
  struct Case {
    const char* name;
    int format;
    std::vector<std::string> renderers;
    std::string inventory;
    std::string program;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"plain", 4, {}, "", releaseDir, {}},
      {"web twice",
       4,
       {"web", "native", "web"},
       "",
       releaseDir,
       {"--web-root", releaseDir + "/web", "--web-root", releaseDir + "/web"}},
      {"inventory", 4, {}, "/srv/inventory.json", releaseDir, {"--inventory", "/srv/inventory.json"}},
      {"compiled release", 5, {"web"}, "", payload, {"--web-root", payload + "/web"}},
  };
  for (const auto& c : cases) {
    release.manifest.formatVersion = c.format;
    release.manifest.runtime->renderers = c.renderers;
    neighbours->validated = release;
    ProcessOptions o;
    o.DevelopmentInventory = c.inventory;
    // New services per case, so that the case's options apply. Removing the old report makes
    // started() wait for this launch's own report rather than the last case's.
    services = make(config, o, neighbours);
    sfs::remove(dataRoot + "/fake-report.json");
    ASSERT_TRUE(services->StartFenced(Context::background(), release)) << c.name;
    auto report = started();
    std::vector<std::string> want = {
        c.program + "/bin/zorv-runtime",    "run",      "--data-root", dataRoot, "--port",
        std::to_string(readRecord()->port), "--no-tray"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(report.argv, want) << c.name;
    EXPECT_EQ(report.cwd, releaseDir) << c.name;
    EXPECT_TRUE(completeFor(stop(), release.name)) << c.name;
  }
}

// For each n, failing the nth neighbour call must end the start with that exact error. The
// recorded calls must be the first n+1, with no record, no fake report and no child left.
TEST_F(Launch, NeighbourFailuresStopTheLaunchInOrder) {
  for (std::size_t n = 0; n < kDevelopmentCalls.size(); ++n) {
    neighbours->calls.clear();
    neighbours->failAt = {{kDevelopmentCalls[n], Error::msg("refused by " + kDevelopmentCalls[n])}};
    Status st = services->StartFenced(Context::background(), release);
    EXPECT_EQ(statusText(st), "refused by " + kDevelopmentCalls[n]);
    EXPECT_EQ(neighbours->calls,
              std::vector<std::string>(kDevelopmentCalls.begin(), kDevelopmentCalls.begin() + n + 1));
    EXPECT_FALSE(sfs::exists(recordFile()));
    EXPECT_FALSE(sfs::exists(dataRoot + "/fake-report.json"));
    EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));
  }
}

// Each case sets up one condition that blocks a fenced start and expects that exact refusal. After
// each one, the permit must be gone and no child or report may exist.
TEST_F(Launch, RefusalsOfTheLaunch) {
  Release changed = release;
  changed.manifestSha256 = std::string(64, 'b');
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // The state-operation lock is held while this optional holds a file; the reset at the top of
  // each case releases it.
  std::optional<fs::File> stateLock;
  // Builds an arrange step that installs an abnormal start permit. When revalidate is false, the
  // permit has no revalidation function, which is itself grounds for refusal.
  auto permit = [&](std::string name, std::string digest, bool revalidate, Status outcome = ok()) {
    return [=, this] {
      abnormalStartPermit p{.releaseName = name, .manifestSHA256 = digest, .revalidate = nullptr};
      if (revalidate) p.revalidate = [outcome](const Context&) { return outcome; };
      ProcessServicesTestAccess::permit(*services) = p;
    };
  };
  ProcessRecord unverified;
  unverified.releaseName = release.name;
  unverified.buildId = "build-1";
  unverified.processId = 4242;
  unverified.port = 8631;
  unverified.secret = std::string(64, 'k');
  unverified.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
  ProcessRecord verified = unverified;
  verified.exitVerified = true;
  // The record is saved through the services under test, so it is written the same way a launch
  // writes it.
  auto withRecord = [&](const ProcessRecord& r) { return [&, r] { ASSERT_TRUE(services->save(r)); }; };
  const char* kPermit = "abnormal startup permit differs from retained release";
  const std::vector<Case> cases = {
      {"state operation running",
       [&] { stateLock.emplace(*lockfile::CreateLockFile(config.stateRoot + "/data/state-operation.lock")); },
       "state operation in progress; backend startup refused"},
      {"previous exit unproven", withRecord(unverified), "previous backend exit not verified"},
      {"permit with a record",
       [&] {
         // A valid permit still fails when a record exists, even one with a verified exit. The
         // permit is only honoured when no record is present.
         withRecord(verified)();
         permit(release.name, release.manifestSha256, true)();
       },
       kPermit},
      {"permit for another release", permit("build-1-fedcba9876543210", release.manifestSha256, true),
       kPermit},
      {"permit for another digest", permit(release.name, std::string(64, 'b'), true), kPermit},
      {"permit without revalidation", permit(release.name, release.manifestSha256, false), kPermit},
      {"permit revalidation fails",
       permit(release.name, release.manifestSha256, true,
              fail("recorded process still exists; no termination permitted")),
       "recorded process still exists; no termination permitted"},
      {"release changed", [&] { neighbours->validated = changed; }, "release changed before process launch"},
  };
  // Each case starts from the same state: no lock held, no record, and the unchanged release as
  // the one validated.
  for (const auto& c : cases) {
    stateLock.reset();
    sfs::remove(recordFile());
    neighbours->validated = release;
    c.arrange();
    EXPECT_EQ(statusText(services->StartFenced(Context::background(), release)), c.want) << c.name;
    // The permit is checked even in cases that never set one. After a refusal there must be no
    // permit left.
    EXPECT_FALSE(ProcessServicesTestAccess::permit(*services)) << c.name;
    EXPECT_FALSE(sfs::exists(dataRoot + "/fake-report.json")) << c.name;
    EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services)) << c.name;
  }
}

// A FIFO sits where the output log goes. The start must not block opening it: with no reader,
// opening for writing without blocking fails with ENXIO; with a reader, the open succeeds but the
// file is refused because it is not regular.
TEST_F(Launch, APipePlantedAsTheOutputLogIsRefusedWithoutWaiting) {
  const std::string log = config.stateRoot + "/data/backend-output.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool reader;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no reader", false, "open " + log + ": no such device or address"},
      {"a reader", true, "regular file required: " + log},
  };
  for (const auto& c : cases) {
    UniqueFd reader(c.reader ? ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    // The 1 s context and the 10 s wait tell the two cases apart: a start that honoured neither
    // would be stuck in open, not waiting on the context.
    auto timed = Context::background().withTimeout(std::chrono::seconds(1));
    const Context& ctx = timed.first;
    auto start = std::async(std::launch::async, [&] { return services->StartFenced(ctx, release); });
    if (start.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the blocked open, so that the failure ends the test.
      UniqueFd released(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      start.wait();
      FAIL() << c.name << ": the start waited in the open of the output log";
    }
    EXPECT_EQ(statusText(start.get()), c.want) << c.name;
    EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services)) << c.name;
    EXPECT_FALSE(sfs::exists(recordFile())) << c.name;
    // The refusal must not leave the state-operation lock held; taking it here proves it was
    // released.
    EXPECT_TRUE(lockfile::CreateLockFile(config.stateRoot + "/data/state-operation.lock")) << c.name;
  }
}

// The permit's revalidation runs exactly once. The start goes ahead without a record, and the
// permit is used up afterwards.
TEST_F(Launch, APermitLetsTheStartGoAheadWithoutARecordOnce) {
  int revalidated = 0;
  ProcessServicesTestAccess::permit(*services) = abnormalStartPermit{.releaseName = release.name,
                                                                     .manifestSHA256 = release.manifestSha256,
                                                                     .revalidate = [&](const Context&) {
                                                                       ++revalidated;
                                                                       return ok();
                                                                     }};
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  EXPECT_EQ(revalidated, 1);
  EXPECT_FALSE(ProcessServicesTestAccess::permit(*services));
  started();
  EXPECT_TRUE(completeFor(stop(), release.name));
}

// The record path becomes a directory between the record check and the save. The child then runs,
// but the record cannot be written.
TEST_F(Launch, AnUnsavedRecordLeavesTheChildOwnedInMemory) {
  // The record path turns into a directory after the record was read.
  neighbours->onCall = [&](const std::string& name) {
    // prepareCompiledStartup is the last development neighbour call, so the directory appears
    // after every earlier check has passed.
    if (name == "prepareCompiledStartup") sfs::create_directory(recordFile());
  };
  Status st = services->StartFenced(Context::background(), release);
  ASSERT_FALSE(st);
  auto op = findOperationError(st.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_process_record_failed");
  EXPECT_EQ(op->message, "Backend avviato ma registrazione proprietario non riuscita");
  // The operation error keeps the underlying save failure as its cause.
  EXPECT_TRUE(st.error().cause());
  started();
  // With the directory removed, the stop still finds the backend through the in-memory child
  // handle, and it can now write the verified record.
  sfs::remove(recordFile());
  auto evidence = stop();
  EXPECT_TRUE(completeFor(evidence, release.name)) << errorText(evidence);
  EXPECT_TRUE(readRecord()->exitVerified);
}

// A missing executable fails at the fork/exec step. Nothing ran, so the supervisor marks the start
// as refused and a stop for the same release completes without any record.
TEST_F(Launch, AMissingExecutableIsRefusedAtOnceAndCountsAsStopped) {
  sfs::remove(releaseDir + "/bin/zorv-runtime");
  Status st = services->StartFenced(Context::background(), release);
  EXPECT_EQ(statusText(st), "fork/exec " + releaseDir + "/bin/zorv-runtime: no such file or directory");
  EXPECT_FALSE(sfs::exists(recordFile()));
  EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));
  ASSERT_TRUE(ProcessServicesTestAccess::refusedStart(*services));
  auto evidence = stop();
  EXPECT_TRUE(completeFor(evidence, release.name)) << errorText(evidence);
  EXPECT_FALSE(sfs::exists(recordFile()));
  // Another release's refused start proves nothing about this one, while
  // something unknown holds the Runtime owner lock.
  Release other = release;
  // Only the manifest digest differs. With an unknown holder of the owner lock, the refused start
  // of a different release gives no proof, so the stop fails.
  other.manifestSha256 = std::string(64, 'c');
  zorv::testing::LockHolder holder(dataRoot + "/data/runtime-owner.lock");
  EXPECT_EQ(errorText(services->FenceAndStop(Context::background(), &other)),
            "owned backend record missing; absence is not exit proof");
}

// The history gate in its production body: a release that needs the history
// schema, on a tree without an archive, starts nothing.
TEST_F(Launch, AReleaseNeedingHistoryStartsNoProcessWithoutAnArchive) {
  // Uses the production history gate instead of the recording double's. A release whose required
  // features include history-mapping-v1 is refused, because the data root has no archive.
  neighbours->historyGate = requireReadyHistoryReader;
  release.manifest.runtime->managerFeatureCatalogVersion = 2;
  release.manifest.runtime->requiredManagerFeatures =
      std::vector<std::string>{"history-mapping-v1", "manager-project-feature-catalog-v2"};
  neighbours->validated = release;
  Status st = services->StartFenced(Context::background(), release);
  ASSERT_FALSE(st);
  EXPECT_EQ(findOperationError(st.error())->code, "runtime_history_migration_required");
  EXPECT_EQ(neighbours->calls.back(), "requireReadyHistoryReader");
  EXPECT_FALSE(sfs::exists(recordFile()));
  EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));
  // The gate must not create the archive while it checks for it.
  EXPECT_FALSE(sfs::exists(dataRoot + "/data/archive.sqlite"));
  EXPECT_FALSE(sfs::exists(dataRoot + "/fake-report.json"));
}

// Production, as root, with the backend under its own account.
class ProductionLaunch : public Launch {
 protected:
  // Production mode with a fixed free loopback port and a separate backend uid and gid. The data
  // directories are given to that account so the backend can write there; chown requires the test
  // to run as root.
  void SetUp() override {
    Launch::SetUp();
    production = config;
    production.mode = "production";
    options.Port = fakes::freeLoopbackPort();
    options.UID = options.GID = 65534;
    for (const std::string& d : {dataRoot, dataRoot + "/data"})
      ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    services = make(production, options, neighbours);
  }
  Config production;
  ProcessOptions options;
};

// Production adds initialProductionExitEvidence before release validation, and claimInitialOwner
// last. The claim is only made because initial.claimInitialOwner is set.
TEST_F(ProductionLaunch, NeighbourFailuresStopTheLaunchInOrder) {
  neighbours->initial.claimInitialOwner = true;
  const std::vector<std::string> calls = {"checkReleaseRecovery",   "stateRestoreComplete",
                                          "migrationNotPending",    "initialProductionExitEvidence",
                                          "ValidateRelease",        "requireReadyHistoryReader",
                                          "prepareCompiledStartup", "claimInitialOwner"};
  for (std::size_t n = 0; n < calls.size(); ++n) {
    neighbours->calls.clear();
    neighbours->failAt = {{calls[n], Error::msg("refused by " + calls[n])}};
    EXPECT_EQ(statusText(services->StartFenced(Context::background(), release)), "refused by " + calls[n]);
    EXPECT_EQ(neighbours->calls, std::vector<std::string>(calls.begin(), calls.begin() + n + 1));
    EXPECT_FALSE(sfs::exists(recordFile()));
    EXPECT_FALSE(sfs::exists(dataRoot + "/fake-report.json"));
    EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));
  }
}

// Without claimInitialOwner set, the calls end at prepareCompiledStartup. The child runs with the
// configured uid and gid, no supplementary groups, and its own process group (pgid equals pid). It
// listens on the fixed port from the options.
TEST_F(ProductionLaunch, BackendAccountAndProcessGroup) {
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  EXPECT_EQ(neighbours->calls,
            (std::vector<std::string>{"checkReleaseRecovery", "stateRestoreComplete", "migrationNotPending",
                                      "initialProductionExitEvidence", "ValidateRelease",
                                      "requireReadyHistoryReader", "prepareCompiledStartup"}));
  auto report = started();
  EXPECT_EQ(report.uid, 65534U);
  EXPECT_EQ(report.gid, 65534U);
  EXPECT_TRUE(report.groups.empty());
  EXPECT_EQ(report.pgid, report.pid);
  EXPECT_EQ(readRecord()->port, options.Port);
  EXPECT_TRUE(completeFor(stop(), release.name));
}

// Three refusals in turn: a production native renderer is refused outright; a refused claim is not
// recorded as a refused start; and a start that fails after the claim makes one more neighbour
// call, refuseInitialOwnerStart.
TEST_F(ProductionLaunch, InitialOwnerClaimAndItsRefusal) {
  neighbours->initial.claimInitialOwner = true;
  release.manifest.runtime->renderers = {"native"};
  neighbours->validated = release;
  EXPECT_EQ(statusText(services->StartFenced(Context::background(), release)),
            "production native renderer requires its enrolled separate desktop transport");
  release.manifest.runtime->renderers = {};
  neighbours->validated = release;

  neighbours->calls.clear();
  neighbours->failAt = {{"claimInitialOwner", Error::msg("claim refused")}};
  EXPECT_EQ(statusText(services->StartFenced(Context::background(), release)), "claim refused");
  EXPECT_FALSE(ProcessServicesTestAccess::refusedStart(*services));

  sfs::remove(releaseDir + "/bin/zorv-runtime");
  const std::string startError = "fork/exec " + releaseDir + "/bin/zorv-runtime: no such file or directory";
  // When recording the refusal also fails, both messages are reported, joined by a newline:
  // "fork/exec …: no such file or directory\nrefusal not recorded".
  for (bool refusalFails : {false, true}) {
    neighbours->calls.clear();
    neighbours->failAt.clear();
    if (refusalFails) neighbours->failAt = {{"refuseInitialOwnerStart", Error::msg("refusal not recorded")}};
    Status st = services->StartFenced(Context::background(), release);
    EXPECT_EQ(statusText(st), refusalFails ? startError + "\nrefusal not recorded" : startError);
    // The last three calls show the claim is made before the exec and the refusal is recorded
    // after it fails.
    EXPECT_EQ(
        std::vector<std::string>(neighbours->calls.end() - 3, neighbours->calls.end()),
        (std::vector<std::string>{"prepareCompiledStartup", "claimInitialOwner", "refuseInitialOwnerStart"}));
  }
}

// In production, with no release and no record, the stop returns the neighbour's initial evidence
// unchanged: sessionsClosed stays false. A second stop gets the neighbour's error. Both stops ask
// the neighbour, so the recorded calls hold it twice.
TEST_F(ProductionLaunch, AStopWithoutRecordOrReleasePassesTheInitialEvidenceOn) {
  neighbours->initial.evidence = StopEvidence{.release = "",
                                              .commandsReleased = true,
                                              .sessionsClosed = false,
                                              .externalOwnersExited = true,
                                              .backendStopped = false};
  auto evidence = services->FenceAndStop(Context::background(), nullptr);
  ASSERT_TRUE(evidence);
  EXPECT_FALSE(evidence->sessionsClosed);
  EXPECT_TRUE(evidence->commandsReleased);
  neighbours->failAt = {{"initialProductionExitEvidence", Error::msg("initial owner receipt already used")}};
  EXPECT_EQ(errorText(services->FenceAndStop(Context::background(), nullptr)),
            "initial owner receipt already used");
  EXPECT_EQ(neighbours->calls,
            (std::vector<std::string>{"initialProductionExitEvidence", "initialProductionExitEvidence"}));
}

// Development never consults the neighbours for a stop without a release or record; the result is
// complete with an empty release name.
TEST_F(Launch, DevelopmentStopsWithoutRecordOrReleaseAsComplete) {
  EXPECT_TRUE(completeFor(services->FenceAndStop(Context::background(), nullptr), ""));
  EXPECT_TRUE(neighbours->calls.empty());
}

// The request paths in order, with the "/internal/manager/" prefix removed
// ("/internal/manager/status" becomes "status").
std::vector<std::string> actions(const fakes::FakeReport& report) {
  std::vector<std::string> out;
  for (const auto& r : report.requests)
    out.push_back(r.path.substr(std::string("/internal/manager/").size()));
  return out;
}

// Empty both on success and when the error carries no operation error.
std::string operationCode(const Status& st) {
  if (st) return "";
  auto op = findOperationError(st.error());
  return op ? op->code : "";
}

// Ready and Enable need a backend owned for the named release, both before a launch, for another
// release, and after the stop. While the child runs, stopping another release, or stopping with no
// release, is refused.
TEST_F(Launch, ReadyNeedsTheOwnedBackend) {
  EXPECT_EQ(statusText(services->Ready(Context::background(), release)),
            "expected backend process not owned");
  EXPECT_EQ(statusText(services->Enable(Context::background(), release)), "wrong backend activation owner");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  Release other = release;
  other.name = "build-1-fedcba9876543210";
  EXPECT_EQ(statusText(services->Ready(Context::background(), other)), "expected backend process not owned");
  EXPECT_EQ(statusText(services->Enable(Context::background(), other)), "wrong backend activation owner");
  EXPECT_EQ(errorText(services->FenceAndStop(Context::background(), &other)),
            "running backend is not the expected release owner");
  EXPECT_EQ(errorText(services->FenceAndStop(Context::background(), nullptr)),
            "running backend is not the expected release owner");
  started();
  EXPECT_TRUE(completeFor(stop(), release.name));
  EXPECT_EQ(statusText(services->Ready(Context::background(), release)),
            "expected backend process not owned");
  EXPECT_EQ(statusText(services->Enable(Context::background(), release)), "wrong backend activation owner");
}

// A fake whose readiness is already met is ready after a single status request.
TEST_F(Launch, APausedBackendIsReadyAtTheFirstStatus) {
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Ready(Context::background(), release));
  EXPECT_EQ(actions(started()), (std::vector<std::string>{"status"}));
  EXPECT_TRUE(completeFor(stop(), release.name));
}

// The fake reports its production gate closed, and holds every status call after its first until
// the file "answer-status" exists in the data root.
TEST_F(Launch, ABackendThatNeverGetsReady) {
  // Its status calls after the first are answered only once the test lets
  // them.
  scenario("productionReady=false\nstatusHoldAfterFirst=answer-status\n");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  // The caller's shorter deadline ends the wait, in a status call or in a
  // pause between two: either way the cause is what the last answered call
  // found, not the end of the call that the deadline cut short.
  for (const bool heldCall : {true, false}) {
    SCOPED_TRACE(heldCall ? "ended in a held call" : "ended wherever it falls");
    auto [shortCtx, cancel] = Context::background().withTimeout(std::chrono::seconds(1));
    Status st = services->Ready(shortCtx, release);
    EXPECT_EQ(operationCode(st), "runtime_readiness_failed");
    EXPECT_EQ(statusText(st), "Identita o avvio del backend non verificati entro il timeout");
    ASSERT_TRUE(st.error().cause());
    EXPECT_EQ(st.error().cause()->text(), "backend production gate is closed");
    // Creates the file the scenario names, so later status calls are answered.
    std::ofstream(dataRoot + "/answer-status").flush();
  }

  // The fixed limit.
  auto begin = std::chrono::steady_clock::now();
  Status st = services->Ready(Context::background(), release);
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(operationCode(st), "runtime_readiness_failed");
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(17));
  // Only later launches read this; the running fake keeps its scenario until TearDown kills it.
  scenario("");
}

// The fake exits with status 0 right after starting. Ready notices the exit before the 10 s
// deadline, and a backend that was never admitted stops without any request being sent to it.
TEST_F(Launch, ABackendThatExitsDuringReadinessAndItsStop) {
  scenario("exitStatus=0\n");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(statusText(services->Ready(ctx, release)), "backend exited before readiness");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // Never admitted and ended on its own: stopped without a request.
  auto evidence = stop();
  EXPECT_TRUE(completeFor(evidence, release.name)) << errorText(evidence);
  EXPECT_TRUE(readRecord()->exitVerified);
  EXPECT_TRUE(fakes::waitForReport(dataRoot, [](const auto&) { return true; }).requests.empty());
}

// The admission receipt is written before activate is sent, so it exists even though activate is
// refused with HTTP 500. It carries the launch's startup operation id. Because admission was
// attempted, the stop still drains.
TEST_F(Launch, AdmissionReceiptComesBeforeActivate) {
  scenario("refuse.activate=500 {\"error\":{\"code\":\"internal\",\"message\":\"no\"}}\n");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Ready(Context::background(), release));
  Status st = services->Enable(Context::background(), release);
  EXPECT_EQ(statusText(st), "Operazione backend rifiutata (HTTP 500)");
  std::string receiptPath = config.stateRoot + "/data/go-admission.json";
  EXPECT_EQ(fileMode(receiptPath), 0600U);
  std::string receipt = slurp(receiptPath);
  auto read = readGoAdmission(config);
  ASSERT_TRUE(read && *read) << errorText(read);
  EXPECT_EQ((*read)->operationId, readRecord()->startupOperationId);
  EXPECT_EQ((*read)->buildId, "build-1");
  EXPECT_EQ((*read)->profileId, "line.a");
  EXPECT_FALSE(readRecord()->admissionEnabled);
  // Admission was attempted: the stop drains.
  EXPECT_TRUE(completeFor(stop(), release.name));
  EXPECT_EQ(
      actions(fakes::waitForReport(dataRoot, [](const auto&) { return true; })),
      (std::vector<std::string>{"status", "status", "activate", "status", "prepare-update", "shutdown"}));

  // A later admission keeps the first receipt as it was.
  scenario("");
  sfs::remove(dataRoot + "/fake-report.json");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Enable(Context::background(), release));
  EXPECT_EQ(slurp(receiptPath), receipt);
  EXPECT_TRUE(completeFor(stop(), release.name));
}

// An invalid receipt blocks Enable after one status request, before any activate. A fresh backend
// then sends an activate answer naming another operation id, and Enable rejects that
// acknowledgement.
TEST_F(Launch, AdmissionRefusals) {
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  std::string receiptPath = config.stateRoot + "/data/go-admission.json";
  std::ofstream(receiptPath) << "{}";
  ASSERT_EQ(::chmod(receiptPath.c_str(), 0600), 0);
  EXPECT_EQ(statusText(services->Enable(Context::background(), release)),
            "Go admission history is invalid; legacy rollback must remain blocked");
  EXPECT_EQ(actions(started()), (std::vector<std::string>{"status"}));
  sfs::remove(receiptPath);

  // The doubled braces are fmt escapes. The answer carries the recorded processId but a different
  // operationId, so only the operation id mismatches.
  scenario(fmt::format(
      "refuse.activate=200 {{\"processId\":{},\"operationId\":\"{}\",\"admissionEnabled\":true}}\n",
      readRecord()->processId, "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a"));
  // The stand-in reads its scenario at start.
  EXPECT_TRUE(completeFor(stop(), release.name));
  sfs::remove(dataRoot + "/fake-report.json");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  EXPECT_EQ(statusText(services->Enable(Context::background(), release)),
            "backend admission acknowledgement mismatch");
  EXPECT_FALSE(readRecord()->admissionEnabled);
  EXPECT_TRUE(completeFor(stop(), release.name));
}

// recordGoAdmission refuses both a null record and one lacking a full scoped identity; here the
// startup operation id is not a UUID. With no receipt file, readGoAdmission returns success with
// an empty value.
TEST(GoAdmission, ReceiptRules) {
  fs::testing::TestTree tree("/run");
  ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
  Config config = testing::validConfig();
  config.stateRoot = tree / "state";
  sfs::create_directories(config.stateRoot + "/data");
  EXPECT_EQ(statusText(recordGoAdmission(nullptr, config)),
            "scoped Go startup identity required before admission");
  ProcessRecord record;
  record.buildId = "build-1";
  record.startupOperationId = "launch";
  EXPECT_EQ(statusText(recordGoAdmission(&record, config)),
            "scoped Go startup identity required before admission");
  auto none = readGoAdmission(config);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const std::string valid =
      R"({"formatVersion":1,"projectId":"plant-7","profileId":"line.a","buildId":"build-1",)"
      R"("operationId":"6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d","attemptedAt":"2026-12-14T10:00:00.5Z"})";
  const char* kInvalid = "Go admission history is invalid; legacy rollback must remain blocked";
  // Replaces only the first occurrence. For "}" that is the closing brace, which appends a field
  // the strict reader rejects.
  auto replace = [&](std::string from, std::string to) {
    std::string t = valid;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {valid, ""},
      {replace("\"formatVersion\":1", "\"formatVersion\":2"), kInvalid},
      {replace("plant-7", "plant-8"), kInvalid},
      {replace("line.a", "line.b"), kInvalid},
      {replace("build-1", "-build"), kInvalid},
      {replace("6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d", "launch"), kInvalid},
      {replace("}", ",\"extra\":1}"), kInvalid},
      {replace("2026-12-14T10:00:00.5Z", "yesterday"), "Go admission history timestamp is invalid"},
  };
  std::string path = config.stateRoot + "/data/go-admission.json";
  for (const auto& c : cases) {
    // The file is truncated and set back to 0600 each time, so every case differs from the valid
    // receipt only in its text.
    std::ofstream(path, std::ios::trunc) << c.text;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(errorText(readGoAdmission(config)), c.want) << c.text;
  }
}

// The fake refuses the first shutdown with 503. The record keeps the prepared operation id but no
// exit proof, and the second stop reuses that id. Both drains therefore send identical
// prepare-update and shutdown bodies: four POSTs besides activate, all the same.
TEST_F(Launch, ARepeatedStopSendsTheSameDrain) {
  scenario("refuseFirst.shutdown=503 {\"error\":{\"code\":\"busy\",\"message\":\"later\"}}\n");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Enable(Context::background(), release));
  EXPECT_EQ(errorText(stop()), "Operazione backend rifiutata (HTTP 503)");
  std::string prepared = readRecord()->preparedOperationId;
  EXPECT_TRUE(managerwire::validUUID(prepared));
  EXPECT_FALSE(readRecord()->exitVerified);
  EXPECT_TRUE(completeFor(stop(), release.name));
  EXPECT_EQ(readRecord()->preparedOperationId, prepared);

  auto report = fakes::waitForReport(dataRoot, [](const auto&) { return true; });
  std::vector<std::string> bodies;
  for (const auto& r : report.requests) {
    if (r.method == "POST" && r.path != "/internal/manager/activate") bodies.push_back(r.body);
  }
  const std::string body =
      R"({"buildId":"build-1","operationId":")" + prepared + R"(","projectId":"plant-7"})";
  EXPECT_EQ(bodies, std::vector<std::string>(4, body));
}

// In each case the stop fails while the backend stays alive and unverified: readyToStop=false
// stops before shutdown; an ignored shutdown is only ended by the caller's cancel; an
// acknowledgement naming processId 1 and operation "x" is a mismatch.
TEST_F(Launch, ABackendThatDoesNotDrainKeepsRunning) {
  // A backend that acknowledges its shutdown and runs on is waited for
  // until the caller gives up.
  const struct {
    std::string scenario;
    bool cancelledAfterShutdown;
    std::string want;
    std::vector<std::string> requests;
  } cases[] = {
      {"readyToStop=false\n",
       false,
       "backend drain/exit preparation proof incomplete",
       {"status", "prepare-update"}},
      {"shutdownIgnored=true\n", true, "context canceled", {"status", "prepare-update", "shutdown"}},
      {"refuse.shutdown=200 {\"processId\":1,\"operationId\":\"x\",\"shutdownAccepted\":true}\n",
       false,
       "backend shutdown acknowledgement mismatch",
       {"status", "prepare-update", "shutdown"}},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    // The previous case's backend was killed without verified exit, and its record would block
    // this start; fresh services also drop the old child handle.
    sfs::remove(recordFile());
    services = make(config, ProcessOptions{}, neighbours);
    sfs::remove(dataRoot + "/fake-report.json");
    ASSERT_TRUE(services->StartFenced(Context::background(), release));
    started();
    // A minute only as a guard: nothing but the caller ends the wait for an exit.
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::minutes(1));
    std::jthread canceller;
    // Only the ignored-shutdown case needs a cancel: there, nothing else ends the exit wait.
    if (c.cancelledAfterShutdown) canceller = cancelOnceShutdownAnswered(cancel);
    EXPECT_EQ(errorText(services->FenceAndStop(ctx, &release)), c.want) << c.scenario;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(actions(started()), c.requests) << c.scenario;
    // An independent observer of the recorded PID confirms the process has not exited.
    auto observer = observeProcess(static_cast<pid_t>(readRecord()->processId));
    ASSERT_TRUE(observer);
    EXPECT_FALSE(*(*observer)->Exited()) << c.scenario;
    EXPECT_FALSE(readRecord()->exitVerified);
    ::kill(ProcessServicesTestAccess::childPid(*services), SIGKILL);
  }
}

// The fake exits with status 3 after acknowledging the shutdown. The stop reports an unclean exit,
// carrying the exit status as the cause, and the record keeps no exit proof.
TEST_F(Launch, AnUncleanExitAfterShutdown) {
  scenario("exitAfterShutdown=3\n");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Enable(Context::background(), release));
  auto evidence = stop();
  ASSERT_FALSE(evidence);
  auto op = findOperationError(evidence.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_exit_unclean");
  EXPECT_EQ(op->message, "Backend terminato senza completare la chiusura");
  ASSERT_TRUE(evidence.error().cause());
  EXPECT_EQ(evidence.error().cause()->text(), "exit status 3");
  EXPECT_FALSE(readRecord()->exitVerified);
}

// A record that claims admission, for a process this supervisor never launched. The owner lock
// held by the test means absence can't be assumed from the PID alone.
TEST_F(Launch, AnAdmittedBackendThatAlreadyEndedIsRefused) {
  ProcessRecord record;
  record.releaseName = release.name;
  record.buildId = "build-1";
  record.port = 8631;
  record.secret = std::string(64, 'k');
  record.startupOperationId = "6f1c9d52-8a3e-4b7a-9c1d-2e5f6a7b8c9d";
  record.admissionEnabled = true;
  // Absence is observed only where nothing unknown holds the owner lock.
  zorv::testing::LockHolder holder(dataRoot + "/data/runtime-owner.lock");

  // A vanished PID cannot be observed exactly, so the stop refuses rather than treat absence as
  // exit.
  record.processId = testing::vanishedPid();
  ASSERT_TRUE(services->save(record));
  EXPECT_EQ(errorText(stop()),
            "exact process observation unavailable; refusing PID/timeout based exit assumptions");
  EXPECT_FALSE(readRecord()->exitVerified);

  // A real child that has already exited: the stop finds an admitted backend that ended before its
  // drain was verified. child->wait at the end collects the process.
  auto child = process::start({.program = "/bin/true", .args = {}, .env = {}});
  ASSERT_TRUE(child);
  auto observer = observeProcess(child->pid());
  ASSERT_TRUE(observer);
  ASSERT_TRUE((*observer)->Wait(Context::background()));
  record.processId = child->pid();
  ASSERT_TRUE(services->save(record));
  EXPECT_EQ(errorText(stop()), "backend exited before drain verification");
  EXPECT_FALSE(readRecord()->exitVerified);
  ASSERT_TRUE(child->wait(Context::background()));
}

// While this supervisor still holds the launched child's handle, an abnormal-owner inspection is
// refused even with a confirmation built from the current record's digest and the host boot id.
TEST_F(Launch, AbnormalInspectionRefusesWhileTheLaunchedChildRuns) {
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  managerwire::AbnormalRecovery confirmation{.journalOperationId = "0d6c3a11-5b8f-4c2e-9a7d-1f2e3d4c5b6a",
                                             .processRecordSha256 = testing::sha256Hex(slurp(recordFile())),
                                             .buildId = "build-1",
                                             .hostBootId = testing::hostBootId(),
                                             .confirmPlantSafe = true,
                                             .acknowledgeUnconfirmedClosure = true};
  EXPECT_EQ(errorText(services->inspectAbnormalOwner(Context::background(), release, confirmation, nullptr)),
            "current controller still owns an unconfirmed process handle");
  EXPECT_TRUE(completeFor(stop(), release.name));
}

}  // namespace
}  // namespace zorv::manager

namespace zorv::manager {
namespace {

// The processes whose parent is this test, running or not yet reaped.
std::set<pid_t> childrenOfTest() {
  // The parent PID is read after the last ')' of /proc/<pid>/stat, because the command name before
  // it may itself contain spaces or parentheses. Entries whose name is not all digits are skipped.
  std::set<pid_t> out;
  for (const auto& entry : sfs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(entry.path() / "stat");
    auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) out.insert(std::stoi(name));
  }
  return out;
}

// Whether the process is gone within 10 s.
bool goneSoon(pid_t pid) {
  // kill(pid, 0) only fails with ESRCH once the process is fully gone; an unreaped zombie still
  // counts as present. The check is polled every 10 ms for up to 10 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The first thread the start tries to create, the backend's exit waiter, is refused. The start
// fails with that error and leaves no new child of the test, running or unreaped. Once threads are
// allowed again, a normal launch works.
TEST_F(Launch, NoThreadForTheExitWaiterStartsNoBackend) {
  std::set<pid_t> before = childrenOfTest();
  // Refuses exactly one thread creation anywhere in the process; the counter is cleared right
  // after the call in case the start created none.
  refusedThreads = 1;
  Status st = services->StartFenced(Context::background(), release);
  refusedThreads = 0;
  EXPECT_EQ(statusText(st), "start backend exit waiter: resource temporarily unavailable");
  // No backend runs unrecorded, and none waits to be reaped.
  std::set<pid_t> after = childrenOfTest();
  // after must be a subset of before: any new child, including a zombie, would break this.
  EXPECT_TRUE(std::includes(before.begin(), before.end(), after.begin(), after.end()));
  EXPECT_FALSE(sfs::exists(dataRoot + "/fake-report.json"));
  EXPECT_FALSE(sfs::exists(recordFile()));
  EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));
  // No process existed: the release counts as stopped.
  EXPECT_TRUE(completeFor(stop(), release.name));

  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Ready(Context::background(), release));
  EXPECT_TRUE(completeFor(stop(), release.name));
  EXPECT_TRUE(readRecord()->exitVerified);
}

// The fake acknowledges the shutdown but exits only once "go-exit" exists. The first stop ends by
// cancellation without exit proof. After the exit, a second stop completes without sending
// prepare-update or shutdown again.
TEST_F(Launch, AStopRepeatedAfterItsWaitEndedCompletes) {
  // The backend acknowledges the shutdown but ends only once the test lets
  // it: nothing but the caller's end ends the first stop's wait for its exit.
  scenario("shutdownHold=go-exit\n");
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Enable(Context::background(), release));
  // The PID is taken before the stop, so goneSoon can check the real process independently of the
  // supervisor.
  auto pid = static_cast<pid_t>(readRecord()->processId);
  auto [ctx, cancel] = Context::background().withCancel();
  std::jthread canceller = cancelOnceShutdownAnswered(cancel);
  EXPECT_EQ(errorText(stop(ctx)), "context canceled");
  canceller.join();
  EXPECT_FALSE(readRecord()->exitVerified);
  // The backend ends as it acknowledged, and its process is gone.
  std::ofstream(dataRoot + "/go-exit").flush();
  ASSERT_TRUE(goneSoon(pid));

  auto evidence = stop();
  EXPECT_TRUE(completeFor(evidence, release.name)) << errorText(evidence);
  EXPECT_TRUE(readRecord()->exitVerified);
  EXPECT_FALSE(readRecord()->admissionEnabled);
  EXPECT_FALSE(ProcessServicesTestAccess::holdsChild(*services));
  // The drain and the shutdown are not asked again.
  EXPECT_EQ(actions(fakes::waitForReport(dataRoot, [](const auto&) { return true; })),
            (std::vector<std::string>{"status", "activate", "status", "prepare-update", "shutdown"}));
}

// The output log keeps its earlier content. Each launch appends its own stdout and stderr lines,
// tagged with its PID, and the 0600 mode is preserved.
TEST_F(Launch, BackendOutputIsAppendedAcrossLaunches) {
  const std::string log = config.stateRoot + "/data/backend-output.log";
  std::ofstream(log) << "earlier\n";
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  std::vector<std::int64_t> pids;
  for (int launch = 0; launch < 2; ++launch) {
    sfs::remove(dataRoot + "/fake-report.json");
    ASSERT_TRUE(services->StartFenced(Context::background(), release));
    started();
    pids.push_back(readRecord()->processId);
    EXPECT_TRUE(completeFor(stop(), release.name));
  }
  EXPECT_EQ(slurp(log), fmt::format("earlier\nfake-runtime {0} stdout\nfake-runtime {0} stderr\n"
                                    "fake-runtime {1} stdout\nfake-runtime {1} stderr\n",
                                    pids[0], pids[1]));
  EXPECT_EQ(fileMode(log), 0600U);
}

// A second ProcessServices holds no child handle and finds the running backend only through the
// record. Its Ready sends one status; its stop sends status, prepare-update and shutdown, and
// records the verified exit.
TEST_F(Launch, AFreshSupervisorReadiesAndStopsTheRecordedBackend) {
  ASSERT_TRUE(services->StartFenced(Context::background(), release));
  started();
  ASSERT_TRUE(services->Enable(Context::background(), release));
  // The daemon restarted: the new supervisor knows the backend by its record only.
  auto fresh = make(config, ProcessOptions{}, neighbours);
  ASSERT_FALSE(ProcessServicesTestAccess::holdsChild(*fresh));
  ASSERT_TRUE(fresh->Ready(Context::background(), release));
  auto evidence = fresh->FenceAndStop(Context::background(), &release);
  EXPECT_TRUE(completeFor(evidence, release.name)) << errorText(evidence);
  std::optional<ProcessRecord> record = readRecord();
  EXPECT_TRUE(record->exitVerified);
  EXPECT_FALSE(record->admissionEnabled);
  EXPECT_TRUE(managerwire::validUUID(record->preparedOperationId));
  EXPECT_EQ(
      actions(fakes::waitForReport(dataRoot, [](const auto&) { return true; })),
      (std::vector<std::string>{"status", "activate", "status", "status", "prepare-update", "shutdown"}));
  // The first supervisor's handle names a process that is gone.
  services = fresh;
}

// The endpoint is built from the record: build id, PID, the startup operation id as generation,
// loopback host and port. It is refused with no record, and after a stop. A relaunch gets a new
// generation.
TEST_F(Launch, RuntimeEndpointOfTheRecordedLaunch) {
  const Context ctx = Context::background();
  EXPECT_EQ(errorText(services->RuntimeEndpoint(ctx, release)), "backend ownership record missing");
  ASSERT_TRUE(services->StartFenced(ctx, release));
  started();
  ASSERT_TRUE(services->Ready(ctx, release));
  // Waits until the report holds at least atLeast requests, so counts read while the backend is
  // still being asked do not race.
  auto requestsAfter = [&](std::size_t atLeast) {
    return actions(
        fakes::waitForReport(dataRoot, [&](const auto& r) { return r.requests.size() >= atLeast; }));
  };
  // Counts the requests the launch and Ready already made, so only later requests are compared.
  const std::size_t before = requestsAfter(0).size();

  auto first = services->RuntimeEndpoint(ctx, release);
  ASSERT_TRUE(first) << errorText(first);
  std::optional<ProcessRecord> record = readRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ(first->buildId, release.manifest.buildId);
  EXPECT_EQ(first->processId, record->processId);
  EXPECT_EQ(first->generation, record->startupOperationId);
  EXPECT_EQ(first->host, "127.0.0.1");
  EXPECT_EQ(first->port, record->port);
  // The report asks the backend nothing beyond what one inspection asks.
  ASSERT_TRUE(services->Inspect(ctx, release));
  // Across the endpoint query and one Inspect, exactly two status requests reach the backend.
  std::vector<std::string> added = requestsAfter(before + 2);
  added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(added, (std::vector<std::string>{"status", "status"}));

  // One launch, one generation, also for a restarted Manager's supervisor.
  auto again = make(config, ProcessOptions{}, neighbours)->RuntimeEndpoint(ctx, release);
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_EQ(again->generation, first->generation);
  EXPECT_EQ(again->processId, first->processId);

  ASSERT_TRUE(completeFor(stop(), release.name));
  auto stopped = services->RuntimeEndpoint(ctx, release);
  ASSERT_FALSE(stopped);
  auto op = findOperationError(stopped.error());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->code, "runtime_endpoint_unavailable");
  EXPECT_EQ(op->message, "Il Runtime e arrestato");

  // Ready here waits for the new backend itself; the new startup operation id gives the endpoint a
  // different generation.
  ASSERT_TRUE(services->StartFenced(ctx, release));
  ASSERT_TRUE(services->Ready(ctx, release));
  auto relaunched = services->RuntimeEndpoint(ctx, release);
  ASSERT_TRUE(relaunched) << errorText(relaunched);
  EXPECT_NE(relaunched->generation, first->generation);
  EXPECT_TRUE(completeFor(stop(), release.name));
}

}  // namespace
}  // namespace zorv::manager
