/*
 * Wraps a real connector so that tests can watch and steer each statement. Every ScriptedConn logs
 * its statements in the shared Script and may return a scripted error before the inner connection
 * sees the statement. It also replaces a few server variables and functions with literal values,
 * and wraps result rows so that a chosen fetch fails or runs a callback. One Script serves all
 * connections of a pool and guards its lists with one mutex. SET statements lose their
 * information_schema_stats_expiry assignment; each connection keeps that value itself and
 * substitutes it into later statements.
 */
#include "core/database/testing/scripted_conn.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/database/sqlite.hpp"

namespace zorv::database::testing {

// times counts matches: a positive count is used up one match at a time, 0 never matches, and a
// negative count matches every time.
void Script::failOn(std::string sql, Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.push_back({std::move(sql), std::move(err), times, false});
}

void Script::failOnPrefix(std::string prefix, Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.push_back({std::move(prefix), std::move(err), times, true});
}

// n is the 1-based number of the call to next that fails. The entry is never used up, so it
// applies to every query with exactly this text.
void Script::failFetchOn(std::string sql, int n, Error err) {
  std::lock_guard lock(mu_);
  fetchFailures_.push_back({std::move(sql), {n, std::move(err)}});
}

// The callback runs on the n-th call to next, before a failure scripted for that same fetch is
// returned.
void Script::onFetch(std::string sql, int n, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  fetchCallbacks_.push_back({std::move(sql), {n, std::move(callback)}});
}

// Send callbacks and fetch callbacks stay in place.
void Script::clearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
  fetchFailures_.clear();
}

// The first entry added for this text wins.
std::optional<std::pair<int, Error>> Script::fetchFailureFor(std::string_view sql) {
  std::lock_guard lock(mu_);
  for (const auto& [text, failure] : fetchFailures_) {
    if (text == sql) return failure;
  }
  return std::nullopt;
}

std::optional<std::pair<int, std::function<void()>>> Script::fetchCallbackFor(std::string_view sql) {
  std::lock_guard lock(mu_);
  for (const auto& [text, callback] : fetchCallbacks_) {
    if (text == sql) return callback;
  }
  return std::nullopt;
}

// Returns a copy, so the caller can read it while connections keep logging.
std::vector<LoggedStatement> Script::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> Script::statements() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& l : log_) out.push_back(l.sql);
  return out;
}

std::size_t Script::sentCount() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

void Script::clearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

int Script::closedConnections() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Entries are checked in the order they were added. A used-up entry is skipped, so a later entry
// for the same text takes over. For example, failOn(s,e,2) then failOn(s,e2,-1) gives e twice,
// then e2 on every later call.
std::optional<Error> Script::failureFor(std::string_view sql) {
  std::lock_guard lock(mu_);
  for (auto& f : failures_) {
    bool matches = f.prefix ? sql.starts_with(f.sql) : f.sql == sql;
    if (!matches || f.times == 0) continue;
    if (f.times > 0) --f.times;
    return f.err;
  }
  return std::nullopt;
}

void Script::onSend(std::string sql, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  callbacks_.emplace_back(std::move(sql), std::move(callback));
}

// Callers run this before failureFor, so a statement that fails by script still appears in the
// log.
void Script::record(int conn, std::string_view sql, std::span<const Value> args) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    log_.push_back({conn, std::string(sql), std::vector<Value>(args.begin(), args.end())});
    for (const auto& [text, callback] : callbacks_) {
      if (text == sql) due.push_back(callback);
    }
  }
  // Outside the lock: a callback may use the script itself.
  for (const auto& callback : due) callback();
}

// Ids start at 1 and grow by one for each connection.
int Script::nextConnId() {
  std::lock_guard lock(mu_);
  return ++conns_;
}

void Script::noteClosed() {
  std::lock_guard lock(mu_);
  ++closed_;
}

