#include "runtime/manager/state/state_archive.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/archive/tar_writer.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/hash_pipeline.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/regular.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "base/time/time.hpp"
#include "core/database/archive.hpp"
#include "core/database/container.hpp"
#include "core/database/digest.hpp"
#include "runtime/manager/publish_unix.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/state/state_manifest.hpp"
#include "runtime/manager/state/state_online.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/state/state_verify.hpp"
#include "runtime/manager/state/state_workspace.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr std::string_view kDataPrefix = "state/data/";

std::function<void(std::string_view)>& stepHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// A backup stops at the first step after its context ended.
Status step(const Context& ctx, std::string_view name) {
  if (stepHook()) stepHook()(name);
  return ctx.err();
}

Error limitExceeded() { return Error::msg("state backup size/member limit exceeded"); }
Error changedDuringBackup() { return Error::msg("mutable state changed during backup"); }
Error notRegular() { return Error::msg("state entry must be regular, never link/device/socket"); }

// Writes through the open file, so that each write is one durable step.
class FileSink final : public io::Writer {
 public:
  explicit FileSink(const fs::File& file) : file_(file) {}
  Status write(std::span<const std::uint8_t> data) override {
    return file_.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }

 private:
  const fs::File& file_;
};

// The container as a plain destination for the tar writer.
class SealSink final : public io::Writer {
 public:
  explicit SealSink(database::EncryptedWriter& sealed) : sealed_(sealed) {}
  Status write(std::span<const std::uint8_t> data) override { return sealed_.write(data).second; }

 private:
  database::EncryptedWriter& sealed_;
};

// One member and the file its content comes from: a path in the workspace,
// or a path relative to the data directory, which the backend account owns.
struct Member {
  std::string name;
  std::string source;
  bool data = false;
};

// Everything the archive is written from, gathered before the pending file
// exists.
struct Gathered {
  bool live = false;
  BackendEnvironment environment;
  std::optional<fs::Root> data;
  LiveInventory inventory;  // online only
  std::vector<Member> members;
  stateManifest manifest;
  std::string encoded;
};

struct Job {
  const Context& ctx;
  SQLiteState& state;
  const DocumentWriter& write;
  const BegunWorkspace& workspace;
  const Release* current;
  bool live;
};

}  // namespace

// The backend account owns the data root and the data tree, and a link
// planted there would have root read whatever it points at.
Result<fs::Root> openDataDirectory(const Config& config, std::string_view linkSentence) {
  fs::Root top = ZORV_TRY(fs::Root::open(config.runtimeDataRoot));
  Result<fs::File> dir = top.openNoLinks("data", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    // O_DIRECTORY meets a final link first: the kernel says "not a
    // directory" for it, so the entry itself tells.
    Result<fs::FileInfo> entry = top.lstat("data");
    if (dir.error().sysErrno() == ELOOP || (entry && entry->isSymlink()))
      return fail(std::string(linkSentence));
    return fail(dir.error());
  }
  return fs::Root::fromDirectory(std::move(*dir));
}

