#include "runtime/manager/provisioning/provision_linux.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fault.hpp"
#include "core/platform/config.hpp"
#include "core/remoteweb/setup.hpp"
#include "core/remoteweb/state.hpp"
#include "runtime/manager/control.hpp"
#include "runtime/manager/provisioning/provision_linux_fixture.hpp"
#include "runtime/manager/releases/activation.hpp"
#include "runtime/manager/state/initial_owner.hpp"
#include "runtime/manager/sudoers_rule.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/small_fs.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace zorv::manager {
namespace {

using namespace std::chrono_literals;
using fs::testing::slurp;
using fs::testing::writeFile;
using testing::ProvisionHostTree;

struct Entry {
  char kind;  // 'd' directory, 'f' file, 'l' link
  uid_t uid;
  gid_t gid;
  mode_t mode;  // permission bits; 0 for a link
  std::string linkText;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.kind << " " << e.uid << ":" << e.gid << " " << std::oct << e.mode << std::dec << " "
            << e.linkText;
}

Entry entryOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {'-', 0, 0, 0, ""};
  if (S_ISLNK(st.st_mode))
    return {'l', st.st_uid, st.st_gid, 0, std::filesystem::read_symlink(path).string()};
  return {S_ISDIR(st.st_mode) ? 'd' : 'f', st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), ""};
}

