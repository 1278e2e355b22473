#pragma once

// Test-only: a root-owned tree holding what a desktop Viewer reads (its
// enrollment, a release root with signed releases carrying the stand-in
// renderer) and a desktop-owned directory for its private state. The loop
// runs either in-process under DesktopUser or as the harness program,
// started under the desktop account with its standard error read line by
// line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "runtime/manager/config.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "tests/support/desktop_user.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/managed_release.hpp"
#include "tests/support/reachable_copy.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::testing {

inline std::string fakesDir() {
  const char* dir = std::getenv("ZORV_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/fakes";
}

// Runs f as root inside a DesktopUser span, then gives the desktop account
// back; for the root side of a test while the Viewer runs in-process.
template <class F>
void asRoot(F&& f) {
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(::setegid(0), 0);
  f();
  ASSERT_EQ(::setegid(kDesktopGid), 0);
  ASSERT_EQ(::seteuid(kDesktopUid), 0);
}

// What the stand-in renderer printed about one start.
struct RendererStart {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> fds;
  json::Int uid = 0;
};

constexpr auto jsonFields(json::Tag<RendererStart>) {
  using namespace json;
  using R = RendererStart;
  return record<R>("RendererStart", field("argv", &R::argv), field("cwd", &R::cwd), field("env", &R::env),
                   field("fds", &R::fds), field("uid", &R::uid));
}

}  // namespace zorv::testing

namespace zorv::manager::testing {

using zorv::testing::fakesDir;
using zorv::testing::kDesktopGid;
using zorv::testing::kDesktopUid;
using zorv::testing::RendererStart;

class ViewerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    config = withRootsUnder(validConfig(), t.path());
    config.trustedKeys = std::map<std::string, std::string>{{"company-2026", signer.pem()}};
    std::filesystem::create_directories(config.releaseRoot);
    ASSERT_EQ(::chmod(config.releaseRoot.c_str(), 0755), 0);
    renderer = fs::testing::slurp(fakesDir() + "/zorv-fake-renderer");
    ASSERT_FALSE(renderer.empty()) << "stand-in renderer not built";

    enrollment.formatVersion = 1;
    enrollment.mode = "development";
    enrollment.platform = "linux-amd64";
    enrollment.projectId = config.identity.projectId;
    enrollment.profileId = config.identity.profileId;
    enrollment.releaseRoot = config.releaseRoot;
    enrollment.trustedKeys = config.trustedKeys;
    enrollment.backendProtocols = config.backendProtocols;
    enrollment.nativeProtocols = std::vector<json::Int>{31, 32, 33};
    enrollment.backendUid = 1500;
    enrollment.rendererUid = kDesktopUid;
    enrollment.nativeSocketDirectory = "/run/zorv-native";
    enrollment.webUrl = "http://127.0.0.1:8080";
    writeEnrollment();

    std::filesystem::create_directory(t / "desk");
    ASSERT_EQ(::chown((t / "desk").c_str(), kDesktopUid, kDesktopGid), 0);
    ASSERT_EQ(::chmod((t / "desk").c_str(), 0700), 0);
  }

  void writeEnrollment() {
    fs::testing::replaceFile(enrollmentPath(), json::encode(enrollment), 0644, enrollmentPath() + ".tmp");
  }
  std::string enrollmentPath() const { return t / "viewer.json"; }
  std::string state() const { return t / "desk/state"; }
  std::string log() const { return state() + "/renderer-output.log"; }

  // A signed release showing the stand-in through the named renderer.
  ManagedRelease lay(const std::string& buildId, const std::string& kind = "web", bool fullscreen = false) {
    ManagedReleaseSpec spec;
    spec.buildId = buildId;
    spec.payload = {
        {"bin/zorv-webview", renderer}, {"bin/zorv-hmi", renderer}, {"web/index.html", "<html/>"}};
    auto contract = [&](RuntimeContract& c) {
      c.defaultRenderer = kind;
      c.nativeFullscreen = fullscreen;
      if (kind == "native") {
        c.renderers = {"native"};
        c.remoteWeb = false;
        c.nativeProtocol = 31;
      }
    };
    spec.editReport = [&](BuildReport& r) { contract(r.runtime); };
    spec.editManifest = [&](Manifest& m) {
      contract(*m.runtime);
      if (kind == "native") m.target = "native" + m.target.substr(m.target.find('-'));
    };
    return layManagedRelease(config, signer, spec);
  }

  void point(const ManagedRelease& r) {
    const std::string pointer = config.releaseRoot + "/current.json";
    fs::testing::replaceFile(
        pointer, json::encode(LaunchPointer{1, r.name, r.manifest.buildId, r.manifestSha256, "op-1"}), 0644,
        pointer + ".tmp");
  }

  // What the stand-in does on its next starts; the state directory must exist.
  void scenario(const std::string& text) {
    fs::testing::writeFile(state() + "/renderer-scenario", text, 0644);
  }

  // Every start the stand-in logged, in order.
  std::vector<RendererStart> starts() const {
    std::vector<RendererStart> out;
    std::string all = fs::testing::slurp(log());
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      RendererStart s;
      if (json::decodePlain(std::string_view(all).substr(at, end - at), s)) out.push_back(std::move(s));
      at = end + 1;
    }
    return out;
  }

  fs::testing::TestTree t{"/run"};
  zorv::testing::Ed25519Signer signer;
  Config config;
  ViewerEnrollment enrollment;
  std::string renderer;
};

