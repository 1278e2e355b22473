// A steady Viewer: one release selected, its renderer running, polling every
// 20 ms for 10 s. A steady display should cost only the reads of four small
// files per cycle: the figures are the loop's CPU time and how many times it
// resolved (validated) the release, counted as opens of the release's
// manifest, one expected.

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "runtime/manager/supervision/viewer_linux.hpp"
#include "tests/support/viewer_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The fixture's tree and releases without a test around them.
class SteadyViewer : public testing::ViewerFixture {
 public:
  void TestBody() override {}
  using ViewerFixture::enrollmentPath;
  using ViewerFixture::state;
  void prepare() {
    SetUp();
    release = lay("build-1");
    point(release);
    std::filesystem::create_directory(state());
    ::chown(state().c_str(), zorv::testing::kDesktopUid, zorv::testing::kDesktopGid);
    ::chmod(state().c_str(), 0700);
    scenario("run");
  }
  testing::ManagedRelease release;
};

void BM_SteadyViewer(benchmark::State& st) {
  SteadyViewer v;
  v.prepare();
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ::inotify_add_watch(watch, v.release.dir.c_str(), IN_OPEN);
  for (auto _ : st) {
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    std::string lines;
    auto report = [&](std::string_view l) { lines += std::string(l) + "; "; };
    const double before = cpuSeconds();
    Status result;
    {
      zorv::testing::DesktopUser desk;
      result = RunViewer(ctx, v.enrollmentPath(), v.state(), true, 20ms, report);
    }
    const double cpu = cpuSeconds() - before;
    int resolutions = 0;
    alignas(inotify_event) char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(watch, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string(e->name) == "manifest.json") ++resolutions;
        p += sizeof(inotify_event) + e->len;
      }
    }
    st.counters["cpu_ms"] = cpu * 1000;
    st.counters["resolutions"] = resolutions;
    st.SetLabel((result ? std::string("ok") : result.error().text()) + "; " + lines);
  }
  ::close(watch);
}
BENCHMARK(BM_SteadyViewer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace zorv::manager
