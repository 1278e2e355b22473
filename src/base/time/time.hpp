#pragma once

// Wall-clock instants with nanoseconds and RFC 3339 text.
//
// An Instant keeps the UTC offset it was read with so that it is written back
// the same way, but equality and ordering look only at the absolute instant:
// 10:00:00+02:00 equals 08:00:00Z. The zero Instant is
// 0001-01-01T00:00:00Z, so instants before 1970 are ordinary values.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::time {

using Duration = std::chrono::nanoseconds;

class Instant {
 public:
  constexpr Instant() = default;

  // Seconds and nanoseconds since 1970-01-01T00:00:00Z (nanoseconds may be
  // out of 0..999999999 and are carried into the seconds), in UTC.
  static Instant fromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0);

  bool isZero() const { return seconds_ == 0 && nanos_ == 0; }
  std::int64_t unixSeconds() const;
  // The fraction of the second, 0..999999999.
  std::int32_t nanosecond() const { return nanos_; }
  // East of UTC, in seconds.
  std::int32_t offsetSeconds() const { return offset_; }
  // The same instant shown with an offset of `seconds` east of UTC.
  Instant withOffset(std::int32_t seconds) const;
  Instant toUtc() const { return withOffset(0); }

  Instant operator+(Duration d) const;
  Instant operator-(Duration d) const;
  // Saturates at the limits of Duration (about 292 years either way).
  Duration operator-(const Instant& other) const;

  bool operator==(const Instant& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }
  std::strong_ordering operator<=>(const Instant& other) const {
    if (auto c = seconds_ <=> other.seconds_; c != 0) return c;
    return nanos_ <=> other.nanos_;
  }

 private:
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// Reads "YYYY-MM-DDThh:mm:ss[.f...](Z|+hh:mm|-hh:mm)". "T" and "Z" are upper
// case only; the fraction has at least one digit and digits past the ninth
// are dropped; every field is range-checked (hour 24, second 60 and
// 30 February all fail). The result keeps the text's offset.
// Every failure is the one sentence `invalid RFC 3339 time "<text>"`, the text
// quoted with quotes, backslashes and control characters escaped.
Result<Instant> parseRfc3339(std::string_view text);

// Writes the instant in its own offset ("Z" for UTC) with the fraction's
// trailing zeros dropped and no "." when it is zero.
std::string formatRfc3339(const Instant& t);
// The same without any fraction of a second (the fraction is cut off).
std::string formatRfc3339Seconds(const Instant& t);

}  // namespace zorv::time
