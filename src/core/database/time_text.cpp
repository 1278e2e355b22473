/*
 * Turns the date and time texts that SQLite and MySQL deliver into instants. A Cursor walks one
 * text and its small readers each consume one part and report whether it was there. The parts fill
 * a Fields record, and instant() alone checks that the calendar date and clock are possible before
 * converting to seconds since the Unix epoch. sqliteTimeText tries a clock reading first and then
 * four fixed forms, each on a fresh cursor. mysqlTimeText accepts only the two MySQL forms.
 */
#include "core/database/time_text.hpp"

#include <chrono>
#include <cstdint>

namespace zorv::database {

namespace {

// A cursor over one text; every reader leaves the cursor where it stopped
// and answers whether the expected part was there.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  [[nodiscard]] bool done() const { return i == s.size(); }
  [[nodiscard]] bool digitAt(std::size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Reads exactly n digits. On failure the cursor stays past the digits already read, which is
  // harmless because a failed form is dropped and the next form starts a new Cursor.
  bool fixed(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (!digitAt(i)) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
  // One digit, and a second one when present.
  bool hour(int& out) {
    if (!digitAt(i)) return false;
    out = s[i++] - '0';
    if (digitAt(i)) out = out * 10 + (s[i++] - '0');
    return true;
  }
  // "." or "," and at least one digit; nothing consumed otherwise.
  void fraction(std::int64_t& nanos) {
    nanos = 0;
    // A digit must follow the mark, so in "12:00:00." the dot stays unconsumed and the caller's
    // done() check then rejects the text.
    if (i + 1 >= s.size() || (s[i] != '.' && s[i] != ',') || !digitAt(i + 1)) return;
    ++i;
    int n = 0;
    while (digitAt(i)) {
      // Only the first nine digits count. For ".5", n ends at 1 with nanos 5, and the padding loop
      // multiplies by ten eight times to give 500000000.
      if (n < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    for (; n < 9; ++n) nanos *= 10;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset = 0;  // seconds east of UTC
};

bool date(Cursor& c, Fields& f) {
  return c.fixed(4, f.year) && c.lit('-') && c.fixed(2, f.month) && c.lit('-') && c.fixed(2, f.day);
}

bool separator(Cursor& c) { return c.lit(' ') || c.lit('T'); }

bool clock(Cursor& c, Fields& f, bool seconds) {
  if (!c.hour(f.hour) || !c.lit(':') || !c.fixed(2, f.minute)) return false;
  if (!seconds) return true;
  if (!c.lit(':') || !c.fixed(2, f.second)) return false;
  c.fraction(f.nanos);
  return true;
}

bool offset(Cursor& c, Fields& f, bool colon) {
  // A sign is required, so an offset like "0700" fails.
  int sign = c.lit('+') ? 1 : (c.lit('-') ? -1 : 0);
  int hh = 0;
  int mm = 0;
  if (sign == 0 || !c.fixed(2, hh) || (colon && !c.lit(':')) || !c.fixed(2, mm)) return false;
  if (hh > 24 || mm > 60) return false;
  // For "-0700" this gives -25200 seconds. instant() subtracts the offset, so 15:04 at -0700
  // becomes 22:04 UTC.
  f.offset = sign * (hh * 3600 + mm * 60);
  return true;
}

// A zone abbreviation as clock readings print it: three to five upper-case
// letters (four or five ending in "T"), or one of the known exceptions.
bool zoneName(Cursor& c) {
  // The zone must be the whole rest of the text, so every accepted case moves the cursor to the
  // end.
  std::string_view rest = c.s.substr(c.i);
  if (rest == "ChST" || rest == "MeST" || rest == "WITA" || rest == "GMT" || rest == "UTC") {
    c.i = c.s.size();
    return true;
  }
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= 'A' && rest[n] <= 'Z') ++n;
  if (n != rest.size()) return false;
  // Any three capitals pass, while four or five must end in "T". "MST" and "CEST" pass; "ABCD" and
  // "ABCDEF" do not.
  if (n == 3 || ((n == 4 || n == 5) && rest[n - 1] == 'T')) {
    c.i = c.s.size();
    return true;
  }
  return false;
}

std::optional<time::Instant> instant(const Fields& f) {
  using namespace std::chrono;
  year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  // year_month_day::ok rejects dates like February 30, and a second of 60 is refused.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  // Days since 1970-01-01, negative for earlier dates.
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  std::int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset;
  return time::Instant::fromUnix(secs, f.nanos);
}

std::optional<time::Instant> clockReading(std::string_view s) {
  // Everything from the first " m=" onward is cut before the whitespace is trimmed.
  if (auto m = s.find(" m="); m != std::string_view::npos) s = s.substr(0, m);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  Cursor c{s};
  Fields f;
  // Single spaces separate the date, the time with seconds, an offset without a colon and the zone
  // name, and nothing may follow.
  if (date(c, f) && c.lit(' ') && clock(c, f, true) && c.lit(' ') && offset(c, f, false) && c.lit(' ') &&
      zoneName(c) && c.done()) {
    return instant(f);
  }
  return std::nullopt;
}

}  // namespace

bool sqliteTimeColumn(std::string_view declaredType) {
  // Folds ASCII letters to upper case and needs an equal length, so "DATETIME(3)" or " DATE" is
  // not a time column.
  auto same = [&](std::string_view want) {
    if (declaredType.size() != want.size()) return false;
    for (std::size_t k = 0; k < want.size(); ++k) {
      char ch = declaredType[k];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (ch != want[k]) return false;
    }
    return true;
  };
  return same("DATE") || same("DATETIME") || same("TIMESTAMP");
}

std::optional<time::Instant> sqliteTimeText(std::string_view text) {
  if (auto t = clockReading(text)) return t;
  // Only one trailing "Z" is removed.
  if (text.ends_with('Z')) text.remove_suffix(1);
  // Date and time with an offset, then without, then hours and minutes, then
  // the date alone: each form must cover the whole text.
  for (int form = 0; form < 4; ++form) {
    Cursor c{text};
    Fields f;
    bool matched = date(c, f);
    // Forms 0 and 1 read seconds, form 2 only hours and minutes, and form 3 skips the time
    // entirely.
    if (matched && form < 3) matched = separator(c) && clock(c, f, form < 2);
    // Only form 0 reads an offset, and it must have a colon, as in "+01:00".
    if (matched && form == 0) matched = offset(c, f, true);
    // A match whose value is impossible does not end the loop; the remaining forms are still
    // tried.
    if (matched && c.done()) {
      if (auto t = instant(f)) return t;
    }
  }
  return std::nullopt;
}

std::optional<time::Instant> mysqlTimeText(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!date(c, f)) return std::nullopt;
  if (!c.done()) {
    // Unlike clock reading, the hour here must be exactly two digits.
    if (!c.lit(' ') || !c.fixed(2, f.hour) || !c.lit(':') || !c.fixed(2, f.minute) || !c.lit(':') ||
        !c.fixed(2, f.second)) {
      return std::nullopt;
    }
    c.fraction(f.nanos);
    if (!c.done()) return std::nullopt;
  }
  // The all-zero value, fraction included, must be caught before instant(), which would reject
  // month 0. It maps to the default Instant.
  if (f.year == 0 && f.month == 0 && f.day == 0 && f.hour == 0 && f.minute == 0 && f.second == 0 &&
      f.nanos == 0) {
    return time::Instant{};
  }
  return instant(f);
}

}  // namespace zorv::database
