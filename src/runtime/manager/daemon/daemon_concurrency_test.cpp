// The daemon under concurrent load: Serve over a real Manager whose backend
// is the stand-in Runtime, with host control on, the real control socket and
// clients on threads. Every command owner is the production one, entered
// through a gate that the test may hold closed, so that the test decides when
// a command goes on without sleeping for it.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/manager/daemon/control_receipt.hpp"
#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_commands.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "runtime/manager/supervision/host_control_worker.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/switch_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

// Every wait of these tests ends within this limit, hung or not.
constexpr auto kLimit = 60s;

// Pads n to twelve digits in the last group, e.g. 7 gives "00000000-0000-4000-8000-000000000007",
// so each distinct n below 10^12 yields a distinct id of the same shape.
std::string requestId(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Held closed, a gate stops each caller until it opens; the test learns of
// each arrival.
class Gate {
 public:
  // Counts the arrival and notifies before waiting, so awaitArrivals sees a caller that is already
  // blocked here. If the gate stays closed past kLimit, the wait records a failure and returns,
  // letting the command go on rather than hang the test.
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, kLimit, [this] { return open_; })) ADD_FAILURE() << "a gate was never opened";
  }
  [[nodiscard]] bool awaitArrivals(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return arrived_ >= n; });
  }
  void setOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  // A gate starts open, so it stops callers only after the test calls setOpen(false).
  bool open_ = true;
};

// What happened, in order: the owner calls and the published statuses.
class Record {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller can scan it while other threads keep adding entries.
  [[nodiscard]] std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  [[nodiscard]] std::size_t count(const std::string& entry) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// The production owners behind gates. A command that reaches its owner must
// hold the daemon's operation lock: the worker and the observation only try
// it, so a free lock here means one of them could run beside the command.
class GatedOwners final : public CommandOwners {
 public:
  // The lock must be the daemon's own operation lock, since enter tests whether the caller holds
  // it.
  GatedOwners(OperationLock& lock, std::shared_ptr<Record> record)
      : lock_(lock), record_(std::move(record)) {}

  // Uses operator[], which inserts a new gate; call it only before Serve starts, because the map
  // itself is not guarded.
  Gate& gate(const std::string& name) { return gates_[name]; }
  [[nodiscard]] int unlockedCalls() const { return unlocked_.load(); }

