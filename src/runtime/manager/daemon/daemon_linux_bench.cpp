// A "status" through the control socket while a mutating command holds the
// operation lock, over a journal whose three releases carry 64 KiB manifests,
// beside what it is made of, measured in the same run: the journal's own read
// and strict decode, and a bare Unix-socket exchange of the same bytes.
// Each reports the median and the 99th percentile of one exchange.
//
// Then "status" over an ordinary journal with 1 and 16 clients at once,
// interleaved round by round with a bare server that reads each request to
// its end and writes the same answer from a pool of workers; both through
// the same client. The ratios to the bare server are the figures to judge:
// goals 2 for one client and 1.3 for 16.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/manager/daemon/daemon.hpp"
#include "runtime/manager/daemon/daemon_linux.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Release bigRelease(const std::string& name, std::size_t manifestBytes = 65536) {
  Release r;
  r.name = name;
  r.manifest.formatVersion = 4;
  r.manifest.buildId = "b1";
  for (int i = 0; r.manifest.hashes.size() * 100 < manifestBytes; ++i) {
    r.manifest.hashes["payload/file-" + std::to_string(i) + ".bin"] = std::string(64, 'a');
  }
  r.manifestSha256 = std::string(64, 'c');
  return r;
}

// A daemon over a private tree whose journal names three large releases,
// serving its socket, with the operation lock held as a command would; or,
// ordinary, one active release with a small manifest and nothing held.
struct Served {
  explicit Served(bool ordinary = false) {
    config = testing::validConfig();
    config.stateRoot = tree / "s";
    config.releaseRoot = tree / "r";
    std::filesystem::create_directories(config.stateRoot + "/data");
    auto log = std::make_shared<testing::CallLog>();
    auto built = New(std::make_shared<testing::RecordingServices>(log, tree / "world.json"),
                     std::make_shared<testing::RecordingState>(log, tree / "runtime", config),
                     std::make_shared<testing::RecordingNeighbours>(log), config);
    if (!built) return;
    daemon =
        std::make_unique<Daemon>(std::move(*built), DaemonOptions{.Version = std::string(kManagerVersion)});
    Journal j;
    j.formatVersion = 1;
    j.operationId = kId;
    j.operation = "activate";
    j.phase = "active";
    if (ordinary) {
      j.current = bigRelease("b1-current", 800);
      daemon->set(
          BootStatus{.state = "active", .releaseName = "b1-current", .buildId = "b1", .processId = 4242});
    } else {
      j.current = bigRelease("b1-current");
      j.previous = bigRelease("b1-previous");
      j.candidate = bigRelease("b1-candidate");
      daemon->set(BootStatus{.state = "working", .message = "activate"});
      daemon->operation.wait();
      held = true;
    }
    std::ofstream(daemon->Manager.journalPath()) << json::encode(j, true);
    auto listener = listenControl(config);
    if (!listener) return;
    auto started = startControlTasks(
        run.first, std::move(*listener),
        [this](const Context& ctx, const ControlRequest& r) { return daemon->execute(ctx, r); });
    if (started) tasks = *started;
  }
  ~Served() {
    run.second();
    if (tasks) {
      for (int i = 0; i < 1000 && !tasks->acceptEnded->closed.done(); ++i) std::this_thread::sleep_for(10ms);
      tasks->connections->waitFor(10s);
    }
    if (held) daemon->operation.release();
  }

  fs::testing::TestTree tree{"/run"};
  Config config;
  std::unique_ptr<Daemon> daemon;
  std::pair<Context, CancelFunc> run = Context::background().withCancel();
  std::optional<ControlTasks> tasks;
  bool held = false;
};

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <class F>
void timed(benchmark::State& state, F&& once) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!once()) {
      state.SkipWithError("exchange failed");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report(state, micros);
}

ControlRequest statusRequest() { return ControlRequest{.requestId = kId, .command = "status"}; }

void BM_StatusThroughTheSocket(benchmark::State& state) {
  Served served;
  if (!served.tasks) {
    state.SkipWithError("daemon did not start");
    return;
  }
  std::size_t bytes = 0;
  timed(state, [&] {
    auto r = remoteControl(Context::background(), 0, served.config, statusRequest());
    if (!r || r->boot.state != "working" || r->error) return false;
    bytes = encodeControlResponse(*r).size();
    return true;
  });
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusThroughTheSocket)->UseRealTime()->MinTime(2.0);

void BM_JournalReadAndDecode(benchmark::State& state) {
  Served served;
  if (!served.daemon) {
    state.SkipWithError("no daemon");
    return;
  }
  timed(state, [&] { return bool(served.daemon->Manager.readJournal().status); });
}
BENCHMARK(BM_JournalReadAndDecode)->UseRealTime()->MinTime(2.0);

