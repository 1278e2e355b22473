/*
 * Converts between Instants, Unix seconds and RFC 3339 text. An Instant stores seconds since year
 * one, a nanosecond fraction kept in 0..999999999, and a display offset; fromUnix and the
 * arithmetic operators carry nanoseconds into seconds with floor division and clamp the seconds on
 * overflow. parse reads the text through small cursor helpers sharing one position, checks the
 * calendar with std::chrono and subtracts the offset to reach UTC; formatWith adds the offset back
 * before splitting into calendar fields.
 */
#include "base/time/time.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace zorv::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kUnixFromYearOne = 62'135'596'800;

// On overflow the sum clamps to the end matching the sign of b, since only an addend of that sign
// can push past that end.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Floor division, so that instants before 1970 fall on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so when there is a remainder and the signs differ one is
  // subtracted: floorDiv(-1, 86400) is -1, not 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Fields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

Fields civilOf(std::int64_t unixSeconds) {
  std::int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  // Because days is floored, inDay is always 0..86399: -1 gives days -1 and inDay 86399, that is
  // 23:59:59.
  std::int64_t inDay = unixSeconds - days * kSecondsPerDay;
  // std::chrono turns a count of days since 1970 into a proleptic Gregorian date.
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  Fields f;
  f.year = static_cast<int>(ymd.year());
  f.month = static_cast<unsigned>(ymd.month());
  f.day = static_cast<unsigned>(ymd.day());
  f.hour = static_cast<unsigned>(inDay / 3600);
  f.minute = static_cast<unsigned>(inDay / 60 % 60);
  f.second = static_cast<unsigned>(inDay % 60);
  return f;
}

// Reads exactly `width` decimal digits at `pos`, advancing it.
bool digits(std::string_view s, std::size_t& pos, std::size_t width, unsigned& out) {
  // Fewer than width bytes left fails; the helpers only advance pos within the text, so the
  // subtraction does not wrap.
  if (s.size() - pos < width) return false;
  out = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += width;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// An optional "." and one or more digits; the tenth digit onwards is read
// but dropped.
bool fraction(std::string_view s, std::size_t& pos, std::int32_t& nanos) {
  nanos = 0;
  if (pos >= s.size() || s[pos] != '.') return true;
  ++pos;
  std::size_t start = pos;
  // The first digit is worth 100000000 ns and the ninth 1; after nine digits scale is 0, so later
  // digits are consumed but add nothing: ".1234567891999" gives 123456789.
  std::int32_t scale = 100'000'000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    nanos += static_cast<std::int32_t>(s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  // At least one digit must follow the ".": "10:00:00.Z" fails.
  return pos > start;
}

// "Z", or "+hh:mm" / "-hh:mm" within a day, as seconds east of UTC.
bool offset(std::string_view s, std::size_t& pos, std::int32_t& seconds) {
  seconds = 0;
  if (literal(s, pos, 'Z')) return true;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  bool west = s[pos++] == '-';
  unsigned hh, mm;
  if (!digits(s, pos, 2, hh) || !literal(s, pos, ':') || !digits(s, pos, 2, mm)) return false;
  // Offsets stay within a day, so "+24:00" and "+02:60" fail; "-00:00" gives 0 and is written back
  // as "Z".
  if (hh > 23 || mm > 59) return false;
  seconds = static_cast<std::int32_t>(hh * 3600 + mm * 60) * (west ? -1 : 1);
  return true;
}

std::optional<Instant> parse(std::string_view s) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  std::int32_t nanos, offsetSeconds;
  // Each helper advances pos only on success and the && chain stops at the first failure; pos ==
  // s.size() rejects trailing bytes such as a space.
  bool shaped = digits(s, pos, 4, year) && literal(s, pos, '-') && digits(s, pos, 2, month) &&
                literal(s, pos, '-') && digits(s, pos, 2, day) && literal(s, pos, 'T') &&
                digits(s, pos, 2, hour) && literal(s, pos, ':') && digits(s, pos, 2, minute) &&
                literal(s, pos, ':') && digits(s, pos, 2, second) && fraction(s, pos, nanos) &&
                offset(s, pos, offsetSeconds) && pos == s.size();
  if (!shaped) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                  std::chrono::day{day}};
  // year_month_day::ok refuses month 0 or 13 and days past the month's end, including 29 February
  // outside leap years; hour 24 and second 60 are refused by hand.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // local is the wall time counted as if it were UTC; subtracting the offset gives UTC:
  // "12:30:00+02:30" becomes 10:00:00Z, with 9000 kept as the offset.
  std::int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Instant::fromUnix(local - offsetSeconds, nanos).withOffset(offsetSeconds);
}