  zorv::Status requireProjectScope(const Manager& m, const Identity& scope) override {
    return real_->requireProjectScope(m, scope);
  }
  zorv::Status requireControlScope(const Manager& m, const Identity& scope,
                                   std::string_view command) override {
    return real_->requireControlScope(m, scope, command);
  }
  Result<bool> softwarePending(const Config& config) override { return real_->softwarePending(config); }
  // Observe is gated as well, so a test can hold the observation inside its owner call.
  Result<BootStatus> Observe(const Context& ctx, const Manager& m) override {
    enter("Observe");
    return real_->Observe(ctx, m);
  }
  DeploymentResult ProjectDeployment(const Manager& m) override { return real_->ProjectDeployment(m); }
  Result<managerwire::SigningTrustStatus> signingTrustStatus(const Config& config) override {
    return real_->signingTrustStatus(config);
  }
  Result<managerwire::RuntimeEndpoint> RuntimeEndpoint(const Context& ctx, const Manager& m,
                                                       const Identity& scope, std::string_view id) override {
    return real_->RuntimeEndpoint(ctx, m, scope, id);
  }
  managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Context& ctx, const Manager& m) override {
    return real_->AbnormalRecoveryPlan(ctx, m);
  }
  CatalogResult<managerwire::ProjectFeatureCatalogV2> ProjectFeatureCatalog(const Context& ctx,
                                                                            std::string_view v) override {
    return real_->ProjectFeatureCatalog(ctx, v);
  }
  CatalogResult<managerwire::ProjectFeatureCatalogV3> ProjectFeatureCatalogV3(const Context& ctx,
                                                                              std::string_view v) override {
    return real_->ProjectFeatureCatalogV3(ctx, v);
  }
  Result<BootStatus> Stop(const Context& ctx, const Manager& m) override {
    enter("Stop");
    return real_->Stop(ctx, m);
  }
  Result<BootStatus> Boot(const Context& ctx, const Manager& m) override {
    enter("Boot");
    return real_->Boot(ctx, m);
  }
  Result<Release> StageProjectInbox(const Context& ctx, const Manager& m, const Identity& ids,
                                    const managerwire::ManagerInstall& install) override {
    enter("StageProjectInbox");
    return real_->StageProjectInbox(ctx, m, ids, install);
  }
  zorv::Status InstallProject(const Context& ctx, const Manager& m, const Identity& ids,
                              const managerwire::ManagerInstall& install) override {
    enter("InstallProject");
    return real_->InstallProject(ctx, m, ids, install);
  }
  JournalResult Activate(const Context& ctx, const Manager& m, std::string_view release) override {
    enter("Activate");
    return real_->Activate(ctx, m, release);
  }
  JournalResult Rollback(const Context& ctx, const Manager& m) override {
    enter("Rollback");
    return real_->Rollback(ctx, m);
  }
  JournalResult Recover(const Context& ctx, const Manager& m) override {
    enter("Recover");
    return real_->Recover(ctx, m);
  }
  PruneResult Prune(const Context& ctx, PlainStateController& state) override {
    enter("Prune");
    return real_->Prune(ctx, state);
  }
  PresentationResult Presentation(const Context& ctx, const Manager& m, std::string_view id,
                                  const Identity& scope, const managerwire::PresentationRequest& r) override {
    enter("Presentation");
    return real_->Presentation(ctx, m, id, scope, r);
  }
  Result<managerwire::SigningTrustStatus> addSigningKey(const Manager& m,
                                                        const managerwire::ManagerSigningTrust& r) override {
    enter("addSigningKey");
    return real_->addSigningKey(m, r);
  }
  JournalResult recoverAbnormal(const Context& ctx, const Manager& m, std::string_view id, bool keep,
                                const managerwire::AbnormalRecovery& a) override {
    enter("recoverAbnormal");
    return real_->recoverAbnormal(ctx, m, id, keep, a);
  }
  Result<managerwire::InitializationStatus> InitializeRuntime(
      const Context& ctx, const Manager& m, const managerwire::ManagerInitialization& r) override {
    enter("InitializeRuntime");
    return real_->InitializeRuntime(ctx, m, r);
  }

 private:
  // Checks the lock before the gate: if tryLock succeeds, no one held it, so it is given back at
  // once and counted as an unlocked call. The entry is recorded only after the gate passes, so the
  // record shows the order in which calls went on, not the order in which they arrived.
  void enter(const std::string& name) {
    if (lock_.tryLock()) {
      lock_.release();
      ++unlocked_;
    }
    // Uses find rather than operator[] so that daemon threads never insert into the map.
    if (auto g = gates_.find(name); g != gates_.end()) g->second.pass();
    record_->add("call " + name);
  }

  OperationLock& lock_;
  std::shared_ptr<Record> record_;
  // Each GatedOwners wraps its own production owners, so every real effect still takes place.
  std::shared_ptr<CommandOwners> real_ = productionCommandOwners();
  // Laid out before Serve starts; only the gates' own state changes later.
  std::map<std::string, Gate> gates_;
  // Atomic because command threads increment it while the test thread reads it.
  std::atomic<int> unlocked_{0};
};

// The event line as `serve` prints it, read back strictly.
struct PrintedEvent {
  std::string event;
  BootStatus state;
};

// Names the two fields that decodeStrict expects on each printed event line.
constexpr auto jsonFields(json::Tag<PrintedEvent>) {
  using json::field;
  return json::record<PrintedEvent>("PrintedEvent", field("event", &PrintedEvent::event),
                                    field("state", &PrintedEvent::state));
}

// Counted under the operation lock: the worker and the observation open
// files only while they hold it, and no command runs beside the count.
std::size_t openDescriptors(OperationLock& lock) {
  // Waits for the lock so that no worker or observation opens a file during the count. The count
  // includes the iterator's own descriptor, which is the same every time, so two counts stay
  // comparable.
  lock.wait();
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  lock.release();
  return n;
}

// Clients that send read-only queries in a loop until stopped, each answer
// summed up as "<command> <outcome>".
class Pollers {
 public:
  using Send = std::function<Result<ControlResponse>(const ControlRequest&)>;

