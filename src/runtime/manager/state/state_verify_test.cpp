/*
 * Tests the state archive verifier against archives that pythonTar lays out and oracleSeal seals.
 * Each case starts from standardParts, takes the inventory from the members, applies an edit that
 * may make manifest and members disagree, adds the manifest as the first entry, and seals the
 * result at archivePath. run then checks one of two outcomes. On success it checks the returned
 * manifest, the directory's place and each member's content and mode. On failure it checks the
 * exact error text. Either way the scratch directory must hold no restore directory or scratch
 * database afterwards.
 */
#include "runtime/manager/state/state_verify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/hash.hpp"
#include "base/encoding/encoding.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/database/archive.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/database/test_support.hpp"
#include "tests/support/archive_tools.hpp"
#include "tests/support/backup_oracle.hpp"
#include "tests/support/enrollment_fixture.hpp"
#include "tests/support/state_doubles.hpp"
#include "tests/support/test_tree.hpp"
#include "tests/support/x509_identity.hpp"

namespace zorv::manager {
namespace {

using fs::testing::TestTree;
using zorv::testing::TarEntry;
using zorv::testing::TarFormat;

// The sealing passphrase, and the default reference id in its canonical lower-case form.
const std::string kPassphrase = "state archive passphrase";
const std::string kId = "0f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182";

// The same hex SHA-256 the verifier compares with, used for file references and inventory entries.
std::string hexDigest(std::string_view bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// A database of the current schema holding one user, exported as the SQL
// archive, and the digests it had. Made once: every archive below carries it.
struct SourceDatabase {
  std::string gz;
  std::vector<database::TableDigest> tables;
  // The same database with the user renamed, and its digests.
  std::string changedGz;
  std::vector<database::TableDigest> changedTables;
};

// The two databases differ only in the user's name, so their exported archives differ and so do
// their digests. Both are built on a fresh migrated schema with group 1 and user 4.
void exportDatabase(const std::string& path, const std::string& userName, std::string& gz,
                    std::vector<database::TableDigest>& tables) {
  auto db = database::OpenSQLite(path, true);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(database::Migrate(database::bg(), *db));
  database::mustExec(*db, "INSERT INTO auth_groups(id,name) VALUES (1,'g')");
  database::mustExec(
      *db, "INSERT INTO auth_users(id,name,username,email,password,group_id) VALUES (4,?,'u','e','p',1)",
      {database::Value(userName)});
  io::StringWriter out;
  ASSERT_TRUE(database::Export(database::bg(), *db, out));
  gz = out.out;
  auto digests = database::Fingerprint(database::bg(), *db);
  ASSERT_TRUE(digests) << digests.error().text();
  tables = *digests;
  db->close();
}

const SourceDatabase& source() {
  // A static built once per test process: the SQLite files live in a temporary tree, and only the
  // exported strings and digests are kept.
  static const SourceDatabase made = [] {
    SourceDatabase s;
    TestTree tree;
    exportDatabase(tree / "a.sqlite", "n", s.gz, s.tables);
    exportDatabase(tree / "b.sqlite", "renamed", s.changedGz, s.changedTables);
    return s;
  }();
  return made;
}

// An archive as a writer other than ours lays it out: its members after the
// manifest, the manifest's record, and how the tar and the container come out.
struct ArchiveParts {
  std::vector<TarEntry> members;
  stateManifest manifest;
  // Replaces the encoded manifest when set.
  std::optional<std::string> rawManifest;
  TarFormat format = TarFormat::Ustar;
};

ArchiveParts standardParts() {
  ArchiveParts a;
  // The two required members, a nested file, and an empty file, so that zero-byte members are
  // covered too.
  a.members = {
      {.name = "database.gz", .content = source().gz},
      {.name = "private-environment.json", .content = "{}"},
      {.name = "state/data/notes/plan.txt", .content = "line 1\n"},
      {.name = "state/data/empty", .content = ""},
  };
  // The manifest starts with no inventory; inventory() fills files from the members.
  a.manifest = {.formatVersion = 2,
                .kind = "zorv-managed-state",
                .projectId = testing::validConfig().identity.projectId,
                .profileId = testing::validConfig().identity.profileId,
                .snapshotId = kId,
                .sourceBuildId = "initial",
                .createdAt = "2026-12-15T04:00:00.5Z",
                .schemaVersion = 1,
                .tables = source().tables};
  return a;
}

// The manifest's inventory of the members as they are now.
void inventory(ArchiveParts& a) {
  // Cleared first, so members removed by an edit also leave the inventory.
  a.manifest.files.clear();
  for (const TarEntry& e : a.members) {
    a.manifest.files[e.name] = {.bytes = static_cast<json::Int>(e.content.size()),
                                .sha256 = hexDigest(e.content)};
  }
}

TarEntry* member(ArchiveParts& a, std::string_view name) {
  auto it =
      std::find_if(a.members.begin(), a.members.end(), [&](const TarEntry& e) { return e.name == name; });
  // Null when no member has the name; callers assert on this before using it.
  return it == a.members.end() ? nullptr : &*it;
}

// Replaces a member's content and its inventory entry together.
void replace(ArchiveParts& a, std::string_view name, std::string content) {
  TarEntry* e = member(a, name);
  ASSERT_NE(e, nullptr) << name;
  e->content = std::move(content);
  // Keyed by the member's name, so the inventory matches the new content and only the content's
  // effect is under test.
  a.manifest.files[e->name] = {.bytes = static_cast<json::Int>(e->content.size()),
                               .sha256 = hexDigest(e->content)};
}

std::vector<TarEntry> withManifest(const ArchiveParts& a) {
  std::vector<TarEntry> all;
  all.push_back(
      {.name = "manifest.json", .content = a.rawManifest.value_or(encodeStateManifest(a.manifest))});
  all.insert(all.end(), a.members.begin(), a.members.end());
  return all;
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Matching on prefixes also catches the -wal and -shm files that share the scratch database's
    // name.
    std::string name = e.path().filename();
    if (name.starts_with(".restore-") || name.starts_with(".validated-backup-") ||
        name.starts_with(".verified.sqlite")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// Expected texts for refusals from checkManifest, from the member checks, and from the provider
// check.
const std::string kScope = "state snapshot scope/schema/inventory mismatch";
const std::string kUnsafe = "unsafe state snapshot member";
const std::string kProvider = "snapshot database provider differs from its private environment";

class StateVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    config = testing::validConfig();
    // The scratch directory is <stateRoot>/cache, the same place verifyFile uses by default.
    config.stateRoot = tree / "state";
    std::filesystem::create_directories(scratch());
    std::filesystem::create_directories(config.stateRoot + "/backups");
    std::filesystem::create_directories(config.stateRoot + "/data");
  }

  [[nodiscard]] std::string scratch() const { return config.stateRoot + "/cache"; }
  // The archive lies outside stateRoot, so verifyAt exercises the path-taking entry point
  // directly.
  [[nodiscard]] std::string archivePath() const { return tree / "archive.zorvstate"; }

  // Seals the plaintext at the archive path; the reference to it.
  Snapshot seal(const std::string& plain, const std::string& id = kId,
                const std::string& passphrase = kPassphrase) {
    std::string sealed = zorv::testing::oracleSeal(plain, passphrase);
    fs::testing::writeFile(archivePath(), sealed, 0600);
    // The reference's digest covers the sealed bytes, which verifyFileAt hashes before decrypting.
    return {.id = id, .sha256 = hexDigest(sealed), .schemaVersion = 1};
  }

  Result<VerifiedSnapshot> verifyAt(const Snapshot& ref) {
    // No sealed key is given, so the key comes from kPassphrase.
    return verifyFileAt(Context::background(), config, kPassphrase, ref, archivePath(), scratch());
  }

  // One archive case: the standard members, inventoried, edited, laid out
  // by tarfile and sealed.
  struct ArchiveCase {
    std::string what;
    std::function<void(ArchiveParts&)> edit;  // after the inventory is taken
    std::string want;                         // empty: verifies
    // Gets every entry, the manifest at index 0 included, so a case can move the manifest.
    std::function<void(std::vector<TarEntry>&)> order = nullptr;
    std::function<void(std::string&)> plain = nullptr;  // the tar stream before sealing
  };
  static void none(ArchiveParts&) {}

  void run(const std::vector<ArchiveCase>& cases) {
    for (const ArchiveCase& c : cases) {
      SCOPED_TRACE(c.what);
      ArchiveParts parts = standardParts();
      inventory(parts);
      // The edit runs after the inventory is taken, so a member it adds without calling
      // inventory() is one the manifest lacks.
      c.edit(parts);
      std::vector<TarEntry> all = withManifest(parts);
      if (c.order) c.order(all);
      std::string plain = zorv::testing::pythonTar(all, parts.format);
      if (c.plain) c.plain(plain);
      auto got = verifyAt(seal(plain));
      if (c.want.empty()) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->manifest, parts.manifest);
        EXPECT_EQ(text::dir(got->dir), scratch());
        EXPECT_TRUE(text::base(got->dir).starts_with(".restore-"));
        // The manifest is returned parsed, never written to disk.
        EXPECT_FALSE(std::filesystem::exists(got->dir + "/manifest.json"));
        for (const TarEntry& e : parts.members) {
          std::string path = got->dir + "/" + e.name;
          EXPECT_EQ(fs::testing::slurp(path), e.content) << e.name;
          struct stat st {};
          ASSERT_EQ(::stat(path.c_str(), &st), 0) << e.name;
          // Masked with 07777 so that only the permission bits are compared.
          EXPECT_EQ(st.st_mode & 07777, 0600u) << e.name;
        }
        EXPECT_TRUE(leftovers(got->dir).empty());
        // Removed here so that the scratch directory is empty again before the leftovers check
        // below.
        std::filesystem::remove_all(got->dir);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
      }
      // Checked for both outcomes, so a failure that left files behind would also fail the case.
      EXPECT_TRUE(leftovers(scratch()).empty());
    }
  }

