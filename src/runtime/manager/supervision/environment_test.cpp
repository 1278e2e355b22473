/*
 * Tests the backend environment functions end to end: the allow-list and bounds check on a
 * settings map, the load of the effective settings with and without the override file under the
 * state root, the refusal of links and of untrusted parents in production mode, the fixed order of
 * the process environment, and the native renderer entries. The table-driven cases compare the
 * error text of each call with an expected string, where an empty string pairs with a map that is
 * accepted. The fixture gives each load test its own tree as the state root, so override files
 * never leak between tests.
 */
#include "runtime/manager/supervision/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/manager/supervision/process.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;

// The bound is inclusive: 8192 bytes pass and 8193 fail. Names match case-sensitively, so a
// lower-case spelling of an allowed name is refused. An empty SQLite file next to a URL is
// accepted, so an empty value does not count as a second database provider, and a map with no
// provider at all is also accepted.
TEST(BackendEnvironment, AllowListAndBounds) {
  struct Case {
    const char* name;
    BackendEnvironment env;
    const char* want;
  };
  const Case cases[] = {
      {"every allowed name",
       {{"ZORV_GO_AUTH_SECRET", "s"},
        {"ZORV_GO_SQLITE_FILE", "/var/lib/zorv/a.db"},
        {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
        {"ZORV_GO_SYSTEM_ACTION_DIR", "/x"},
        {"ZORV_GO_NETWORK_CONTROL_DIR", "/y"},
        {"FRAME_ALLOWED_ORIGINS", "https://scada.example http://10.0.0.7:8080"}},
       ""},
      {"value of 8192 bytes", {{"ZORV_GO_AUTH_SECRET", std::string(8192, 'a')}}, ""},
      {"value of 8193 bytes",
       {{"ZORV_GO_AUTH_SECRET", std::string(8193, 'a')}},
       "unsupported backend environment setting"},
      {"NUL in a value",
       {{"ZORV_GO_AUTH_SECRET", std::string("a\0b", 3)}},
       "unsupported backend environment setting"},
      {"unlisted name", {{"PATH", "/bin"}}, "unsupported backend environment setting"},
      {"name differing in case", {{"zorv_go_auth_secret", "s"}}, "unsupported backend environment setting"},
      {"both database providers",
       {{"ZORV_GO_SQLITE_FILE", "/a.db"}, {"ZORV_GO_DATABASE_URL", "mysql://db"}},
       "one backend database provider required"},
      {"empty SQLite file beside a URL",
       {{"ZORV_GO_SQLITE_FILE", ""}, {"ZORV_GO_DATABASE_URL", "mysql://db"}},
       ""},
      {"no database provider", {}, ""},
      {"frame origin with a path",
       {{"FRAME_ALLOWED_ORIGINS", "https://a.example/x"}},
       "invalid backend frame origin policy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(validateBackendEnvironment(c.env)), c.want) << c.name;
  }
}

// Points the state root at a fresh tree and creates its data directory, so the override file's
// parent exists before any test writes it.
class LoadBackendEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    config.stateRoot = tree.path();
    std::filesystem::create_directories(tree / "data");
  }
  std::string overridePath() { return tree / "data/backend-environment.json"; }
  // Truncates on each write, so a loop that writes several overrides never sees text left from the
  // case before.
  void writeOverride(const std::string& text) { std::ofstream(overridePath(), std::ios::trunc) << text; }

  TestTree tree;
  Config config = testing::validConfig();
  // Stands as the private settings' map; its two entries are what the load returns when no
  // override file exists.
  const BackendEnvironment privateMap{{"ZORV_GO_AUTH_SECRET", "private"}, {"ZORV_GO_SQLITE_FILE", "/a.db"}};
};

TEST_F(LoadBackendEnvironment, WithoutOverrideCopiesThePrivateSettings) {
  auto env = loadBackendEnvironment(privateMap, config);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(*env, privateMap);
}