  Pollers(Send send, Identity scope, std::vector<std::string> commands, int clients)
      : send_(std::move(send)), scope_(std::move(scope)), commands_(std::move(commands)) {
    // The threads start last in the constructor, after every member is initialised; the destructor
    // joins them before any member is destroyed.
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, c] { poll(c); });
  }
  Pollers(const Pollers&) = delete;
  Pollers& operator=(const Pollers&) = delete;
  ~Pollers() { stop(); }

  void stop() {
    // Each thread checks the flag between sends, so stop returns once every in-flight request has
    // been answered or has failed.
    stopped_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  [[nodiscard]] bool awaitAnswers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return answered_ >= n; });
  }
  [[nodiscard]] std::map<std::string, int> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  void poll(int client) {
    for (int i = 0; !stopped_; ++i) {
      // Cycles through the commands round-robin; commands_ must not be empty, or the modulo
      // divides by zero.
      const std::string& command = commands_[static_cast<std::size_t>(i) % commands_.size()];
      // Client 2's fourth send (i = 3) gets id 920003; ids repeat for a client once i passes
      // 10000.
      ControlRequest r{.requestId = requestId(900000 + client * 10000 + i % 10000), .command = command};
      r.scope = scope_;
      record(command + " " + outcome(send_(r)));
    }
  }
  // Sorts an answer in a fixed order: transport failure first, then a recovery plan's state and
  // reason, then an error code, and finally whether an endpoint came back.
  static std::string outcome(const Result<ControlResponse>& r) {
    if (!r) return "unanswered: " + r.error().text();
    if (r->abnormalRecoveryPlan)
      return r->abnormalRecoveryPlan->state + " " + r->abnormalRecoveryPlan->reasonCode;
    if (r->error) return r->error->code;
    return r->runtimeEndpoint ? "endpoint" : "nothing";
  }
  void record(const std::string& seen) {
    std::lock_guard lock(mu_);
    ++outcomes_[seen];
    ++answered_;
    cv_.notify_all();
  }

  Send send_;
  Identity scope_;
  std::vector<std::string> commands_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> outcomes_;
  int answered_ = 0;
  std::vector<std::thread> threads_;
};

class DaemonConcurrency : public testing::SwitchFixture {
 protected:
  void SetUp() override {
    SwitchFixture::SetUp();
    // Turning host control on makes the release below need the host-control feature.
    config.hostControl = true;
    std::filesystem::create_directories(config.runtimeDataRoot + "/data");
    const std::string standIn = fs::testing::slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    // Host control on admits only a release built for it.
    const auto forHostControl = [](RuntimeContract& contract) {
      // Creates the feature list if the contract has none, then appends, so any features already
      // required stay in place.
      if (!contract.requiredManagerFeatures) contract.requiredManagerFeatures.emplace();
      contract.requiredManagerFeatures->push_back("managed-host-control-v1");
    };
    rel = testing::layManagedRelease(
        config, signer,
        {.buildId = "demo",
         .payload = {{"bin/zorv-runtime", standIn}, {"web/index.html", "<html></html>"}},
         .editManifest = [&](Manifest& manifest) { forHostControl(*manifest.runtime); },
         .editReport = [&](BuildReport& report) { forHostControl(report.runtime); }});
    auto made = NewProcessServices(config, ProcessOptions{},
                                   std::make_shared<testing::StandInNeighbours>(config.runtimeDataRoot));
    ASSERT_TRUE(made) << made.error().text();
    backends = *made;
    makeDaemon();
  }