namespace {

constexpr std::string_view kStatsExpiry = "information_schema_stats_expiry";

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The search resumes after the inserted text, so text inside a replacement is not matched again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Splits "a=1, b=?" at the commas outside parentheses and quotes.
std::vector<std::string_view> assignments(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Inside a quote, everything up to the same quote character is skipped, so commas and
    // parentheses there do not split the text.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last top-level comma is always added. For example, "a=1, b=(1,2)" gives
  // "a=1" and " b=(1,2)", and text with no commas gives one part.
  out.push_back(s.substr(start));
  return out;
}

// Rows whose chosen fetches fail or call back as scripted.
class ScriptedRows final : public Rows {
 public:
  ScriptedRows(std::unique_ptr<Rows> inner, std::optional<std::pair<int, Error>> failure,
               std::optional<std::pair<int, std::function<void()>>> callback)
      : inner_(std::move(inner)), failure_(std::move(failure)), callback_(std::move(callback)) {}
  const std::vector<std::string>& columns() const override { return inner_->columns(); }
  // Every call is counted, including calls after the rows ran out. On the failing fetch, the inner
  // rows are not advanced.
  Result<bool> next() override {
    ++fetches_;
    if (callback_ && fetches_ == callback_->first) callback_->second();
    if (failure_ && fetches_ == failure_->first) return fail(failure_->second);
    return inner_->next();
  }
  const std::vector<Value>& row() const override { return inner_->row(); }
  Status close() override { return inner_->close(); }

 private:
  std::unique_ptr<Rows> inner_;
  std::optional<std::pair<int, Error>> failure_;
  std::optional<std::pair<int, std::function<void()>>> callback_;
  int fetches_ = 0;
};

class ScriptedConn final : public Conn {
 public:
  // Each connection starts from the Script's statsExpiry at connect time and then tracks its own
  // copy, so a SET on one connection does not change another.
  ScriptedConn(std::unique_ptr<Conn> inner, std::shared_ptr<Script> script)
      : inner_(std::move(inner)),
        script_(std::move(script)),
        id_(script_->nextConnId()),
        statsExpiry_(script_->statsExpiry) {}
  // Counts the destruction of the wrapper, so closedConnections reports how many connections the
  // pool has let go.
  ~ScriptedConn() override { script_->noteClosed(); }

  // Fetch failures and callbacks are looked up by the original text, not the substituted one. The
  // rows are wrapped only when one of them exists.
  Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                      std::span<const Value> args) override {
    script_->record(id_, sql, args);
    if (auto err = script_->failureFor(sql)) return fail(*err);
    auto rows = ZORV_TRY(inner_->query(ctx, substitute(sql), args));
    auto failure = script_->fetchFailureFor(sql);
    auto callback = script_->fetchCallbackFor(sql);
    if (!failure && !callback) return rows;
    return std::unique_ptr<Rows>(
        std::make_unique<ScriptedRows>(std::move(rows), std::move(failure), std::move(callback)));
  }

  // Only text that starts with "set " in any case, after leading whitespace, is rewritten. If the
  // stats-expiry assignment was all it held, nothing is sent and an empty ExecResult is returned.
  Result<ExecResult> exec(const Context& ctx, std::string_view sql, std::span<const Value> args) override {
    script_->record(id_, sql, args);
    if (auto err = script_->failureFor(sql)) return fail(*err);
    std::string text = substitute(sql);
    std::vector<Value> kept(args.begin(), args.end());
    if (lower(trim(text).substr(0, 4)) == "set ") {
      auto rewritten = ZORV_TRY(dropStatsExpiry(text, args));
      if (!rewritten) return ExecResult{};
      text = std::move(rewritten->first);
      kept = std::move(rewritten->second);
    }
    return inner_->exec(ctx, text, kept);
  }

  Status ping(const Context& ctx) override { return inner_->ping(ctx); }
  bool broken() const override { return inner_->broken(); }
  void markBroken() override { inner_->markBroken(); }
  bool alive() override { return inner_->alive(); }
  Driver driver() const override { return inner_->driver(); }

 private:
  // Matches are exact and case-sensitive. For example, with statsExpiry_ 86400, SELECT
  // @@SESSION.information_schema_stats_expiry becomes SELECT 86400. CURRENT_USER() is left for the
  // server unless currentUser is set, and currentUser has its single quotes doubled.
  std::string substitute(std::string_view sql) const {
    std::string s(sql);
    replaceAll(s, "@@SESSION.information_schema_stats_expiry", std::to_string(statsExpiry_));
    replaceAll(s, "@@GLOBAL.partial_revokes", std::to_string(script_->partialRevokes));
    replaceAll(s, "CURRENT_ROLE()", "'" + script_->currentRole + "'");
    if (script_->currentUser) {
      std::string quoted = *script_->currentUser;
      replaceAll(quoted, "'", "''");
      replaceAll(s, "CURRENT_USER()", "'" + quoted + "'");
    }
    return s;
  }

