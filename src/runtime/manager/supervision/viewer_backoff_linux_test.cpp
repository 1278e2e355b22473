#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/clock.hpp"
#include "runtime/manager/releases/release.hpp"
#include "runtime/manager/supervision/viewer_linux.hpp"
#include "tests/support/viewer_fixture.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using zorv::testing::asRoot;

// The loop in this process under the desktop account, on a clock that moves
// one poll interval per tick, so delays are exact whatever the machine's load.
class ViewerBackoff : public testing::ViewerFixture {
 protected:
  struct Line {
    time::Duration at;
    std::string text;
  };

  // Runs until onLine, called on the loop's thread, returns true.
  Status run(const std::function<bool(const Line&)>& onLine) {
    time::FakeClock clock;
    const time::Instant start = clock.now();
    auto [bounded, cancelBound] = Context::background().withTimeout(30s);
    auto [ctx, stop] = bounded.withCancel();
    ViewerLoopHooks hooks{.clock = &clock,
                          .tick = [&clock](const Context& c, std::chrono::nanoseconds interval) {
                            clock.advance(interval);
                            return c.sleepFor(1ms);
                          }};
    // What the loop reports after the stop was asked for (a renderer that
    // exits at once may still be seen before the loop looks at its context)
    // is not part of the run.
    bool stopping = false;
    auto report = [&](std::string_view text) {
      if (stopping) return;
      lines.push_back({clock.now() - start, std::string(text)});
      if (onLine(lines.back())) {
        stopping = true;
        stop();
      }
    };
    zorv::testing::DesktopUser desk;
    Status st = RunViewer(ctx, enrollmentPath(), state(), true, 1s, report, hooks);
    EXPECT_FALSE(bounded.done()) << "the run hit the test's bound";
    return st;
  }

  // The time from each line starting with `from` to the next line.
  std::vector<time::Duration> gapsAfter(const std::string& from) const {
    std::vector<time::Duration> out;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].text.starts_with(from)) out.push_back(lines[i + 1].at - lines[i].at);
    }
    return out;
  }

  void NoRepeatedLine() const {
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].text, lines[i - 1].text) << i;
  }

  void prepare() {
    std::filesystem::create_directory(state());
    ASSERT_EQ(::chown(state().c_str(), zorv::testing::kDesktopUid, zorv::testing::kDesktopGid), 0);
    ASSERT_EQ(::chmod(state().c_str(), 0700), 0);
    scenario("exit 1 0");
  }

  std::vector<Line> lines;
};

TEST_F(ViewerBackoff, DoublesAfterEachStartAndANewSelectionResetsIt) {
  const auto one = lay("build-1");
  const auto two = lay("build-2");
  point(one);
  prepare();
  int exits = 0;
  int secondRuns = 0;
  Status st = run([&](const Line& l) {
    if (l.text == "renderer exited; waiting before restart" && ++exits == 7) asRoot([&] { point(two); });
    return l.text == "running: build-2" && ++secondRuns == 2;
  });
  EXPECT_TRUE(st) << st.error().text();
  NoRepeatedLine();
  // The new release starts on the next cycle, and its first failure waits
  // 2 s again.
  EXPECT_EQ(gapsAfter("renderer exited"), (std::vector<time::Duration>{2s, 4s, 8s, 16s, 30s, 30s, 1s, 2s}));
}

TEST_F(ViewerBackoff, AReleaseDamagedAfterItsSelectionIsUnavailableWithoutDoubling) {
  const auto one = lay("build-1");
  point(one);
  prepare();
  const std::string page = one.dir + "/web/index.html";
  const std::string original = fs::testing::slurp(page);
  std::string validatorError;
  Status st = run([&](const Line& l) {
    if (l.text == "renderer exited; waiting before restart" && validatorError.empty()) {
      asRoot([&] {
        fs::testing::replaceFile(page, original + "!", 0644, t / "page.staged");
        auto damaged = viewerRelease(Context::background(), enrollment);
        ASSERT_FALSE(damaged);
        validatorError = damaged.error().text();
      });
    }
    if (l.text.starts_with("unavailable: ")) {
      asRoot([&] { fs::testing::replaceFile(page, original, 0644, t / "page.staged"); });
    }
    return l.text == "running: build-1" && lines.size() > 1;
  });
  EXPECT_TRUE(st) << st.error().text();
  std::string seen;
  for (const Line& l : lines) seen += l.text + "\n";
  ASSERT_EQ(lines.size(), 4u) << seen;
  EXPECT_EQ(lines[2].text, "unavailable: " + validatorError);
  // Two seconds after the exit, then the same two seconds again.
  EXPECT_EQ(lines[2].at - lines[1].at, 2s);
  EXPECT_EQ(lines[3].at - lines[2].at, 2s);
}

TEST_F(ViewerBackoff, AFailedStartCountsAsAStart) {
  const auto one = lay("build-1");
  point(one);
  prepare();
  const std::string program = one.dir + "/bin/zorv-webview";
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
  Status st = run([&](const Line& l) {
    if (l.text.starts_with("unavailable: ")) asRoot([&] { ASSERT_EQ(::chmod(program.c_str(), 0755), 0); });
    return l.text == "running: build-1" && lines.size() > 2;
  });
  EXPECT_TRUE(st) << st.error().text();
  std::string seen;
  for (const Line& l : lines) seen += l.text + "\n";
  ASSERT_EQ(lines.size(), 4u) << seen;
  EXPECT_TRUE(lines[0].text.starts_with("unavailable: fork/exec " + program)) << lines[0].text;
  EXPECT_EQ(lines[1].text, "running: build-1");
  EXPECT_EQ(lines[1].at - lines[0].at, 1s);
  // The failed start doubled the back-off once, this start once more.
  EXPECT_EQ(lines[3].at - lines[2].at, 4s);
}

TEST_F(ViewerBackoff, PollIntervalIsBounded) {
  prepare();
  struct Case {
    std::chrono::nanoseconds interval;
    bool accepted;
  };
  for (const auto& c :
       {Case{10ms, false}, Case{11s, false}, Case{20ms, true}, Case{10s, true}, Case{0ns, true}}) {
    auto [ctx, cancel] = Context::background().withCancel();
    cancel();
    zorv::testing::DesktopUser desk;
    Status st = RunViewer(ctx, enrollmentPath(), state(), true, c.interval);
    EXPECT_EQ(st ? "ok" : st.error().text(), c.accepted ? "ok" : "bounded viewer polling required")
        << c.interval.count();
  }
}

}  // namespace
}  // namespace zorv::manager
