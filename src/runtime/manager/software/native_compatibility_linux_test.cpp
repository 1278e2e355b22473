/*
 * Tests the Linux native-compatibility checks: the matcher for Viewer command lines, the
 * process-table scan that finds Viewers run by the renderer account and judges their executables,
 * and the host's reading and publishing of the enrollment and Viewer policy files. The ViewerScan
 * fixture starts real child processes under a per-process uid, running root-owned copies of one
 * program kept in a /var/lib tree, and configures a NativeViewerScan to match them. Table tests
 * call TearDown and clear the children themselves between cases, so each case scans only its own
 * processes. NativeHostBench builds a production installation with journal, unit, both policy
 * files, private settings and a passwd file, and NativeHost wraps it as a gtest fixture. Several
 * tests swap the scan's hooks (observe, openCommandLine, procRoot, betweenExaminations) to reach
 * failure paths that real processes cannot produce on demand.
 */
#include "runtime/manager/software/native_compatibility_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/process/process.hpp"
#include "runtime/manager/software/native_compatibility_fixture.hpp"
#include "runtime/manager/software/software_linux_test_support.hpp"
#include "runtime/manager/supervision/process_observer_linux.hpp"
#include "runtime/manager/supervision/viewer.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

constexpr std::string_view kNoViewer =
    "Aprire Zorv Runtime dal desktop con il Manager aggiornato prima della migrazione nativa";
constexpr std::string_view kOlder =
    "Visualizzatore precedente ancora attivo. Chiuderlo e riaprire Zorv Runtime dal desktop prima della "
    "migrazione";
constexpr std::string_view kNotCanonical =
    "Chiudere e riaprire il visualizzatore gestito dal desktop; avvio non canonico";
constexpr std::string_view kForeign =
    "Visualizzatore non proveniente dal Manager verificato; riaprirlo dal desktop";
constexpr std::string_view kPolicy = "/etc/zorv-runtime-manager/viewer.json";

// Lays the parts out as /proc/<pid>/cmdline does, each followed by a NUL: {"a","b"} gives
// "a\0b\0", and an empty vector gives "".
std::string nul(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p + '\0';
  return out;
}

// The cases show that argv[0] is ignored ("/x" or "any"), that the verb must be view, and that
// exactly the two flag pairs must follow, in either order, with kPolicy and the given state
// directory. A missing final NUL is accepted, but an extra one is not.
TEST(NativeViewerArguments, OnlyTheTwoPairsInEitherOrder) {
  const std::string state = "/home/r/.local/state/zorv-runtime-viewer";
  struct Case {
    std::string name;
    std::string line;
    bool want;
  };
  const std::string e = "--viewer-enrollment";
  const std::string s = "--viewer-state";
  const std::string p(kPolicy);
  const std::vector<Case> cases = {
      {"canonical", nul({"/x", "view", e, p, s, state}), true},
      {"pairs swapped", nul({"any", "view", s, state, e, p}), true},
      {"without the trailing NUL", nul({"/x", "view", e, p, s}) + state, true},
      {"two trailing NULs", nul({"/x", "view", e, p, s, state}) + '\0', false},
      {"another verb", nul({"/x", "serve", e, p, s, state}), false},
      {"a third pair", nul({"/x", "view", e, p, s, state, "--x", "y"}), false},
      {"a flag repeated", nul({"/x", "view", e, p, e, p}), false},
      {"another state directory", nul({"/x", "view", e, p, s, state + "2"}), false},
      {"another policy", nul({"/x", "view", e, p + "x", s, state}), false},
      {"an unknown flag in place of one", nul({"/x", "view", "--viewer-policy", p, s, state}), false},
      {"empty", "", false},
  };
  // The case name is streamed into the failure so a mismatch says which row broke.
  for (const Case& c : cases) EXPECT_EQ(nativeViewerArguments(c.line, state), c.want) << c.name;
}

// Viewers run from root-owned copies of the stand-in Manager in a tree under
// /var/lib, as an account of this test process alone: the scan reads the
// whole process table, and these tests run side by side in other processes.
class ViewerScan : public ::testing::Test {
 public:
  // The uid is offset by the pid, so side-by-side test processes get distinct accounts and a scan
  // of the whole table sees only this process's children; pid 1234 gives uid 201234.
  static inline const uid_t kUid = 200000 + static_cast<uid_t>(::getpid());

