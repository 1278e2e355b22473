// The demo's first activation through the built executable, split by stage
// as it lands on disk: every save of the activation journal and the
// backend's process record is an atomic rename into <stateRoot>/data, stamped
// here as it arrives. The stages:
//   backup     "stopped" to "backed_up" (the state archive written and verified)
//   switch     "backed_up" to "starting" (state preparation and the pointer)
//   start      "starting" to the first process record (the fenced launch)
//   readiness  that record to "committing"
// Beside it, in the same run, one derivation of the backup key: the backup
// used to derive the key a second time to verify the archive it had just
// sealed, and does nothing else differently, so that derivation added to the
// backup stage is the backup stage as it was. Medians over the iterations.
// The goal: backup_ratio (the backup stage over the one it was) <= 0.6. Read
// it from the release build.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/database/container.hpp"
#include "tests/cli/pilot_fixture.hpp"

namespace zorv::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct Landed {
  Clock::time_point at;
  std::string name;
  std::string content;  // as read when the rename was seen
};

// The names renamed into a directory, in order, stamped as they arrive.
class RenameStamps {
 public:
  explicit RenameStamps(const std::string& dir) : dir_(dir), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    reader_ = std::thread([this] { readUntilStopped(); });
  }
  ~RenameStamps() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  RenameStamps(const RenameStamps&) = delete;
  RenameStamps& operator=(const RenameStamps&) = delete;

  [[nodiscard]] bool watching() const { return fd_ >= 0; }

  // Everything landed so far, the events still queued included; the
  // stamping stops.
  std::vector<Landed> landed() {
    stop();
    if (fd_ >= 0) readQueued();
    return landed_;
  }

 private:
  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  void readUntilStopped() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 20) > 0) readQueued();
    }
  }

  void readQueued() {
    alignas(inotify_event) std::array<char, 8192> buf{};
    const auto now = Clock::now();
    for (ssize_t n; (n = ::read(fd_, buf.data(), buf.size())) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
        if (e->len > 0) {
          std::string name(e->name);
          landed_.push_back({now, name, fs::testing::slurp(dir_ + "/" + name)});
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::string dir_;
  int fd_;
  std::atomic<bool> stop_{false};
  // Written by the reader alone until it is joined.
  std::vector<Landed> landed_;
  std::thread reader_;
};

// The journal's saves of a first activation, in order.
const std::vector<std::string> kPhases = {"stopping",        "stopped",    "backed_up",
                                          "preparing_state", "activating", "starting",
                                          "committing",      "enabling",   "active"};

// The top-level "phase" of a journal as saved.
std::string phaseOf(const std::string& journal) {
  const std::size_t key = journal.find("\"phase\"");
  if (key == std::string::npos) return "";
  const std::size_t open = journal.find('"', journal.find(':', key));
  const std::size_t close = journal.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return journal.substr(open + 1, close - open - 1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One derivation of the backup key, as sealing and verifying a container
// each did.
double derivationMs() {
  const std::string passphrase(32, 'p');
  const std::array<std::uint8_t, 16> salt{};
  const auto from = Clock::now();
  auto cipher = database::backupCipher(passphrase, salt);
  benchmark::DoNotOptimize(cipher);
  return ms(Clock::now() - from);
}

void ActivationStages(benchmark::State& state) {
  std::map<std::string, std::vector<double>> figures;
  for (auto _ : state) {
    state.PauseTiming();
    testing::Pilot pilot;
    const std::string release = pilot.stage();
    RenameStamps stamps(pilot.config.stateRoot + "/data");
    if (!stamps.watching()) {
      state.SkipWithError("inotify unavailable");
      return;
    }
    state.ResumeTiming();
    const auto begun = Clock::now();
    testing::Outcome activated = pilot.direct("activate", {"--release", release});
    const auto ended = Clock::now();
    state.PauseTiming();
    if (activated.code != 0) {
      state.SkipWithError(("activation refused: " + activated.err).c_str());
      return;
    }
    // A save read back may already be a later one, and two renames of the
    // same name may reach the queue as one event: a phase lands no later
    // than the first save seen at it or past it.
    std::map<std::string, Clock::time_point> at;
    std::size_t reached = 0;
    for (const Landed& l : stamps.landed()) {
      if (l.name == "journal.json") {
        const auto i = std::find(kPhases.begin(), kPhases.end(), phaseOf(l.content)) - kPhases.begin();
        for (; i < std::ssize(kPhases) && reached <= static_cast<std::size_t>(i); ++reached) {
          at.emplace(kPhases[reached], l.at);
        }
      }
      if (l.name == "backend-process.json" && at.contains("starting")) at.emplace("recorded", l.at);
    }
    if (reached != kPhases.size() || !at.contains("recorded")) {
      state.SkipWithError(("journal phases seen: " + std::to_string(reached)).c_str());
      return;
    }
    figures["activation_ms"].push_back(ms(ended - begun));
    figures["backup_ms"].push_back(ms(at["backed_up"] - at["stopped"]));
    figures["switch_ms"].push_back(ms(at["starting"] - at["backed_up"]));
    figures["start_ms"].push_back(ms(at["recorded"] - at["starting"]));
    figures["readiness_ms"].push_back(ms(at["committing"] - at["recorded"]));
    figures["derivation_ms"].push_back(derivationMs());
    state.ResumeTiming();
  }
  for (const auto& [name, values] : figures) state.counters[name] = median(values);
  const double backup = state.counters["backup_ms"];
  const double before = backup + state.counters["derivation_ms"];
  state.counters["backup_before_ms"] = before;
  state.counters["backup_ratio"] = before > 0 ? backup / before : 0;
  state.SetLabel("goal: backup_ratio <= 0.6");
}

BENCHMARK(ActivationStages)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorv::cli
