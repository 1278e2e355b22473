/*
 * Verifies a sealed state archive by reading it the way a restore would. The public entry points
 * narrow down to the Config overload of verifyFileAt. That overload checks the reference and
 * compares the whole file's SHA-256 with it, then hands off to verifyHashed. verifyHashed decrypts
 * into a plaintext file, reads manifest.json first and checks it against the enrollment and the
 * reference, then unpacks each member, checking it against that manifest. Next it checks the
 * environment member, the OPC UA client identity, the SQL archive, and the table digests of a
 * scratch import. A process-wide hook is told as the "hashed" and "extracted" steps are reached.
 * The restore directory is kept only when every step passed.
 */
#include "runtime/manager/state/state_verify.hpp"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/io/reader.hpp"
#include "base/text/paths.hpp"
#include "core/database/archive.hpp"
#include "core/database/container.hpp"
#include "core/database/import.hpp"
#include "core/database/schema.hpp"
#include "core/database/sqlite.hpp"
#include "core/managerwire/patterns.hpp"
#include "runtime/manager/json.hpp"
#include "runtime/manager/legacy/legacy_pki.hpp"
#include "runtime/manager/releases/package.hpp"
#include "runtime/manager/state/state_sqlite.hpp"
#include "runtime/manager/supervision/environment.hpp"

