#include "runtime/manager/releases/install.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/lockfile/lockfile.hpp"
#include "core/runtimecatalog/catalog.hpp"
#include "runtime/manager/legacy/retained_copy_proof.hpp"
#include "runtime/manager/releases/project_replacement.hpp"
#include "runtime/manager/supervision/process.hpp"
#include "runtime/manager/trust_unix.hpp"
#include "tests/fakes/fake_runtime.hpp"
#include "tests/support/boot_doubles.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/huge_rsa_key.hpp"
#include "tests/support/manager_doubles.hpp"
#include "tests/support/payload_builder.hpp"
#include "tests/support/process_fixture.hpp"
#include "tests/support/signing_keys.hpp"
#include "tests/support/standin_neighbours.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;
using managerwire::ManagerInstall;
using testing::CallLog;
using testing::ManagedPackage;
using testing::RecordingBootServices;
using testing::RecordingNeighbours;
using testing::RecordingState;

std::string sha256Hex(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// Size, modification time and, for a small file, its digest: enough to see
// that nothing wrote to it, without reading a large sparse file.
std::string fingerprint(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  std::string out = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
  if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) out += ":" + sha256Hex(slurp(path));
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A Manager over a private tree in /run with recording services, state and
// neighbours, and signed packages published into its inbox.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    config = testing::withRootsUnder(testing::validConfig(), t.path());
    config.trustedKeys = signer.trustedKeys();
    for (const std::string& dir : {config.inbox, config.runtimeDataRoot + "/data", t / "world"}) {
      std::filesystem::create_directories(dir);
    }
    log->journalPath = config.stateRoot + "/data/journal.json";
    services = std::make_shared<RecordingBootServices>(log, t / "world/world.json");
    state = std::make_shared<RecordingState>(log, t / "world", config);
    neighbours = std::make_shared<RecordingNeighbours>(log);
    auto built = New(services, state, neighbours, config);
    ASSERT_TRUE(built) << errorText(built);
    m = *built;
    m.now = [] { return time::Instant::fromUnix(1765706400, 5); };
  }

  ManagedPackage package(const std::string& buildId = "build-1",
                         const std::function<void(Manifest&)>& edit = {}) const {
    Manifest manifest = testing::managedManifest(signer.keyId);
    manifest.buildId = buildId;
    if (edit) edit(manifest);
    return testing::managedPackage(signer, manifest);
  }

  // Puts bytes into the inbox under their content address.
  ManagerInstall publish(const std::string& bytes, const std::string& buildId = "build-1") const {
    ManagerInstall in;
    in.sha256 = sha256Hex(bytes);
    in.package = "pkg-" + in.sha256 + ".zorvpkg";
    in.buildId = buildId;
    writeFile(inboxPath(in), bytes, 0644);
    return in;
  }
  ManagerInstall publish(const ManagedPackage& p) const {
    return publish(p.bytes(signer), p.manifest.buildId);
  }

  [[nodiscard]] std::string inboxPath(const ManagerInstall& in) const {
    return config.inbox + "/" + in.package;
  }
  [[nodiscard]] std::string releaseDir(const std::string& name) const {
    return config.releaseRoot + "/" + name;
  }

  // Upload copies and verification directories left in the cache.
  [[nodiscard]] std::vector<std::string> workingLeftovers() const {
    std::vector<std::string> out;
    const std::string cache = config.stateRoot + "/cache";
    if (!std::filesystem::exists(cache)) return out;
    for (const auto& e : std::filesystem::directory_iterator(cache)) {
      std::string name = e.path().filename();
      if (name.starts_with(".upload-") || name.starts_with(".package-")) out.push_back(name);
    }
    return out;
  }

  [[nodiscard]] std::vector<std::string> releases() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(config.releaseRoot)) {
      if (e.is_directory()) out.push_back(e.path().filename());
    }
    return out;
  }

  Result<Release> stage(const ManagerInstall& in) {
    return StageProjectInbox(Context::background(), m, config.identity, in);
  }

  TestTree t{"/run"};
  testing::PackageSigner signer = testing::newPackageSigner();
  Config config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingBootServices> services;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<RecordingNeighbours> neighbours;
  Manager m;
};

TEST_F(StagingTest, StagesOnceAndFindsTheSameReleaseAgain) {
  ManagedPackage p = package();
  ManagerInstall in = publish(p);
  const std::string inboxBefore = fingerprint(inboxPath(in));

  auto first = stage(in);
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(first->manifest.buildId, "build-1");
  EXPECT_EQ(first->manifestSha256, sha256Hex(p.rawManifest));
  EXPECT_EQ(first->name, "build-1-" + first->manifestSha256.substr(0, 16));
  EXPECT_EQ(slurp(releaseDir(first->name) + "/manifest.json"), p.rawManifest);
  const ino_t inode = inodeOf(releaseDir(first->name));

  auto again = stage(in);
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_EQ(again->name, first->name);
  EXPECT_EQ(again->manifestSha256, first->manifestSha256);
  EXPECT_EQ(inodeOf(releaseDir(first->name)), inode) << "the present release is kept, not extracted again";
  EXPECT_EQ(releases(), std::vector<std::string>{first->name});

  EXPECT_EQ(workingLeftovers(), std::vector<std::string>{});
  EXPECT_EQ(fingerprint(inboxPath(in)), inboxBefore);
  EXPECT_TRUE(log->calls.empty()) << "staging touches neither the backend nor the state";
}

