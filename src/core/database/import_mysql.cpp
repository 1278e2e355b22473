// The MySQL path of the archive import. Counters must be set before the rows
// go in, by statements that take effect at once, so the whole archive is
// spooled and verified before the target is touched.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/encoding/encoding.hpp"
#include "base/fs/fs.hpp"
#include "base/text/unicode.hpp"
#include "core/database/import.hpp"
#include "core/database/schema.hpp"

namespace zorv::database {

namespace {

// Bounds the cleanup statements run by the session guard, so an unresponsive server cannot hold
// its destructor indefinitely.
constexpr auto kSessionRestoreLimit = std::chrono::seconds(2);
constexpr std::size_t kCopyChunk = 256 * 1024;

// Quotes one table name through identifierList; "auth_users" becomes "`auth_users`".
std::string quoted(std::string_view table) {
  std::string t(table);
  return identifierList(std::span(&t, 1));
}

// The spool holds a plaintext copy of the whole archive, credentials
// included: it is unlinked as soon as it exists, and everything else goes
// through the descriptor, so that no crash can leave it behind.
Result<fs::File> createSpool() {
  // An empty TMPDIR counts as unset; O_EXCL and O_NOFOLLOW refuse an existing path or a symlink
  // planted at it, and the 16 random bytes keep the name unpredictable.
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  auto random = ZORV_TRY(crypto::randomBytes(16));
  std::string path = fmt::format("{}/.zorv-mysql-import-{}.gz", dir, encoding::hexEncode(random));
  auto f = ZORV_TRY(fs::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  ZORV_TRY(fs::removeFile(path));
  return f;
}

Status spool(const Context& ctx, io::Reader& source, const fs::File& f) {
  // The reader allows one byte beyond the limit, so an archive of exactly kArchiveLimit bytes
  // passes while a larger one is detected instead of being cut off silently.
  io::LimitReader limited(source, kArchiveLimit + 1);
  io::ContextReader in(ctx, limited);
  std::vector<std::uint8_t> buf(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    std::size_t n = ZORV_TRY(in.read(buf));
    if (n == 0) break;
    copied += n;
    if (copied > kArchiveLimit) return fail("database backup compressed limit exceeded");
    ZORV_TRY(f.write(std::string_view(reinterpret_cast<const char*>(buf.data()), n)));
  }
  return ok();
}

// Matches whole comma-separated items only: "STRICT_TRANS_TABLES,NO_AUTO_VALUE_ON_ZERO" contains
// the mode, while a mere prefix of the name would not match.
bool hasMode(std::string_view modes, std::string_view want) {
  while (!modes.empty()) {
    auto comma = modes.find(',');
    if (modes.substr(0, comma) == want) return true;
    modes = comma == std::string_view::npos ? std::string_view{} : modes.substr(comma + 1);
  }
  return false;
}

// Covers an empty session mode: "" plus ",NO_AUTO_VALUE_ON_ZERO" becomes "NO_AUTO_VALUE_ON_ZERO".
std::string trimCommas(std::string s) {
  while (!s.empty() && s.front() == ',') s.erase(0, 1);
  while (!s.empty() && s.back() == ',') s.pop_back();
  return s;
}

// The session as it was before the import, restored on every way out.
class SessionGuard {
 public:
  SessionGuard(Lease& conn, std::string mode, std::uint64_t expiry, std::string lock)
      : conn_(conn), mode_(std::move(mode)), expiry_(expiry), lock_(std::move(lock)) {}
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  // All three statements run even if an earlier one fails; any failure marks the lease broken. The
  // lock is released last, after the session settings are back.
  ~SessionGuard() {
    auto [ctx, cancel] = cleanupContext(kSessionRestoreLimit);
    bool okAll = true;
    okAll &= conn_.exec(ctx, "SET SESSION sql_mode=?", std::vector<Value>{mode_}).has_value();
    okAll &= conn_.exec(ctx, "SET SESSION information_schema_stats_expiry=?", std::vector<Value>{expiry_})
                 .has_value();
    okAll &= conn_.exec(ctx, "SELECT RELEASE_LOCK(?)", std::vector<Value>{lock_}).has_value();
    if (!okAll) conn_.markBroken();
    cancel();
  }

 private:
  Lease& conn_;
  std::string mode_;
  std::uint64_t expiry_;
  std::string lock_;
};

Status prepareTarget(const Context& ctx, Lease& conn, const std::string& mode, const SequenceMap& archived) {
  // Zero expiry makes information_schema statistics read fresh instead of cached for the rest of
  // this session.
  ZORV_TRY(conn.exec(ctx, "SET SESSION information_schema_stats_expiry=0"));
  auto inc = ZORV_TRY(
      queryRow(ctx, conn, "SELECT @@SESSION.auto_increment_increment,@@SESSION.auto_increment_offset"));
  auto step = cellInt64(inc[0]);
  auto offset = cellInt64(inc[1]);
  // Only step 1 and offset 1 make the key after a counter of 57 be 58, as on SQLite.
  if (!step || !offset || *step != 1 || *offset != 1) {
    return fail("portable restore requires MySQL automatic key increment/offset 1");
  }
  ZORV_TRY(requireUnusedSequences(ctx, conn, false));
  auto def = ZORV_TRY(Definition());
  for (const auto& s : def.statements) {
    auto row = queryRow(ctx, conn, fmt::format("SELECT 1 FROM {} LIMIT 1", quoted(s.table)));
    // Any row, or any error other than ErrNoRows, refuses before a counter is touched.
    if (row || !is(row.error(), ErrNoRows())) return fail("unused empty MySQL restore target required");
  }
  // With this mode, an explicit id 0 is stored as 0 instead of drawing a new automatic key.
  if (!hasMode(mode, "NO_AUTO_VALUE_ON_ZERO")) {
    ZORV_TRY(conn.exec(ctx, "SET SESSION sql_mode=?",
                       std::vector<Value>{trimCommas(mode + ",NO_AUTO_VALUE_ON_ZERO")}));
  }
  // ALTER TABLE takes effect at once and is not undone by a later rollback, which is why failures
  // from here on say to discard the target. Mark n becomes AUTO_INCREMENT n+1: 57 gives 58 and 0
  // gives 1; INT64_MAX has no successor.
  for (const auto& [table, mark] : archived) {
    std::int64_t n = ZORV_TRY(sequenceNumber(mark));
    if (n == INT64_MAX) return fail("exhausted SQLite sequence cannot be restored to MySQL");
    auto st = conn.exec(ctx, fmt::format("ALTER TABLE {} AUTO_INCREMENT={}", quoted(table), n + 1));
    if (!st) return fail(st.error().wrap("prepare MySQL restore sequence; discard target after failure"));
  }
  return ok();
}

Status insertFromSpool(const Context& ctx, Lease& conn, const fs::File& spoolFile) {
  // The spool was already read by Verify, so it is rewound before the second pass.
  ZORV_TRY(spoolFile.seek(0, SEEK_SET));
  io::FdReader raw(spoolFile.fd(), spoolFile.name());
  auto reader = ZORV_TRY(newArchiveReader(ctx, raw));
  auto tx = ZORV_TRY(conn.begin(ctx, {.isolation = Isolation::serializable, .readOnly = false}));
  // After the counter step, row failures roll back only the rows, so the message tells the caller
  // to discard the target.
  if (auto st = importRows(ctx, tx, *reader, false); !st) {
    return fail(st.error().wrap("MySQL restore failed; discard target before retrying"));
  }
  return tx.commit(ctx);
}

}  // namespace

Status importMySQL(const Context& ctx, DB& db, io::Reader& source) {
  auto spoolFile = ZORV_TRY(createSpool());
  // The whole archive is spooled and verified before any connection is taken, so a broken archive
  // changes nothing on the server.
  ZORV_TRY(spool(ctx, source, spoolFile));
  ZORV_TRY(spoolFile.seek(0, SEEK_SET));
  ArchiveSummary summary;
  {
    io::FdReader raw(spoolFile.fd(), spoolFile.name());
    ZORV_TRY(Verify(ctx, raw, summary));
  }
  // One reserved connection carries the session settings, the lock and the import, since all three
  // are per session.
  auto conn = ZORV_TRY(db.reserve(ctx));
  auto saved = ZORV_TRY(
      queryRow(ctx, conn, "SELECT DATABASE(),@@SESSION.sql_mode,@@SESSION.information_schema_stats_expiry"));
  std::string schema = ZORV_TRY(cellText(saved[0]));
  std::string mode = ZORV_TRY(cellText(saved[1]));
  std::uint64_t expiry = ZORV_TRY(cellUint64(saved[2]));
  auto sum = crypto::sha256(schema);
  // The lock name depends on the schema name: 16 digest bytes give 32 hex digits after
  // "zorv-restore-", so imports into different schemas do not block each other.
  std::string lock = "zorv-restore-" + encoding::hexEncode(std::span(sum).first(16));
  // Timeout 0 refuses at once when another session holds the lock; only a result of 1 counts as
  // granted.
  auto got = ZORV_TRY(queryRow(ctx, conn, "SELECT GET_LOCK(?,0)", std::vector<Value>{lock}));
  auto granted = cellInt64(got[0]);
  if (!granted || *granted != 1) return fail("exclusive MySQL restore target required");
  // The guard exists only once the lock is held, so it never releases a lock this session did not
  // take; from here every return restores the saved session.
  SessionGuard guard(conn, mode, expiry, lock);
  ZORV_TRY(prepareTarget(ctx, conn, mode, summary.sequences));
  return insertFromSpool(ctx, conn, spoolFile);
}

}  // namespace zorv::database