  void SetUp() override {
    // kUid is not root and must traverse the tree to exec the copies, which 0755 allows.
    std::filesystem::permissions(tree.path(), std::filesystem::perms(0755));
    // expectedSha256 below is the hash of these bytes, so only copies made with an empty tail
    // match it.
    program = fs::testing::slurp(testing::fakeProgram("zorv-fake-manager"));
    // The executable the scan should accept: a byte-identical copy at
    // tree/current/zorv-runtime-manager.
    current = copy("current", "");
    scan.rendererUid = kUid;
    scan.stateDirectory = "/home/viewer/.local/state/zorv-runtime-viewer";
    scan.expectedSha256 = encoding::hexEncode(crypto::sha256(program));
  }

  void TearDown() override {
    // Killing and then waiting reaps each child, so no process lingers into a later case's scan.
    // Results are ignored because a child may already be gone.
    for (process::Child& c : children) {
      (void)c.signal(SIGKILL);
      (void)c.wait(Context::background());
    }
  }

  // A root-owned 0755 copy of the stand-in with tail appended.
  std::string copy(const std::string& name, const std::string& tail, mode_t mode = 0755) {
    // Each copy gets its own directory because the file name is fixed.
    std::filesystem::create_directories(tree.path() + "/" + name);
    // A non-empty tail changes the hash but not the program, so such a copy runs normally while
    // counting as a different executable.
    return fs::testing::writeFile(tree.path() + "/" + name + "/zorv-runtime-manager", program + tail, mode);
  }