TEST_F(StagingTest, RefusalsLeaveNoWorkingFilesAndTheInboxUnchanged) {
  ManagedPackage p = package();
  const std::string bytes = p.bytes(signer);
  struct statvfs fsInfo {};
  ASSERT_EQ(::statvfs(t.path().c_str(), &fsInfo), 0);
  const bool nodev = (fsInfo.f_flag & ST_NODEV) != 0;
  // Publishes the package, then puts what make creates at its inbox path.
  auto inPlaceOfTheFile = [&](std::function<void(const std::string&)> make) {
    return [&, make] {
      ManagerInstall in = publish(bytes);
      std::filesystem::remove(inboxPath(in));
      make(inboxPath(in));
      return in;
    };
  };
  struct Case {
    std::string name;
    // Publishes and returns the request.
    std::function<ManagerInstall()> arrange;
    std::string want;
    int wantErrno = 0;
  };
  const std::vector<Case> cases = {
      {"empty inbox file", [&] { return publish(""); }, "regular bounded uploaded package required"},
      {"sparse file of 3 GiB and one byte",
       [&] {
         ManagerInstall in = publish(bytes);
         std::filesystem::resize_file(inboxPath(in), kMaxUploadBytes + 1);
         return in;
       },
       "regular bounded uploaded package required"},
      {"another digest",
       [&] {
         ManagerInstall in = publish(bytes);
         ManagerInstall other = in;
         other.sha256 = std::string(64, 'a');
         other.package = "pkg-" + other.sha256 + ".zorvpkg";
         std::filesystem::rename(inboxPath(in), inboxPath(other));
         return other;
       },
       "uploaded package checksum/size differs from publication"},
      {"file grows after its size was taken",
       [&] {
         ManagerInstall in = publish(bytes);
         const std::string path = inboxPath(in);
         detail::setUploadSizedHook([path] { writeFile(path, slurp(path) + std::string(512, '\0')); });
         return in;
       },
       "uploaded package checksum/size differs from publication"},
      {"a FIFO in place of the file, without a writer",
       inPlaceOfTheFile([](const std::string& path) { EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0); }),
       "regular bounded uploaded package required"},
      {"a directory in place of the file",
       inPlaceOfTheFile([](const std::string& path) { std::filesystem::create_directory(path); }),
       "regular bounded uploaded package required"},
      {"a device in place of the file", inPlaceOfTheFile([](const std::string& path) {
         EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0) << "a zero device";
       }),
       // A file system mounted nodev refuses to open it at all.
       nodev ? "" : "regular bounded uploaded package required", nodev ? EACCES : 0},
      {"another build id", [&] { return publish(bytes, "build-2"); },
       "signed build differs from requested publication"},
      {"a link in place of the file",
       [&] {
         ManagerInstall in = publish(bytes);
         std::filesystem::rename(inboxPath(in), t / "elsewhere");
         std::filesystem::create_symlink(t / "elsewhere", inboxPath(in));
         return in;
       },
       "", ELOOP},
      {"a link in the inbox path",
       [&] {
         std::filesystem::create_symlink(config.inbox, t / "inbox-link");
         m.config.inbox = t / "inbox-link";
         return publish(bytes);
       },
       "", ENOTDIR},
      {"a present release of another manifest under the name",
       [&] {
         auto other =
             stage(publish(package("build-1", [](Manifest& x) { x.createdAt = "2026-12-15T10:00:00Z"; })));
         EXPECT_TRUE(other) << errorText(other);
         ManagerInstall in = publish(bytes);
         auto name = releaseName("build-1", sha256Hex(p.rawManifest));
         std::filesystem::rename(releaseDir(other->name), releaseDir(*name));
         return in;
       },
       "immutable release name/content mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config.inbox);
    std::filesystem::create_directories(config.inbox);
    std::filesystem::remove_all(config.releaseRoot);
    std::filesystem::create_directories(config.releaseRoot);
    std::filesystem::remove(t / "inbox-link");
    std::filesystem::remove(t / "elsewhere");
    m.config = config;
    ManagerInstall in = c.arrange();
    const std::vector<std::string> present = releases();
    std::string before = fingerprint(inboxPath(in));
    auto got = stage(in);
    // The growing file's last change is the test's own.
    if (c.name == "file grows after its size was taken") before = fingerprint(inboxPath(in));
    detail::setUploadSizedHook({});
    ASSERT_FALSE(got);
    if (c.wantErrno != 0) {
      EXPECT_EQ(got.error().sysErrno(), c.wantErrno) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_EQ(workingLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(releases(), present) << "no partial release";
    EXPECT_EQ(fingerprint(inboxPath(in)), before);
  }
}

TEST_F(StagingTest, ACancelledCopyLeavesNothingBehind) {
  ManagerInstall in = publish(package());
  const std::string before = fingerprint(inboxPath(in));
  auto [ctx, cancel] = Context::background().withCancel();
  detail::setUploadSizedHook([cancel] { cancel(); });
  auto got = StageProjectInbox(ctx, m, config.identity, in);
  detail::setUploadSizedHook({});
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrCanceled())) << got.error().text();
  EXPECT_EQ(workingLeftovers(), std::vector<std::string>{});
  EXPECT_EQ(releases(), std::vector<std::string>{});
  EXPECT_EQ(fingerprint(inboxPath(in)), before);
  EXPECT_TRUE(stage(in)) << "the cancelled staging released the lock";
}

TEST_F(StagingTest, StageRequestRefusals) {
  ManagerInstall in = publish(package());
  ManagerInstall withCredentials = in;
  withCredentials.credentials = {{.ref = "plc", .type = "opcua", .username = "u", .password = "p", .ca = ""}};
  EXPECT_EQ(errorText(stage(withCredentials)), "stage cannot provision Runtime credentials");

  auto other = StageProjectInbox(Context::background(), m, Identity{"plant-8", "line.a"}, in);
  ASSERT_FALSE(other);
  ASSERT_TRUE(findOperationError(other.error()));
  EXPECT_EQ(findOperationError(other.error())->code, "runtime_project_replacement_required");

  {
    auto held = m.locked();
    ASSERT_TRUE(held);
    auto busy = stage(in);
    (*held)();
    ASSERT_FALSE(busy);
    ASSERT_TRUE(findOperationError(busy.error()));
    EXPECT_EQ(findOperationError(busy.error())->code, "runtime_operation_active");
  }
  EXPECT_EQ(releases(), std::vector<std::string>{});
  EXPECT_TRUE(stage(in)) << "each refusal released the lock";
}

constexpr const char* kSecret = "pw-7c1e9d2a";

// A CA certificate made by the openssl tool, in PEM.
std::string caPem() {
  static const std::string pem = zorv::testing::shellOutput(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
      "-subj /CN=plant-ca -days 2 2>/dev/null");
  return pem;
}