  // A fresh daemon over the same roots and backend services, as after a
  // restart of the service.
  void makeDaemon() {
    // A fresh daemon over the same backends, state, neighbours and config, so everything on disk
    // and the backend child carry over.
    auto built = New(backends, state, neighbours, config);
    ASSERT_TRUE(built) << built.error().text();
    // A promise can be fulfilled only once, so each new daemon needs a fresh one for ControlReady
    // to set.
    ready = std::promise<void>();
    daemon = std::make_unique<Daemon>(*built, DaemonOptions{.Version = std::string(kManagerVersion),
                                                            .ControlReady = [this] { ready.set_value(); },
                                                            .PollInterval = 10ms,
                                                            .StateChanged =
                                                                [this](const BootStatus& s) {
                                                                  // Every published state goes into the shared record
                                                                  // under the same mutex as the owner calls, so the
                                                                  // two interleave in a single order.
                                                                  record->add("event " + s.state);
                                                                  std::lock_guard lock(linesMu);
                                                                  lines.push_back(eventLine(s));
                                                                },
                                                            // No automatic backup interferes within a test.
                                                            .BackupWarmup = 1h});
    // The gated owners are rebuilt around this daemon's operation lock; gates set on an earlier
    // daemon's owners no longer apply.
    owners = std::make_shared<GatedOwners>(daemon->operation, record);
    daemon->commands = owners;
    // Host-control output is recorded as "host <line>", and the worker ticks every 10ms.
    daemon->hostControlSeams = std::make_shared<HostControlSeams>(HostControlSeams{
        .tick = 10ms, .print = [this](std::string_view line) { record->add("host " + std::string(line)); }});
  }

  void TearDown() override {
    // Ends a run a test left going; if the backend still holds a child, that child is killed.
    if (served.valid()) (void)finish();
    if (backends && ProcessServicesTestAccess::holdsChild(*backends)) {
      ::kill(ProcessServicesTestAccess::childPid(*backends), SIGKILL);
    }
  }

  void start() {
    // Serve runs on its own thread under a cancellable context, and endRun is the cancel that
    // finish and the tests call.
    auto [ctx, cancel] = Context::background().withCancel();
    run = ctx;
    endRun = cancel;
    auto listening = ready.get_future();
    served = std::async(std::launch::async, [this] { return daemon->Serve(run); });
    // Requests are sent only after ControlReady has fired, which means the control socket is
    // listening.
    ASSERT_EQ(listening.wait_for(kLimit), std::future_status::ready);
  }
  zorv::Status finish() {
    endRun();
    if (served.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      // Aborts instead of returning, because destroying a future from std::async would block until
      // Serve returned, with no limit.
      std::abort();
    }
    return served.get();
  }

  Result<ControlResponse> send(const ControlRequest& request) {
    // Each request gets its own deadline of kLimit, so a lost answer ends as an error rather than
    // a hang.
    auto [ctx, cancel] = Context::background().withTimeout(kLimit);
    Result<ControlResponse> answer = remoteControl(ctx, 0, config, request);
    cancel();
    return answer;
  }
  [[nodiscard]] ControlRequest command(int id, const std::string& name) const {
    ControlRequest r{.requestId = requestId(id), .command = name};
    // Only activate names a release, the one laid out in SetUp.
    if (name == "activate") r.release = rel.name;
    return r;
  }
  [[nodiscard]] controlReceipt receipt(int id) const {
    controlReceipt r;
    // Reads the receipt file for that request id and decodes it strictly; a failure is reported
    // but still returns the default receipt.
    EXPECT_TRUE(json::decodeStrict(fs::testing::slurp(controlReceiptPath(config, requestId(id))), r)) << id;
    return r;
  }
  // A mutating request waits for the operation lock inside lockOperation,
  // which holds the backup lock meanwhile; the scheduler, kept out by the
  // warm-up, takes it nowhere else.
  [[nodiscard]] bool awaitWaitingCommand() {
    // Spins with yield until try_lock fails, meaning the backup lock is held, or until kLimit
    // passes.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!daemon->backupMu.try_lock()) return true;
      daemon->backupMu.unlock();
      std::this_thread::yield();
    }
    return false;
  }

  testing::ManagedRelease rel;
  std::shared_ptr<ProcessServices> backends;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::mutex linesMu;
  std::vector<std::string> lines;
  std::unique_ptr<Daemon> daemon;
  std::shared_ptr<GatedOwners> owners;
  std::promise<void> ready;
  Context run = Context::background();
  CancelFunc endRun;
  std::future<zorv::Status> served;
};