  // Starts exe as the renderer account with args and waits until its
  // command line shows them.
  pid_t start(const std::string& exe, const std::vector<std::string>& args) {
    // The empty environment, root working directory and kUid credential make the child a process
    // of the renderer account and nothing else.
    auto child = process::start({.program = exe,
                                 .args = args,
                                 .env = {},
                                 .dir = "/",
                                 .credential = process::Credential{.uid = kUid, .gid = kUid}});
    EXPECT_TRUE(child) << errorText(child);
    // EXPECT_TRUE above has already recorded the failure; 0 tells callers no child exists.
    if (!child) return 0;
    const pid_t pid = child->pid();
    // Moving the child into children is what lets TearDown kill and reap it.
    children.push_back(std::move(*child));
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    // Polls up to 500 times at 10 ms, about five seconds, so the scan runs only once the child's
    // command line carries its arguments.
    for (int i = 0; i < 500; ++i) {
      if (fs::testing::slurp(path).find("view") != std::string::npos) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the Viewer did not start";
    // The pid is still returned on timeout because the child is already tracked for cleanup.
    return pid;
  }

  // The argv after argv[0] that nativeViewerArguments accepts: the verb, then both pairs in
  // canonical order.
  std::vector<std::string> canonical() const {
    return {"view", "--viewer-enrollment", std::string(kPolicy), "--viewer-state", scan.stateDirectory};
  }

  fs::testing::TestTree tree{"/var/lib"};
  std::string program;
  std::string current;
  NativeViewerScan scan;
  std::list<process::Child> children;
};

// Each case arranges processes, runs one scan and compares its error text, where empty means
// success. The cleanup at the loop's end keeps cases independent.
TEST_F(ViewerScan, RealViewersOfTheRendererAccount) {
  using Arrange = std::function<void(ViewerScan&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"none running", [](auto&) {}, kNoViewer},
      {"a canonical Viewer of the current executable",
       [](ViewerScan& t) { t.start(t.current, t.canonical()); }, ""},
      {"the flag pairs swapped",
       [](ViewerScan& t) {
         t.start(t.current, {"view", "--viewer-state", t.scan.stateDirectory, "--viewer-enrollment",
                             std::string(kPolicy)});
       },
       ""},
      {"and a Viewer of an older copy",
       [](ViewerScan& t) {
         t.start(t.current, t.canonical());
         // The older copy hashes differently, so a canonical Viewer of it running beside the
         // current one yields kOlder.
         t.start(t.copy("older", "\nolder\n"), t.canonical());
       },
       kOlder},
      {"and an older one that exits during the scan",
       [](ViewerScan& t) {
         t.start(t.current, t.canonical());
         const pid_t older = t.start(t.copy("older", "\nolder\n"), t.canonical());
         // The hook runs with each pid between the scan's looks at it. Here it kills the older
         // Viewer and waits for its end, so the second look finds it gone and the scan succeeds: a
         // Viewer that ended meanwhile is not reported as older.
         t.scan.betweenExaminations = [&t, older](pid_t pid) {
           if (pid != older) return;
           // Ended (a zombie, or reaped) before the scan looks again: its
           // end awaited, not a moment that a slow host might not give it.
           for (process::Child& c : t.children) {
             if (c.pid() == older) (void)c.signal(SIGKILL);
           }
           EXPECT_TRUE(zorv::testing::endsWithin(older, std::chrono::seconds(10)));
         };
       },
       ""},
      {"a third flag",
       [](ViewerScan& t) {
         auto args = t.canonical();
         args.push_back("--verbose");
         t.start(t.current, args);
       },
       kNotCanonical},
      {"a repeated flag",
       [](ViewerScan& t) {
         t.start(t.current, {"view", "--viewer-enrollment", std::string(kPolicy), "--viewer-enrollment",
                             std::string(kPolicy)});
       },
       kNotCanonical},
      {"another state directory",
       [](ViewerScan& t) {
         t.start(t.current,
                 {"view", "--viewer-enrollment", std::string(kPolicy), "--viewer-state", "/tmp/x"});
       },
       kNotCanonical},
      {"a command line without the policy is no Viewer",
       [](ViewerScan& t) {
         // A different enrollment path makes the line no Viewer at all, so the result is kNoViewer
         // rather than kNotCanonical, unlike the other-state-directory case.
         t.start(t.current,
                 {"view", "--viewer-enrollment", "/etc/other.json", "--viewer-state", t.scan.stateDirectory});
       },
       kNoViewer},
      {"an executable owned by the renderer account",
       [](ViewerScan& t) {
         const std::string exe = t.copy("owned", "");
         // Ownership by the renderer account itself makes the executable foreign even though its
         // bytes match.
         ASSERT_EQ(::chown(exe.c_str(), kUid, kUid), 0);
         t.start(exe, t.canonical());
       },
       kForeign},
      {"a group-writable executable",
       [](ViewerScan& t) { t.start(t.copy("writable", "", 0775), t.canonical()); }, kForeign},
      {"an executable past 128 MiB",
       [](ViewerScan& t) {
         const std::string exe = t.copy("large", "");
         // 134217729 is 128 MiB (134217728) plus one byte, and resize_file pads with zeros. Past
         // that size the scan reports the identity as unverifiable rather than foreign.
         std::filesystem::resize_file(exe, 134217729);
         t.start(exe, t.canonical());
       },
       "Identita visualizzatore non verificabile; riaprire il visualizzatore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)), c.error);
    // Reaping and clearing the children and resetting the hook give the next case an empty table
    // and default behaviour. The fixture's own TearDown later finds an empty list.
    TearDown();
    children.clear();
    scan.betweenExaminations = {};
  }
}

TEST_F(ViewerScan, CommandLinesPast64KiBAreSkipped) {
  // The state directory fills the command line to exactly 65536 bytes, then
  // one byte more.
  const std::size_t fixed = current.size() + 1 + 5 + 20 + kPolicy.size() + 1 + 15 + 1;
  for (std::size_t size : {65536UL, 65537UL}) {
    SCOPED_TRACE(size);
    scan.stateDirectory = "/" + std::string(size - fixed - 1, 'h');
    const pid_t pid = start(current, canonical());
    // Checking the kernel's view proves the arithmetic above before the scan is judged.
    ASSERT_EQ(fs::testing::slurp("/proc/" + std::to_string(pid) + "/cmdline").size(), size);
    // A line of exactly 64 KiB is read and accepted; one byte more is skipped, so no Viewer is
    // found.
    EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)), size == 65536 ? "" : kNoViewer);
    TearDown();
    children.clear();
  }
}