// One connection per exchange, as the client makes: the request line goes
// one way, an answer of the status answer's size comes back.
void BM_BareUnixExchange(benchmark::State& state) {
  Served served;
  if (!served.daemon) {
    state.SkipWithError("no daemon");
    return;
  }
  const std::string request = encodeControlRequest(statusRequest());
  const std::string answer = encodeControlResponse(served.daemon->Status());
  const std::string path = served.tree / "bare.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    char buf[65536];
    while (!stop) {
      pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) != 1) continue;
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  });
  timed(state, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::shutdown(fd, SHUT_WR) == 0;
    std::size_t got = 0;
    char buf[65536];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
    ::close(fd);
    return ok && got == answer.size();
  });
  stop = true;
  server.join();
  ::close(listener);
}
BENCHMARK(BM_BareUnixExchange)->UseRealTime()->MinTime(2.0);

// A bare server at `<root>/data/manager.sock`: a pool of workers, each
// accepting, reading the request to its end and writing the fixed answer.
class BarePool {
 public:
  BarePool(const std::string& root, std::string answer, std::size_t workers) : answer_(std::move(answer)) {
    std::filesystem::create_directories(root + "/data");
    const std::string path = root + "/data/manager.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    listening_ = ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                 ::listen(listener_, SOMAXCONN) == 0;
    for (std::size_t i = 0; listening_ && i < workers; ++i) workers_.emplace_back([this] { work(); });
  }
  BarePool(const BarePool&) = delete;
  BarePool& operator=(const BarePool&) = delete;
  ~BarePool() {
    // Wakes every worker blocked in accept.
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    ::close(listener_);
  }
  [[nodiscard]] bool listening() const { return listening_; }

 private:
  void work() {
    char buf[65536];
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      std::string_view rest = answer_;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::string answer_;
  int listener_ = -1;
  bool listening_ = false;
  std::vector<std::thread> workers_;
};

// One round: `clients` threads, each sending `each` status requests one
// after another; the latency of every exchange and the round's wall time.
struct Round {
  std::vector<double> micros;
  double seconds = 0;
  bool ok = true;
};

Round drive(const Config& target, int clients, int each) {
  Round round;
  std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        const auto t = Clock::now();
        auto r = remoteControl(Context::background(), 0, target, statusRequest());
        if (!r || r->error) ok = false;
        per[static_cast<std::size_t>(c)].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : per) round.micros.insert(round.micros.end(), p.begin(), p.end());
  round.ok = ok;
  return round;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StatusAgainstBarePool(benchmark::State& state) {
  Served served(true);
  if (!served.tasks) {
    state.SkipWithError("daemon did not start");
    return;
  }
  const std::string answer = encodeControlResponse(served.daemon->Status());
  Config bare = served.config;
  bare.stateRoot = served.tree / "bare";
  BarePool pool(bare.stateRoot, answer, kMaxControlConnections);
  if (!pool.listening()) {
    state.SkipWithError("bare server did not listen");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const int each = std::max(20, 200 / clients);
  std::vector<double> daemonMicros;
  std::vector<double> bareMicros;
  double daemonSeconds = 0;
  double bareSeconds = 0;
  bool daemonFirst = true;
  for (auto _ : state) {
    // Alternating the order keeps a drift of the machine's load from
    // favouring either side.
    Round d;
    Round b;
    if (daemonFirst) {
      d = drive(served.config, clients, each);
      b = drive(bare, clients, each);
    } else {
      b = drive(bare, clients, each);
      d = drive(served.config, clients, each);
    }
    daemonFirst = !daemonFirst;
    if (!d.ok || !b.ok) {
      state.SkipWithError("exchange failed");
      return;
    }
    daemonMicros.insert(daemonMicros.end(), d.micros.begin(), d.micros.end());
    bareMicros.insert(bareMicros.end(), b.micros.begin(), b.micros.end());
    daemonSeconds += d.seconds;
    bareSeconds += b.seconds;
  }
  const double daemonMedian = median(daemonMicros);
  const double bareMedian = median(bareMicros);
  state.counters["daemon_median_us"] = daemonMedian;
  state.counters["bare_median_us"] = bareMedian;
  state.counters["median_ratio"] = bareMedian > 0 ? daemonMedian / bareMedian : 0;
  // The same number of exchanges on both sides: the wall times compare
  // throughput, the daemon's over the bare server's as for the medians.
  state.counters["elapsed_ratio"] = bareSeconds > 0 ? daemonSeconds / bareSeconds : 0;
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_StatusAgainstBarePool)->Arg(1)->Arg(16)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace zorv::manager