namespace {

// A data file opened beneath the data directory without any link, a named
// pipe or socket never waited on: only a regular file is read.
Result<fs::File> openDataMember(const fs::Root& data, std::string_view rel) {
  Result<fs::File> file = data.openNoLinks(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    const int e = file.error().sysErrno();
    if (e == ELOOP || e == ENXIO) return fail(notRegular());
    return fail(file.error());
  }
  fs::FileInfo info = ZORV_TRY(file->stat());
  if (!info.isRegular()) return fail(notRegular());
  return std::move(*file);
}

Result<fs::File> openSource(const Gathered& g, const Member& m) {
  if (!m.data) return fs::openRegular(m.source, O_RDONLY);
  return g.live ? openLiveStateFile(*g.data, m.source) : openDataMember(*g.data, m.source);
}

// The offline data tree in walk order: names in byte order, a directory's
// files where the directory stands. The count is bounded here so that a
// tree of millions of files costs no more than the limit's worth.
Status walkDataTree(const Context& ctx, const fs::Root& data, std::vector<Member>& members) {
  StateWalk walk = ZORV_TRY(StateWalk::open(data));
  while (true) {
    std::optional<StateWalkEntry> entry = ZORV_TRY(walk.next(ctx, "symlink in mutable Runtime state"));
    if (!entry) break;
    const std::string& rel = entry->rel;
    if (entry->info.isDir()) {
      fs::File dir = ZORV_TRY(fs::openAt(entry->dir->fd(), entry->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
      ZORV_TRY(walk.enter(fs::File(dir.release(), rel), rel));
      continue;
    }
    if (entry->atTop && transientDataName(entry->name)) continue;
    std::string member = std::string(kDataPrefix) + rel;
    if (!validStateName(member)) return fail("unexpected mutable state name/source inventory");
    if (members.size() >= kStateArchiveMembers) return fail(limitExceeded());
    members.push_back({std::move(member), rel, true});
  }
  return ok();
}

// Size and digest of an open member, within what the archive still has room
// for: the size the file shows refuses a huge (or sparse) file before a byte
// is read, the bytes read refuse one that grows meanwhile.
Result<stateFile> hashMember(const Context& ctx, const fs::File& file, std::uint64_t& total,
                             std::span<std::uint8_t> buf) {
  fs::FileInfo info = ZORV_TRY(file.stat());
  const std::uint64_t room = kStateArchiveBytes - total;
  if (info.size > room) return fail(limitExceeded());
  io::FdReader raw(file.fd(), file.name());
  io::LimitReader bounded(raw, room + 1);
  io::ContextReader reader = io::contextReader(ctx, bounded);
  crypto::ReaderDigest d = ZORV_TRY(crypto::sha256Reader(reader, buf));
  if (d.size > room) return fail(limitExceeded());
  total += d.size;
  return stateFile{.bytes = static_cast<json::Int>(d.size), .sha256 = encoding::hexEncode(d.digest)};
}

Status hashMembers(const Context& ctx, Gathered& g) {
  if (g.members.size() > kStateArchiveMembers) return fail(limitExceeded());
  std::vector<std::uint8_t> buf(kCopyBlock);
  std::uint64_t total = 0;
  for (const Member& m : g.members) {
    ZORV_TRY(ctx.err());
    stateFile file;
    if (m.data && g.live) {
      file = g.inventory.at(m.name);
      if (static_cast<std::uint64_t>(file.bytes) > kStateArchiveBytes - total) return fail(limitExceeded());
      total += static_cast<std::uint64_t>(file.bytes);
    } else {
      fs::File source = ZORV_TRY(openSource(g, m));
      file = ZORV_TRY(hashMember(ctx, source, total, buf));
    }
    g.manifest.files.emplace(m.name, std::move(file));
  }
  return ok();
}

// Steps 5 and 6: the SQL archive and the environment in the workspace. The
// online export records the digests of the very snapshot it read.
Status writeWorkspaceParts(const Job& job, database::DB& db, Gathered& g) {
  const std::string dump = text::join(job.workspace.scratchDir, "database.gz");
  fs::File out = ZORV_TRY(fs::open(dump, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  ZORV_TRY(out.chmod(0600));
  FileSink sink(out);
  if (job.live) {
    g.manifest.tables = ZORV_TRY(database::ExportVerified(job.ctx, db, sink));
  } else {
    ZORV_TRY(database::Export(job.ctx, db, sink));
  }
  ZORV_TRY(out.sync());
  ZORV_TRY(out.close());
  ZORV_TRY(step(job.ctx, "exported"));

  const std::string environment = json::encode(g.environment);
  io::BytesReader bytes(environment);
  return writeNewFile(text::join(job.workspace.scratchDir, "private-environment.json"), bytes,
                      environment.size(), 0600);
}

// Step 7: the manifest's header, and the provider record of a MySQL backup.
Status fillManifest(const Job& job, Gathered& g) {
  const Config& config = job.state.config();
  stateManifest& m = g.manifest;
  m.formatVersion = 2;
  m.kind = "zorv-managed-state";
  m.projectId = config.identity.projectId;
  m.profileId = config.identity.profileId;
  m.snapshotId = job.workspace.id;
  m.sourceBuildId = job.current != nullptr ? job.current->manifest.buildId : "initial";
  m.createdAt = time::formatRfc3339(job.state.now().toUtc());
  m.schemaVersion = 1;
  if (databaseProvider(g.environment) != "mysql") return ok();
  m.storageProvider = "mysql";
  databaseProviderRecord record{.formatVersion = 1,
                                .projectId = config.identity.projectId,
                                .profileId = config.identity.profileId,
                                .provider = "mysql"};
  return job.write(databaseProviderRecordPath(config), json::encode(record, true), 0600,
                   kDatabaseProviderRecordLimit);
}

// Steps 3 to 10: everything but the archive file itself.
Result<Gathered> gather(const Job& job) {
  Gathered g;
  g.live = job.live;
  const SQLiteState& state = job.state;
  g.environment = ZORV_TRY(loadBackendEnvironment(state.options().PrivateEnvironment, state.config()));
  // Online, the data directory is held before the database is opened in
  // it: a link planted for it is refused before anything reads through it.
  if (job.live) g.data = ZORV_TRY(openDataDirectory(state.config(), "symlink in online Runtime state"));
  database::DB db = ZORV_TRY(job.state.openStateDatabase(job.ctx, g.environment));
  auto filled = [&]() -> Status {
    ZORV_TRY(step(job.ctx, "environment"));
    if (job.live) {
      g.inventory = ZORV_TRY(liveStateFiles(job.ctx, *g.data));
    } else {
      g.manifest.tables = ZORV_TRY(database::Fingerprint(job.ctx, db));
    }
    ZORV_TRY(step(job.ctx, "digests"));
    ZORV_TRY(writeWorkspaceParts(job, db, g));
    return fillManifest(job, g);
  }();
  db.close();
  ZORV_TRY(filled);
  ZORV_TRY(step(job.ctx, "members"));

  g.members.push_back({"database.gz", text::join(job.workspace.scratchDir, "database.gz"), false});
  g.members.push_back(
      {"private-environment.json", text::join(job.workspace.scratchDir, "private-environment.json"), false});
  if (job.live) {
    for (const auto& [name, file] : g.inventory) {
      g.members.push_back({name, name.substr(kDataPrefix.size()), true});
    }
  } else {
    g.data = ZORV_TRY(openDataDirectory(state.config(), "symlink in mutable Runtime state"));
    ZORV_TRY(walkDataTree(job.ctx, *g.data, g.members));
  }
  ZORV_TRY(hashMembers(job.ctx, g));
  ZORV_TRY(step(job.ctx, "hashed"));
  g.encoded = encodeStateManifest(g.manifest);
  // The verifier refuses a larger manifest, and only after the archive was
  // sealed: refused here, no pending file is ever made of it.
  if (g.encoded.size() > kStateManifestLimit) return fail(limitExceeded());
  return g;
}

// Step 12 for one member: the header with the recorded size, then the
// content as it is now, hashed in the same pass (a large member on the
// pipeline's thread while the chunk is sealed and written). Bytes beyond the record reach the
// tar writer, which refuses them; the read stops one byte past.
Status copyMember(const Context& ctx, const Gathered& g, const Member& m, archive::TarWriter& tar,
                  crypto::Sha256Pipeline& pipeline) {
  const stateFile& recorded = g.manifest.files.at(m.name);
  const auto size = static_cast<std::uint64_t>(recorded.bytes);
  ZORV_TRY(tar.writeHeader(m.name, size));
  fs::File source = ZORV_TRY(openSource(g, m));
  io::FdReader raw(source.fd(), source.name());
  io::LimitReader bounded(raw, size + 1);
  io::ContextReader reader = io::contextReader(ctx, bounded);
  const crypto::ReaderDigest copied = ZORV_TRY(pipeline.digest(
      reader, [&tar](std::span<const std::uint8_t> chunk) { return tar.write(chunk); }, size));
  if (copied.size != size || encoding::hexEncode(copied.digest) != recorded.sha256)
    return fail(changedDuringBackup());
  return ok();
}

// Step 13: the state must still be the one archived.
Status checkUnchanged(const Job& job, const Gathered& g) {
  const SQLiteState& state = job.state;
  if (!job.live) {
    database::DB db = ZORV_TRY(job.state.openStateDatabase(job.ctx, g.environment));
    Result<std::vector<database::TableDigest>> now = database::Fingerprint(job.ctx, db);
    db.close();
    if (!now) return fail(now.error());
    if (!database::Compare(g.manifest.tables, *now)) return fail("database changed during state backup");
    return ok();
  }
  Result<LiveInventory> files = liveStateFiles(job.ctx, *g.data);
  ZORV_TRY(job.ctx.err());
  if (!files || *files != g.inventory)
    return fail("Runtime private files changed during online backup; retry later");
  Result<BackendEnvironment> environment =
      loadBackendEnvironment(state.options().PrivateEnvironment, state.config());
  if (!environment || *environment != g.environment) {
    return fail("Runtime private environment changed during online backup");
  }
  return ok();
}

// Steps 11 to 14 into the open pending file; the container's key is kept
// for the verification that follows.
Result<database::SealedKey> fillPending(const Job& job, const Gathered& g, const fs::File& pending) {
  FileSink sink(pending);
  std::unique_ptr<database::EncryptedWriter> sealed =
      ZORV_TRY(database::EncryptWriter(sink, job.state.options().Passphrase));
  SealSink plain(*sealed);
  archive::TarWriter tar(plain);
  ZORV_TRY(tar.writeHeader("manifest.json", g.encoded.size()));
  ZORV_TRY(tar.write(std::span(reinterpret_cast<const std::uint8_t*>(g.encoded.data()), g.encoded.size())));
  std::unique_ptr<crypto::Sha256Pipeline> pipeline = ZORV_TRY(crypto::Sha256Pipeline::start());
  for (const Member& m : g.members) {
    ZORV_TRY(copyMember(job.ctx, g, m, tar, *pipeline));
  }
  ZORV_TRY(step(job.ctx, "copied"));
  ZORV_TRY(tar.close());
  ZORV_TRY(step(job.ctx, "closed"));
  ZORV_TRY(checkUnchanged(job, g));
  ZORV_TRY(step(job.ctx, "checked"));
  ZORV_TRY(sealed->close());
  ZORV_TRY(pending.sync());
  return sealed->takeKey();
}

// Steps 11 to 17: the pending file is written, verified as a restore would
// verify it, and published without replacing anything; until then every
// failure removes it.
Result<Snapshot> sealAndPublish(const Job& job, const Gathered& g) {
  const Config& config = job.state.config();
  const std::string pending = text::join(config.stateRoot, "backups/.pending-" + job.workspace.id);
  const std::string published = text::join(config.stateRoot, "backups/" + job.workspace.id + ".zorvstate");
  fs::File file = ZORV_TRY(fs::open(pending, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  auto written = [&]() -> Result<Snapshot> {
    ZORV_TRY(file.chmod(0600));
    ZORV_TRY(step(job.ctx, "pending"));
    database::SealedKey key = ZORV_TRY(fillPending(job, g, file));
    ZORV_TRY(file.close());
    ZORV_TRY(step(job.ctx, "sealed"));
    stateFile whole = ZORV_TRY(fileHashContext(job.ctx, pending));
    Snapshot reference{.id = job.workspace.id, .sha256 = whole.sha256, .schemaVersion = 1};
    // The file is read back whole and every frame authenticated; only the
    // key, the same function of the same passphrase and salt, is not
    // derived a second time.
    VerifiedSnapshot verified =
        ZORV_TRY(verifyFileAt(job.ctx, job.state, reference, pending, job.workspace.scratchDir, &key));
    ZORV_TRY(fs::removeAll(verified.dir));
    ZORV_TRY(step(job.ctx, "verified"));
    ZORV_TRY(publishDirectory(pending, published));
    return reference;
  }();
  if (!written) {
    (void)file.close();
    (void)fs::removeFile(pending);
  }
  return written;
}

}  // namespace

std::string databaseProviderRecordPath(const Config& config) {
  return text::join(config.stateRoot, "data/database-provider.json");
}

Result<Snapshot> SQLiteState::snapshot(const Context& ctx, const Release* current, bool live) {
  ZORV_TRY(ctx.err());
  BegunWorkspace workspace = ZORV_TRY(beginSnapshotWorkspace(config_, live));
  const Job job{
      .ctx = ctx, .state = *this, .write = write_, .workspace = workspace, .current = current, .live = live};
  Result<manager::Snapshot> written = [&]() -> Result<manager::Snapshot> {
    ZORV_TRY(step(ctx, "begun"));
    Gathered g = ZORV_TRY(gather(job));
    return sealAndPublish(job, g);
  }();
  if (written && stepHook()) stepHook()("published");
  // The archive, once published, stays whatever the clearing does; a
  // clearing that fails is still the operation's error, so that the scratch
  // and the record it left are known to wait for the recovery.
  Status cleared = clearSnapshotWorkspace(config_);
  if (!written) return written;
  if (!cleared) return fail(cleared.error());
  return written;
}

Result<Snapshot> SQLiteState::Snapshot(const Context& ctx, const Release* current) {
  std::function<void()> unlockOperation = ZORV_TRY(operationLock());
  Result<manager::Snapshot> written = [&]() -> Result<manager::Snapshot> {
    ZORV_TRY(stateRestoreComplete());
    std::function<void()> unlockOwner = ZORV_TRY(ownerLock());
    Result<manager::Snapshot> r = snapshot(ctx, current, false);
    unlockOwner();
    return r;
  }();
  unlockOperation();
  return written;
}

Result<Snapshot> SQLiteState::SnapshotLive(const Context& ctx, const Release* current) {
  std::function<void()> unlockOperation = ZORV_TRY(operationLock());
  Result<manager::Snapshot> written = [&]() -> Result<manager::Snapshot> {
    ZORV_TRY(stateRestoreComplete());
    return snapshot(ctx, current, true);
  }();
  unlockOperation();
  return written;
}

namespace detail {
void setSnapshotStepHook(std::function<void(std::string_view)> hook) { stepHook() = std::move(hook); }
}  // namespace detail

}  // namespace zorv::manager