// Each hook is swapped in and then reset to {} so that the next step runs with the default
// behaviour.
TEST_F(ViewerScan, TheSeamsOfTheExamination) {
  const pid_t viewer = start(current, canonical());
  // An observation failure surfaces as the process-not-observable message.
  scan.observe = [](pid_t) -> Result<std::unique_ptr<processObserver>> { return fail("no pidfd"); };
  EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)),
            "Processo visualizzatore non osservabile; riaprire il visualizzatore");
  scan.observe = {};
  // An unreadable command line surfaces as the command-not-verifiable message.
  scan.openCommandLine = [](const std::string& path) -> Result<fs::File> {
    return fail(Error::sys(EACCES, "open", path));
  };
  EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)),
            "Comando visualizzatore non verificabile; riaprire il visualizzatore");
  scan.openCommandLine = {};

  // A table of our own whose entry changes owner between the examinations.
  const std::string table = tree.path() + "/proc";
  const std::string entry = table + "/" + std::to_string(viewer);
  std::filesystem::create_directories(entry);
  ASSERT_EQ(::chown(entry.c_str(), kUid, kUid), 0);
  scan.procRoot = table;
  scan.betweenExaminations = [&](pid_t) { ASSERT_EQ(::chown(entry.c_str(), 0, 0), 0); };
  EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)),
            "Identita account visualizzatore cambiata durante la verifica");
}

// The table holds 65537 plain files named 1 to 65537, and only entry 7 belongs to kUid. At 65537
// entries the scan refuses before observing anything; after one removal, 65536 entries are
// allowed, and the scan reaches entry 7 and calls observe exactly once.
TEST_F(ViewerScan, ATableOfMoreThan65536EntriesIsRefusedBeforeAnyProcess) {
  const std::string table = tree.path() + "/proc";
  std::filesystem::create_directories(table);
  for (int i = 1; i <= 65537; ++i) {
    const int fd = ::open((table + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Only this entry belongs to the renderer account, so it is the only one that can reach observe.
  ASSERT_EQ(::chown((table + "/7").c_str(), kUid, kUid), 0);
  int observed = 0;
  scan.procRoot = table;
  scan.observe = [&](pid_t) -> Result<std::unique_ptr<processObserver>> {
    ++observed;
    return fail("not a process");
  };
  EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)),
            "Inventario processi visualizzatore troppo grande");
  EXPECT_EQ(observed, 0);
  std::filesystem::remove(table + "/65537");
  EXPECT_EQ(errorText(scanNativeViewers(Context::background(), scan)),
            "Processo visualizzatore non osservabile; riaprire il visualizzatore");
  EXPECT_EQ(observed, 1);
}

}  // namespace
}  // namespace zorv::manager

namespace zorv::manager {
namespace {

// The Linux host over a fixed production tree with its three policy files.
struct NativeHostBench {
  // nativeProtocols is set before Config is copied into the updater, so both start at {31}. The
  // signed Manager is installed as bootstrap and recorded as current in the journal.
  void setUp() {
    s.config.nativeProtocols = std::vector<json::Int>{31};
    s.updater.Config = s.config;
    manager = testing::nativeManager(testing::kNativeStepFeatures);
    s.updater.Policy.bootstrap = manager.record;
    s.install(manager);
    s.writeJournal({.formatVersion = 1, .current = manager.record});
    s.writeUnit();
    // The Viewer policy copies its scope from the config so that the pair agrees; the cases below
    // break one field at a time.
    viewer.formatVersion = 1;
    viewer.mode = s.config.mode;
    viewer.platform = s.config.platform;
    viewer.projectId = s.config.identity.projectId;
    viewer.profileId = s.config.identity.profileId;
    viewer.releaseRoot = s.config.releaseRoot;
    viewer.trustedKeys = s.config.trustedKeys;
    viewer.backendProtocols = s.config.backendProtocols;
    viewer.nativeProtocols = s.config.nativeProtocols;
    // These uids match uid and rendererUid in the private settings at 321; changing either gives
    // the scope-changed error.
    viewer.backendUid = 64741;
    viewer.rendererUid = 64742;
    viewer.nativeSocketDirectory = "/run/zorv-runtime-native";
    // Written apart from the writer's form: the bytes are returned as read.
    enrollment = json::encode(s.config) + "\n\n";
    writePolicy(enrollment, json::encode(viewer));
    settings =
        R"({"port":8123,"backupPassphrase":"x","uid":64741,"gid":64741,)"
        R"("nativeSocketDirectory":"/run/zorv-runtime-native","rendererUid":64742,"rendererGid":64742})";
    fs::testing::writeFile(s.paths.privateSettings, settings, 0600);
    const std::string passwd = s.tree.path() + "/passwd";
    // The host reads this file in place of the system passwd; it gives uid 64742 an absolute home.
    fs::testing::writeFile(passwd, "viewer:x:64742:64742::/home/viewer:/bin/sh\n", 0644);
    s.host->users.passwdFile = passwd;
  }