managerwire::RuntimeCredential credential(std::string ref, std::string type, std::string password = kSecret,
                                          std::string ca = "") {
  return {.ref = std::move(ref),
          .type = std::move(type),
          .username = "runtime",
          .password = std::move(password),
          .ca = std::move(ca)};
}

platform::CredentialValue value(std::string username, std::string password, std::string ca = "") {
  return {.username = std::move(username),
          .password = std::move(password),
          .privateKey = "",
          .passphrase = "",
          .ca = std::move(ca)};
}

// The operator's confirmation to replace the deployment as it stands.
managerwire::ProjectReplacement confirmationOf(const managerwire::ProjectDeployment& d) {
  return {.expectedRevision = d.revision,
          .expectedProjectId = d.projectId,
          .expectedProfileId = d.profileId,
          .expectedBuildId = d.buildId,
          .expectedManifestSha256 = d.manifestSha256,
          .dataPolicy = "new-project-keep-device-access",
          .confirmed = true};
}

managerwire::FramePolicy framePolicy(std::vector<std::string> origins) {
  return {.formatVersion = 1, .origins = std::move(origins)};
}

// Installs over the recording doubles, with the Runtime's store made by
// Initialize in the data directory and packages that sign credential
// references.
class InstallTest : public StagingTest {
 protected:
  void SetUp() override {
    StagingTest::SetUp();
    ids = config.identity;
    seedStore();
  }
  void seedStore() {
    auto made = platform::Store::open(storePath(), m.runtimeStoreLabel);
    ASSERT_TRUE(made) << errorText(made);
    ASSERT_TRUE(made->Initialize());
  }
  // Drops the activation lock a case took.
  std::function<void()> held;
  // The scope a case installs under.
  Identity ids;

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }

  // The real SQLite state over a migrated archive in place of the recording
  // one, so that a switch's safety backup and restore really run.
  void useSQLiteState() {
    auto db = database::OpenSQLite(dataDir() + "/archive.sqlite", true);
    ASSERT_TRUE(db) << errorText(db);
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    auto sqlite = NewSQLiteState<testing::TestSQLiteState>(
        std::string(16, 'p'), {}, 0, 0, "", config, std::make_shared<testing::RecordingStateNeighbours>(log));
    ASSERT_TRUE(sqlite) << errorText(sqlite);
    m.state = *sqlite;
  }
  [[nodiscard]] std::string storePath() const { return dataDir() + "/config.json"; }
  [[nodiscard]] std::string keyPath() const { return dataDir() + "/machine.key"; }

  // A package whose manifest signs the references "plc" (opcua) and "db"
  // (mysql) and whose runtime artifact has the version given.
  ManagedPackage credentialPackage(const std::string& buildId = "build-1",
                                   const std::string& runtimeVersion = "0.8.1") const {
    return package(buildId, [runtimeVersion](Manifest& x) {
      x.credentialRefs = std::vector<std::string>{"plc", "db"};
      x.credentialTypes = std::map<std::string, std::string>{{"plc", "opcua"}, {"db", "mysql"}};
      x.artifacts[0].applicationVersion = runtimeVersion;
    });
  }

  ManagerInstall request(const ManagedPackage& p,
                         std::vector<managerwire::RuntimeCredential> credentials = {},
                         std::optional<managerwire::FramePolicy> policy = std::nullopt) const {
    ManagerInstall in = publish(p);
    in.credentials = std::move(credentials);
    in.framePolicy = std::move(policy);
    return in;
  }

  JournalResult install(const ManagerInstall& in, const Identity* scope = nullptr) {
    return InstallProject(Context::background(), m, scope != nullptr ? *scope : config.identity, in);
  }

  // The credentials the Runtime's store opens to.
  std::map<std::string, platform::Credential> stored() {
    auto opened = platform::Store::open(storePath(), m.runtimeStoreLabel);
    EXPECT_TRUE(opened);
    auto loaded = opened->Load();
    EXPECT_TRUE(loaded) << errorText(loaded);
    return loaded ? loaded->credentials.value_or(std::map<std::string, platform::Credential>{})
                  : std::map<std::string, platform::Credential>{};
  }
  void store(std::map<std::string, platform::Credential> credentials) {
    auto opened = platform::Store::open(storePath(), m.runtimeStoreLabel);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->Update([&](platform::Config& c) -> Status {
      c.credentials = credentials;
      return ok();
    }));
  }

  // A package of plant-8/line.b that carries its initialization catalog and
  // signs the "plc" reference, with a frame policy and the confirmation of
  // the deployment as it stands now.
  ManagerInstall replacementRequest() {
    Manifest x = testing::managedManifest(signer.keyId);
    x.projectId = "plant-8";
    x.profileId = "line.b";
    x.runtime->requiredManagerFeatures = std::vector<std::string>{"runtime-initialization-v1"};
    x.credentialRefs = std::vector<std::string>{"plc"};
    x.credentialTypes = std::map<std::string, std::string>{{"plc", "opcua"}};
    std::vector<zorv::testing::TarEntry> files = testing::requiredPayloadFiles(x);
    BuildReport report = testing::buildReportFor(x, files);
    report.initialization =
        runtimecatalog::Catalog{.formatVersion = 1, .lines = {{{"l1", "Linea", ""}}}, .machines = {}};
    const std::string reportBytes = json::encode(report);
    files.push_back(testing::reportEntry(reportBytes));
    ManagedPackage p = testing::managedPackage(signer, x, {.entries = files, .signedReport = reportBytes});
    const JournalResult now = m.readJournal();
    EXPECT_TRUE(now.status);
    const managerwire::ProjectDeployment d = deploymentFromJournal(m, now.journal);
    ManagerInstall in = request(p, {credential("plc", "opcua")}, framePolicy({"https://a.example"}));
    in.replacement = confirmationOf(d);
    return in;
  }
  // The panel row the replacement keeps the device's access through.
  void makePanelArchive() {
    auto db = database::OpenSQLite(state->archivePath(), true);
    ASSERT_TRUE(db) << errorText(db);
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    ASSERT_TRUE(
        db->exec(Context::background(),
                 "INSERT INTO panel_profiles VALUES ('line.a','Pannello',0,NULL,'2026-01-01 00:00:00',"
                 "'2026-01-01 00:00:00')"));
    db->close();
  }

  // Every file under the Manager's roots that holds the secret.
  [[nodiscard]] std::vector<std::string> filesWithSecret() const {
    std::vector<std::string> out;
    for (const std::string& root : {config.stateRoot, config.releaseRoot}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && slurp(e.path()).find(kSecret) != std::string::npos)
          out.push_back(e.path());
      }
    }
    return out;
  }

  [[nodiscard]] bool stopped() const {
    for (const auto& name : log->names()) {
      if (name == "FenceAndStop") return true;
    }
    return false;
  }

  // Installs build-1 with its credentials and lets it run.
  Release installFirst() {
    JournalResult first =
        install(request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql")}));
    EXPECT_TRUE(first.status) << errorText(first.status);
    EXPECT_EQ(first.journal.phase, "active");
    log->calls.clear();
    return first.journal.current.value_or(Release{});
  }
};