// Shows that status is answered from the published state while a mutating command holds the
// operation lock.
TEST_F(DaemonConcurrency, StatusIsAnsweredWhileActivateBlocks) {
  // Closed before start, so the first Activate blocks inside its owner with the operation lock
  // held.
  owners->gate("Activate").setOpen(false);
  start();
  auto activation = std::async(std::launch::async, [&] { return send(command(1, "activate")); });
  ASSERT_TRUE(owners->gate("Activate").awaitArrivals(1));

  // Eight clients each send 200 status requests, for 1600 in total.
  constexpr int kClients = 8;
  constexpr int kEach = 200;
  std::mutex mu;
  std::map<std::string, int> answers;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        auto r = send(command(1000 + c * kEach + i, "status"));
        const std::string seen = !r         ? "unanswered: " + r.error().text()
                                 : r->error ? "error: " + r->error->message
                                            : r->boot.state + " " + r->boot.message;
        std::lock_guard lock(mu);
        ++answers[seen];
      }
    });
  }
  for (auto& client : clients) client.join();
  // All 1600 answers must be the same "working activate" state, so none of them waited on the
  // lock.
  EXPECT_EQ(answers, (std::map<std::string, int>{{"working activate", kClients * kEach}}));
  // The activation must still be pending; otherwise the status answers could have come after it.
  EXPECT_NE(activation.wait_for(0s), std::future_status::ready) << "the gate let the activation through";

  owners->gate("Activate").setOpen(true);
  ASSERT_EQ(activation.wait_for(kLimit), std::future_status::ready);
  auto activated = activation.get();
  ASSERT_TRUE(activated) << activated.error().text();
  EXPECT_FALSE(activated->error) << activated->error->message;
  auto after = send(command(2, "status"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->boot.state, "active");
  EXPECT_EQ(after->boot.releaseName, rel.name);

  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
  // Every gated owner call ran with the operation lock held.
  EXPECT_EQ(owners->unlockedCalls(), 0);
}

TEST_F(DaemonConcurrency, CancelledRunCompletesTheReceiptsAndLosesTheAnswers) {
  owners->gate("Activate").setOpen(false);
  start();
  auto activation = std::async(std::launch::async, [&] { return send(command(1, "activate")); });
  ASSERT_TRUE(owners->gate("Activate").awaitArrivals(1));
  // A stop is sent while the activation is blocked, and awaitWaitingCommand confirms it is queued
  // for the lock.
  auto stop = std::async(std::launch::async, [&] { return send(command(2, "stop")); });
  ASSERT_TRUE(awaitWaitingCommand());

  // Cancels before opening the gate, so the cancel reaches both commands while they are still in
  // flight.
  endRun();
  owners->gate("Activate").setOpen(true);
  ASSERT_EQ(served.wait_for(kLimit), std::future_status::ready) << "Serve did not return";
  (void)served.get();

  for (auto* client : {&activation, &stop}) {
    ASSERT_EQ(client->wait_for(kLimit), std::future_status::ready);
    auto lost = client->get();
    // The clients receive no answer, yet the receipts below show that both commands completed.
    EXPECT_FALSE(lost) << "answered after the run ended";
  }
  EXPECT_TRUE(receipt(1).Complete);
  EXPECT_TRUE(receipt(2).Complete);
  EXPECT_EQ(receipt(2).Request.command, "stop");
  // The command that waited ran in turn; only then the final stop.
  std::vector<std::string> order;
  for (const auto& e : record->entries()) {
    if (e == "call Activate" || e == "call Stop" || e == "event stopping") order.push_back(e);
  }
  // The queued Stop runs after Activate, and only then comes the shutdown: its stopping event and
  // its own Stop.
  EXPECT_EQ(order, (std::vector<std::string>{"call Activate", "call Stop", "event stopping", "call Stop"}));
  EXPECT_FALSE(std::filesystem::exists(controlSocketPath(config)));
  EXPECT_EQ(owners->unlockedCalls(), 0);
}