  void writePolicy(const std::string& e, const std::string& v) const {
    fs::testing::writeFile(s.paths.enrollment, e, 0600);
    fs::testing::writeFile(s.paths.viewerEnrollment, v, 0644);
  }

  // The pair as currently on disk, for comparison with the expected before and after pairs.
  nativeCompatibilityFiles onDisk() const {
    return {.Enrollment = testing::bytesOfText(fs::testing::slurp(s.paths.enrollment)),
            .Viewer = testing::bytesOfText(fs::testing::slurp(s.paths.viewerEnrollment))};
  }

  testing::HostInstallation s;
  testing::SignedManager manager;
  ViewerEnrollment viewer;
  std::string enrollment;
  std::string settings;
};

// Inheriting the bench lets table cases build extra benches of their own with the same setUp.
class NativeHost : public ::testing::Test, public NativeHostBench {
 protected:
  void SetUp() override { setUp(); }
};

TEST_F(NativeHost, TheFilesAreReadOnlyAsTheProtectedPolicyOfThisEnrollment) {
  auto files = s.host->NativeCompatibilityFiles(Context::background());
  ASSERT_TRUE(files) << errorText(files);
  EXPECT_EQ(testing::textOf(files->Enrollment), enrollment);
  EXPECT_EQ(testing::textOf(files->Viewer), json::encode(viewer));

  using Arrange = std::function<void(NativeHostBench&)>;
  struct Case {
    std::string name;
    Arrange arrange;
    std::string error;
  };
  constexpr std::string_view kScope = "compatibility policy account or enrollment scope changed";
  const std::vector<Case> cases = {
      {"a development enrollment", [](NativeHostBench& t) { t.s.updater.Config.mode = "development"; },
       "fixed production LinuxAMD64 compatibility controller required"},
      {"no enrollment file", [](NativeHostBench& t) { std::filesystem::remove(t.s.paths.enrollment); },
       "lstat <tree>/etc/zorv-runtime-manager/enrollment.json: no such file or directory"},
      {"no private settings", [](NativeHostBench& t) { std::filesystem::remove(t.s.paths.privateSettings); },
       "lstat <tree>/etc/zorv-runtime-manager/private.json: no such file or directory"},
      {"an enrollment readable by the group",
       [](NativeHostBench& t) {
         std::filesystem::permissions(t.s.paths.enrollment, std::filesystem::perms(0640));
       },
       "unexpected protected bootstrap file: <tree>/etc/zorv-runtime-manager/enrollment.json"},
      {"a duplicate key",
       [](NativeHostBench& t) { t.writePolicy(t.enrollment, R"({"formatVersion":1,"formatVersion":1})"); },
       "strict protected compatibility policy required"},
      {"an enrollment of another operator",
       [](NativeHostBench& t) {
         Config other = t.s.config;
         other.operatorUid = 1000;
         t.writePolicy(json::encode(other), json::encode(t.viewer));
       },
       std::string(kScope)},
      {"a Viewer with another socket directory",
       [](NativeHostBench& t) {
         ViewerEnrollment v = t.viewer;
         v.nativeSocketDirectory = "/run/other";
         t.writePolicy(t.enrollment, json::encode(v));
       },
       std::string(kScope)},
      {"a Viewer of another backend account",
       [](NativeHostBench& t) {
         ViewerEnrollment v = t.viewer;
         v.backendUid = 1;
         t.writePolicy(t.enrollment, json::encode(v));
       },
       std::string(kScope)},
  };
  // Each case gets a fresh bench with its own tree, so one arrangement never leaks into the next.
  // The tree prefix in error text is replaced with <tree> to keep the expected strings fixed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeHostBench t;
    t.setUp();
    c.arrange(t);
    std::string got = errorText(t.s.host->NativeCompatibilityFiles(Context::background()));
    if (auto at = got.find(t.s.tree.path()); at != std::string::npos)
      got.replace(at, t.s.tree.path().size(), "<tree>");
    EXPECT_EQ(got, c.error);
  }
  // A context canceled before the call fails with "context canceled".
  auto [ended, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_EQ(errorText(s.host->NativeCompatibilityFiles(ended)), "context canceled");
}

// First a running service is refused and then a forward move with no Viewer, with the disk
// unchanged each time. Next a journal in phase publishing with a half-published disk is carried
// back to before. Finally unknown edits are refused.
TEST_F(NativeHost, APublicationNeedsAStoppedServiceAndKnownFiles) {
  const nativeCompatibilityFiles before = onDisk();
  const nativeCompatibilityFiles after =
      nativeCompatibilityChangeTarget(before.Enrollment, before.Viewer, 0, s.updater.Config).value();
  const auto publish = [&](const nativeCompatibilityFiles& from, const nativeCompatibilityFiles& to) {
    return errorText(s.host->PublishNativeCompatibility(Context::background(), from, to));
  };
  s.setState("active", "running", 4242);
  EXPECT_EQ(publish(before, after), "Manager service must be positively stopped before policy publication");
  EXPECT_EQ(onDisk(), before);
  s.setState("inactive", "dead", 0);

  // Forward, no Viewer runs; the account has none.
  EXPECT_EQ(publish(before, after),
            "Aprire Zorv Runtime dal desktop con il Manager aggiornato prima della migrazione nativa");
  EXPECT_EQ(onDisk(), before);

  // Back to the journal's before, any Viewer will do; a half-published pair
  // is accepted and finished.
  nativeCompatibilityJournal j;
  j.formatVersion = 1;
  j.identity = s.config.identity;
  j.requestId = std::string(testing::kNativeId);
  j.before = before;
  j.after = after;
  j.health = {.projectId = s.config.identity.projectId,
              .profileId = s.config.identity.profileId,
              .version = manager.record.version,
              .sha256 = manager.record.sha256,
              .state = "inactive"};
  j.input.expectedEnrollmentSha256 = testing::hexOf(before.Enrollment);
  j.input.expectedViewerSha256 = testing::hexOf(before.Viewer);
  j.input.expectedManagerSha256 = manager.record.sha256;
  j.input.expectedRecoverySha256 = manager.record.sha256;
  j.input.allowRuntimeRestart = true;
  // Saving the journal in phase publishing, with after's enrollment and before's Viewer on disk
  // and protocols {31, 32}, reproduces a publication interrupted halfway.
  ASSERT_TRUE(saveNativeCompatibility(s.updater, j, "publishing"));
  writePolicy(testing::textOf(after.Enrollment), testing::textOf(before.Viewer));
  s.updater.Config.nativeProtocols = std::vector<json::Int>{31, 32};
  EXPECT_EQ(publish(after, before), "");
  EXPECT_EQ(onDisk(), before);
  // Publication also resets the updater's nativeProtocols to the target's list, here back to {31}.
  EXPECT_EQ(s.updater.Config.nativeProtocols, (std::vector<json::Int>{31}));

  // Files in neither state are never overwritten.
  ViewerEnrollment edited = viewer;
  edited.webUrl = "https://elsewhere";
  writePolicy(testing::textOf(before.Enrollment), json::encode(edited));
  // A Viewer file matching neither before nor after is refused and left exactly as edited.
  EXPECT_EQ(publish(after, before), "unknown compatibility edits prevent publication or recovery");
  EXPECT_EQ(testing::textOf(onDisk().Viewer), json::encode(edited));
}

TEST_F(NativeHost, ACallerWithoutRootIsNoController) {
  // Only the forked child drops its effective uid to 65534, so the test process keeps root. _exit
  // reports the result (0 match, 1 mismatch, 2 seteuid failed) without running gtest's teardown in
  // the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::seteuid(65534) != 0) ::_exit(2);
    auto files = s.host->NativeCompatibilityFiles(Context::background());
    ::_exit(errorText(files) == "fixed production LinuxAMD64 compatibility controller required" ? 0 : 1);
  }
  auto status = zorv::testing::waitChild(child, std::chrono::seconds(10));
  ASSERT_TRUE(status) << errorText(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A forward publication while the Viewer of the current Manager runs, as an
// account of this test process alone.
TEST_F(NativeHost, AForwardPublicationWithItsViewerRunningFinishesAHalfPublishedPairToo) {
  // As in ViewerScan, the uid is made unique per test process; it is written into the Viewer
  // policy, private settings and passwd so all three agree.
  const uid_t renderer = 300000 + static_cast<uid_t>(::getpid());
  std::filesystem::permissions(s.tree.path(), std::filesystem::perms(0755));
  viewer.rendererUid = renderer;
  writePolicy(enrollment, json::encode(viewer));
  const std::string id = std::to_string(renderer);
  fs::testing::writeFile(s.paths.privateSettings,
                         R"({"port":8123,"backupPassphrase":"x","uid":64741,"gid":64741,)"
                         R"("nativeSocketDirectory":"/run/zorv-runtime-native","rendererUid":)" +
                             id + R"(,"rendererGid":)" + id + "}",
                         0600);
  fs::testing::writeFile(s.host->users.passwdFile, "viewer:x:" + id + ":" + id + "::/home/viewer:/bin/sh\n",
                         0644);
  // The installed current Manager is a release that can run as a Viewer, and the journal names it
  // current, so the running Viewer's executable is the verified one.
  const testing::SignedManager current = s.fakeRelease("0.47.32", "viewer");
  const std::string exe = s.install(current);
  s.writeJournal({.formatVersion = 1, .current = current.record});
  s.setState("inactive", "dead", 0);

  auto started = process::start({.program = exe,
                                 .args = {"view", "--viewer-enrollment", std::string(kPolicy),
                                          "--viewer-state", "/home/viewer/.local/state/zorv-runtime-viewer"},
                                 .env = {},
                                 .dir = "/",
                                 .credential = process::Credential{.uid = renderer, .gid = renderer}});
  ASSERT_TRUE(started) << errorText(started);
  process::Child viewerProcess = std::move(*started);
  const std::string cmdline = "/proc/" + std::to_string(viewerProcess.pid()) + "/cmdline";
  // The same polling as ViewerScan::start, waiting for the Viewer's arguments to appear.
  for (int i = 0; i < 500 && fs::testing::slurp(cmdline).find("view") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const nativeCompatibilityFiles before = onDisk();
  const nativeCompatibilityFiles after =
      nativeCompatibilityChangeTarget(before.Enrollment, before.Viewer, 0, s.updater.Config).value();
  struct Case {
    std::string name;
    nativeCompatibilityFiles disk;
  };
  // Both a whole before pair and a half-published pair must end at after, with protocols {31, 32}.
  // The host's services value must also differ from the one held before publication.
  for (const Case& c : {Case{"whole", before}, Case{"half published", {after.Enrollment, before.Viewer}}}) {
    SCOPED_TRACE(c.name);
    writePolicy(testing::textOf(c.disk.Enrollment), testing::textOf(c.disk.Viewer));
    // The previous case left {31, 32}, so each case starts again from {31}.
    s.updater.Config.nativeProtocols = std::vector<json::Int>{31};
    const auto supervisor = s.host->services;
    EXPECT_EQ(errorText(s.host->PublishNativeCompatibility(Context::background(), before, after)), "");
    EXPECT_EQ(onDisk(), after);
    EXPECT_EQ(s.updater.Config.nativeProtocols, (std::vector<json::Int>{31, 32}));
    EXPECT_NE(s.host->services, supervisor);
  }
  (void)viewerProcess.signal(SIGKILL);
  (void)viewerProcess.wait(Context::background());
}

TEST_F(NativeHost, TheViewerAccountMustHaveAnAbsoluteHome) {
  constexpr std::string_view kAccount = "Account visualizzatore non verificabile";
  // No account with uid 64742, an empty home and a relative home are each refused with kAccount.
  for (const std::string& passwd : {std::string("other:x:64743:64743::/home/other:/bin/sh\n"),
                                    std::string("viewer:x:64742:64742:::/bin/sh\n"),
                                    std::string("viewer:x:64742:64742::home/viewer:/bin/sh\n")}) {
    SCOPED_TRACE(passwd);
    fs::testing::writeFile(s.host->users.passwdFile, passwd, 0644);
    EXPECT_EQ(errorText(s.host->NativeCompatibilityViewer(Context::background(), manager.record.sha256)),
              kAccount);
  }
  // Without private settings the error names private.json instead.
  std::filesystem::remove(s.paths.privateSettings);
  EXPECT_EQ(errorText(s.host->NativeCompatibilityViewer(Context::background(), manager.record.sha256))
                    .find("private.json") != std::string::npos,
            true);
}

}  // namespace
}  // namespace zorv::manager