std::string formatWith(const Instant& t, bool withFraction) {
  // The calendar fields come from the local time, Unix seconds plus the offset.
  Fields f = civilOf(t.unixSeconds() + t.offsetSeconds());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour,
                                f.minute, f.second);
  if (withFraction && t.nanosecond() != 0) {
    // Pads to nine digits, then drops trailing zeros: 500000000 is written "5".
    std::string frac = fmt::format("{:09}", t.nanosecond());
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  std::int32_t off = t.offsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    // Only the offset's sign and whole minutes are written; leftover seconds of an offset do not
    // show.
    std::int32_t minutes = (off < 0 ? -off : off) / 60;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace

Instant Instant::fromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
  Instant t;
  // floorDiv keeps the remainder non-negative: fromUnix(0, -1) becomes -1 s and 999999999 ns, and
  // fromUnix(0, 2500000000) becomes 2 s and 500000000 ns.
  seconds = saturatingAdd(seconds, floorDiv(nanoseconds, kNanosPerSecond));
  t.nanos_ = static_cast<std::int32_t>(nanoseconds - floorDiv(nanoseconds, kNanosPerSecond) * kNanosPerSecond);
  // Shifting by kUnixFromYearOne makes 0001-01-01T00:00:00Z the zero of seconds_, which is the
  // default Instant and what isZero tests.
  t.seconds_ = saturatingAdd(seconds, kUnixFromYearOne);
  return t;
}

std::int64_t Instant::unixSeconds() const { return seconds_ - kUnixFromYearOne; }

Instant Instant::withOffset(std::int32_t seconds) const {
  Instant t = *this;
  t.offset_ = seconds;
  return t;
}

Instant Instant::operator+(Duration d) const {
  std::int64_t n = d.count();
  Instant t = *this;
  // The floored remainder of d is 0..999999999, so added to nanos_ it stays below two seconds and
  // needs at most one more carry; offset_ is copied unchanged.
  std::int64_t carry = floorDiv(n, kNanosPerSecond);
  std::int64_t nanos = nanos_ + (n - carry * kNanosPerSecond);
  if (nanos >= kNanosPerSecond) {
    nanos -= kNanosPerSecond;
    ++carry;
  }
  t.seconds_ = saturatingAdd(seconds_, carry);
  t.nanos_ = static_cast<std::int32_t>(nanos);
  return t;
}

Instant Instant::operator-(Duration d) const {
  // Negating Duration::min() would overflow, so that case adds max and then one more nanosecond,
  // the same magnitude in two steps.
  if (d == Duration::min()) return *this + Duration::max() + Duration{1};
  return *this + (-d);
}

Duration Instant::operator-(const Instant& other) const {
  // The seconds difference times 1e9 can exceed 64 bits for instants centuries apart, so it is
  // computed in 128 bits and then clamped to Duration's range.
  __int128 n = (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_);
  if (n > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (n < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration{static_cast<std::int64_t>(n)};
}

Result<Instant> parseRfc3339(std::string_view text) {
  if (auto t = parse(text)) return *t;
  // The "?" format specifier writes the text in quotes, with quotes, backslashes and control
  // characters escaped.
  return fail(fmt::format("invalid RFC 3339 time {:?}", text));
}

std::string formatRfc3339(const Instant& t) { return formatWith(t, true); }

std::string formatRfc3339Seconds(const Instant& t) { return formatWith(t, false); }

}  // namespace zorv::time
