#include "runtime/manager/state/state_archive.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fault.hpp"
#include "core/database/container.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/testing/mysql_testbed.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/state/state_mysql.hpp"
#include "runtime/manager/state/state_unix.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/backup_oracle.hpp"
#include "tests/support/child_wait.hpp"
#include "tests/support/crafted_rsa_keys.hpp"
#include "tests/support/crash_table.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/huge_rsa_key.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"

namespace zorv::manager {
namespace {

namespace sfs = std::filesystem;
using fs::testing::slurp;
using fs::testing::TestTree;
using fs::testing::writeFile;
using testing::CallLog;
using testing::RecordingStateNeighbours;
using testing::TestSQLiteState;
using zorv::testing::textInChild;

const std::string kPassphrase = "correct horse battery staple";
constexpr std::string_view kLimit = "state backup size/member limit exceeded";
constexpr std::string_view kChanged = "mutable state changed during backup";
constexpr std::string_view kNotRegular = "state entry must be regular, never link/device/socket";

std::string hexSha(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class ArchiveTest : public ::testing::Test {
 public:
  void SetUp() override {
    config = testing::withRootsUnder(testing::validConfig(), tree.path());
    for (const char* d : {"data", "cache", "backups"}) sfs::create_directories(config.stateRoot + "/" + d);
    sfs::create_directories(dataDir() + "/sub");
    auto db = database::OpenSQLite(dataDir() + "/archive.sqlite", true);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(database::Migrate(Context::background(), *db));
    db->close();
    writeFile(dataDir() + "/a.txt", "alpha");
    writeFile(dataDir() + "/sub/b.bin", "beta");
  }
  void TearDown() override { detail::setSnapshotStepHook(nullptr); }

  [[nodiscard]] std::string dataDir() const { return config.runtimeDataRoot + "/data"; }
  [[nodiscard]] std::string backups() const { return config.stateRoot + "/backups"; }
  [[nodiscard]] std::string archivePath(const Snapshot& s) const {
    return backups() + "/" + s.id + ".zorvstate";
  }

  std::shared_ptr<TestSQLiteState> build(BackendEnvironment environment = {}) {
    auto state = NewSQLiteState<TestSQLiteState>(kPassphrase, std::move(environment), 0, 0, "", config,
                                                 std::make_shared<RecordingStateNeighbours>(log));
    EXPECT_TRUE(state) << errorText(state);
    if (!state) return nullptr;
    (*state)->clock = [] { return time::Instant::fromUnix(1'800'000'000, 120'000'000); };
    return *state;
  }

  // What a failed backup may leave: nothing in backups but archives
  // published before, no scratch and no workspace record.
  void expectNothingLeft(std::vector<std::string> published = {}) {
    std::sort(published.begin(), published.end());
    EXPECT_EQ(namesIn(backups()), published);
    EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
    EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
  }

  // The archive's tar stream as the oracle decrypts it.
  std::string plainOf(const Snapshot& s) {
    return zorv::testing::oracleOpen(slurp(archivePath(s)), kPassphrase);
  }

  TestTree tree;
  Config config;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

enum class Kind { offline, online };

Result<Snapshot> run(TestSQLiteState& state, Kind kind, const Context& ctx = Context::background(),
                     const Release* current = nullptr) {
  return kind == Kind::offline ? state.Snapshot(ctx, current) : state.SnapshotLive(ctx, current);
}

// The archive as other tools read it: the oracle decrypts it, tarfile and
// tar list its USTAR members with 0600, 0/0, the epoch and no owner names,
// the manifest first and the data files in walk order, and the manifest
// records every member's size and digest.
TEST_F(ArchiveTest, PublishedArchiveReadsWithOtherTools) {
  writeFile(dataDir() + "/sub.txt", "after the directory in walk order");
  writeFile(dataDir() + "/app.lock", "transient");
  sfs::create_directories(dataDir() + "/deep");
  writeFile(dataDir() + "/deep/app.lock", "not transient down here");
  for (Kind kind : {Kind::offline, Kind::online}) {
    SCOPED_TRACE(kind == Kind::offline ? "offline" : "online");
    auto state = build();
    ASSERT_TRUE(state);
    auto snap = run(*state, kind);
    ASSERT_TRUE(snap) << snap.error().text();
    EXPECT_EQ(snap->schemaVersion, 1);
    EXPECT_EQ(snap->id.size(), 36u);
    const std::string path = archivePath(*snap);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string sum = zorv::testing::runTool("/usr/bin/sha256sum", {path}, "");
    EXPECT_EQ(sum.substr(0, 64), snap->sha256);

    const std::string plain = plainOf(*snap);
    ASSERT_GE(plain.size(), 512u);
    EXPECT_EQ(plain.substr(257, 8), std::string("ustar\0"
                                                "00",
                                                8));
    std::string listing = zorv::testing::runTool("/usr/bin/tar", {"-tvf", "-"}, plain);
    std::istringstream lines(listing);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("-rw------- 0/0 ")) << line;
      EXPECT_NE(line.find(" 1970-01-01 00:00 "), std::string::npos) << line;
      listed.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::vector<std::string> order = {"manifest.json", "database.gz", "private-environment.json"};
    std::vector<std::string> data = {"state/data/a.txt", "state/data/deep/app.lock", "state/data/sub/b.bin",
                                     "state/data/sub.txt"};
    if (kind == Kind::online) std::sort(data.begin(), data.end());
    order.insert(order.end(), data.begin(), data.end());
    EXPECT_EQ(listed, order);

    std::vector<zorv::testing::TarEntry> members = zorv::testing::tarMembers(plain);
    ASSERT_EQ(members.size(), order.size());
    const std::string& manifest = members[0].content;
    EXPECT_TRUE(manifest.starts_with(fmt::format(
        R"({{"formatVersion":2,"kind":"zorv-managed-state","projectId":"plant-7","profileId":"line.a",)"
        R"("snapshotId":"{}","sourceBuildId":"initial","createdAt":"2027-01-15T08:00:00.12Z",)"
        R"("schemaVersion":1,"files":{{)",
        snap->id)))
        << manifest.substr(0, 400);
    EXPECT_EQ(manifest.find('\n'), std::string::npos);
    for (std::size_t i = 1; i < members.size(); ++i) {
      EXPECT_EQ(members[i].mode, 0600);
      EXPECT_NE(manifest.find(fmt::format(R"("{}":{{"bytes":{},"sha256":"{}"}})", members[i].name,
                                          members[i].content.size(), hexSha(members[i].content))),
                std::string::npos)
          << members[i].name;
    }
    EXPECT_EQ(members[2].content, "{}");
    expectNothingLeft(namesIn(backups()));
  }
}

TEST_F(ArchiveTest, SourceBuildIdOfTheCurrentRelease) {
  auto state = build();
  ASSERT_TRUE(state);
  Release current;
  current.manifest.buildId = std::string(64, 'b');
  auto snap = state->Snapshot(Context::background(), &current);
  ASSERT_TRUE(snap) << snap.error().text();
  std::string manifest = zorv::testing::tarMembers(plainOf(*snap)).at(0).content;
  EXPECT_NE(manifest.find(R"("sourceBuildId":")" + std::string(64, 'b') + "\""), std::string::npos);
}

// The locks and the gate: the owner lock refuses the offline backup only;
// the state-operation lock and the restore gate refuse both.
TEST_F(ArchiveTest, LocksAndGate) {
  struct Case {
    std::string name;
    std::string holdLock;  // relative to the tree
    bool gateRefuses;
    Kind kind;
    std::string wantPrefix;  // "" for success
  };
  const std::string owner = "data-root/data/runtime-owner.lock";
  const std::string operation = "state/data/state-operation.lock";
  const std::vector<Case> cases = {
      {"owner lock held, offline", owner, false, Kind::offline, std::string(kRuntimeNotStopped)},
      {"owner lock held, online", owner, false, Kind::online, ""},
      {"operation lock held, offline", operation, false, Kind::offline, "resource temporarily unavailable"},
      {"operation lock held, online", operation, false, Kind::online, "resource temporarily unavailable"},
      {"gate refuses, offline", "", true, Kind::offline, "restore interrupted"},
      {"gate refuses, online", "", true, Kind::online, "restore interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build();
    ASSERT_TRUE(state);
    if (c.gateRefuses) state->restoreGate = [] { return fail("restore interrupted"); };
    std::optional<zorv::testing::LockHolder> holder;
    if (!c.holdLock.empty()) holder.emplace(tree / c.holdLock);
    auto before = namesIn(backups());
    auto snap = run(*state, c.kind);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(snap) << errorText(snap);
      continue;
    }
    EXPECT_NE(errorText(snap).find(c.wantPrefix), std::string::npos) << errorText(snap);
    expectNothingLeft(before);
  }
  // Both locks are free again after every path.
  auto state = build();
  ASSERT_TRUE(state);
  auto op = state->operationLock();
  ASSERT_TRUE(op) << errorText(op);
  (*op)();
  auto own = state->ownerLock();
  ASSERT_TRUE(own) << errorText(own);
  (*own)();
}

// A link planted for the data directory: online it is refused by name;
// offline the owner lock already refuses it.
TEST_F(ArchiveTest, LinkInPlaceOfData) {
  sfs::rename(dataDir(), tree / "elsewhere");
  sfs::create_directory_symlink(tree / "elsewhere", dataDir());
  auto state = build();
  ASSERT_TRUE(state);
  EXPECT_EQ(errorText(state->SnapshotLive(Context::background(), nullptr)),
            "symlink in online Runtime state");
  EXPECT_TRUE(errorText(state->Snapshot(Context::background(), nullptr)).starts_with(kRuntimeNotStopped));
  expectNothingLeft();
}

// The backend's ZORV_GO_SQLITE_FILE must name the archive the backups read.
TEST_F(ArchiveTest, SQLiteFileSetting) {
  struct Case {
    std::string value;
    bool passes;
  };
  const std::vector<Case> cases = {
      {dataDir() + "/./archive.sqlite", true},
      {dataDir() + "/other.sqlite", false},
      {"data/archive.sqlite", false},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::offline, Kind::online}) {
      SCOPED_TRACE(c.value);
      auto state = build({{"ZORV_GO_SQLITE_FILE", c.value}});
      ASSERT_TRUE(state);
      auto before = namesIn(backups());
      auto snap = run(*state, kind);
      if (c.passes) {
        EXPECT_TRUE(snap) << errorText(snap);
        continue;
      }
      EXPECT_EQ(errorText(snap), "backend SQLite archive differs from the Runtime data root");
      expectNothingLeft(before);
    }
  }
}

// Offline refusals, each before anything is published or left pending. The
// pipe and the socket are refused without blocking (the child's limit).
TEST_F(ArchiveTest, OfflineRefusals) {
  struct Case {
    std::string name;
    std::function<void(const std::string& data)> plant;
    std::string want;
  };
  const std::string seg101(101, 'n');
  const std::vector<Case> cases = {
      {"link deep in the tree",
       [](const std::string& d) { sfs::create_symlink("/etc/passwd", d + "/sub/l"); },
       "symlink in mutable Runtime state"},
      {"inventory name deeper down",
       [](const std::string& d) { writeFile(d + "/sub/runtime-inventory.json", "{}"); },
       "unexpected mutable state name/source inventory"},
      {"name that is no identifier", [](const std::string& d) { writeFile(d + "/sub/a b", "x"); },
       "unexpected mutable state name/source inventory"},
      {"named pipe", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/sub/p").c_str(), 0600), 0); },
       std::string(kNotRegular)},
      {"socket",
       [](const std::string& d) {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::string p = d + "/sub/s";
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::copy(p.begin(), p.end(), addr.sun_path);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       std::string(kNotRegular)},
      {"last name segment of 101 bytes", [&](const std::string& d) { writeFile(d + "/sub/" + seg101, "x"); },
       "tar header field too long"},
      {"4095 data files",
       [](const std::string& d) {
         for (int i = 0; i < 4093; ++i) writeFile(fmt::format("{}/sub/f{}", d, i), "");
       },
       std::string(kLimit)},
      {"sparse files past the total",
       [](const std::string& d) {
         sfs::resize_file(writeFile(d + "/sub/big1", ""), 1'069'547'520);
         sfs::resize_file(writeFile(d + "/sub/big2", ""), 1'069'547'521);
       },
       std::string(kLimit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::remove_all(dataDir() + "/sub");
    sfs::create_directories(dataDir() + "/sub");
    writeFile(dataDir() + "/sub/b.bin", "beta");
    c.plant(dataDir());
    auto state = build();
    ASSERT_TRUE(state);
    EXPECT_EQ(textInChild([&] { return errorText(state->Snapshot(Context::background(), nullptr)); }),
              c.want);
    expectNothingLeft();
  }
}

// The data tree is the backend account's to write. A 262,144-bit client key
// planted there, whose consistency check would hold the backup for the
// better part of an hour, fails it at once and leaves nothing behind.
TEST_F(ArchiveTest, AHugeClientKeyFailsTheBackupAtOnce) {
  const zorv::testing::HugeRSAKey huge(262144);
  sfs::create_directories(dataDir() + "/opcua-pki");
  writeFile(dataDir() + "/opcua-pki/client.der", huge.certificate("urn:plant:client"), 0600);
  writeFile(dataDir() + "/opcua-pki/client-key.pem", huge.pkcs8Pem(), 0600);
  for (Kind kind : {Kind::offline, Kind::online}) {
    SCOPED_TRACE(kind == Kind::offline ? "offline" : "online");
    auto state = build();
    ASSERT_TRUE(state);
    EXPECT_EQ(textInChild([&] { return errorText(run(*state, kind)); }, std::chrono::seconds(30)),
              "valid RSA OPC UA client private key required");
    expectNothingLeft();
  }
}

// Every backup verifies the client identity in the data tree, which the
// backend account writes. A key whose modulus and exponent are within
// bounds but whose other numbers are not those of two primes of its size
// fails the backup, leaving nothing behind, at a cost of less than a second
// of processor time more than the backup of a genuine key; genuine keys of
// 2048 and 8192 bits pass.
TEST_F(ArchiveTest, ClientKeysOfOtherNumbersFailTheBackupAtOnce) {
  using zorv::testing::CraftedRSAKey;
  sfs::create_directories(dataDir() + "/opcua-pki");
  auto backUp = [&](const CraftedRSAKey& key, const std::string& pem) {
    writeFile(dataDir() + "/opcua-pki/client.der", key.certificate("urn:plant:client"), 0600);
    writeFile(dataDir() + "/opcua-pki/client-key.pem", pem, 0600);
    auto state = build();
    const auto start = zorv::testing::waitedChildrenCpuTime();
    std::string got =
        state ? textInChild([&] { return errorText(run(*state, Kind::offline)); }, std::chrono::seconds(60))
              : "no state";
    return std::pair{got, zorv::testing::waitedChildrenCpuTime() - start};
  };
  auto removeArchives = [&] {
    for (const std::string& name : namesIn(backups())) sfs::remove(backups() + "/" + name);
  };

  const CraftedRSAKey genuine = zorv::testing::genuineRSAKey(2048);
  const auto [accepted, genuineTook] = backUp(genuine, genuine.pkcs1Pem());
  EXPECT_EQ(accepted, "");
  removeArchives();
  // One encoding: the verification reads both with the same parser.
  for (const auto& c : zorv::testing::craftedRSAPrivateKeys(genuine)) {
    const auto [got, took] = backUp(c.key, c.key.pkcs8Pem());
    EXPECT_EQ(got, "valid RSA OPC UA client private key required") << c.what;
    EXPECT_LT(took, genuineTook + std::chrono::seconds(1))
        << c.what << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    expectNothingLeft();
  }

  const CraftedRSAKey large = zorv::testing::genuineRSAKey8192();
  EXPECT_EQ(backUp(large, large.pkcs1Pem()).first, "");
}

// 4094 data files are the most an archive holds.
TEST_F(ArchiveTest, MostDataFilesPass) {
  for (int i = 0; i < 4092; ++i) writeFile(fmt::format("{}/sub/f{}", dataDir(), i), "");
  auto state = build();
  ASSERT_TRUE(state);
  auto snap = state->Snapshot(Context::background(), nullptr);
  ASSERT_TRUE(snap) << snap.error().text();
  expectNothingLeft({snap->id + ".zorvstate"});
}

// The manifest is bounded before the archive is written: 1 MiB passes,
// one byte more leaves nothing behind. The clock stands still, so only the
// names change the manifest's length between the runs.
TEST_F(ArchiveTest, ManifestBound) {
  const std::string dir = dataDir() + "/" + std::string(120, 'd');
  sfs::create_directories(dir);
  const int files = 3500;
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    names.push_back(fmt::format("{:04}{}", i, std::string(56, 'f')));
    writeFile(dir + "/" + names.back(), "");
  }
  auto state = build();
  ASSERT_TRUE(state);
  auto first = state->Snapshot(Context::background(), nullptr);
  ASSERT_TRUE(first) << first.error().text();
  const std::size_t measured = zorv::testing::tarMembers(plainOf(*first)).at(0).content.size();
  ASSERT_LT(measured, kStateManifestLimit);
  // Lengthens names by `grow` bytes in all, at most 40 each.
  auto lengthen = [&](std::size_t grow) {
    for (std::size_t i = 0; grow > 0; ++i) {
      std::size_t by = std::min<std::size_t>(grow, 40);
      std::string longer = names[i] + std::string(by, 'g');
      sfs::rename(dir + "/" + names[i], dir + "/" + longer);
      names[i] = longer;
      grow -= by;
    }
  };
  lengthen(kStateManifestLimit - measured);
  auto exact = state->Snapshot(Context::background(), nullptr);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(zorv::testing::tarMembers(plainOf(*exact)).at(0).content.size(), kStateManifestLimit);
  lengthen(1);
  EXPECT_EQ(errorText(state->Snapshot(Context::background(), nullptr)), kLimit);
  expectNothingLeft({first->id + ".zorvstate", exact->id + ".zorvstate"});
}

// Changes made at a given instant of a backup: each makes it fail and
// leaves nothing pending.
TEST_F(ArchiveTest, ChangesDuringBackup) {
  struct Case {
    std::string name;
    Kind kind;
    std::string at;
    std::function<void(ArchiveTest&)> change;
    std::string want;
  };
  auto rewrite = [](std::string content) {
    return [content](ArchiveTest& t) { writeFile(t.dataDir() + "/sub/b.bin", content); };
  };
  const std::vector<Case> cases = {
      {"same size, offline", Kind::offline, "hashed", rewrite("BETA"), std::string(kChanged)},
      {"shorter, offline", Kind::offline, "hashed", rewrite("bet"), std::string(kChanged)},
      {"longer, offline", Kind::offline, "hashed", rewrite("betas"), "tar write too long"},
      {"same size, online", Kind::online, "hashed", rewrite("BETA"), std::string(kChanged)},
      {"longer, online", Kind::online, "hashed", rewrite("betas"), "tar write too long"},
      {"file added, online", Kind::online, "hashed",
       [](ArchiveTest& t) { writeFile(t.dataDir() + "/sub/new", "n"); },
       "Runtime private files changed during online backup; retry later"},
      {"environment edited, online", Kind::online, "hashed",
       [](ArchiveTest& t) {
         writeFile(t.config.stateRoot + "/data/backend-environment.json", R"({"ZORV_GO_AUTH_SECRET":"s"})",
                   0600);
       },
       "Runtime private environment changed during online backup"},
      {"row written between the fingerprints", Kind::offline, "copied",
       [](ArchiveTest& t) {
         auto db = database::OpenSQLite(t.dataDir() + "/archive.sqlite", false);
         ASSERT_TRUE(db) << db.error().text();
         ASSERT_TRUE(db->exec(Context::background(), "INSERT INTO auth_groups(name) VALUES ('g')"));
         db->close();
       },
       "database changed during state backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dataDir() + "/sub/b.bin", "beta");
    sfs::remove(dataDir() + "/sub/new");
    auto state = build();
    ASSERT_TRUE(state);
    detail::setSnapshotStepHook([&](std::string_view step) {
      if (step == c.at) c.change(*this);
    });
    EXPECT_EQ(errorText(run(*state, c.kind)), c.want);
    detail::setSnapshotStepHook(nullptr);
    expectNothingLeft();
    sfs::remove(config.stateRoot + "/data/backend-environment.json");
  }
}

// A backup derives its key once: the verification of the archive just
// sealed takes the writer's key while the file's header is the one sealed,
// and still authenticates every frame read back. A salt changed in the file
// makes it derive again and fail as any altered archive does.
TEST_F(ArchiveTest, OneKeyDerivationPerBackup) {
  const std::string refused = "backup authentication failed: wrong passphrase or altered backup";
  auto flipInPending = [](std::size_t offset) {
    return [offset](ArchiveTest& t) {
      for (const std::string& n : namesIn(t.backups())) {
        if (!n.starts_with(".pending-")) continue;
        std::string path = t.backups() + "/" + n;
        std::string bytes = slurp(path);
        bytes[offset] = static_cast<char>(bytes[offset] ^ 1);
        writeFile(path, bytes, 0600);
      }
    };
  };
  struct Case {
    std::string name;
    Kind kind;
    std::function<void(ArchiveTest&)> change;  // at "sealed", when set
    std::string want;
    std::uint64_t derivations;
  };
  const std::vector<Case> cases = {
      {"offline", Kind::offline, nullptr, "", 1},
      {"online", Kind::online, nullptr, "", 1},
      {"a salt changed in the file", Kind::offline, flipInPending(20), refused, 2},
      {"a frame changed in the file", Kind::offline, flipInPending(34 + 4 + 10), refused, 1},
  };
  std::vector<std::string> published;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = build();
    ASSERT_TRUE(state);
    detail::setSnapshotStepHook([&](std::string_view step) {
      if (step == "sealed" && c.change) c.change(*this);
    });
    const std::uint64_t before = database::detail::backupKeyDerivations();
    auto snap = run(*state, c.kind);
    detail::setSnapshotStepHook(nullptr);
    EXPECT_EQ(database::detail::backupKeyDerivations() - before, c.derivations);
    EXPECT_EQ(errorText(snap), c.want);
    if (!snap) {
      expectNothingLeft(published);
      continue;
    }
    published.push_back(snap->id + ".zorvstate");
    // Any later verification derives its own.
    auto verified = verify(Context::background(), *state, *snap);
    ASSERT_TRUE(verified) << errorText(verified);
    sfs::remove_all(verified->dir);
    EXPECT_EQ(database::detail::backupKeyDerivations() - before, c.derivations + 1);
  }
}

// A cancellation at any step ends the backup with the context's own error.
TEST_F(ArchiveTest, CancellationAtEachStep) {
  const std::vector<std::string> steps = {"begun",   "environment", "digests", "exported",
                                          "members", "hashed",      "pending", "copied",
                                          "closed",  "checked",     "sealed",  "verified"};
  for (Kind kind : {Kind::offline, Kind::online}) {
    for (const std::string& at : steps) {
      SCOPED_TRACE(at);
      auto state = build();
      ASSERT_TRUE(state);
      auto [ctx, cancel] = Context::background().withCancel();
      detail::setSnapshotStepHook([&, c = cancel](std::string_view step) {
        if (step == at) c();
      });
      auto snap = run(*state, kind, ctx);
      detail::setSnapshotStepHook(nullptr);
      ASSERT_FALSE(snap);
      Status err = ctx.err();
      ASSERT_FALSE(err);
      EXPECT_TRUE(is(snap.error(), err.error())) << snap.error().text();
      expectNothingLeft();
    }
  }
}

// Publishing never replaces, and a clearing that fails after publishing is
// the operation's error while the archive stays.
TEST_F(ArchiveTest, PublishingEdges) {
  auto state = build();
  ASSERT_TRUE(state);
  std::string taken;
  detail::setSnapshotStepHook([&](std::string_view step) {
    if (step != "begun") return;
    auto w = loadSnapshotWorkspace(config);
    ASSERT_TRUE(w && w->has_value());
    taken = (*w)->id + ".zorvstate";
    writeFile(backups() + "/" + taken, "an older archive", 0600);
  });
  EXPECT_EQ(
      errorText(state->Snapshot(Context::background(), nullptr)).find("file exists") != std::string::npos,
      true);
  EXPECT_EQ(slurp(backups() + "/" + taken), "an older archive");
  expectNothingLeft({taken});

  detail::setSnapshotStepHook([&](std::string_view step) {
    if (step == "published") writeFile(config.stateRoot + "/data/snapshot-workspace.json", "{}", 0600);
  });
  EXPECT_EQ(errorText(state->SnapshotLive(Context::background(), nullptr)),
            "invalid state backup workspace; investigation required");
  detail::setSnapshotStepHook(nullptr);
  std::vector<std::string> after = namesIn(backups());
  ASSERT_EQ(after.size(), 2u);
  after.erase(std::find(after.begin(), after.end(), taken));
  const std::string id = after[0].substr(0, 36);
  auto verified =
      verifyFile(Context::background(), *state, Snapshot{id, hexSha(slurp(backups() + "/" + after[0])), 1},
                 backups() + "/" + after[0]);
  EXPECT_TRUE(verified) << errorText(verified);
  if (verified) sfs::remove_all(verified->dir);
}

// A MariaDB backup records its provider and writes the provider record;
// the archive is still verified by importing its SQL archive into SQLite.
TEST_F(ArchiveTest, MySQLProviderRecord) {
  auto schema = database::testing::TestSchema::create();
  ASSERT_TRUE(schema) << errorText(schema);
  database::DB admin = (*schema)->admin();
  ASSERT_TRUE(database::Migrate(Context::background(), admin));
  ASSERT_TRUE(admin.exec(Context::background(), "INSERT INTO auth_groups(name) VALUES ('operators')"));
  admin.close();
  auto state = build({{"ZORV_GO_DATABASE_URL", "mysql://runtime:pw@127.0.0.1:3306/" + (*schema)->name()},
                      {"ZORV_GO_AUTH_SECRET", std::string(32, 's')}});
  ASSERT_TRUE(state);
  // The backend account's own URL is not the test server's: the schema is
  // opened through the server's test account and the wrapper that answers
  // for what MariaDB lacks.
  auto script = std::make_shared<database::testing::Script>();
  state->opener = [&](const BackendEnvironment&) -> Result<database::DB> { return (*schema)->open(script); };
  for (Kind kind : {Kind::offline, Kind::online}) {
    sfs::remove(databaseProviderRecordPath(config));
    auto snap = run(*state, kind);
    ASSERT_TRUE(snap) << snap.error().text();
    std::string manifest = zorv::testing::tarMembers(plainOf(*snap)).at(0).content;
    EXPECT_NE(manifest.find(R"("schemaVersion":1,"storageProvider":"mysql","files":)"), std::string::npos);
    const std::string record = databaseProviderRecordPath(config);
    struct stat st {};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // What the backup writes is what a Manager change reads back.
    auto read = readDatabaseProviderRecord(config);
    ASSERT_TRUE(read && *read) << errorText(read);
    EXPECT_EQ(**read, (databaseProviderRecord{1, "plant-7", "line.a", "mysql"}));
  }
}

// A backup stopped after any of its durable steps leaves, once the
// workspace is recovered, no pending file, no workspace and only archives
// that verify. The steps counted are those in the two directories whose
// content outlives the recovery, the record's and the archives'; what a
// stop among the scratch files leaves lies in the scratch directory, which
// the recovery removes whole.
TEST_F(ArchiveTest, CrashTable) {
  auto state = build();
  ASSERT_TRUE(state);
  for (const char* counted : {"/data", "/backups"}) {
    SCOPED_TRACE(counted);
    fs::testing::CrashTable table;
    table.action = fs::fault::Action::exit;
    table.prefix = config.stateRoot + counted;
    table.trees = {config.stateRoot, config.runtimeDataRoot};
    table.prepare = [&] {
      for (const std::string& n : namesIn(backups())) sfs::remove(backups() + "/" + n);
    };
    table.operation = [&]() -> Status {
      ZORV_TRY(state->Snapshot(Context::background(), nullptr));
      return ok();
    };
    table.recover = [&](const fs::testing::CrashRun&) -> Status { return state->RecoverBackupWorkspace(); };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(run.n);
      EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
      EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
      for (const std::string& n : namesIn(backups())) {
        ASSERT_TRUE(n.ends_with(".zorvstate")) << n;
        Snapshot s{n.substr(0, 36), hexSha(slurp(backups() + "/" + n)), 1};
        auto verified = verifyFile(Context::background(), *state, s, backups() + "/" + n);
        EXPECT_TRUE(verified) << errorText(verified);
        if (verified) sfs::remove_all(verified->dir);
      }
    };
    auto steps = fs::testing::runCopyTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
    EXPECT_FALSE(steps->empty());
  }
}

// An I/O error at any durable step of a backup in the two directories whose
// content outlives the recovery (a failed step among the scratch files only
// leaves scratch, removed whole): once the workspace is recovered no pending
// file, no scratch and no workspace is left, and an archive that was
// published verifies.
TEST_F(ArchiveTest, IoErrorAtEveryStep) {
  auto state = build();
  ASSERT_TRUE(state);
  std::set<std::string> rows;
  for (const char* counted : {"/data", "/backups"}) {
    SCOPED_TRACE(counted);
    fs::testing::CrashTable table;
    table.action = fs::fault::Action::fail;
    table.prefix = config.stateRoot + counted;
    table.childLimit = std::chrono::seconds(120);
    table.prepare = [&] {
      for (const std::string& n : namesIn(backups())) sfs::remove(backups() + "/" + n);
    };
    table.operation = [&]() -> Status {
      ZORV_TRY(state->Snapshot(Context::background(), nullptr));
      return ok();
    };
    table.recover = [&](const fs::testing::CrashRun&) -> Status { return state->RecoverBackupWorkspace(); };
    table.check = [&](const fs::testing::CrashRun& run) {
      SCOPED_TRACE(fmt::format("error at step {}: {}", run.n, run.error.value_or("")));
      if (run.reached) {
        EXPECT_TRUE(run.error);
      }
      EXPECT_EQ(namesIn(config.stateRoot + "/cache"), std::vector<std::string>{});
      EXPECT_FALSE(sfs::exists(config.stateRoot + "/data/snapshot-workspace.json"));
      std::vector<std::string> published = namesIn(backups());
      rows.insert(published.empty() ? "nothing published" : "published");
      if (!run.reached) {
        EXPECT_EQ(published.size(), 1u);
      }
      for (const std::string& n : published) {
        ASSERT_TRUE(n.ends_with(".zorvstate")) << n;
        Snapshot s{n.substr(0, 36), hexSha(slurp(backups() + "/" + n)), 1};
        auto verified = verifyFile(Context::background(), *state, s, backups() + "/" + n);
        EXPECT_TRUE(verified) << errorText(verified);
        if (verified) sfs::remove_all(verified->dir);
      }
    };
    auto steps = fs::testing::runCrashTable(table);
    ASSERT_TRUE(steps) << steps.error().text();
  }
  EXPECT_EQ(rows, (std::set<std::string>{"nothing published", "published"}));
}

}  // namespace
}  // namespace zorv::manager