// The harness program under the desktop account. Its standard error is read
// line by line; every wait is bounded.
class HarnessRun {
 public:
  // program is the harness unless another Viewer program is named (the
  // Manager's own executable for its view verb); it is copied beside the
  // stand-in renderer first.
  HarnessRun(const fs::testing::TestTree& t, const std::vector<std::string>& args,
             std::vector<std::string> env = {},
             const std::string& program = fakesDir() + "/zorv-viewer-harness") {
    const std::string bin = t / "bin";
    zorv::testing::reachableCopy(fakesDir() + "/zorv-fake-renderer", bin);
    const std::string copy = zorv::testing::reachableCopy(program, bin);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    env.insert(env.begin(), "ASAN_OPTIONS=detect_leaks=0");
    auto started = process::start({.program = copy,
                                   .args = args,
                                   .env = env,
                                   .dir = "/",
                                   .credential = process::Credential{.uid = kDesktopUid, .gid = kDesktopGid}},
                                  {.errorOutput = fds[1]});
    ::close(fds[1]);
    EXPECT_TRUE(started) << started.error().text();
    if (started) child_.emplace(std::move(*started));
    reader_ = std::thread([this, fd = fds[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl = 0;
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~HarnessRun() {
    if (child_) {
      (void)child_->signal(SIGKILL);
      auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
      (void)child_->wait(ctx);
    }
    if (reader_.joinable()) reader_.join();
  }

  // True once `times` lines starting with prefix were printed.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10),
               int times = 1) {
    auto seen = [&] {
      int n = 0;
      for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
      return n >= times;
    };
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return seen() || ended_; });
    if (!seen()) ADD_FAILURE() << "no \"" << prefix << "\" among:\n" << ::testing::PrintToString(lines_);
    return seen();
  }
  void term() { EXPECT_TRUE(child_->signal(SIGTERM)); }
  // How the program ended, once it did.
  process::ExitStatus ended(std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto [ctx, cancel] = Context::background().withTimeout(limit);
    auto st = child_->wait(ctx);
    EXPECT_TRUE(st) << st.error().text();
    child_.reset();
    if (reader_.joinable()) reader_.join();
    return st.value_or(process::ExitStatus{.code = -1, .signal = 0});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The run's result line after the program ended: "ok" or the error.
  std::string result(std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto [ctx, cancel] = Context::background().withTimeout(limit);
    auto st = child_->wait(ctx);
    EXPECT_TRUE(st) << st.error().text();
    child_.reset();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.starts_with("result: ")) return l.substr(8);
    }
    return "no result";
  }
  // The status lines (the result and anything else printed left out).
  std::vector<std::string> statusLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      for (const char* p : {"running: ", "waiting: ", "unavailable: ", "renderer exited", "closed"}) {
        if (l.starts_with(p)) {
          out.push_back(l);
          break;
        }
      }
    }
    return out;
  }

 private:
  std::optional<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace zorv::manager::testing