namespace zorv::manager {

namespace {

constexpr std::string_view kDatabaseMember = "database.gz";
constexpr std::string_view kEnvironmentMember = "private-environment.json";
// Read bound for private-environment.json, 64 KiB; readBoundedFile fails on anything longer.
constexpr std::size_t kEnvironmentLimit = 65536;
// Dot-prefixed so it sits beside the extracted members without clashing with a member name;
// verifyStateDatabase deletes it together with its -wal and -shm files.
constexpr std::string_view kScratchDatabase = ".verified.sqlite";

// Tar typeflag '0', or NUL in old headers, marks a regular file; directories ('5'), symlinks ('2')
// and hard links ('1') all fail this check.
bool regularType(char type) { return type == '0' || type == '\0'; }

Error invalidReference() { return Error::msg("invalid state snapshot reference"); }
Error scopeMismatch() { return Error::msg("state snapshot scope/schema/inventory mismatch"); }
Error unsafeMember() { return Error::msg("unsafe state snapshot member"); }

// A function-local static, so the hook exists from its first use; it stays empty unless
// detail::setVerifyStepHook sets it.
std::function<void(std::string_view)>& verifyHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void reached(std::string_view step) {
  if (verifyHook()) verifyHook()(step);
}

// The id may be any form validUUID accepts, and the digest must fit sha256Pattern; the tests show
// upper-case and short digests refused. The schema version must be exactly 1, so both 0 and 2
// fail.
Status checkReference(const Snapshot& snapshot) {
  if (!managerwire::validUUID(snapshot.id) || !managerwire::sha256Pattern.matches(snapshot.sha256) ||
      snapshot.schemaVersion != 1) {
    return fail(invalidReference());
  }
  return ok();
}

// Every refusal here gives the same scopeMismatch error. The inventory must hold at least 2 files,
// database.gz and private-environment.json, and at most kStateArchiveMembers.
Status checkManifest(const stateManifest& m, const Config& config, const Snapshot& snapshot) {
  // The id is compared as text: an archive is bound to the reference it was
  // written under, in the form that reference takes.
  if (m.formatVersion != kStateManifestFormat || m.kind != kStateManifestKind ||
      m.projectId != config.identity.projectId || m.profileId != config.identity.profileId ||
      m.snapshotId != snapshot.id || m.schemaVersion != 1 || !database::ValidateDigests(m.tables) ||
      m.files.size() < 2 || m.files.size() > kStateArchiveMembers) {
    return fail(scopeMismatch());
  }
  return ok();
}

// Unpacks every member after the manifest into dir, each checked against
// the manifest before a byte of it is written and hashed while it is.
Status extractMembers(const Context& ctx, tarInput& input, const std::string& dir, const stateManifest& m) {
  // std::less<> makes the set transparent, so contains() can take the string_view constants below
  // without building a std::string.
  std::set<std::string, std::less<>> met;
  std::uint64_t total = 0;
  for (;;) {
    // The end of the archive arrives as an ErrEOF error and ends the loop; any other read error is
    // returned as it is.
    auto next = input.archive().next();
    if (!next) {
      if (is(next.error(), io::ErrEOF())) break;
      return fail(next.error());
    }
    const archive::TarHeader& h = *next;
    auto want = m.files.find(h.name);
    // Every gate is checked before any byte is written: a name missing from the inventory, a
    // second entry with a name already seen (even with identical content), a name validStateName
    // refuses, a non-regular type, or any link name.
    if (want == m.files.end() || met.contains(h.name) || !validStateName(h.name) || !regularType(h.type) ||
        !h.linkName.empty()) {
      return fail(unsafeMember());
    }
    // The header size must equal the recorded size. The recorded digest must fit sha256Pattern, so
    // a digest written in another case is refused here and is never compared with the computed
    // hex.
    if (h.size != want->second.bytes || static_cast<std::uint64_t>(h.size) > kStateArchiveStream ||
        !managerwire::sha256Pattern.matches(want->second.sha256)) {
      return fail(unsafeMember());
    }
    // The running total comes from header sizes alone, so a member that would push it past
    // kStateArchiveBytes is refused before any of its content is read.
    total += static_cast<std::uint64_t>(h.size);
    if (total > kStateArchiveBytes) return fail("state archive limit exceeded");
    met.insert(h.name);
    std::string path = text::join(dir, h.name);
    // Parent directories of nested members such as state/data/notes/plan.txt are made as needed,
    // mode 0700.
    ZORV_TRY(fs::mkdirAll(text::dir(path), 0700));
    io::ContextReader content(ctx, input.archive());
    // Bytes are hashed as writeNewFile pulls them through, so each member is read once. The
    // context reader lets a cancelled context stop a long copy.
    HashingReader hashed(content);
    ZORV_TRY(writeNewFile(path, hashed, static_cast<std::uint64_t>(h.size), 0600));
    // When the digest differs, the written file stays in dir; the caller's directory guard removes
    // dir, because keep() is never reached.
    if (encoding::hexEncode(hashed.hash.finish()) != want->second.sha256) {
      return fail("state member checksum mismatch");
    }
  }
  // Every name in met is already in the inventory, so equal sizes mean every recorded file
  // appeared. The two required members are checked by name on top of that.
  if (met.size() != m.files.size() || !met.contains(kDatabaseMember) || !met.contains(kEnvironmentMember)) {
    return fail("incomplete state snapshot");
  }
  return input.finish();
}

// The manifest's provider, treated as "sqlite" when empty, must name one of the two known
// providers and match the one the environment selects. Example: an empty provider with only
// ZORV_GO_DATABASE_URL set is refused.
Status checkEnvironment(const std::string& dir, const stateManifest& m) {
  // strictJSON refuses unknown fields and wrong types, and validateBackendEnvironment refuses
  // unsupported keys or two providers at once.
  std::string bytes = ZORV_TRY(readBoundedFile(text::join(dir, kEnvironmentMember), kEnvironmentLimit));
  BackendEnvironment environment;
  ZORV_TRY(strictJSON(bytes, environment));
  ZORV_TRY(validateBackendEnvironment(environment));
  std::string_view provider = m.storageProvider.empty() ? std::string_view("sqlite") : m.storageProvider;
  if ((provider != "sqlite" && provider != "mysql") || provider != databaseProvider(environment)) {
    return fail("snapshot database provider differs from its private environment");
  }
  return ok();
}

Status checkSQLArchive(const Context& ctx, const std::string& dir) {
  // O_NOFOLLOW refuses a symlink in the member's place.
  fs::File file = ZORV_TRY(fs::open(text::join(dir, kDatabaseMember), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  io::FdReader raw(file.fd(), file.name());
  io::ContextReader reader = io::contextReader(ctx, raw);
  database::ArchiveSummary summary;
  // The summary is filled but not used; only the outcome of database::Verify matters here.
  Status st = database::Verify(ctx, reader, summary);
  // The file is closed before the Verify status is checked, so an error from Verify takes
  // precedence and the close status is returned only when Verify passed.
  Status closed = file.close();
  ZORV_TRY(st);
  return closed;
}

// Removes the decrypted plaintext on every way out.
class PlaintextGuard {
 public:
  explicit PlaintextGuard(fs::File file) : file_(std::move(file)) {}
  ~PlaintextGuard() {
    // The name is copied before close, and both results are discarded because a destructor has no
    // way to report them.
    std::string name = file_.name();
    (void)file_.close();
    (void)fs::removeFile(name);
  }
  // Not copyable, so exactly one guard owns the file and removes it once.
  PlaintextGuard(const PlaintextGuard&) = delete;
  PlaintextGuard& operator=(const PlaintextGuard&) = delete;
  fs::File& file() { return file_; }

 private:
  fs::File file_;
};

}  // namespace

Result<VerifiedSnapshot> verify(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot) {
  // The id is used exactly as the reference spells it, so a braced id and its canonical form name
  // two different files.
  std::string path = text::join(state.config().stateRoot, "backups/" + snapshot.id + ".zorvstate");
  return verifyFile(ctx, state, snapshot, path);
}

Result<VerifiedSnapshot> verifyFile(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot,
                                    std::string_view path) {
  return verifyFileAt(ctx, state, snapshot, path, text::join(state.config().stateRoot, "cache"));
}

Result<VerifiedSnapshot> verifyFileAt(const Context& ctx, const SQLiteState& state, const Snapshot& snapshot,
                                      std::string_view path, std::string_view scratchDir,
                                      database::SealedKey* sealedWith) {
  // Supplies the controller's backup passphrase to the Config overload, which does the work.
  return verifyFileAt(ctx, state.config(), state.options().Passphrase, snapshot, path, scratchDir,
                      sealedWith);
}

namespace {

// Everything after the archive's digest was checked.
Result<VerifiedSnapshot> verifyHashed(const Context& ctx, const Config& config, std::string_view passphrase,
                                      const Snapshot& snapshot, std::string_view path,
                                      std::string_view scratchDir, database::SealedKey* sealedWith) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from hanging on a FIFO placed at
  // the path.
  fs::File archiveFile = ZORV_TRY(fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  io::FdReader archiveRaw(archiveFile.fd(), archiveFile.name());
  io::ContextReader archiveReader = io::contextReader(ctx, archiveRaw);
  // The plaintext goes to a file under scratchDir, capped at kStateArchiveStream bytes.
  // sealedWith, when set, is passed through to the decryption.
  auto decrypted = database::DecryptToFileLimit(archiveReader, passphrase, scratchDir,
                                                static_cast<std::int64_t>(kStateArchiveStream), sealedWith);
  (void)archiveFile.close();
  // The archive file is already closed by this point, whatever the decryption result.
  if (!decrypted) return fail(decrypted.error());
  // Guarded right away, so every later return removes the decrypted file.
  PlaintextGuard plaintext(std::move(*decrypted));

  VerifiedSnapshot out;
  out.dir = ZORV_TRY(createPrivateDirectory(scratchDir, ".restore-"));
  // keep() is called only at the very end, so any failed step below leaves the restore directory
  // for the guard to remove.
  DirectoryGuard guard(out.dir);

  io::FdReader plainRaw(plaintext.file().fd(), plaintext.file().name());
  // The tests show that a gzip-compressed tar is accepted here as well as a plain one.
  auto input =
      ZORV_TRY(openTar(ctx, plainRaw, kStateArchiveStream, static_cast<std::int64_t>(kStateArchiveStream)));
  // Declared after the plaintext guard and the directory guard, so it is destroyed first: the tar
  // input is closed before the plaintext and the directory are removed.
  struct Closer {
    tarInput& in;
    ~Closer() { in.close(); }
  } closer{*input};
  // The tests expect a manifest that is not first, is empty, or is over 1 MiB to be refused here.
  std::string rawManifest = ZORV_TRY(metadataEntry(input->archive(), "manifest.json"));
  ZORV_TRY(strictJSON(rawManifest, out.manifest));
  // Checked before extraction, so a foreign or mismatched archive writes no member.
  ZORV_TRY(checkManifest(out.manifest, config, snapshot));
  ZORV_TRY(extractMembers(ctx, *input, out.dir, out.manifest));
  // A hook that ends the context here makes every later step see the ended context.
  reached("extracted");
  ZORV_TRY(checkEnvironment(out.dir, out.manifest));
  // Checked under the extracted data tree, at the path the members were written to.
  ZORV_TRY(VerifyClientIdentity(text::join(out.dir, "state/data/opcua-pki")));
  ZORV_TRY(checkSQLArchive(ctx, out.dir));
  // Passes only when the table digests of the imported database equal the digests the manifest
  // records.
  ZORV_TRY(verifyStateDatabase(ctx, out.dir, out.manifest.tables));
  guard.keep();
  return out;
}

}  // namespace

Result<VerifiedSnapshot> verifyFileAt(const Context& ctx, const Config& config, std::string_view passphrase,
                                      const Snapshot& snapshot, std::string_view path,
                                      std::string_view scratchDir, database::SealedKey* sealedWith) {
  // The reference is judged first, so a malformed reference fails without the file being opened.
  ZORV_TRY(checkReference(snapshot));
  stateFile sealed = ZORV_TRY(fileHashContext(ctx, path));
  // Plain string equality: because of checkReference, both sides fit sha256Pattern.
  if (sealed.sha256 != snapshot.sha256) return fail("state snapshot checksum mismatch");
  reached("hashed");
  return verifyHashed(ctx, config, passphrase, snapshot, path, scratchDir, sealedWith);
}

Result<VerifiedSnapshot> verifyHashedAt(const Context& ctx, const SQLiteState& state,
                                        const Snapshot& snapshot, std::string_view path,
                                        std::string_view scratchDir) {
  ZORV_TRY(checkReference(snapshot));
  reached("hashed");
  // No sealed key is passed, and the hook is still told "hashed" so both paths report the same
  // steps.
  return verifyHashed(ctx, state.config(), state.options().Passphrase, snapshot, path, scratchDir, nullptr);
}

Status verifyStateDatabase(const Context& ctx, std::string_view dir,
                           std::span<const database::TableDigest> expected) {
  std::string path = text::join(dir, kScratchDatabase);
  // Both the EEXIST test below and the cleanup loop treat the path as freshly created here.
  auto opened = database::OpenSQLite(path, true);
  // A file that was there before is not ours to remove.
  if (!opened && opened.error().sysErrno() == EEXIST) return fail(opened.error());
  // Any other open error surfaces inside check, so the removal loop below still runs for it.
  auto check = [&]() -> Status {
    database::DB db = ZORV_TRY(std::move(opened));
    auto run = [&]() -> Status {
      // The empty database is migrated to the current schema before the import fills it.
      ZORV_TRY(database::Migrate(ctx, db));
      fs::File source =
          ZORV_TRY(fs::open(text::join(dir, kDatabaseMember), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      io::FdReader raw(source.fd(), source.name());
      io::ContextReader reader = io::contextReader(ctx, raw);
      // The source file is closed before the import status is checked.
      Status imported = database::Import(ctx, db, reader);
      (void)source.close();
      ZORV_TRY(imported);
      auto actual = ZORV_TRY(database::Fingerprint(ctx, db));
      // Compare's error text is what callers see on a digest mismatch.
      return database::Compare(expected, actual);
    };
    Status st = run();
    // The database is closed before its files are removed.
    db.close();
    return st;
  };
  Status st = check();
  // An empty suffix is the database file itself. A missing file is not an error, and a removal
  // error replaces st only when the check passed, so the first failure is the one reported.
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    std::string name = path + std::string(suffix);
    if (auto removed = fs::removeFile(name); !removed && !removed.error().isNotFound() && st) {
      st = fail(removed.error());
    }
  }
  return st;
}

namespace detail {
// Replaces the hook for the whole process; passing an empty function turns reporting off.
void setVerifyStepHook(std::function<void(std::string_view)> hook) { verifyHook() = std::move(hook); }
}  // namespace detail

}  // namespace zorv::manager