std::string sha256Hex(const std::string& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// What a tree holds apart from the stand-ins' own records and the running
// service's: bytes, modes and owners, not times.
std::map<std::string, std::tuple<mode_t, uid_t, std::string>> installedState(const ProvisionHostTree& h) {
  std::map<std::string, std::tuple<mode_t, uid_t, std::string>> out;
  for (const auto& [path, e] : zorv::testing::treeState(h.r)) {
    const std::string name = std::filesystem::path(path).filename();
    if (path.starts_with(h.r + "/usr/bin/") || path.starts_with(h.r + "/usr/sbin/") ||
        name.starts_with("fake-manager.") || name.starts_with("manager")) {
      continue;
    }
    out[path] = {e.mode, e.uid, e.bytes};
  }
  return out;
}

TEST(ProvisionLinux, FreshHostInstallsTheInactiveManagerAndASecondRunChangesNothing) {
  ProvisionHostTree h;
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(json::encode(*result),
            R"({"installed":true,"managerVersion":"0.50.0","serviceEnabled":true,)"
            R"("managerState":"inactive","backendStarted":false,"desktopChanged":false})");

  const provisionReceipt receipt = h.receipt();
  const std::string exeSha = sha256Hex(slurp(h.paths.runningExecutable));
  EXPECT_EQ(receipt.phase, "complete");
  EXPECT_EQ(receipt.formatVersion, 1);
  EXPECT_EQ(receipt.version, "0.50.0");
  EXPECT_EQ(receipt.binarySha256, exeSha);
  EXPECT_EQ(receipt.requestSha256, provisionRequestDigest(h.request));
  EXPECT_EQ(receipt.initialOwnerVersion, 1);
  EXPECT_FALSE(receipt.remoteWeb);
  auto backend = h.host.users.byName("zorv-runtime");
  ASSERT_TRUE(backend);
  EXPECT_EQ(receipt.backendUid, backend->uid);
  EXPECT_EQ(receipt.backendGid, backend->gid);
  EXPECT_EQ(backend->home, h.paths.runtimeDataRoot + "/home");

  const uid_t bu = backend->uid;
  const gid_t bg = backend->gid;
  const std::string release = h.paths.codeRoot + "/0.50.0-" + exeSha.substr(0, 16);
  const std::string exe = release + "/zorv-runtime-manager";
  const std::string home = h.r + "/home/ops";
  const std::map<std::string, Entry> layout = {
      {h.paths.stateRoot, {'d', 0, 0, 0700, ""}},
      {h.paths.provisionReceipt, {'f', 0, 0, 0600, ""}},
      {h.paths.provisionLock, {'f', 0, 0, 0600, ""}},
      {h.paths.stateRoot + "/data", {'d', 0, 0, 0700, ""}},
      {h.paths.stateRoot + "/cache", {'d', 0, 0, 0700, ""}},
      {h.paths.stateRoot + "/backups", {'d', 0, 0, 0700, ""}},
      {h.paths.releaseRoot, {'d', 0, 0, 0755, ""}},
      {h.r + "/var/lib/zorv-runtime", {'d', 0, 0, 0755, ""}},
      {h.paths.configDir, {'d', 0, 0, 0755, ""}},
      {h.r + "/usr/local/libexec", {'d', 0, 0, 0755, ""}},
      {release, {'d', 0, 0, 0755, ""}},
      {h.paths.codeRoot, {'d', 0, 0, 0755, ""}},
      {h.paths.runtimeDataRoot, {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/home", {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/data", {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/logs", {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/cache", {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/releases", {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/backups", {'d', bu, bg, 0700, ""}},
      {h.paths.runtimeDataRoot + "/data/config.json",
       {'f', bu, bg, entryOf(h.paths.runtimeDataRoot + "/data/config.json").mode, ""}},
      {h.paths.runtimeDataRoot + "/data/machine.key",
       {'f', bu, bg, entryOf(h.paths.runtimeDataRoot + "/data/machine.key").mode, ""}},
      {home + "/.local", {'d', 1000, 1000, 0700, ""}},
      {home + "/.local/share", {'d', 1000, 1000, 0700, ""}},
      {home + "/.local/share/zorv-runtime", {'d', 1000, 1000, 0700, ""}},
      {home + "/.local/share/zorv-runtime/inbox", {'d', 1000, 1000, 0700, ""}},
      {exe, {'f', 0, 0, 0755, ""}},
      {h.paths.enrollment, {'f', 0, 0, 0600, ""}},
      {h.paths.privateSettings, {'f', 0, 0, 0600, ""}},
      {h.paths.viewerEnrollment, {'f', 0, 0, 0644, ""}},
      {h.paths.mainUnit, {'f', 0, 0, 0644, ""}},
      {h.paths.sudoersInclude, {'f', 0, 0, 0440, ""}},
      {h.paths.tmpfilesConfig, {'f', 0, 0, 0644, ""}},
      {h.paths.desktopEntry, {'f', 0, 0, 0644, ""}},
      {h.paths.controlAlias, {'l', 0, 0, 0, exe}},
      {h.paths.sudoersPolicy, {'f', 0, 0, 0440, ""}},
      {h.paths.sudoersBackup, {'f', 0, 0, 0600, ""}},
      {h.paths.runDirectory, {'d', 0, 0, 0755, ""}},
      {h.paths.nativeSocketDirectory, {'d', bu, 1002, 02710, ""}},
  };
  for (const auto& [path, want] : layout) EXPECT_EQ(entryOf(path), want) << path;
  EXPECT_EQ(slurp(exe), slurp(h.paths.runningExecutable));
  EXPECT_EQ(slurp(h.paths.sudoersBackup), "root ALL=(ALL:ALL) ALL\n");
  EXPECT_FALSE(std::filesystem::exists(h.paths.releaseRoot + "/current.json"));

  // The commands, in order, with their exact arguments.
  EXPECT_EQ(h.calls("useradd"), "--system --user-group --home-dir " + h.paths.runtimeDataRoot +
                                    "/home --no-create-home --shell " + h.host.tools.nologin +
                                    " zorv-runtime\n");
  // The rule's private copy, the placed rule, the new policy's copy, the
  // policy.
  const std::string visudo = h.calls("visudo");
  const std::string placed = "\n-c -f " + h.paths.sudoersInclude + "\n-c -f " + h.r + "/etc/.zorv-sudoers-";
  EXPECT_TRUE(visudo.starts_with("-c -f " + h.paths.stateRoot + "/.zorv-sudoers-")) << visudo;
  EXPECT_NE(visudo.find(placed), std::string::npos) << visudo;
  EXPECT_EQ(std::ranges::count(visudo.substr(0, visudo.find(placed)), '\n'), 0) << visudo;
  EXPECT_TRUE(visudo.ends_with("\n-c\n")) << visudo;
  EXPECT_EQ(h.calls("systemd-tmpfiles"), "--create " + h.paths.tmpfilesConfig + "\n");
  EXPECT_EQ(h.calls("systemctl"),
            "daemon-reload\nenable --now zorv-runtime-manager.service\n"
            "is-enabled --quiet zorv-runtime-manager.service\n");

  // The Runtime's own store opens what the run created.
  auto store = platform::Store::open(h.paths.runtimeDataRoot + "/data/config.json",
                                     std::string(platform::kRuntimeStoreLabel));
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Load()) << "the store opens with the Runtime's label";

  Config config;
  ASSERT_TRUE(json::decodeStrict(slurp(h.paths.enrollment), config));
  auto owner = readInitialOwner(config);
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->has_value()) << "the initial-owner record is written";

  // Complete: every check and command again, every file as it was.
  const auto before = installedState(h);
  auto again = h.run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(installedState(h), before);
  EXPECT_EQ(h.receipt().phase, "complete");
  EXPECT_EQ(std::ranges::count(h.calls("useradd"), '\n'), 1) << "no second account";
  EXPECT_EQ(h.calls("systemctl"),
            "daemon-reload\nenable --now zorv-runtime-manager.service\n"
            "is-enabled --quiet zorv-runtime-manager.service\n"
            "daemon-reload\nenable --now zorv-runtime-manager.service\n"
            "is-enabled --quiet zorv-runtime-manager.service\n");
}

// Steps before the first write, in order: each refusal leaves the tree
// exactly as it was (no receipt, no lock file, no account).
TEST(ProvisionLinux, ChecksBeforeAnyWriteRefuseAndLeaveTheHostUntouched) {
  struct Case {
    std::string name;
    std::function<void(ProvisionHostTree&)> arrange;
    std::string want;  // "<tree>" stands for the tree's path
    std::string version = "0.50.0";
  };
  const std::string ops = "ops:x:1000:1000::<tree>/home/ops:/bin/sh\n";
  const auto passwd = [](ProvisionHostTree& h, const std::string& from, const std::string& to) {
    std::string text = slurp(h.paths.passwdFile);
    text.replace(text.find(from), from.size(), to);
    writeFile(h.paths.passwdFile, text, 0644);
  };
  std::vector<Case> cases = {
      {"a version outside the pattern", [](ProvisionHostTree&) {},
       "explicit privileged Linux installer required", "0.50"},
      {"no systemd", [](ProvisionHostTree& h) { std::filesystem::remove(h.paths.systemdRuntimeDirectory); },
       "running systemd host required"},
      {"a tool others may write",
       [](ProvisionHostTree& h) {
         std::filesystem::permissions(h.host.tools.visudo, std::filesystem::perms(0757));
       },
       "production manager config/code/state path is not root protected"},
      {"a request group may read", [](ProvisionHostTree& h) { h.writeRequest(h.request, 0640); },
       "owner-only provisioning request required"},
      {"a request behind a link",
       [](ProvisionHostTree& h) {
         std::filesystem::rename(h.requestPath(), h.r + "/elsewhere.json");
         std::filesystem::create_symlink(h.r + "/elsewhere.json", h.requestPath());
       },
       "regular bounded file required: request.json"},
      {"a request that does not decode",
       [](ProvisionHostTree& h) { writeFile(h.requestPath(), "{\"formatVersion\":1}", 0600); }, "<decode>"},
      {"an unknown operator", [&](ProvisionHostTree& h) { passwd(h, "ops:x", "opz:x"); },
       "unknown user account: name ops"},
      {"a root renderer", [&](ProvisionHostTree& h) { passwd(h, "kiosk:x:1001:1002", "kiosk:x:0:1002"); },
       "existing non-root operator and desktop accounts required"},
      {"an operator without a home",
       [&](ProvisionHostTree& h) { passwd(h, "1000::" + h.r + "/home/ops", "1000::"); },
       "existing non-root operator and desktop accounts required"},
      {"a request of the renderer",
       [](ProvisionHostTree& h) { ASSERT_EQ(::chown(h.requestPath().c_str(), 1001, 1002), 0); },
       "provisioning request belongs to another account"},
      {"a receipt of another request",
       [](ProvisionHostTree& h) {
         std::filesystem::create_directories(h.paths.stateRoot);
         writeFile(h.paths.provisionReceipt,
                   json::encode(provisionReceipt{.formatVersion = 1,
                                                 .projectId = h.request.projectId,
                                                 .profileId = h.request.profileId,
                                                 .version = "0.50.0",
                                                 .binarySha256 = sha256Hex(slurp(h.paths.runningExecutable)),
                                                 .requestSha256 = std::string(64, 'a'),
                                                 .phase = "complete",
                                                 .initialOwnerVersion = 1}),
                   0600);
       },
       "existing Manager installation differs; explicit update/recovery required"},
      {"a dangling helper link",
       [](ProvisionHostTree& h) {
         std::filesystem::create_directories(h.r + "/usr/local/libexec");
         std::filesystem::create_symlink(h.r + "/nowhere", h.paths.controlAlias);
       },
       "installer destination already exists or cannot be verified: "
       "<tree>/usr/local/libexec/zorv-runtime-control"},
      {"an existing release root",
       [](ProvisionHostTree& h) { std::filesystem::create_directories(h.paths.releaseRoot); },
       "installer destination already exists or cannot be verified: <tree>/opt/zorv-runtime/releases"},
      {"Manager state without a receipt",
       [](ProvisionHostTree& h) {
         std::filesystem::create_directories(h.paths.stateRoot + "/data");
         writeFile(h.paths.provisionLock, "", 0600);
       },
       "Manager state exists without an installation receipt"},
      {"a writer's temporary name that is no file of the writer",
       [](ProvisionHostTree& h) {
         std::filesystem::create_directories(h.paths.stateRoot);
         writeFile(h.paths.provisionLock, "", 0600);
         std::filesystem::create_symlink(h.r + "/etc/passwd", h.paths.stateRoot + "/.state-1");
       },
       "Manager state exists without an installation receipt"},
      {"a backend account that exists",
       [](ProvisionHostTree& h) {
         writeFile(h.paths.passwdFile,
                   slurp(h.paths.passwdFile) + "zorv-runtime:x:990:990::/nowhere:/usr/sbin/nologin\n", 0644);
       },
       "backend account already exists without Manager enrollment"},
      {"a group of the backend account's name",
       [](ProvisionHostTree& h) {
         writeFile(h.r + "/etc/group", slurp(h.r + "/etc/group") + "zorv-runtime:x:990:\n", 0644);
       },
       "backend group already exists without Manager enrollment"},
      {"a runtime MySQL URL longer than a backend setting",
       [](ProvisionHostTree& h) {
         h.request.mysql = testing::sampleMySQL();
         h.request.mysql->runtimeUrl.insert(h.request.mysql->runtimeUrl.find('@'), 8192, 'p');
         h.writeRequest(h.request);
       },
       "unsupported backend environment setting"},
      {"an admin MySQL URL of 70,000 bytes",
       [](ProvisionHostTree& h) {
         h.request.mysql = testing::sampleMySQL();
         h.request.mysql->adminUrl.insert(h.request.mysql->adminUrl.find('@'),
                                          70000 - h.request.mysql->adminUrl.size(), 'p');
         h.writeRequest(h.request);
       },
       "unsupported backend environment setting"},
  };
  // Names sudo reads as a digest or a command, not as one account.
  for (std::string keyword : {"sha224", "sha256", "sha384", "sha512", "sudoedit"}) {
    cases.push_back({"an operator named " + keyword,
                     [keyword](ProvisionHostTree& h) {
                       h.request.operatorAccount = keyword;
                       h.writeRequest(h.request);
                     },
                     "explicit project/profile/operator/desktop and unprivileged port required"});
  }
  for (const Case& c : cases) {
    ProvisionHostTree h;
    c.arrange(h);
    const auto before = zorv::testing::treeState(h.r);
    auto result = ProvisionLinux(Context::background(), h.requestPath(), c.version, h.host);
    std::string want = c.want;
    for (auto at = want.find("<tree>"); at != std::string::npos; at = want.find("<tree>"))
      want.replace(at, 6, h.r);
    if (want == "<decode>") {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(errorText(result), DecodeProvisionRequest("{\"formatVersion\":1}").error().text()) << c.name;
    } else {
      EXPECT_EQ(errorText(result), want) << c.name;
    }
    EXPECT_TRUE(zorv::testing::treeState(h.r) == before) << c.name << ": the tree changed";
  }
}

// An unknown backend account is what a fresh host has; a lookup that
// fails is no answer and stops the run with its own error.
TEST(ProvisionLinux, AFailingBackendLookupIsReturnedUnchanged) {
  ProvisionHostTree h;
  h.host.beforeBackendLookup = [&] {
    std::filesystem::remove(h.paths.passwdFile);
    std::filesystem::create_directory(h.paths.passwdFile);
  };
  const std::string result = errorText(h.run());
  const auto want = h.host.users.byName("zorv-runtime");
  ASSERT_FALSE(want);
  EXPECT_FALSE(is(want.error(), process::ErrUnknownAccount()));
  EXPECT_EQ(result, want.error().text());
  EXPECT_FALSE(std::filesystem::exists(h.paths.stateRoot)) << "no receipt, no lock";
}

TEST(ProvisionLinux, AnEmptyStateDirectoryAndARequestOfTheOperatorAreAccepted) {
  ProvisionHostTree h;
  std::filesystem::create_directories(h.paths.stateRoot);
  ASSERT_EQ(::chown(h.requestPath().c_str(), 1000, 1000), 0);
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(h.receipt().phase, "complete");
}

// A first run that found no room for its first receipt left the lock file
// alone; a power loss there leaves the receipt writer's temporary too. Once
// there is room again the next run takes the host for fresh and clears the
// temporary.
TEST(ProvisionLinux, AFirstRunStoppedBeforeItsFirstReceiptLeavesAFreshHost) {
  ProvisionHostTree h;
  std::filesystem::create_directories(h.paths.stateRoot);
  zorv::testing::SmallFileSystem small(h.paths.stateRoot, 8);
  ASSERT_TRUE(small.mounted()) << small.why();
  {
    // Filled through a file without a name: the state root stays empty.
    UniqueFd fill(::open(h.paths.stateRoot.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fill.valid()) << std::strerror(errno);
    zorv::testing::fillThrough(fill.get());
    const std::string full = errorText(h.run());
    EXPECT_TRUE(full.ends_with("no space left on device")) << full;
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(h.paths.stateRoot)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{h.paths.provisionLock});
  const std::string temporary = writeFile(h.paths.stateRoot + "/.state-4711", "{\n  \"formatVersion", 0600);

  auto result = h.run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(h.receipt().phase, "complete");
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// A busy lock is another run's: it is refused by name, and the temporaries
// beside it, which may be that run's, stay.
TEST(ProvisionLinux, ABusyLockIsRefusedAndNothingIsRemoved) {
  ProvisionHostTree h;
  std::filesystem::create_directories(h.paths.stateRoot);
  std::filesystem::permissions(h.paths.stateRoot, std::filesystem::perms(0700));
  writeFile(h.paths.stateRoot + "/.state-4711", "{", 0600);
  zorv::testing::LockHolder holder(h.paths.provisionLock);
  const auto before = zorv::testing::treeState(h.r);
  EXPECT_EQ(errorText(h.run()), "another provisioning run holds provision.lock");
  EXPECT_TRUE(zorv::testing::treeState(h.r) == before) << "the tree changed";
}

// useradd refuses while another program holds the password file's lock and
// asks to try again; it created nothing, so the next run creates the account.
TEST(ProvisionLinux, AnAccountUseraddDidNotCreateIsCreatedByTheNextRun) {
  ProvisionHostTree h;
  // The lock of a live process: this one.
  const std::string lock = writeFile(h.r + "/etc/passwd.lock", std::to_string(::getpid()), 0600);
  const std::string failed = errorText(h.run());
  EXPECT_TRUE(failed.starts_with("useradd failed: exit status 1: ")) << failed;
  EXPECT_NE(failed.find("cannot lock"), std::string::npos) << failed;
  EXPECT_EQ(h.receipt().phase, "creating-account");
  std::filesystem::remove(lock);

  auto again = h.run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(h.receipt().phase, "complete");
  EXPECT_EQ(std::ranges::count(h.calls("useradd"), '\n'), 2);
}

// The receipt's phases: "creating-account" creates the account unless the
// account database shows one, which goes to review untouched; a current.json
// or a changed file stops any phase, another request stops at the receipt.
TEST(ProvisionLinux, ReceiptPhasesDecideWhatASecondRunDoes) {
  const std::vector<std::pair<std::string, std::string>> found = {
      {"passwd", "zorv-runtime:x:990:990::/nowhere:/usr/sbin/nologin\n"}, {"group", "zorv-runtime:x:990:\n"}};
  for (const auto& [database, line] : found) {
    ProvisionHostTree h;
    std::filesystem::create_directories(h.paths.stateRoot);
    std::filesystem::permissions(h.paths.stateRoot, std::filesystem::perms(0700));
    writeFile(h.paths.provisionLock, "", 0600);
    writeFile(h.paths.provisionReceipt,
              json::encode(provisionReceipt{.formatVersion = 1,
                                            .projectId = h.request.projectId,
                                            .profileId = h.request.profileId,
                                            .version = "0.50.0",
                                            .binarySha256 = sha256Hex(slurp(h.paths.runningExecutable)),
                                            .requestSha256 = provisionRequestDigest(h.request),
                                            .phase = "creating-account",
                                            .initialOwnerVersion = 1},
                           true) +
                  "\n",
              0600);
    writeFile(h.r + "/etc/" + database, slurp(h.r + "/etc/" + database) + line, 0644);
    const auto before = zorv::testing::treeState(h.r);
    EXPECT_EQ(errorText(h.run()),
              database == "passwd"
                  ? "backend account creation/enrollment incomplete; explicit review required"
                  : "backend group already exists without Manager enrollment");
    EXPECT_TRUE(zorv::testing::treeState(h.r) == before) << database << ": the tree changed";
    EXPECT_EQ(h.calls("useradd"), "") << database;
  }
  ProvisionHostTree h;
  ASSERT_TRUE(h.run());
  writeFile(h.paths.viewerEnrollment, slurp(h.paths.viewerEnrollment) + " ", 0644);
  EXPECT_EQ(errorText(h.run()), "existing installer file differs; no overwrite: " + h.paths.viewerEnrollment);

  ProvisionRequest changed = h.request;
  changed.authSecret += "b";
  h.writeRequest(changed);
  EXPECT_EQ(errorText(h.run()), "existing Manager installation differs; explicit update/recovery required");

  // Another layout of the same request is the same request.
  writeFile(h.requestPath(), json::encode(h.request), 0600);
  writeFile(h.paths.releaseRoot + "/current.json", "{}", 0600);
  EXPECT_EQ(errorText(h.run()), "active project exists; initial installer cannot alter it");
}

TEST(ProvisionLinux, AnAccountCreatedReceiptResumesAndRefusesALoginBackend) {
  ProvisionHostTree h;
  h.failOnce("systemctl", "daemon-reload");
  EXPECT_TRUE(errorText(h.run()).starts_with("systemctl failed: "));
  h.mendSystemctl();
  // The backend account's shell now allows a login.
  std::string text = slurp(h.paths.passwdFile);
  const std::string shell = ":" + h.host.tools.nologin + "\n";
  const auto at = text.find(shell, text.find("zorv-runtime:"));
  ASSERT_NE(at, std::string::npos);
  writeFile(h.paths.passwdFile, text.substr(0, at) + ":/bin/sh\n" + text.substr(at + shell.size()), 0644);
  EXPECT_EQ(errorText(h.run()), "enrolled backend must remain a local non-login service account");
  writeFile(h.paths.passwdFile, text, 0644);
  auto resumed = h.run();
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(h.receipt().phase, "complete");
}

// The rule is checked in a private copy first: one visudo refuses never
// reaches the directory the host's policy reads.
TEST(ProvisionLinux, TheSudoRuleIsPlacedOnlyAfterItsPrivateCopyPassedVisudo) {
  ProvisionHostTree h;
  h.failOnce("visudo", "-c -f " + h.paths.stateRoot + "/.zorv-sudoers-*");
  const std::string failed = errorText(h.run());
  EXPECT_TRUE(failed.starts_with("visudo failed: exit status 1: visudo stand-in refused")) << failed;
  EXPECT_FALSE(std::filesystem::exists(h.paths.sudoersInclude));
  EXPECT_EQ(slurp(h.paths.sudoersPolicy), "root ALL=(ALL:ALL) ALL\n");
  for (const auto& e : std::filesystem::directory_iterator(h.paths.stateRoot)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zorv-sudoers-")) << e.path();
  }
  EXPECT_EQ(h.receipt().phase, "account-created");

  auto again = h.run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(slurp(h.paths.sudoersInclude), *SudoersRule(h.request.operatorAccount));
}

// Each tool fails once: its base name, the receipt still "account-created",
// then a run with the tool mended completes.
struct FailingTool {
  std::string tool;
  std::string pattern;
  // The test's name: the step the tool fails at.
  std::string step;
};

void PrintTo(const FailingTool& c, std::ostream* out) { *out << c.tool << " " << c.pattern; }

class ProvisionLinuxFailingTool : public ::testing::TestWithParam<FailingTool> {};

TEST_P(ProvisionLinuxFailingTool, StopsTheRunAndTheNextRunCompletes) {
  const FailingTool& c = GetParam();
  ProvisionHostTree h;
  h.failOnce(c.tool, c.pattern);
  const std::string failed = errorText(h.run());
  EXPECT_TRUE(failed.starts_with(c.tool + " failed: exit status 1: ")) << failed;
  if (c.tool != "systemctl") {
    EXPECT_NE(failed.find(c.tool + " stand-in refused"), std::string::npos) << failed;
  }
  EXPECT_EQ(h.receipt().phase, "account-created");
  h.mendSystemctl();
  auto again = h.run();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(h.receipt().phase, "complete");
}

INSTANTIATE_TEST_SUITE_P(Steps, ProvisionLinuxFailingTool,
                         ::testing::Values(FailingTool{"visudo", "-c -f */sudoers.d/*", "VisudoOfTheInclude"},
                                           FailingTool{"visudo", "-c -f */etc/.zorv-sudoers-*",
                                                       "VisudoOfThePolicy"},
                                           FailingTool{"systemd-tmpfiles", "--create*", "SystemdTmpfiles"},
                                           FailingTool{"systemctl", "daemon-reload", "SystemctlDaemonReload"},
                                           FailingTool{"systemctl", "enable", "SystemctlEnable"},
                                           FailingTool{"systemctl", "is-enabled", "SystemctlIsEnabled"}),
                         [](const ::testing::TestParamInfo<FailingTool>& row) { return row.param.step; });

// A Manager in another state, one that answers with an error and one with
// a current release are each asked every 100 ms until the limit.
TEST(ProvisionLinux, AManagerThatIsNotInactiveIsPolledUntilTheLimit) {
  ControlResponse failing;
  failing.managerProtocol = 1;
  failing.boot.state = "inactive";
  failing.error = ControlError{.code = "runtime_status_failed", .message = "no"};
  ControlResponse activated;
  activated.managerProtocol = 1;
  activated.boot.state = "inactive";
  activated.journal.current = Release{};
  for (const auto& [name, scenario] :
       std::vector<std::pair<std::string, std::string>>{{"another state", "states=active\n"},
                                                        {"an error", json::encode(failing)},
                                                        {"a current release", json::encode(activated)}}) {
    ProvisionHostTree h;
    if (scenario.starts_with("{")) {
      h.scenario("statusAnswer=" + writeFile(h.r + "/status.json", scenario, 0644) + "\n");
    } else {
      h.scenario(scenario);
    }
    // The count of asks within the limit depends on how soon the started
    // stand-in listens: asks every 10 ms over two seconds leave it room.
    h.host.timings.inactiveCheck = 2s;
    h.host.timings.inactivePoll = 10ms;
    EXPECT_EQ(errorText(h.run()),
              "installed Manager did not confirm inactive state; inspect service, no project was started")
        << name;
    EXPECT_EQ(h.receipt().phase, "account-created") << name;
    const std::string exeSha = sha256Hex(slurp(h.paths.runningExecutable));
    const std::string asked =
        slurp(h.paths.codeRoot + "/0.50.0-" + exeSha.substr(0, 16) + "/fake-manager.requests");
    EXPECT_GE(std::ranges::count(asked, '\n'), 3) << name << ": " << asked;
    EXPECT_EQ(asked.find_first_not_of("status\n"), std::string::npos) << name << ": " << asked;
  }
}

TEST(ProvisionLinux, AnOversizedRunningExecutableIsRefusedBeforeItIsCopied) {
  ProvisionHostTree h;
  { std::ofstream grow(h.paths.runningExecutable, std::ios::binary | std::ios::app); }
  std::filesystem::resize_file(h.paths.runningExecutable, 134217729);
  EXPECT_EQ(errorText(h.run()), "bounded installer executable required");
  EXPECT_EQ(h.receipt().phase, "account-created");
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.paths.codeRoot, ec)) {
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

// The set-up child is the installed copy itself, run as the backend; its
// receipt is one the real set-up made for the request's listener.
TEST(ProvisionLinux, RemoteHttpsReceiptIsKeptAndACertificateChangeIsRefused) {
  ProvisionHostTree h;
  // The child runs as the backend account and must reach its executable.
  std::filesystem::permissions(h.r, std::filesystem::perms(0755));
  h.request.remoteWeb = testing::sampleRemoteWeb();
  h.writeRequest(h.request);
  const auto made = [&](const std::string& dir) {
    auto report = remoteweb::configure(h.r + "/" + dir, *h.request.remoteWeb, false, true);
    EXPECT_TRUE(report) << report.error().text();
    std::filesystem::create_directories(h.r + "/opt/zorv-runtime-manager");
    writeFile(h.r + "/opt/zorv-runtime-manager/fake-remote-web.json", json::encode(*report), 0644);
    return *report;
  };
  const remoteweb::Report first = made("made-1");
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_TRUE(result->remoteWeb);
  EXPECT_EQ(json::encode(*result->remoteWeb), json::encode(first));
  ASSERT_TRUE(h.receipt().remoteWeb);
  EXPECT_EQ(json::encode(*h.receipt().remoteWeb), json::encode(first));

  made("made-2");
  EXPECT_EQ(errorText(h.run()), "initial HTTPS certificate changed; explicit review required");
  EXPECT_EQ(json::encode(*h.receipt().remoteWeb), json::encode(first));
}

// A certificate the enrollment renewed because it ran out, or because it
// was made while the clock was wrong, is recorded in place of the first.
TEST(ProvisionLinux, ARenewedRemoteHttpsCertificateIsRecorded) {
  for (const auto shift : {std::chrono::days(400), -std::chrono::days(2)}) {
    SCOPED_TRACE(shift.count());
    ProvisionHostTree h;
    std::filesystem::permissions(h.r, std::filesystem::perms(0755));
    h.request.remoteWeb = testing::sampleRemoteWeb();
    h.writeRequest(h.request);
    time::FakeClock clock(time::Instant::fromUnix(::time(nullptr)));
    h.host.clock = &clock;
    const auto enroll = [&] {
      auto report = remoteweb::configure(h.r + "/made", *h.request.remoteWeb, false, true, {.clock = &clock});
      if (!report) {
        ADD_FAILURE() << report.error().text();
        return remoteweb::Report{};
      }
      std::filesystem::create_directories(h.r + "/opt/zorv-runtime-manager");
      writeFile(h.r + "/opt/zorv-runtime-manager/fake-remote-web.json", json::encode(*report), 0644);
      return *report;
    };
    const remoteweb::Report first = enroll();
    auto result = h.run();
    ASSERT_TRUE(result) << result.error().text();

    clock.advance(shift);
    const remoteweb::Report renewed = enroll();
    EXPECT_NE(renewed.certificateSha256, first.certificateSha256);
    EXPECT_TRUE(remoteweb::ValidateAt(renewed, *h.request.remoteWeb, clock.now()));
    result = h.run();
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->remoteWeb);
    EXPECT_EQ(json::encode(*result->remoteWeb), json::encode(renewed));
    EXPECT_EQ(h.receipt().phase, "complete");
    ASSERT_TRUE(h.receipt().remoteWeb);
    EXPECT_EQ(json::encode(*h.receipt().remoteWeb), json::encode(renewed));
  }
}

using Comparable = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, std::string>>;

// The directories of the host a run writes to; the crash table keeps its
// copies beside them.
std::vector<std::string> hostTrees(const ProvisionHostTree& h) {
  return {h.r + "/etc", h.r + "/var", h.r + "/opt", h.r + "/run", h.r + "/home", h.r + "/usr/local"};
}

std::map<std::string, zorv::testing::EntryState> hostState(const ProvisionHostTree& h) {
  std::map<std::string, zorv::testing::EntryState> out;
  for (const std::string& tree : hostTrees(h)) {
    if (std::filesystem::exists(tree)) out.merge(zorv::testing::treeState(tree));
  }
  return out;
}

// A run's tree as another tree's run can match it: paths and bytes with the
// tree's own path taken out, and without the stand-ins' records, the
// running service's files, our temporaries and what differs between two
// runs by design (the store's sealed content and key, the initial owner's
// time).
Comparable comparable(const ProvisionHostTree& h) {
  Comparable out;
  for (const auto& [path, e] : hostState(h)) {
    const std::string rel = path.substr(h.r.size());
    const std::string name = std::filesystem::path(path).filename();
    if (rel.starts_with("/usr/bin/") || rel.starts_with("/usr/sbin/") || name.starts_with("fake-manager.") ||
        name.starts_with("manager") || name.starts_with(".state-") || name.starts_with(".zorv-install-") ||
        name.starts_with(".zorv-sudoers-") || name.starts_with(".zorv-write-") || name == "config.json" ||
        name == "machine.key" || name == "initial-owner.json") {
      continue;
    }
    std::string bytes = e.bytes;
    for (auto at = bytes.find(h.r); at != std::string::npos; at = bytes.find(h.r, at))
      bytes.replace(at, h.r.size(), "");
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    out[rel] = {e.mode, e.uid, st.st_gid, bytes};
  }
  return out;
}

// The services a run started end with it, and the stand-in service manager
// forgets them: the copies of the host hold no process.
void stopServices(const ProvisionHostTree& h) {
  h.killServices();
  const std::string unit = h.r + "/usr/bin/" + std::filesystem::path(h.paths.mainUnit).filename().string();
  for (const char* record : {".state", ".running", ".exit"}) std::filesystem::remove(unit + record);
}

// The entries in which two trees differ, for a failure's message.
std::string differences(const Comparable& got, const Comparable& want) {
  std::string out;
  const auto show = [&](const std::string& path, const Comparable& in) {
    const auto at = in.find(path);
    if (at == in.end()) return std::string("absent");
    const auto& [mode, uid, gid, bytes] = at->second;
    std::ostringstream os;
    os << std::oct << mode << std::dec << " " << uid << ":" << gid << " " << bytes.size() << " bytes";
    return os.str();
  };
  std::set<std::string> paths;
  for (const auto& [path, e] : got) paths.insert(path);
  for (const auto& [path, e] : want) paths.insert(path);
  for (const std::string& path : paths) {
    const auto g = got.find(path);
    const auto w = want.find(path);
    if (g != got.end() && w != want.end() && g->second == w->second) continue;
    out += "\n  " + path + ": " + show(path, got) + ", want " + show(path, want);
  }
  return out;
}

// What a second run must do with the state a stop left.
enum class AfterStop { reviewAccount, complete };

// Before the first receipt a run leaves only its lock and the writer's
// temporary; "creating-account" is reviewed only once the account exists.
AfterStop expectedAfter(const ProvisionHostTree& h) {
  if (!std::filesystem::exists(h.paths.provisionReceipt)) return AfterStop::complete;
  return h.receipt().phase == "creating-account" && h.host.users.byName("zorv-runtime")
             ? AfterStop::reviewAccount
             : AfterStop::complete;
}

// A stop after any durable step of a run anywhere in the host, then a
// second run: a stop that left "creating-account" with the account made
// sends the host to review, which changes nothing; any other stop completes
// with the tree of an uninterrupted run.
// The run takes its steps once, with the host copied aside after each; the
// services it started are ended before each row, as the copies hold none.
void crashRows(std::uint64_t first, std::uint64_t last) {
  ProvisionHostTree h;
  h.host.timings.inactivePoll = 10ms;
  Comparable want;
  AfterStop expect = AfterStop::complete;
  bool skip = false;
  std::map<std::string, std::tuple<mode_t, uid_t, std::string>> previous;
  std::map<std::string, zorv::testing::EntryState> before;
  Result<ProvisionResult> recovered = fail("not run");
  fs::testing::CrashTable table;
  table.prefix = h.r;
  table.firstStep = first;
  table.lastStep = last;
  table.trees = hostTrees(h);
  table.operation = [&]() -> Status {
    ZORV_TRY(h.run());
    want = comparable(h);
    return ok();
  };
  table.recover = [&](const fs::testing::CrashRun&) {
    stopServices(h);
    // A stop that left what the row before left (a flush) is that row again.
    // Times are left out: the copies cannot keep their directories' own.
    std::map<std::string, std::tuple<mode_t, uid_t, std::string>> state;
    for (const auto& [path, e] : hostState(h)) {
      const std::string name = std::filesystem::path(path).filename();
      if (!name.starts_with("fake-manager.") && !name.starts_with("manager"))
        state[path] = {e.mode, e.uid, e.bytes};
    }
    skip = state == previous;
    if (skip) return ok();
    previous = std::move(state);
    expect = expectedAfter(h);
    before = hostState(h);
    recovered = h.run();
    return ok();
  };
  table.check = [&](const fs::testing::CrashRun& run) {
    if (skip) return;
    SCOPED_TRACE(::testing::Message()
                 << "stop after step " << run.n << ": "
                 << (run.steps.empty() ? std::string("none")
                                       : std::string(fs::fault::stepName(run.steps.back().step)) + " " +
                                             run.steps.back().path));
    ASSERT_FALSE(run.error) << *run.error;
    switch (expect) {
      case AfterStop::reviewAccount:
        EXPECT_EQ(errorText(recovered),
                  "backend account creation/enrollment incomplete; explicit review required");
        EXPECT_TRUE(hostState(h) == before) << "the review changed the host";
        break;
      case AfterStop::complete:
        ASSERT_TRUE(recovered) << recovered.error().text();
        EXPECT_EQ(h.receipt().phase, "complete");
        EXPECT_EQ(differences(comparable(h), want), "") << "the tree of an uninterrupted run";
        break;
    }
  };
  auto steps = fs::testing::runCopyTable(table);
  ASSERT_TRUE(steps) << steps.error().text();
}

// One table, its rows split among tests so that each stays short: the
// state directory, the lock and the accounts' receipts come first.
TEST(ProvisionLinuxCrash, AStopAroundTheAccountsReceiptsIsReviewedOrResumed) { crashRows(1, 25); }

class ProvisionLinuxCrashRows : public ::testing::TestWithParam<std::pair<std::uint64_t, std::uint64_t>> {};

TEST_P(ProvisionLinuxCrashRows, AStopIsReviewedOrResumed) { crashRows(GetParam().first, GetParam().second); }

// The layout and the backend's directories, the host control and the
// store, the inbox and the executable, the installer files and the link,
// then the sudo policy, the last receipt and the initial owner.
INSTANTIATE_TEST_SUITE_P(Steps, ProvisionLinuxCrashRows,
                         ::testing::Values(std::pair<std::uint64_t, std::uint64_t>{26, 50},
                                           std::pair<std::uint64_t, std::uint64_t>{51, 75},
                                           std::pair<std::uint64_t, std::uint64_t>{76, 100},
                                           std::pair<std::uint64_t, std::uint64_t>{101, 125},
                                           std::pair<std::uint64_t, std::uint64_t>{126, 140},
                                           std::pair<std::uint64_t, std::uint64_t>{141, 155},
                                           std::pair<std::uint64_t, std::uint64_t>{156, 170},
                                           std::pair<std::uint64_t, std::uint64_t>{171, 185},
                                           std::pair<std::uint64_t, std::uint64_t>{186, 0}),
                         [](const ::testing::TestParamInfo<ProvisionLinuxCrashRows::ParamType>& row) {
                           const std::uint64_t last = row.param.second;
                           return "From" + std::to_string(row.param.first) + "To" +
                                  (last == 0 ? std::string("TheEnd") : std::to_string(last));
                         });

}  // namespace
}  // namespace zorv::manager