  // The SET statement without its stats-expiry assignment (whose value the
  // session keeps), or nullopt when nothing is left to send.
  Result<std::optional<std::pair<std::string, std::vector<Value>>>> dropStatsExpiry(
      std::string_view sql, std::span<const Value> args) {
    // Only a SESSION keyword directly after SET is kept in the lead. For example, "SET SESSION
    // a=?, information_schema_stats_expiry=0" with args {5} becomes "SET SESSION a=?" with {5},
    // and statsExpiry_ becomes 0.
    std::string_view rest = trim(sql).substr(4);
    std::string lead = "SET ";
    if (lower(rest.substr(0, 8)) == "session ") {
      lead += "SESSION ";
      rest.remove_prefix(8);
    }
    std::vector<std::string> parts;
    std::vector<Value> kept;
    std::size_t arg = 0;
    for (auto part : assignments(rest)) {
      // Placeholders are counted part by part, so each kept part carries exactly its own bound
      // values.
      auto n = static_cast<std::size_t>(std::ranges::count(part, '?'));
      if (arg + n > args.size()) return fail("scripted connection: missing SET argument");
      auto eq = part.find('=');
      std::string name = lower(trim(part.substr(0, eq)));
      if (name.starts_with("@@session.")) name = name.substr(10);
      // The name is lowercased and loses any @@session. prefix before the comparison. A part
      // without '=' is kept as it is. The new value comes from the single bound argument or else
      // from the literal after '='. An error from cellInt64 ends exec with that error.
      if (name == kStatsExpiry && eq != std::string_view::npos) {
        if (n == 1) {
          statsExpiry_ = ZORV_TRY(cellInt64(args[arg]));
        } else {
          statsExpiry_ = ZORV_TRY(cellInt64(std::string(trim(part.substr(eq + 1)))));
        }
      } else {
        parts.emplace_back(trim(part));
        kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(arg),
                    args.begin() + static_cast<std::ptrdiff_t>(arg + n));
      }
      arg += n;
    }
    if (parts.empty()) return std::nullopt;
    return std::pair{lead + fmt::format("{}", fmt::join(parts, ", ")), std::move(kept)};
  }

  std::unique_ptr<Conn> inner_;
  std::shared_ptr<Script> script_;
  int id_;
  std::int64_t statsExpiry_;
};

class ScriptedConnector final : public Connector {
 public:
  ScriptedConnector(std::unique_ptr<Connector> inner, std::shared_ptr<Script> script)
      : inner_(std::move(inner)), script_(std::move(script)) {}
  Driver driver() const override { return inner_->driver(); }
  Result<std::unique_ptr<Conn>> connect(const Context& ctx) override {
    auto conn = ZORV_TRY(inner_->connect(ctx));
    return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(std::move(conn), script_));
  }

 private:
  std::unique_ptr<Connector> inner_;
  std::shared_ptr<Script> script_;
};

}  // namespace

std::unique_ptr<Connector> scriptedConnector(std::unique_ptr<Connector> inner,
                                             std::shared_ptr<Script> script) {
  return std::make_unique<ScriptedConnector>(std::move(inner), std::move(script));
}

// mode=rw opens the file read-write without creating it. Each connection enables foreign keys and
// waits up to 5000 ms on a locked database. The scripted wrapper is outermost, so the log holds
// statements as the caller sent them, before utcConnector handles them.
DB openScriptedSQLite(std::string_view path, std::shared_ptr<Script> script, PoolLimits limits) {
  return DB::open(
      scriptedConnector(
          utcConnector(sqliteConnector({sqliteFileURI(path) + "?mode=rw",
                                        false,
                                        {"PRAGMA busy_timeout = 5000", "PRAGMA foreign_keys = ON"}})),
          std::move(script)),
      limits);
}

}  // namespace zorv::database::testing
