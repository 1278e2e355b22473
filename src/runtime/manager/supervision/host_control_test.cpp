/*
 * Tests the host-control functions that follow the enrollment: the root path and backend
 * variables, binding and restoring backend environments, platform and path-boundary validation,
 * and prepareHostControl's tree, refusals and preconditions. Layout builds a production
 * configuration under /run with executable host tools, one reached through a relative link, and
 * the test process must run as root for the expected owners. Each case compares the error text,
 * with the empty string meaning success.
 */
#include "runtime/manager/supervision/host_control.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "runtime/manager/config.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

constexpr const char* kDiffer = "host control paths differ from the Manager enrollment";
constexpr const char* kNotEnrolled = "host control requires explicit Manager enrollment";
constexpr const char* kBoundaries = "host-control and Manager/runtime/upload boundaries overlap";
constexpr const char* kPlatform = "managed host executor requires Linux or Windows amd64";

// Success becomes the empty string, so cases use "" for an accepted result.
std::string textOf(const Status& s) { return s ? "" : s.error().text(); }

Config hostControlConfig(bool on) {
  Config c = testing::validConfig();
  c.hostControl = on;
  return c;
}

TEST(HostControlEnvironmentTest, RootAndVariables) {
  Config on = hostControlConfig(true);
  // The root sits beside the data root, under its parent.
  EXPECT_EQ(hostControlRoot(on), "/var/lib/zorv-runtime/host-control");
  // The network variable names the network directory itself, while the system variable names its
  // requests directory.
  EXPECT_EQ(hostControlEnvironment(on),
            (BackendEnvironment{
                {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
                {"ZORV_GO_NETWORK_CONTROL_DIR", "/var/lib/zorv-runtime/host-control/network"},
                {"ZORV_GO_SYSTEM_ACTION_DIR", "/var/lib/zorv-runtime/host-control/system/requests"},
            }));
  EXPECT_EQ(hostControlEnvironment(hostControlConfig(false)), std::nullopt);
}

TEST(HostControlEnvironmentTest, Bind) {
  const std::string kSystem = "/var/lib/zorv-runtime/host-control/system/requests";
  struct Case {
    std::string name;
    bool on;
    BackendEnvironment env;
    std::string want;
  };
  // Off: only empty values pass, and any non-empty one, the enable flag included, is refused. On:
  // absent or empty variables are filled in, and a path elsewhere or an enable value other than 1
  // is refused.
  const std::vector<Case> cases = {
      {"off, other variables", false, {{"LANG", "C.UTF-8"}}, ""},
      {"off, empty value", false, {{"ZORV_GO_NETWORK_CONTROL_DIR", ""}}, ""},
      {"off, any value", false, {{"ZORV_GO_NETWORK_CONTROL_DIR", "/x"}}, kNotEnrolled},
      {"off, enable flag", false, {{"ZORV_GO_ENABLE_HOST_CONTROL", "1"}}, kNotEnrolled},
      {"on, absent", true, {{"LANG", "C.UTF-8"}}, ""},
      {"on, empty and equal",
       true,
       {{"ZORV_GO_ENABLE_HOST_CONTROL", ""}, {"ZORV_GO_SYSTEM_ACTION_DIR", kSystem}},
       ""},
      {"on, elsewhere", true, {{"ZORV_GO_SYSTEM_ACTION_DIR", "/tmp/requests"}}, kDiffer},
      {"on, enable 0", true, {{"ZORV_GO_ENABLE_HOST_CONTROL", "0"}}, kDiffer},
  };
  for (const auto& c : cases) {
    Config config = hostControlConfig(c.on);
    BackendEnvironment env = c.env;
    EXPECT_EQ(textOf(bindHostControlEnvironment(env, config)), c.want) << c.name;
    // A refused environment is left exactly as it was.
    if (!c.want.empty()) {
      EXPECT_EQ(env, c.env) << c.name << ": a refused environment is left as it was";
    } else if (!c.on) {
      EXPECT_EQ(env, c.env) << c.name;
    } else {
      BackendEnvironment want = *hostControlEnvironment(config);
      want.insert(c.env.begin(), c.env.end());  // keeps the expected values
      EXPECT_EQ(env, want) << c.name;
    }
  }
}

TEST(HostControlEnvironmentTest, RestoredFollowsTheCurrentEnrollment) {
  const BackendEnvironment backup = {{"LANG", "C.UTF-8"},
                                     {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
                                     {"ZORV_GO_SYSTEM_ACTION_DIR", "/old/system/requests"},
                                     {"ZORV_GO_NETWORK_CONTROL_DIR", "/old/network"}};
  // With host control off all three variables are dropped and others kept.
  EXPECT_EQ(restoredHostControlEnvironment(backup, hostControlConfig(false)),
            (BackendEnvironment{{"LANG", "C.UTF-8"}}));
  BackendEnvironment want = *hostControlEnvironment(hostControlConfig(true));
  want["LANG"] = "C.UTF-8";
  // With host control on, the old paths are replaced by the current enrollment's.
  EXPECT_EQ(restoredHostControlEnvironment(backup, hostControlConfig(true)), want);
}

TEST(HostControlRootTest, PlatformAndBoundaries) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  // Linux on any architecture and Windows only on amd64 pass; off skips every check; a root that
  // contains, equals or holds the host-control root, or a relative data root, is an overlap, while
  // a sibling sharing only a name prefix is not.
  const std::vector<Case> cases = {
      {"linux", [](Config&) {}, ""},
      {"linux arm", [](Config& c) { c.platform = "linux-arm"; }, ""},
      {"windows amd64", [](Config& c) { c.platform = "windows-amd64"; }, ""},
      {"windows arm64", [](Config& c) { c.platform = "windows-arm64"; }, kPlatform},
      {"other", [](Config& c) { c.platform = "darwin-amd64"; }, kPlatform},
      {"off ignores everything",
       [](Config& c) {
         c.hostControl = false;
         c.platform = "darwin-amd64";
       },
       ""},
      {"release root is the data root's parent", [](Config& c) { c.releaseRoot = "/var/lib/zorv-runtime"; },
       kBoundaries},
      {"state root is the host-control root",
       [](Config& c) { c.stateRoot = "/var/lib/zorv-runtime/host-control"; }, kBoundaries},
      {"inbox inside", [](Config& c) { c.inbox = "/var/lib/zorv-runtime/host-control/inbox"; }, kBoundaries},
      {"relative root", [](Config& c) { c.runtimeDataRoot = "project"; }, kBoundaries},
      {"sibling with shared prefix", [](Config& c) { c.inbox = "/var/lib/zorv-runtime/host-control2"; }, ""},
  };
  for (const auto& c : cases) {
    Config config = hostControlConfig(true);
    c.change(config);
    EXPECT_EQ(textOf(validateHostControlRoot(config)), c.want) << c.name;
  }
}

struct Entry {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

Entry entryOf(const std::string& path) {
  struct stat st {};
  // lstat so a link is reported as itself; only permission bits are kept.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

void writeExecutable(const std::string& path, mode_t mode) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  // The mode is set explicitly because the stream creates the file under the process umask.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A production layout under /run with stand-in host tools: one direct, one
// through a link, one more direct.
struct Layout {
  static constexpr uid_t kBackend = 65534;

  Layout() {
    EXPECT_EQ(::chmod(t.path().c_str(), 0755), 0);
    for (const char* d : {"bin", "lib", "var", "var/runtime"}) EXPECT_EQ(::mkdir((t / d).c_str(), 0755), 0);
    writeExecutable(t / "bin/nmcli", 0755);
    writeExecutable(t / "lib/busctl.real", 0755);
    // A relative link, so the tool check must resolve it to lib/busctl.real.
    EXPECT_EQ(::symlink("../lib/busctl.real", (t / "bin/busctl").c_str()), 0);
    writeExecutable(t / "bin/systemctl", 0755);
    tools.nmcli = t / "bin/nmcli";
    tools.busctl = t / "bin/busctl";
    tools.systemctl = t / "bin/systemctl";
    config = testing::validConfig();
    config.mode = "production";
    config.hostControl = true;
    // Every root lies under the test tree apart from the host-control root; opt/releases is never
    // created.
    config.stateRoot = t / "var/state";
    config.releaseRoot = t / "opt/releases";
    config.runtimeDataRoot = t / "var/runtime/project";
    config.inbox = t / "var/inbox";
    root = t / "var/runtime/host-control";
  }

  // The backend gid is always kBackend; only the uid varies between cases.
  Status prepare(uid_t uid = kBackend) { return prepareHostControl(uid, kBackend, config, tools); }
  bool rootExists() const {
    struct stat st {};
    return ::lstat(root.c_str(), &st) == 0;
  }

  TestTree t{"/run"};
  process::Tools tools;
  Config config;
  std::string root;
};

constexpr uid_t kBackend = Layout::kBackend;

TEST(PrepareHostControlTest, ProductionTreeOwnersAndModes) {
  Layout l;
  ASSERT_EQ(textOf(l.prepare()), "");
  struct Want {
    std::string rel;
    Entry entry;
  };
  // Manager directories are owned by uid 0 with the backend's group; the backend's directories are
  // its own with mode 0700.
  const std::vector<Want> want = {
      {".", {0750, 0, kBackend}},
      {"system", {0750, 0, kBackend}},
      {"network", {0750, 0, kBackend}},
      {"private", {0700, 0, kBackend}},
      {"system/requests", {0700, kBackend, kBackend}},
      {"network/requests", {0700, kBackend, kBackend}},
      {"network/responses", {0700, kBackend, kBackend}},
  };
  for (const auto& w : want) {
    Entry got = entryOf(l.root + "/" + w.rel);
    EXPECT_EQ(got.mode, w.entry.mode) << w.rel;
    EXPECT_EQ(got.uid, w.entry.uid) << w.rel;
    EXPECT_EQ(got.gid, w.entry.gid) << w.rel;
  }
  // An existing tree passes because it is already protected.
  EXPECT_EQ(textOf(l.prepare()), "") << "a second run accepts the tree";
}

TEST(PrepareHostControlTest, RefusalsLeaveTheTreeAsItWas) {
  Layout l;
  ASSERT_EQ(textOf(l.prepare()), "");
  const std::string responses = l.root + "/network/responses";
  // The backend directory at 0750 is refused, and its mode is not corrected.
  ASSERT_EQ(::chmod(responses.c_str(), 0750), 0);
  EXPECT_EQ(textOf(l.prepare()), "private enrolled user directory required: " + responses);
  EXPECT_EQ(entryOf(responses).mode, 0750U);
  ASSERT_EQ(::chmod(responses.c_str(), 0700), 0);

  const std::string system = l.root + "/system";
  // A group-writable Manager directory is refused before any chmod.
  ASSERT_EQ(::chmod(system.c_str(), 0770), 0);
  EXPECT_EQ(textOf(l.prepare()), "protected host-control directory required");
  EXPECT_EQ(entryOf(system).mode, 0770U);
  ASSERT_EQ(::chmod(system.c_str(), 0750), 0);

  // A Manager directory owned by the backend is refused, and its owner is left as it was.
  ASSERT_EQ(::chown(system.c_str(), kBackend, kBackend), 0);
  EXPECT_EQ(textOf(l.prepare()), "protected host-control directory required");
  EXPECT_EQ(entryOf(system).uid, kBackend);
}

TEST(PrepareHostControlTest, ProductionPreconditions) {
  const std::string kNotRoot = "production manager config/code/state path is not root protected";
  struct Case {
    std::string name;
    std::function<void(Layout&)> arrange;
    std::function<std::string(const Layout&)> want;
    uid_t backend = kBackend;
  };
  // Covers a backend uid of 0, a missing tool, a dangling link naming its target, a tool without
  // execute bits, a directory at a tool path, a group-writable link target and an untrusted parent
  // of the root.
  const std::vector<Case> cases = {
      {"backend uid 0", [](Layout&) {},
       [](const Layout&) { return "root Manager and dedicated host-control backend required"; }, 0},
      {"missing tool", [](Layout& l) { ASSERT_EQ(::unlink(l.tools.nmcli.c_str()), 0); },
       [](const Layout& l) {
         return "required host tool " + l.tools.nmcli + ": lstat " + l.tools.nmcli +
                ": no such file or directory";
       }},
      {"dangling link", [](Layout& l) { ASSERT_EQ(::unlink((l.t / "lib/busctl.real").c_str()), 0); },
       [](const Layout& l) {
         return "required host tool " + l.tools.busctl + ": lstat " + (l.t / "lib/busctl.real") +
                ": no such file or directory";
       }},
      {"not executable", [](Layout& l) { ASSERT_EQ(::chmod(l.tools.systemctl.c_str(), 0644), 0); },
       [](const Layout&) { return "trusted executable host tools required"; }},
      {"directory",
       [](Layout& l) {
         ASSERT_EQ(::unlink(l.tools.nmcli.c_str()), 0);
         ASSERT_EQ(::mkdir(l.tools.nmcli.c_str(), 0755), 0);
       },
       [](const Layout&) { return "trusted executable host tools required"; }},
      {"group-writable link target",
       [](Layout& l) { ASSERT_EQ(::chmod((l.t / "lib/busctl.real").c_str(), 0775), 0); },
       [&](const Layout&) { return kNotRoot; }},
      {"untrusted parent of the root",
       [](Layout& l) { ASSERT_EQ(::chmod((l.t / "var/runtime").c_str(), 0777), 0); },
       [&](const Layout&) { return kNotRoot; }},
  };
  for (const auto& c : cases) {
    // A fresh layout for each case, so earlier cases leave no trace.
    Layout l;
    c.arrange(l);
    EXPECT_EQ(textOf(l.prepare(c.backend)), c.want(l)) << c.name;
    // Every precondition is checked before anything is created.
    EXPECT_FALSE(l.rootExists()) << c.name << ": nothing is created";
  }
}

TEST(PrepareHostControlTest, OffOrDevelopment) {
  Layout l;
  l.config.hostControl = false;
  // Off returns success without creating the root.
  EXPECT_TRUE(l.prepare());
  EXPECT_FALSE(l.rootExists()) << "host control off creates nothing";

  // Development checks no host tool and accepts a shared parent.
  l.config.hostControl = true;
  l.config.mode = "development";
  ASSERT_EQ(::unlink(l.tools.nmcli.c_str()), 0);
  // In development a missing tool and a world-writable parent are both accepted.
  ASSERT_EQ(::chmod((l.t / "var/runtime").c_str(), 0777), 0);
  EXPECT_EQ(textOf(l.prepare()), "");
  // Development still gives the private directory mode 0700.
  EXPECT_EQ(entryOf(l.root + "/private").mode, 0700U);
}

}  // namespace
}  // namespace zorv::manager