TEST_F(LoadBackendEnvironment, OverrideReplacesThePrivateSettingsWhole) {
  writeOverride(R"({"ZORV_GO_DATABASE_URL":"mysql://db"})");
  auto env = loadBackendEnvironment(privateMap, config);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(*env, (BackendEnvironment{{"ZORV_GO_DATABASE_URL", "mysql://db"}}));
  // The override replaces the private map in the result only; the input map still holds its two
  // entries afterwards.
  EXPECT_EQ(privateMap.size(), 2U);
}

TEST_F(LoadBackendEnvironment, EmptyOverrideLeavesOnlyHostControl) {
  writeOverride("{}");
  auto env = loadBackendEnvironment(privateMap, config);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_TRUE(env->empty());

  // With host control enrolled, the load completes even an empty override with the three
  // host-control variables. Their paths sit under the host-control directory beside the runtime
  // data root.
  config.hostControl = true;
  env = loadBackendEnvironment(privateMap, config);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(*env, (BackendEnvironment{
                      {"ZORV_GO_ENABLE_HOST_CONTROL", "1"},
                      {"ZORV_GO_NETWORK_CONTROL_DIR", "/var/lib/zorv-runtime/host-control/network"},
                      {"ZORV_GO_SYSTEM_ACTION_DIR", "/var/lib/zorv-runtime/host-control/system/requests"},
                  }));
}

// A null `want` asserts only that the load fails, without pinning the parser's message. The
// oversized case wraps 65,536 bytes in JSON, which passes the read limit, so it is refused as an
// unbounded file before any parsing.
TEST_F(LoadBackendEnvironment, DamagedOverrideStopsTheLoad) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"non-string member", R"({"ZORV_GO_AUTH_SECRET":1})", nullptr},
      {"duplicate key", R"({"ZORV_GO_AUTH_SECRET":"a","ZORV_GO_AUTH_SECRET":"b"})",
       "duplicate JSON property"},
      {"trailing content", R"({} {})", "trailing JSON content"},
      {"over 65,536 bytes", "{\"ZORV_GO_AUTH_SECRET\":\"" + std::string(65536, 'a') + "\"}",
       "regular bounded file required: backend-environment.json"},
      {"unlisted name", R"({"HOME":"/root"})", "unsupported backend environment setting"},
      {"host control without enrollment", R"({"ZORV_GO_NETWORK_CONTROL_DIR":"/n"})",
       "host control requires explicit Manager enrollment"},
  };
  for (const auto& c : cases) {
    writeOverride(c.text);
    auto env = loadBackendEnvironment(privateMap, config);
    ASSERT_FALSE(env) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(env.error().text(), c.want) << c.name;
    }
  }
}

// The link points at a valid empty object, so the refusal comes from the override path being a
// link, not from its content.
TEST_F(LoadBackendEnvironment, OverrideLinkIsRefused) {
  std::ofstream(tree / "elsewhere.json") << "{}";
  ASSERT_EQ(::symlink((tree / "elsewhere.json").c_str(), overridePath().c_str()), 0);
  EXPECT_FALSE(loadBackendEnvironment(privateMap, config));
}

// The tree is set to 0755 so that its own mode cannot be the reason for a refusal; only the parent
// directory differs between the two runs.
TEST(LoadBackendEnvironmentProduction, OverrideMustBeATrustedPath) {
  for (const char* parent : {"/tmp", "/run"}) {
    TestTree tree(parent);
    ASSERT_EQ(::chmod(tree.path().c_str(), 0755), 0);
    std::filesystem::create_directories(tree / "data");
    std::ofstream(tree / "data/backend-environment.json") << "{}";
    Config config = testing::validConfig();
    config.mode = "production";
    config.stateRoot = tree.path();
    auto env = loadBackendEnvironment({}, config);
    // /tmp is writable by everyone; a tree under /run is root's alone.
    EXPECT_EQ(bool(env), std::string(parent) == "/run") << parent;
  }
}

// Settings follow the base in ascending byte order of their names, so FRAME_ALLOWED_ORIGINS comes
// before ZORV_GO_SQLITE_FILE. An empty value still yields a `NAME=` entry. HOME and TMPDIR are the
// runtime data root with `/home` and `/cache` appended.
TEST(ProcessEnvironment, BaseThenSettingsInNameOrder) {
  BackendEnvironment settings{{"ZORV_GO_SQLITE_FILE", "/a.db"}, {"FRAME_ALLOWED_ORIGINS", ""}};
  EXPECT_EQ(processEnvironment(settings, "/var/lib/zorv-runtime/project"),
            (std::vector<std::string>{
                "PATH=/usr/local/bin:/usr/bin:/bin",
                "LANG=C.UTF-8",
                "HOME=/var/lib/zorv-runtime/project/home",
                "TMPDIR=/var/lib/zorv-runtime/project/cache",
                "FRAME_ALLOWED_ORIGINS=",
                "ZORV_GO_SQLITE_FILE=/a.db",
            }));
}

// Without a socket directory the result is empty even though renderer ids are unset. With one, the
// three entries follow. Setting a Windows SID on top of that makes the same options fail.
TEST(NativeProcessEnvironment, EntriesOnlyWithASocketDirectory) {
  Config config = testing::validConfig();
  ProcessOptions o;
  auto none = nativeProcessEnvironment(config, o);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  o.NativeSocketDirectory = "/run/zorv-native";
  o.RendererUID = 1001;
  o.RendererGID = 1002;
  auto entries = nativeProcessEnvironment(config, o);
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<std::string>{"ZORV_GO_NATIVE_SOCKET_DIRECTORY=/run/zorv-native",
                                                "ZORV_GO_NATIVE_RENDERER_UID=1001",
                                                "ZORV_GO_NATIVE_RENDERER_GID=1002"}));

  o.WindowsRendererSID = "S-1-5-21";
  auto refused = nativeProcessEnvironment(config, o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Windows desktop SID is not a Unix account override");
}

}  // namespace
}  // namespace zorv::manager