TEST_F(InstallTest, RefusalsBeforeAnythingStops) {
  const std::string otherCa = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name;
    // Arranges the world and returns the request.
    std::function<ManagerInstall()> arrange;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"credentials with a wrapper as the Manager's controller",
       [&] {
         m.state = std::make_shared<testing::ForwardingState>(state);
         return request(credentialPackage(), {credential("plc", "opcua")});
       },
       "", "transactional Runtime credential controller required"},
      {"a ref the package does not type",
       [&] {
         return request(credentialPackage(), {credential("plc", "opcua"), credential("hist", "mysql")});
       },
       "", "credential reference/type differs from signed package"},
      {"a ref under another type", [&] { return request(credentialPackage(), {credential("plc", "mysql")}); },
       "", "credential reference/type differs from signed package"},
      {"a manifest without types", [&] { return request(package(), {credential("plc", "opcua")}); }, "",
       "credential reference/type differs from signed package"},
      {"a CA without a certificate",
       [&] {
         return request(credentialPackage(),
                        {credential("plc", "opcua"), credential("db", "mysql", kSecret, otherCa)});
       },
       "", "invalid MySQL CA certificate"},
      {"an unprovisioned ref", [&] { return request(credentialPackage(), {credential("plc", "opcua")}); }, "",
       "signed package credential is not provisioned"},
      {"a CA for runtime 0.8.0",
       [&] {
         return request(credentialPackage("build-1", "0.8.0"),
                        {credential("plc", "opcua"), credential("db", "mysql", kSecret, caPem())});
       },
       "", "compiled backend does not support verified MySQL CA/TLS; compile with Runtime 0.8.1 or newer"},
      {"machine.key missing",
       [&] {
         std::filesystem::remove(keyPath());
         return request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql")});
       },
       "", "existing private Runtime credentials/key required"},
      {"machine.key of 31 bytes",
       [&] {
         writeFile(keyPath(), std::string(31, 'k'), 0600);
         return request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql")});
       },
       "", "existing private Runtime credentials/key required"},
      {"config.json readable by the group",
       [&] {
         std::filesystem::permissions(storePath(), std::filesystem::perms(0640));
         return request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql")});
       },
       "", "owner-only private settings required"},
      {"a journal in phase stopped",
       [&] {
         writeFile(m.journalPath(),
                   R"({"formatVersion":1,"operationId":"","operation":"install","phase":"stopped",)"
                   R"("updatedAt":"","stateMayHaveChanged":false,"servicesStopped":true,)"
                   R"("startAttempted":false,"enableAttempted":false})",
                   0600);
         return request(package());
       },
       "runtime_recovery_required", "Recuperare prima l'operazione Runtime interrotta; progetto invariato."},
      {"the same project with a replacement",
       [&] {
         ManagerInstall in = request(package());
         in.replacement = managerwire::ProjectReplacement{};
         return in;
       },
       "runtime_project_replacement_stale",
       "La conferma non corrisponde piu al progetto installato. Nessuna sostituzione eseguita."},
      {"a store sealed under another label",
       [&] {
         std::filesystem::remove(storePath());
         std::filesystem::remove(keyPath());
         auto other = platform::Store::open(storePath(), "other-label13");
         EXPECT_TRUE(other && other->Initialize());
         return request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql")});
       },
       "", "Runtime credential store could not be authenticated"},
      {"another project without a confirmation",
       [&] {
         ids = Identity{"plant-8", "line.b"};
         return request(package());
       },
       "runtime_project_replacement_required",
       "Il progetto installato e diverso o e cambiato dopo la conferma. Verificare lo stato e confermare "
       "Sostituisci progetto; nessuna modifica applicata."},
      {"another project confirmed before the journal's time stamp changed",
       [&] {
         ids = Identity{"plant-8", "line.b"};
         Journal j;
         EXPECT_TRUE(m.save(j, "inactive"));
         managerwire::ProjectDeployment d = deploymentFromJournal(m, j);
         ManagerInstall in = request(package());
         in.replacement = confirmationOf(d);
         EXPECT_TRUE(in.replacement->Matches(d));
         Manager later = m;
         later.now = [] { return time::Instant::fromUnix(1765706401); };
         EXPECT_TRUE(later.save(j, "inactive"));
         return in;
       },
       "runtime_project_replacement_required",
       "Il progetto installato e diverso o e cambiato dopo la conferma. Verificare lo stato e confermare "
       "Sostituisci progetto; nessuna modifica applicata."},
      {"a held activation lock",
       [&] {
         held = *m.locked();
         return request(package());
       },
       "runtime_operation_active", "Un'altra operazione Runtime e in corso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log->calls.clear();
    m.state = state;
    std::filesystem::remove(m.journalPath());
    std::filesystem::remove_all(dataDir());
    std::filesystem::create_directories(dataDir());
    seedStore();
    ManagerInstall in = c.arrange();
    const std::vector<std::string> before = {fingerprint(m.journalPath()), fingerprint(storePath()),
                                             fingerprint(keyPath())};
    JournalResult got = install(in, &ids);
    ids = config.identity;
    if (held) {
      held();
      held = nullptr;
    }
    ASSERT_FALSE(got.status);
    EXPECT_EQ(got.status.error().text(), c.message);
    auto op = findOperationError(got.status.error());
    EXPECT_EQ(op ? op->code : "", c.code);
    EXPECT_FALSE(stopped());
    EXPECT_EQ((std::vector<std::string>{fingerprint(m.journalPath()), fingerprint(storePath()),
                                        fingerprint(keyPath())}),
              before);
    EXPECT_EQ(got.status.error().text().find(kSecret), std::string::npos);
  }
}

