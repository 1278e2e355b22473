// A "status" through the control socket while a mutating command holds the
// operation lock, over a journal whose three releases carry 64 KiB manifests,
// beside what it is made of, measured in the same run: the journal's own read
// and strict decode, and a bare Unix-socket exchange of the same bytes.
// Each reports the median and the 99th percentile of one exchange.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

Release bigRelease(const std::string& name) {
  Release r;
  r.name = name;
  r.manifest.formatVersion = 4;
  r.manifest.buildId = "b1";
  for (int i = 0; r.manifest.hashes.size() * 100 < 65536; ++i) {
    r.manifest.hashes["payload/file-" + std::to_string(i) + ".bin"] = std::string(64, 'a');
  }
  r.manifestSha256 = std::string(64, 'c');
  return r;
}

// A daemon over a private tree whose journal names three large releases,
// serving its socket, with the operation lock held as a command would.
struct Served {
  Served() {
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
    j.current = bigRelease("b1-current");
    j.previous = bigRelease("b1-previous");
    j.candidate = bigRelease("b1-candidate");
    std::ofstream(daemon->Manager.journalPath()) << json::encode(j, true);
    daemon->set(BootStatus{.state = "working", .message = "activate"});
    daemon->operation.wait();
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
    if (daemon) daemon->operation.release();
  }

  fs::testing::TestTree tree{"/run"};
  Config config;
  std::unique_ptr<Daemon> daemon;
  std::pair<Context, CancelFunc> run = Context::background().withCancel();
  std::optional<ControlTasks> tasks;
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

}  // namespace
}  // namespace zorv::manager