TEST_F(DaemonConcurrency, SixtyFourClientsAtOnce) {
  start();
  auto activated = send(command(1, "activate"));
  ASSERT_TRUE(activated) << activated.error().text();
  ASSERT_FALSE(activated->error) << activated->error->message;
  // Baseline count of descriptors with the backend active, compared after the burst.
  const std::size_t descriptors = openDescriptors(daemon->operation);
  const std::size_t bootsBefore = record->count("call Boot");
  const std::size_t stopsBefore = record->count("call Stop");

  // 32 status requests, and 4 start and 4 stop ids sent 4 times each.
  std::vector<ControlRequest> requests;
  for (int i = 0; i < 32; ++i) requests.push_back(command(100 + i, "status"));
  for (int k = 0; k < 4; ++k) {
    for (int copy = 0; copy < 4; ++copy) {
      requests.push_back(command(200 + k, "start"));
      requests.push_back(command(300 + k, "stop"));
    }
  }
  // A fixed seed keeps the shuffled order the same on every run.
  std::shuffle(requests.begin(), requests.end(), std::mt19937(26));
  // Each slot starts as a failure, so a slot that was never filled shows up as an error.
  std::vector<Result<ControlResponse>> answers(requests.size(), Result<ControlResponse>(fail("not sent")));
  // The latch holds all 64 threads until every one has arrived, so the requests go out together.
  std::latch go(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes only its own slot, so no lock is needed.
      answers[i] = send(requests[i]);
    });
  }
  for (auto& client : clients) client.join();

  std::map<std::string, std::set<std::string>> byId;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].command + " " + requests[i].requestId);
    ASSERT_TRUE(answers[i]) << answers[i].error().text();
    if (requests[i].command == "status") {
      EXPECT_FALSE(answers[i]->error) << answers[i]->error->message;
      continue;
    }
    // Collects the encoded bytes per id; more than one distinct encoding for an id would mean a
    // replay differed.
    byId[requests[i].requestId].insert(encodeControlResponse(*answers[i]));
  }
  // Each id ran once; its copies replay the same bytes.
  EXPECT_EQ(byId.size(), 8U);
  for (const auto& [id, distinct] : byId) EXPECT_EQ(distinct.size(), 1U) << id;
  // Four start ids and four stop ids mean exactly four Boot calls and four Stop calls; the other
  // copies were replayed.
  EXPECT_EQ(record->count("call Boot") - bootsBefore, 4U);
  EXPECT_EQ(record->count("call Stop") - stopsBefore, 4U);
  EXPECT_EQ(owners->unlockedCalls(), 0);

  // With the backend running again, as when counted.
  auto started = send(command(400, "start"));
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_FALSE(started->error) << started->error->message;
  EXPECT_EQ(openDescriptors(daemon->operation), descriptors);

  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
  std::lock_guard lock(linesMu);
  // Each line StateChanged captured must end in a newline and, without it, decode strictly as a
  // runtime-state event.
  for (const std::string& line : lines) {
    ASSERT_TRUE(line.ends_with('\n')) << line;
    PrintedEvent e;
    EXPECT_TRUE(json::decodeStrict(std::string_view(line).substr(0, line.size() - 1), e)) << line;
    EXPECT_EQ(e.event, "runtime-state");
  }
}

TEST_F(DaemonConcurrency, QueriesBesideStopAndStartFailNoCommand) {
  start();
  auto activated = send(command(1, "activate"));
  ASSERT_TRUE(activated) << activated.error().text();
  ASSERT_FALSE(activated->error) << activated->error->message;

  // Four clients alternate between the two read-only queries while stop and start run.
  Pollers pollers([this](const ControlRequest& r) { return send(r); }, config.identity,
                  {"recover-abnormal-plan", "runtime-endpoint"}, 4);
  // Makes sure the pollers are running before the first command goes out.
  ASSERT_TRUE(pollers.awaitAnswers(8));
  for (int i = 0; i < 5; ++i) {
    for (const std::string name : {"stop", "start"}) {
      // Stop gets 10 + 2i and start gets 11 + 2i, so i = 2 gives ids 14 and 15.
      const int id = 10 + 2 * i + (name == "start" ? 1 : 0);
      SCOPED_TRACE(name + " " + requestId(id));
      auto answer = send(command(id, name));
      ASSERT_TRUE(answer) << answer.error().text();
      // No command may fail because a query was running at the same time.
      EXPECT_FALSE(answer->error) << answer->error->code << ": " << answer->error->message;
    }
  }
  pollers.stop();

  // A query that met a command answers as for a lock held elsewhere.
  const std::set<std::string> allowed = {
      "recover-abnormal-plan not-required runtime_abnormal_recovery_not_required",
      "recover-abnormal-plan blocked runtime_abnormal_recovery_observation_failed",
      "runtime-endpoint endpoint",
      "runtime-endpoint runtime_operation_active",
      "runtime-endpoint runtime_endpoint_unavailable",
  };
  const std::map<std::string, int> seen = pollers.outcomes();
  // Any outcome outside the allowed set fails the test and shows how many times it was seen.
  for (const auto& [outcome, n] : seen) EXPECT_TRUE(allowed.contains(outcome)) << outcome << " x" << n;
  EXPECT_EQ(record->count("event recovery_required"), 0U);

  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
}