  TestTree tree;
  Config config;
};

// Archives of another writer that verify: any member order, PAX and GNU
// headers, a compressed tar, the least inventory, a MySQL backup.
TEST_F(StateVerify, ArchivesThatVerify) {
  run({
      {"as written", none, ""},
      {"members in another order", none, "",
       [](std::vector<TarEntry>& all) { std::reverse(all.begin() + 1, all.end()); }},
      {"PAX headers and a name past 100 bytes",
       [](ArchiveParts& a) {
         a.format = TarFormat::Pax;
         // Each path part is 90 bytes, so the whole name exceeds the 100-byte ustar name field and
         // needs a PAX record.
         a.members.push_back(
             {.name = "state/data/" + std::string(90, 'd') + "/" + std::string(90, 'f'), .content = "long"});
         inventory(a);
       },
       ""},
      {"GNU headers and a name past 100 bytes",
       [](ArchiveParts& a) {
         a.format = TarFormat::Gnu;
         // 11 + 150 bytes is too long for ustar, so the name goes into a GNU long-name entry.
         a.members.push_back({.name = "state/data/" + std::string(150, 'g'), .content = "long"});
         inventory(a);
       },
       ""},
      {"the tar gzip-compressed", none, "", nullptr,
       [](std::string& plain) { plain = zorv::testing::gzipTool(plain); }},
      {"only the two required members",
       [](ArchiveParts& a) {
         // resize(2) keeps database.gz and private-environment.json, exactly the minimum
         // checkManifest allows.
         a.members.resize(2);
         inventory(a);
       },
       ""},
      {"a MySQL archive",
       [](ArchiveParts& a) {
         a.manifest.storageProvider = "mysql";
         // The provider is stated in the manifest and an environment that selects a MySQL URL is
         // supplied, so the two agree.
         replace(a, "private-environment.json", R"({"ZORV_GO_DATABASE_URL":"mysql://u@db:3306/zorv"})");
       },
       ""},
  });
}

// The manifest: first, bounded, strict, and of this enrollment and snapshot.
TEST_F(StateVerify, ManifestRefusals) {
  run({
      {"database.gz first", none, "signed package metadata must be first, regular and bounded",
       [](std::vector<TarEntry>& all) { std::swap(all[0], all[1]); }},
      {"an empty manifest", [](ArchiveParts& a) { a.rawManifest = ""; },
       "signed package metadata must be first, regular and bounded"},
      {"a manifest of 1 MiB + 1", [](ArchiveParts& a) { a.rawManifest = std::string((1 << 20) + 1, ' '); },
       "signed package metadata must be first, regular and bounded"},
      {"an unknown manifest key",
       [](ArchiveParts& a) {
         std::string raw = encodeStateManifest(a.manifest);
         // The closing brace is dropped and a new key appended, keeping the JSON well formed so
         // that strictJSON refuses only the key.
         a.rawManifest = raw.substr(0, raw.size() - 1) + R"(,"extra":1})";
       },
       "json: unknown field \"extra\""},
      {"format version 1", [](ArchiveParts& a) { a.manifest.formatVersion = 1; }, kScope},
      {"another kind", [](ArchiveParts& a) { a.manifest.kind = "zorv-state"; }, kScope},
      {"another project", [](ArchiveParts& a) { a.manifest.projectId = "plant-8"; }, kScope},
      {"another profile", [](ArchiveParts& a) { a.manifest.profileId = "line.b"; }, kScope},
      {"written under another id",
       [](ArchiveParts& a) { a.manifest.snapshotId = "1f3c2a9e-5b7d-4c1e-9a2b-3d4e5f607182"; }, kScope},
      {"schema version 2", [](ArchiveParts& a) { a.manifest.schemaVersion = 2; }, kScope},
      {"no table digests", [](ArchiveParts& a) { a.manifest.tables.clear(); }, kScope},
      {"one file in the inventory",
       [](ArchiveParts& a) {
         // One member leaves a single inventory entry, below checkManifest's lower bound of 2.
         a.members.resize(1);
         inventory(a);
       },
       kScope},
      {"4097 files in the inventory",
       [](ArchiveParts& a) {
         // Only entries are added, no members, so the manifest check refuses it before extraction
         // begins.
         for (int i = 0; a.manifest.files.size() < 4097; ++i) {
           a.manifest.files["state/data/f" + std::to_string(i)] = {.bytes = 0, .sha256 = hexDigest("")};
         }
       },
       kScope},
  });
}

// The members against the manifest, and the end of the tar.
TEST_F(StateVerify, MemberRefusals) {
  run({
      {"a member the inventory lacks",
       [](ArchiveParts& a) { a.members.push_back({.name = "state/data/extra", .content = "x"}); }, kUnsafe},
      {"a member repeated with the same content", [](ArchiveParts& a) { a.members.push_back(a.members[2]); },
       kUnsafe},
      {"a member named outside the data tree",
       [](ArchiveParts& a) {
         // Names are judged by validStateName, which refuses this one even though it is
         // inventoried.
         a.members.push_back({.name = "state/other/x", .content = "x"});
         inventory(a);
       },
       kUnsafe},
      {"an inventory file at depth",
       [](ArchiveParts& a) {
         a.members.push_back({.name = "state/data/sub/runtime-inventory.json", .content = "{}"});
         inventory(a);
       },
       kUnsafe},
      {"a transient name at the top of the data tree",
       [](ArchiveParts& a) {
         a.members.push_back({.name = "state/data/archive.sqlite", .content = "x"});
         inventory(a);
       },
       kUnsafe},
      {"a directory entry",
       [](ArchiveParts& a) {
         // An inventoried member whose type is not regular, refused by regularType.
         a.members.push_back({.name = "state/data/dir", .type = '5', .mode = 0700});
         inventory(a);
       },
       kUnsafe},
      {"a symbolic link",
       [](ArchiveParts& a) {
         // Refused for both its type and its non-empty link name.
         a.members.push_back({.name = "state/data/link", .type = '2', .linkName = "/etc/passwd"});
         inventory(a);
       },
       kUnsafe},
      {"a hard link",
       [](ArchiveParts& a) {
         a.members.push_back({.name = "state/data/hard", .type = '1', .linkName = "state/data/empty"});
         inventory(a);
       },
       kUnsafe},
      {"a size other than recorded", [](ArchiveParts& a) { a.manifest.files["state/data/empty"].bytes = 1; },
       kUnsafe},
      {"an upper-case recorded digest",
       [](ArchiveParts& a) {
         std::string& d = a.manifest.files["state/data/empty"].sha256;
         // Upper-casing the recorded digest fails sha256Pattern, which is checked before any
         // content is read.
         std::transform(d.begin(), d.end(), d.begin(), ::toupper);
       },
       kUnsafe},
      {"changed content of the recorded size",
       [](ArchiveParts& a) { member(a, "state/data/notes/plan.txt")->content = "line 2\n"; },
       "state member checksum mismatch"},
      {"a recorded file missing",
       [](ArchiveParts& a) { a.manifest.files["state/data/gone"] = {.bytes = 1, .sha256 = hexDigest("x")}; },
       "incomplete state snapshot"},
      {"no database.gz",
       [](ArchiveParts& a) {
         // Three entries remain, so the manifest check passes and the missing name is caught after
         // extraction.
         a.members.erase(a.members.begin());
         inventory(a);
       },
       "incomplete state snapshot"},
      {"no private-environment.json",
       [](ArchiveParts& a) {
         a.members.erase(a.members.begin() + 1);
         inventory(a);
       },
       "incomplete state snapshot"},
      {"a non-zero byte after the end", none, "trailing or excessive tar content", nullptr,
       [](std::string& plain) { plain += std::string(511, '\0') + "x"; }},
      {"more than 1 MiB of zeros after the end", none, "trailing or excessive tar content", nullptr,
       [](std::string& plain) { plain += std::string((1 << 20) + 1, '\0'); }},
  });
}

// What the members hold: the environment, the provider, the SQL archive
// and the database it imports to.
TEST_F(StateVerify, ContentRefusals) {
  // Expected errors are taken from database::Verify and database::Compare themselves on the same
  // inputs, so the texts are never hard-coded here.
  database::ArchiveSummary summary;
  io::BytesReader broken("not gzip at all");
  Status verifyError = database::Verify(database::bg(), broken, summary);
  ASSERT_FALSE(verifyError);
  Status compareError = database::Compare(source().tables, source().changedTables);
  ASSERT_FALSE(compareError);
  run({
      {"an unknown environment key",
       [](ArchiveParts& a) { replace(a, "private-environment.json", R"({"LD_PRELOAD":"/x.so"})"); },
       "unsupported backend environment setting"},
      {"an environment with both providers",
       [](ArchiveParts& a) {
         replace(a, "private-environment.json",
                 R"({"ZORV_GO_DATABASE_URL":"mysql://db/z","ZORV_GO_SQLITE_FILE":"/x.sqlite"})");
       },
       "one backend database provider required"},
      {"an environment of another shape",
       [](ArchiveParts& a) { replace(a, "private-environment.json", R"({"ZORV_GO_SQLITE_FILE":1})"); },
       "json: cannot unmarshal number into value of type string"},
      {"MySQL without a database URL", [](ArchiveParts& a) { a.manifest.storageProvider = "mysql"; },
       kProvider},
      {"SQLite with a database URL",
       [](ArchiveParts& a) {
         // The manifest names no provider, which counts as sqlite, while the environment selects a
         // MySQL URL.
         replace(a, "private-environment.json", R"({"ZORV_GO_DATABASE_URL":"mysql://u@db:3306/zorv"})");
       },
       kProvider},
      {"an unknown provider named", [](ArchiveParts& a) { a.manifest.storageProvider = "postgres"; },
       kProvider},
      {"an SQL archive the reader refuses",
       [](ArchiveParts& a) { replace(a, "database.gz", "not gzip at all"); }, verifyError.error().text()},
      {"a changed row", [](ArchiveParts& a) { replace(a, "database.gz", source().changedGz); },
       compareError.error().text()},

  });
}

// The container and the archive file: a reference is judged before the
// file, the file's digest before the container, and the container's own
// errors pass through.
TEST_F(StateVerify, ReferenceAndContainer) {
  ArchiveParts parts = standardParts();
  inventory(parts);
  const std::string plain = zorv::testing::pythonTar(withManifest(parts), parts.format);
  const Snapshot good = seal(plain);
  const std::string sealed = fs::testing::slurp(archivePath());
  std::string flipped = sealed;
  // A single bit in the middle of the container is flipped.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::string wrongKey = zorv::testing::oracleSeal(plain, "another passphrase here");
  const std::string auth = "backup authentication failed: wrong passphrase or altered backup";

  struct Case {
    std::string what;
    std::string file;
    Snapshot ref;
    std::string want;
  };
  auto ref = [&](std::string id, std::string sha, json::Int schema = 1) {
    return Snapshot{.id = std::move(id), .sha256 = std::move(sha), .schemaVersion = schema};
  };
  std::string upperSha = good.sha256;
  std::transform(upperSha.begin(), upperSha.end(), upperSha.begin(), ::toupper);
  // The first six cases fail checkReference before the file is hashed; the next two pass the
  // digest check and fail at decryption.
  const std::vector<Case> cases = {
      {"not a UUID", sealed, ref("0f3c2a9e", good.sha256), "invalid state snapshot reference"},
      {"a UUID with a stray character", sealed, ref(kId + "0", good.sha256),
       "invalid state snapshot reference"},
      {"an upper-case digest", sealed, ref(kId, upperSha), "invalid state snapshot reference"},
      {"a short digest", sealed, ref(kId, good.sha256.substr(1)), "invalid state snapshot reference"},
      {"schema version 2", sealed, ref(kId, good.sha256, 2), "invalid state snapshot reference"},
      {"schema version 0", sealed, ref(kId, good.sha256, 0), "invalid state snapshot reference"},
      {"a flipped byte under the old digest", flipped, good, "state snapshot checksum mismatch"},
      {"a flipped byte under its own digest", flipped, ref(kId, hexDigest(flipped)), auth},
      {"sealed under another passphrase", wrongKey, ref(kId, hexDigest(wrongKey)), auth},
      {"an empty file", "", ref(kId, hexDigest("")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::testing::writeFile(archivePath(), c.file, 0600);
    auto got = verifyAt(c.ref);
    ASSERT_FALSE(got);
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_TRUE(leftovers(scratch()).empty());
  }

  // No archive at all: the file system's own error.
  std::filesystem::remove(archivePath());
  auto missing = verifyAt(good);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound()) << missing.error().text();
}

// Every textual form of a UUID is a reference; the manifest must hold the
// id in the form the reference gives it.
TEST_F(StateVerify, ReferenceIdForms) {
  struct Case {
    std::string what;
    std::string manifestId;
    std::string referenceId;
    bool verifies;
  };
  // Every form here passes validUUID; success needs the manifest to spell the id exactly as the
  // reference does, since checkManifest compares them as text.
  const std::vector<Case> cases = {
      {"braced", "{" + kId + "}", "{" + kId + "}", true},
      {"urn", "urn:uuid:" + kId, "urn:uuid:" + kId, true},
      {"upper-case urn prefix", "URN:UUID:" + kId, "URN:UUID:" + kId, true},
      {"32 digits", "0f3c2a9e5b7d4c1e9a2b3d4e5f607182", "0f3c2a9e5b7d4c1e9a2b3d4e5f607182", true},
      {"upper case", "0F3C2A9E-5B7D-4C1E-9A2B-3D4E5F607182", "0F3C2A9E-5B7D-4C1E-9A2B-3D4E5F607182", true},
      {"braced reference, canonical archive", kId, "{" + kId + "}", false},
      {"canonical reference, upper-case archive", "0F3C2A9E-5B7D-4C1E-9A2B-3D4E5F607182", kId, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveParts parts = standardParts();
    parts.manifest.snapshotId = c.manifestId;
    inventory(parts);
    auto got = verifyAt(seal(zorv::testing::pythonTar(withManifest(parts), parts.format), c.referenceId));
    if (c.verifies) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->manifest.snapshotId, c.manifestId);
      std::filesystem::remove_all(got->dir);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "state snapshot scope/schema/inventory mismatch");
    }
    EXPECT_TRUE(leftovers(scratch()).empty());
  }
}

// verify finds the published archive under the id as the reference spells
// it and unpacks into the controller's cache.
TEST_F(StateVerify, PublishedArchiveOfTheController) {
  auto state = NewSQLiteState<testing::TestSQLiteState>(
      kPassphrase, {}, 0, 0, "", config,
      std::make_shared<testing::RecordingStateNeighbours>(std::make_shared<testing::CallLog>()));
  ASSERT_TRUE(state) << state.error().text();
  const std::string braced = "{" + kId + "}";
  ArchiveParts parts = standardParts();
  parts.manifest.snapshotId = braced;
  inventory(parts);
  Snapshot ref = seal(zorv::testing::pythonTar(withManifest(parts), parts.format), braced);
  // Stored under the braced spelling, which is the file name verify builds from this reference.
  std::filesystem::rename(archivePath(), config.stateRoot + "/backups/" + braced + ".zorvstate");

  auto got = verify(Context::background(), **state, ref);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(text::dir(got->dir), scratch());
  std::filesystem::remove_all(got->dir);

  Snapshot canonical = ref;
  canonical.id = kId;
  // The canonical spelling names a file that does not exist, so the error is not-found rather than
  // a digest mismatch.
  auto absent = verify(Context::background(), **state, canonical);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().isNotFound()) << absent.error().text();
  EXPECT_TRUE(leftovers(scratch()).empty());
}

// A header that brings the members past their total limit is refused before
// any of its content is wanted: nothing follows it in the stream.
TEST_F(StateVerify, TotalLimitFromTheHeaders) {
  ArchiveParts parts = standardParts();
  parts.members.resize(2);
  inventory(parts);
  std::uint64_t before = 0;
  for (const TarEntry& e : parts.members) before += e.content.size();
  const std::string big = "state/data/big";
  // Recorded size = kStateArchiveBytes + 1 - before, so the header of "big" brings the running
  // total to exactly one byte over the limit.
  parts.manifest.files[big] = {.bytes = static_cast<json::Int>(kStateArchiveBytes + 1 - before),
                               .sha256 = hexDigest("")};
  std::string plain;
  for (const TarEntry& e : withManifest(parts)) {
    plain +=
        zorv::testing::pythonTarHeader(e.name, static_cast<std::int64_t>(e.content.size()), TarFormat::Ustar);
    // Content is padded to a 512-byte boundary: 7 bytes get 505 zeros, and 0 or 512 bytes get
    // none.
    plain += e.content + std::string((512 - e.content.size() % 512) % 512, '\0');
  }
  // Only the header of "big" is written, with no content and no end blocks, so any attempt to read
  // its body would fail with a different error.
  plain += zorv::testing::pythonTarHeader(big, parts.manifest.files[big].bytes, TarFormat::Ustar);

  auto got = verifyAt(seal(plain));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "state archive limit exceeded");
  EXPECT_TRUE(leftovers(scratch()).empty());
}

// The client identity under the data tree is checked as the archive holds
// it: a whole one passes, half of one is refused with nothing left behind.
TEST_F(StateVerify, ClientIdentity) {
  zorv::testing::X509Maker maker;
  // A 2048-bit RSA key, its certificate carrying a URI alternative name, and the key in PKCS#1 PEM
  // form.
  const std::string key = maker.key(zorv::testing::X509Maker::rsaKey(2048));
  const std::string cert = maker.certificate(key, {.altNames = {"URI:urn:plant-7:client"}});
  const std::string pem = zorv::testing::X509Maker::pkcs1Pem(key);

  struct Case {
    std::string what;
    std::vector<TarEntry> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a whole identity",
       {{.name = "state/data/opcua-pki/client.der", .content = cert},
        {.name = "state/data/opcua-pki/client-key.pem", .content = pem}},
       ""},
      {"only the certificate",
       {{.name = "state/data/opcua-pki/client.der", .content = cert}},
       "incomplete OPC UA client identity in state archive"},
      {"only the key",
       {{.name = "state/data/opcua-pki/client-key.pem", .content = pem}},
       "incomplete OPC UA client identity in state archive"},
      {"another key's certificate",
       {{.name = "state/data/opcua-pki/client.der",
         .content = maker.certificate(maker.key(zorv::testing::X509Maker::rsaKey(2048)),
                                      {.altNames = {"URI:urn:plant-7:client"}})},
        {.name = "state/data/opcua-pki/client-key.pem", .content = pem}},
       "OPC UA client certificate identity/validity/key mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveParts parts = standardParts();
    parts.members.insert(parts.members.end(), c.files.begin(), c.files.end());
    inventory(parts);
    auto got = verifyAt(seal(zorv::testing::pythonTar(withManifest(parts), parts.format)));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      std::filesystem::remove_all(got->dir);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_TRUE(leftovers(scratch()).empty());
  }
}

// A cancelled operation ends the verification with the context's own error.
TEST_F(StateVerify, Cancelled) {
  ArchiveParts parts = standardParts();
  inventory(parts);
  Snapshot ref = seal(zorv::testing::pythonTar(withManifest(parts), parts.format));
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelled before the call, so the first cancellable step ends the verification.
  cancel();
  auto got = verifyFileAt(ctx, config, kPassphrase, ref, archivePath(), scratch());
  ASSERT_FALSE(got);
  // Compared with is(), so the context's error is expected to arrive intact rather than be
  // replaced.
  EXPECT_TRUE(is(got.error(), ErrCanceled())) << got.error().text();
  EXPECT_TRUE(leftovers(scratch()).empty());
}

// The scratch import on its own: the recorded digests of another database
// are refused, and the scratch database never stays.
TEST_F(StateVerify, ScratchImport) {
  const std::string dir = tree / "unpacked";
  std::filesystem::create_directories(dir);
  fs::testing::writeFile(dir + "/database.gz", source().gz, 0600);
  // The recorded digests of the very same database pass.
  EXPECT_TRUE(verifyStateDatabase(Context::background(), dir, source().tables));
  Status changed = verifyStateDatabase(Context::background(), dir, source().changedTables);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            database::Compare(source().changedTables, source().tables).error().text());
  // Covers the .verified.sqlite file and its -wal and -shm companions, on both the passing and the
  // failing call.
  EXPECT_TRUE(leftovers(dir).empty());
}

}  // namespace
}  // namespace zorv::manager