TEST_F(InstallTest, ALinkAboveTheDataDirectoryIsRefused) {
  std::filesystem::rename(config.runtimeDataRoot, t / "data-real");
  std::filesystem::create_symlink(t / "data-real", config.runtimeDataRoot);
  const Status trusted = checkTrustedPath(dataDir(), false);
  ASSERT_FALSE(trusted);
  credentialState wrapper(state, {credential("plc", "opcua")}, m.runtimeStoreLabel);
  auto opened = wrapper.store();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), trusted.error().text());
}

TEST_F(InstallTest, TheSameReleaseSwitchesOnlyForAChange) {
  const Release first = installFirst();
  const std::map<std::string, platform::Credential> provisioned = stored();
  struct Case {
    std::string name;
    std::function<void(ManagerInstall&)> arrange;
    bool full;
    bool inspected;
  };
  auto storedWith = [&](const std::function<void(platform::CredentialValue&)>& edit) {
    auto changed = provisioned;
    edit(changed.at("db").value);
    store(changed);
  };
  const std::vector<Case> cases = {
      {"nothing changed, backend running", [](ManagerInstall&) {}, false, true},
      {"backend stopped", [&](ManagerInstall&) { services->plain().setWorld({}); }, true, true},
      {"no boot services",
       [&](ManagerInstall&) {
         m.services = std::make_shared<testing::RecordingServices>(log, t / "world/world.json");
       },
       false, false},
      {"frame policy changed",
       [](ManagerInstall& in) { in.framePolicy = framePolicy({"https://a.example"}); }, true, true},
      {"stored username differs", [&](ManagerInstall&) { storedWith([](auto& v) { v.username = "old"; }); },
       true, true},
      {"stored password differs", [&](ManagerInstall&) { storedWith([](auto& v) { v.password = "old"; }); },
       true, true},
      {"stored private key differs",
       [&](ManagerInstall&) { storedWith([](auto& v) { v.privateKey = "k"; }); }, true, true},
      {"stored passphrase differs", [&](ManagerInstall&) { storedWith([](auto& v) { v.passphrase = "p"; }); },
       true, true},
      {"stored CA differs", [&](ManagerInstall&) { storedWith([](auto& v) { v.ca = caPem(); }); }, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.services = services;
    services->plain().setWorld({.running = first.name, .admitted = true});
    store(provisioned);
    std::filesystem::remove(config.stateRoot + "/data/backend-environment.json");
    ManagerInstall in = request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql")});
    c.arrange(in);
    log->calls.clear();
    JournalResult got = install(in);
    ASSERT_TRUE(got.status) << errorText(got.status);
    EXPECT_EQ(got.journal.current->name, first.name);
    const std::vector<std::string> names = log->names();
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_EQ(has("FenceAndStop"), c.full) << ::testing::PrintToString(names);
    EXPECT_EQ(has("StartFenced"), c.full);
    EXPECT_EQ(has("Inspect"), c.inspected);
    if (!c.full) {
      EXPECT_TRUE(has("Ready"));
    }
    EXPECT_EQ(stored(), provisioned) << "the request's values are stored";
  }
  EXPECT_EQ(filesWithSecret(), std::vector<std::string>{});
}

TEST_F(InstallTest, WrappersRunInnermostFirstAndStoreOnlyTheRequestsRefs) {
  const platform::Credential legacy{.name = "legacy", .value = value("u", "kept")};
  store({{"legacy", legacy}});
  state->account = {65534, 65534};
  ASSERT_EQ(::chown(dataDir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0);
  const std::string ca = caPem();
  ManagerInstall in =
      request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql", kSecret, ca)},
              framePolicy({"https://a.example"}));
  const std::string override = config.stateRoot + "/data/backend-environment.json";
  std::vector<std::string> atPrepare;
  log->onCall = [&](const std::string& name) {
    if (name == "Prepare") {
      atPrepare = {stored().count("db") ? "credentials written" : "credentials not yet written",
                   std::filesystem::exists(override) ? "policy written" : "policy not yet written"};
    }
  };
  JournalResult got = install(in);
  log->onCall = nullptr;
  ASSERT_TRUE(got.status) << errorText(got.status);
  EXPECT_EQ(atPrepare, (std::vector<std::string>{"credentials not yet written", "policy not yet written"}));

  // The plain controller's preparation, then the credentials under the two
  // locks released in reverse; the policy is written after all of them.
  std::vector<std::string> names = log->names();
  auto prepare = std::find(names.begin(), names.end(), "Prepare");
  ASSERT_NE(prepare, names.end());
  EXPECT_EQ(std::vector<std::string>(prepare, prepare + 5),
            (std::vector<std::string>{"Prepare", "operationLock", "ownerLock", "release ownerLock",
                                      "release operationLock"}));
  EXPECT_TRUE(std::filesystem::exists(override));

  std::map<std::string, platform::Credential> want = {
      {"db", {.name = "db", .value = value("runtime", kSecret, ca)}},
      {"legacy", legacy},
      {"plc", {.name = "plc", .value = value("runtime", kSecret)}},
  };
  EXPECT_EQ(stored(), want);
  EXPECT_EQ(slurp(storePath()).find(kSecret), std::string::npos);
  for (const std::string& path : {dataDir(), storePath(), keyPath()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << path;
    EXPECT_EQ(st.st_gid, 65534u) << path;
  }
  EXPECT_EQ(filesWithSecret(), std::vector<std::string>{});

  // Unchanged credentials beside a changed policy: the switch runs, the
  // store is not written.
  const std::string before = fingerprint(storePath());
  log->calls.clear();
  in = request(credentialPackage(), {credential("plc", "opcua"), credential("db", "mysql", kSecret, ca)},
               framePolicy({"https://b.example"}));
  got = install(in);
  ASSERT_TRUE(got.status) << errorText(got.status);
  names = log->names();
  EXPECT_NE(std::find(names.begin(), names.end(), "FenceAndStop"), names.end());
  EXPECT_EQ(fingerprint(storePath()), before);
}

TEST_F(InstallTest, PrepareReportsAPossibleChangeOnceTheStoreWasLocated) {
  auto staged = stage(publish(credentialPackage()));
  ASSERT_TRUE(staged) << errorText(staged);
  state->account = {65534, 65534};
  ASSERT_EQ(::chown(dataDir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0);
  credentialState wrapper(state, {credential("plc", "opcua"), credential("db", "mysql")},
                          m.runtimeStoreLabel);
  auto prepare = [&] {
    return wrapper.Prepare(Context::background(), nullptr, *staged, manager::Snapshot{});
  };

  {
    auto owner = lockfile::CreateLockFile(t / "world/owner.lock");
    ASSERT_TRUE(owner);
    log->calls.clear();
    PrepareResult busy = prepare();
    EXPECT_FALSE(busy.changed);
    EXPECT_FALSE(busy.status);
    EXPECT_EQ(log->names(),
              (std::vector<std::string>{"Prepare", "operationLock", "ownerLock", "release operationLock"}));
  }
  const std::string untouched = fingerprint(storePath());
  state->prepareChanges = true;
  {
    SCOPED_TRACE("a failure before the store is located keeps the inner flag");
    std::filesystem::remove(keyPath());
    PrepareResult missing = prepare();
    EXPECT_TRUE(missing.changed);
    EXPECT_EQ(errorText(missing.status), "existing private Runtime credentials/key required");
    state->prepareChanges = false;
    missing = prepare();
    EXPECT_FALSE(missing.changed);
    EXPECT_EQ(fingerprint(storePath()), untouched);
  }
  {
    SCOPED_TRACE("a failure once the store was located reports a possible change");
    std::filesystem::remove(storePath());
    seedStore();
    std::filesystem::create_symlink("/etc", dataDir() + "/planted");
    PrepareResult linked = prepare();
    EXPECT_TRUE(linked.changed);
    EXPECT_EQ(errorText(linked.status), "link in state ownership tree");
    EXPECT_EQ(stored().count("db"), 1u) << "the store was written before the ownership walk";
  }
}

TEST_F(InstallTest, AnAcceptedReplacementIsAdmittedBeforeTheSwitch) {
  makePanelArchive();
  ManagerInstall in = replacementRequest();
  const Identity other{"plant-8", "line.b"};
  bool admittedAtStop = false;
  log->onCall = [&](const std::string& name) {
    if (name != "FenceAndStop") return;
    auto admissions = readProjectAdmissions(checkTrustedPath, config);
    admittedAtStop = admissions && admissions->projects == std::vector<Identity>{other};
  };
  JournalResult got = install(in, &other);
  log->onCall = nullptr;
  ASSERT_TRUE(got.status) << errorText(got.status);
  EXPECT_TRUE(admittedAtStop);
  EXPECT_EQ(got.journal.current->manifest.projectId, "plant-8");

  // Innermost first: the plain preparation, the credentials under their
  // locks, the replacement of the project's data under its own, and last
  // the frame policy.
  std::vector<std::string> names = log->names();
  auto prepare = std::find(names.begin(), names.end(), "Prepare");
  ASSERT_NE(prepare, names.end());
  EXPECT_EQ(std::vector<std::string>(prepare, std::find(prepare, names.end(), "StartFenced")),
            (std::vector<std::string>{"Prepare", "operationLock", "ownerLock", "release ownerLock",
                                      "release operationLock", "operationLock", "ownerLock",
                                      "stateRestoreComplete", "openStateDatabase", "ReplaceRuntimeProject",
                                      "release ownerLock", "release operationLock"}));
  EXPECT_EQ(stored().count("plc"), 1u);
  EXPECT_TRUE(std::filesystem::exists(config.stateRoot + "/data/backend-environment.json"));
}

TEST_F(InstallTest, AReplacementKeepsOneStoreOfRetainedCopyProofsForTheWholeInstall) {
  makePanelArchive();
  const Identity other{"plant-8", "line.b"};
  JournalResult got = install(replacementRequest(), &other);
  ASSERT_TRUE(got.status) << errorText(got.status);
  std::vector<std::shared_ptr<RetainedCopyProofs>> stores;
  std::size_t validations = 0;
  for (const testing::CallRecord& c : log->calls) {
    if (c.name != "ValidateChange" && c.name != "Prepare" && c.name != "StartFenced") continue;
    validations += c.name == "ValidateChange";
    stores.push_back(c.ctx.value<retainedCopyProofsKey>().value_or(nullptr));
  }
  EXPECT_EQ(validations, 2u) << "the replacement's validation and the activation's";
  ASSERT_EQ(stores.size(), 4u);
  EXPECT_NE(stores[0], nullptr);
  for (const auto& s : stores) EXPECT_EQ(s, stores[0]);
}

TEST_F(InstallTest, AReplacementOfARunningProjectWithAPolicyChangeSwitches) {
  makePanelArchive();
  const Release first = installFirst();
  ManagerInstall in = replacementRequest();
  const Identity other{"plant-8", "line.b"};
  JournalResult got = install(in, &other);
  ASSERT_TRUE(got.status) << errorText(got.status);
  EXPECT_EQ(got.journal.current->manifest.projectId, "plant-8");
  EXPECT_EQ(got.journal.previous->name, first.name);
  std::vector<std::string> names = log->names();
  EXPECT_NE(std::find(names.begin(), names.end(), "ReplaceRuntimeProject"), names.end());
}

TEST_F(InstallTest, ASQLiteStateSwitchTakesTheCredentialsBackWhenItCompensates) {
  ASSERT_NO_FATAL_FAILURE(useSQLiteState());
  const Release first = installFirst();
  ASSERT_EQ(stored().at("db").value.password, kSecret);
  const std::string sealedFirst = slurp(storePath());

  log->failOnce.emplace("StartFenced", Error::msg("backend exited during readiness"));
  JournalResult got =
      install(request(credentialPackage("build-2"),
                      {credential("plc", "opcua"), credential("db", "mysql", "changed-password")}));
  ASSERT_FALSE(got.status);
  EXPECT_EQ(got.journal.current->name, first.name);
  EXPECT_EQ(stored().at("db").value.password, kSecret) << "the snapshot restore took the new password back";
  EXPECT_EQ(slurp(storePath()), sealedFirst);
  EXPECT_EQ(got.status.error().text().find("changed-password"), std::string::npos);
  EXPECT_EQ(slurp(m.journalPath()).find("changed-password"), std::string::npos);
}

// The data tree is the backend account's to write. A 262,144-bit client key
// planted there, whose consistency check would hold the daemon for the
// better part of an hour, fails the switch's safety backup at once, and the
// release that ran stays current.
TEST_F(InstallTest, AHugeClientKeyInTheDataTreeFailsAnActivationAtOnce) {
  ASSERT_NO_FATAL_FAILURE(useSQLiteState());
  const Release first = installFirst();
  const JournalResult second =
      install(request(credentialPackage("build-2"), {credential("plc", "opcua"), credential("db", "mysql")}));
  ASSERT_TRUE(second.status) << errorText(second.status);

  const zorv::testing::HugeRSAKey huge(262144);
  std::filesystem::create_directories(dataDir() + "/opcua-pki");
  writeFile(dataDir() + "/opcua-pki/client.der", huge.certificate("urn:plant:client"), 0600);
  writeFile(dataDir() + "/opcua-pki/client-key.pem", huge.pkcs1Pem(), 0600);
  const std::string got = zorv::testing::textInChild(
      [&] {
        const JournalResult activated = m.Activate(Context::background(), first.name);
        if (activated.status) return std::string("activated");
        auto op = findOperationError(activated.status.error());
        std::string text = op ? op->code : "no code";
        for (std::optional<Error> e = activated.status.error(); e;) {
          text += ": " + e->text();
          std::optional<Error> cause = e->cause();
          e = std::move(cause);
        }
        return text;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(got.starts_with("runtime_backup_failed: ")) << got;
  EXPECT_NE(got.find("valid RSA OPC UA client private key required"), std::string::npos) << got;
  const JournalResult now = m.readJournal();
  ASSERT_TRUE(now.status) << errorText(now.status);
  EXPECT_EQ(now.journal.phase, "active");
  ASSERT_TRUE(now.journal.current);
  EXPECT_EQ(now.journal.current->name, second.journal.current->name);
}

// Installs with real backends: the stand-in Runtime in every release,
// launched by the supervisor under the backend account 65534, over a real
// SQLite state controller, so that credentials, frame policy and the
// compensation of a failed start cross process and ownership boundaries.
class RealBackendInstall : public InstallTest {
 protected:
  static constexpr std::uint32_t kBackend = 65534;

  void SetUp() override {
    InstallTest::SetUp();
    standIn = slurp(fakes::fakeRuntimeBinary());
    ASSERT_FALSE(standIn.empty()) << fakes::fakeRuntimeBinary();
    {
      auto db = database::OpenSQLite(dataDir() + "/archive.sqlite", true);
      ASSERT_TRUE(db) << errorText(db);
      ASSERT_TRUE(database::Migrate(Context::background(), *db));
      db->close();
    }
    // The data tree is the backend account's alone, as provisioning leaves
    // it; the stand-in also reports into the data root, so the account
    // writes there too.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dataDir())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kBackend, kBackend), 0) << e.path();
    }
    ASSERT_EQ(::chown(dataDir().c_str(), kBackend, kBackend), 0);
    ASSERT_EQ(::chmod(dataDir().c_str(), 0700), 0);
    ASSERT_EQ(::chown(config.runtimeDataRoot.c_str(), kBackend, kBackend), 0);
    auto sqlite =
        NewSQLiteState(std::string(16, 'p'), {}, kBackend, kBackend, "", config, productionStateNeighbours());
    ASSERT_TRUE(sqlite) << errorText(sqlite);
    standInNeighbours = std::make_shared<testing::StandInNeighbours>(config.runtimeDataRoot);
    ProcessOptions options;
    options.UID = options.GID = kBackend;
    auto made = NewProcessServices(config, options, standInNeighbours);
    ASSERT_TRUE(made) << errorText(made);
    backends = *made;
    m.services = backends;
    m.state = *sqlite;
  }

  void TearDown() override {
    if (backends) testing::stopLeftBackend(*backends, m);
  }

  // A package whose runtime artifact has the version given and whose
  // backend is the stand-in; `edit` adds the credentials it signs.
  ManagedPackage standInPackage(const std::string& buildId, const std::string& runtimeVersion,
                                const std::function<void(Manifest&)>& edit = {}) const {
    Manifest x = testing::managedManifest(signer.keyId);
    x.buildId = buildId;
    x.artifacts[0].applicationVersion = runtimeVersion;
    if (edit) edit(x);
    std::vector<zorv::testing::TarEntry> files = testing::requiredPayloadFiles(x);
    for (auto& f : files) {
      if (f.name == "bin/zorv-runtime") f.content = standIn;
    }
    const std::string report = json::encode(testing::buildReportFor(x, files));
    files.push_back(testing::reportEntry(report));
    return testing::managedPackage(signer, x, {.entries = files, .signedReport = report});
  }

  static std::string releaseName(const ManagedPackage& p) {
    return p.manifest.buildId + "-" + sha256Hex(p.rawManifest).substr(0, 16);
  }

  // Each install gets at most this long; the switch's own waits are shorter
  // (15 s readiness), so a hang fails the call instead of the run.
  JournalResult installWithin(const ManagerInstall& in) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(60));
    JournalResult got = InstallProject(ctx, m, config.identity, in);
    cancel();
    return got;
  }

  // What the release's backend is doing, asked over its control channel.
  Result<BackendState> inspect(const Release& release) {
    auto [ctx, cancel] = Context::background().withTimeout(std::chrono::seconds(10));
    Result<BackendState> got = backends->Inspect(ctx, release);
    cancel();
    return got;
  }

  void expectServing(const JournalResult& got, const std::string& name) {
    EXPECT_EQ(got.journal.phase, "active");
    ASSERT_TRUE(got.journal.current);
    EXPECT_EQ(got.journal.current->name, name);
    Result<BackendState> running = inspect(*got.journal.current);
    ASSERT_TRUE(running) << errorText(running);
    EXPECT_FALSE(running->Stopped);
    EXPECT_TRUE(running->AdmissionEnabled);
    const fakes::FakeReport report = fakes::waitListening(config.runtimeDataRoot);
    EXPECT_EQ(report.pid, running->ProcessID);
    EXPECT_EQ(report.uid, kBackend);
    EXPECT_EQ(report.gid, kBackend);
  }

  // The frame policy the backend now running was started with.
  std::string launchedFrameOrigins() {
    const fakes::FakeReport report = fakes::waitListening(config.runtimeDataRoot);
    for (const std::string& e : report.environment) {
      if (e.starts_with("FRAME_ALLOWED_ORIGINS=")) return e.substr(e.find('=') + 1);
    }
    return "(unset)";
  }

  std::string standIn;
  std::shared_ptr<testing::StandInNeighbours> standInNeighbours;
  std::shared_ptr<ProcessServices> backends;
};

TEST_F(RealBackendInstall, AFailedStartTakesTheCredentialsAndThePolicyBack) {
  const ManagedPackage a = standInPackage("build-a", "0.8.0");
  JournalResult first = installWithin(request(a));
  ASSERT_TRUE(first.status) << errorText(first.status);
  expectServing(first, releaseName(a));
  EXPECT_EQ(launchedFrameOrigins(), "(unset)");
  EXPECT_EQ(stored(), (std::map<std::string, platform::Credential>{}));

  auto mysqlRef = [](Manifest& x) {
    x.credentialRefs = std::vector<std::string>{"db"};
    x.credentialTypes = std::map<std::string, std::string>{{"db", "mysql"}};
  };
  const std::string ca = caPem();
  const ManagedPackage b = standInPackage("build-b", "0.8.1", mysqlRef);
  JournalResult second =
      installWithin(request(b, {credential("db", "mysql", kSecret, ca)}, framePolicy({"https://b.example"})));
  ASSERT_TRUE(second.status) << errorText(second.status);
  expectServing(second, releaseName(b));
  EXPECT_EQ(second.journal.previous->name, releaseName(a));
  EXPECT_EQ(launchedFrameOrigins(), "https://b.example");
  const std::map<std::string, platform::Credential> ofB = {
      {"db", platform::Credential{.name = "db", .value = value("runtime", kSecret, ca)}}};
  EXPECT_EQ(stored(), ofB);
  EXPECT_EQ(testing::fileMode(storePath()), 0600U);
  for (const std::string& path : {dataDir(), storePath(), keyPath(), dataDir() + "/archive.sqlite"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kBackend) << path;
  }
  const std::int64_t firstPidOfB = inspect(*second.journal.current)->ProcessID;
  const std::string sealedB = slurp(storePath());
  const std::string environmentB = slurp(config.stateRoot + "/data/backend-environment.json");

  // C's backend ends while the Manager waits for it to answer.
  const ManagedPackage c = standInPackage("build-c", "0.8.1", mysqlRef);
  standInNeighbours->extra[releaseName(c)] = "exitStatus=3\n";
  JournalResult third = installWithin(
      request(c, {credential("db", "mysql", "changed-password", ca)}, framePolicy({"https://c.example"})));
  ASSERT_FALSE(third.status);
  auto op = findOperationError(third.status.error());
  ASSERT_TRUE(op) << errorText(third.status);
  EXPECT_EQ(op->code, "runtime_readiness_failed");
  ASSERT_TRUE(third.status.error().cause());
  EXPECT_EQ(third.status.error().cause()->text(), "backend exited before readiness");
  expectServing(third, releaseName(b));
  EXPECT_NE(inspect(*third.journal.current)->ProcessID, firstPidOfB) << "B was started again";
  EXPECT_EQ(third.journal.previous->name, releaseName(a))
      << "a compensated switch keeps the earlier previous";
  EXPECT_EQ(third.journal.failureCode, "runtime_readiness_failed");
  EXPECT_EQ(launchedFrameOrigins(), "https://b.example");
  EXPECT_EQ(stored(), ofB) << "the snapshot restore took C's password back";
  EXPECT_EQ(slurp(storePath()), sealedB);
  EXPECT_EQ(slurp(config.stateRoot + "/data/backend-environment.json"), environmentB);
  EXPECT_EQ(errorText(third.status).find("changed-password"), std::string::npos);
  EXPECT_EQ(filesWithSecret(), std::vector<std::string>{});
}

TEST(BackendSupportsCredentialCA, FirstRuntimeArtifactWithAThreePartVersion) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> artifacts;  // component, version
    bool want;
  };
  const std::vector<Case> cases = {
      {{{"runtime", "0.8.0"}}, false},
      {{{"runtime", "0.8.1"}}, true},
      {{{"runtime", "0.9.0"}}, true},
      {{{"runtime", "0.10.0"}}, true},
      {{{"runtime", "1.0.0"}}, true},
      {{{"runtime", "0.7.99"}}, false},
      {{{"web", "1.0.0"}}, false},
      {{}, false},
      {{{"runtime", "1.0"}}, false},
      {{{"runtime", "v1.0.0"}}, false},
      {{{"runtime", "1.0.0-rc1"}}, false},
      {{{"runtime", "1..0"}}, false},
      {{{"runtime", "1.0"}, {"runtime", "0.8.1"}}, true},
      {{{"web", "2.0.0"}, {"runtime", "0.8.0"}, {"runtime", "1.0.0"}}, false},
      {{{"runtime", "9223372036854775807.0.0"}}, true},
      {{{"runtime", "9223372036854775808.0.0"}}, false},
      {{{"runtime", "0.9223372036854775808.0"}}, false},
  };
  for (const Case& c : cases) {
    Manifest m;
    std::string trace;
    for (const auto& [component, version] : c.artifacts) {
      m.artifacts.push_back(
          {.name = "a", .component = component, .applicationVersion = version, .image = "", .imageId = ""});
      trace += component + "@" + version + " ";
    }
    EXPECT_EQ(backendSupportsCredentialCA(m), c.want) << trace;
  }
}

}  // namespace
}  // namespace zorv::manager