TEST_F(DaemonConcurrency, AnEndpointPollerAtStartUpLeavesTheObservationOn) {
  start();
  auto activated = send(command(1, "activate"));
  ASSERT_TRUE(activated) << activated.error().text();
  ASSERT_FALSE(activated->error) << activated->error->message;
  // The first daemon activates and ends cleanly, leaving an active release for the restart.
  zorv::Status first = finish();
  ASSERT_TRUE(first) << first.error().text();

  // The restarted daemon boots while the poller already asks.
  const std::size_t before = record->entries().size();
  makeDaemon();
  // Set after makeDaemon, because that call replaced the owners and their gates; this holds the
  // boot at start-up.
  owners->gate("Boot").setOpen(false);
  start();
  Pollers pollers([this](const ControlRequest& r) { return send(r); }, config.identity, {"runtime-endpoint"},
                  4);
  ASSERT_TRUE(owners->gate("Boot").awaitArrivals(1));
  // Twenty answers arrive while the boot is still held.
  ASSERT_TRUE(pollers.awaitAnswers(20));
  owners->gate("Boot").setOpen(true);

  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::string published;
  // Polls until the state is active; recovery_required ends the loop early, since it would not
  // change back.
  while (published != "active" && std::chrono::steady_clock::now() < deadline) {
    auto answer = send(command(2, "status"));
    ASSERT_TRUE(answer) << answer.error().text();
    published = answer->boot.state;
    if (published == "recovery_required") break;
  }
  pollers.stop();
  EXPECT_EQ(published, "active");
  const std::vector<std::string> entries = record->entries();
  EXPECT_EQ(std::count(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end(),
                       "event recovery_required"),
            0);
  // Holds the operation lock so that monitor is read without racing the observation.
  daemon->operation.wait();
  EXPECT_TRUE(daemon->monitor) << "the observation was left off";
  daemon->operation.release();

  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
}

// Idle peers that connect and never send a request: the daemon spends at
// most its bound of descriptors on them, so that under a descriptor limit
// its own work still has room, and a waiting status request is answered.
TEST_F(DaemonConcurrency, TwoHundredIdleConnectionsStarveNothing) {
  start();
  auto activated = send(command(1, "activate"));
  ASSERT_TRUE(activated) << activated.error().text();
  ASSERT_FALSE(activated->error) << activated->error->message;
  constexpr std::size_t kIdle = 200;
  // Baseline count of descriptors before any idle peer connects.
  const std::size_t base = openDescriptors(daemon->operation);

  // A connection being read takes two descriptors (its socket and the
  // wait's wake-up). Room for the idle peers' own ends, the daemon's bound
  // and a margin for its work; without the bound the daemon alone would
  // take twice kIdle.
  const std::size_t bound = base + kIdle + 2 * kMaxControlConnections;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered, to 48 above the bound, so that unbounded use would run out.
  lowered.rlim_cur = bound + 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Restores the saved limit on every exit from the test, including an ASSERT that returns early.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};

  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    auto [ctx, cancel] = Context::background().withTimeout(kLimit);
    auto conn = dialControl(ctx, config);
    cancel();
    ASSERT_TRUE(conn) << i << ": " << conn.error().text();
    // The connections are kept open, and send nothing, until idle is cleared.
    idle.push_back(std::move(*conn));
  }
  // A status request must still get through with all the idle peers connected.
  auto answer = send(command(2, "status"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->boot.state, "active");
  EXPECT_LE(openDescriptors(daemon->operation), bound);
  // Observation ticks with the peers still connected.
  for (int i = 0; i < 20; ++i) {
    auto again = send(command(3, "status"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->boot.state, "active");
    std::this_thread::sleep_for(10ms);
  }
  // Closes every idle connection before the final checks and shutdown.
  idle.clear();
  EXPECT_EQ(record->count("event recovery_required"), 0U);

  zorv::Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
}

}  // namespace
}  // namespace zorv::manager
