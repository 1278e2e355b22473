/*
 * Tests RFC 3339 reading and writing, the exact error sentence, the zero instant, comparison
 * across offsets, Instant arithmetic and saturation, and both FakeClock and the system clock. Each
 * parse case lists the expected Unix seconds, fraction and offset, and the text formatRfc3339
 * writes back, which differs from the input when the fraction has trailing zeros or the offset is
 * "-00:00".
 */
#include "base/time/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/time/clock.hpp"

namespace zorv::time {
namespace {

using namespace std::chrono_literals;

TEST(TimeRfc3339, ParsesAndWritesBack) {
  struct Case {
    std::string_view in;
    std::int64_t unixSeconds;
    std::int32_t nanos;
    std::int32_t offset;
    std::string_view written;
  };
  // Several inputs name the same instant 1797242400: "12:30:00+02:30" minus 9000 s and
  // "00:00:00-10:00" plus 36000 s both give 10:00:00Z, while "10:00:00+23:59" lies 86340 s
  // earlier. Dates before 1970 give negative seconds, and year one gives -62135596800.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-12-14T10:00:00.5Z", 1797242400, 500000000, 0, "2026-12-14T10:00:00.5Z"},
      {"2026-12-14T10:00:00.500000000Z", 1797242400, 500000000, 0, "2026-12-14T10:00:00.5Z"},
      {"2026-12-14T10:00:00.000000000Z", 1797242400, 0, 0, "2026-12-14T10:00:00Z"},
      {"2026-12-14T10:00:00.123456789Z", 1797242400, 123456789, 0, "2026-12-14T10:00:00.123456789Z"},
      {"2026-12-14T10:00:00.1234567891999Z", 1797242400, 123456789, 0, "2026-12-14T10:00:00.123456789Z"},
      {"2026-12-14T10:00:00.000000001Z", 1797242400, 1, 0, "2026-12-14T10:00:00.000000001Z"},
      {"2026-12-14T12:30:00+02:30", 1797242400, 0, 9000, "2026-12-14T12:30:00+02:30"},
      {"2026-12-14T00:00:00-10:00", 1797242400, 0, -36000, "2026-12-14T00:00:00-10:00"},
      {"2026-12-14T10:00:00-00:00", 1797242400, 0, 0, "2026-12-14T10:00:00Z"},
      {"2026-12-14T10:00:00+23:59", 1797242400 - 86340, 0, 86340, "2026-12-14T10:00:00+23:59"},
      {"2024-02-29T23:59:59Z", 1709251199, 0, 0, "2024-02-29T23:59:59Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.9Z", -1, 900000000, 0, "1969-12-31T23:59:59.9Z"},
      {"1900-03-01T00:00:00Z", -2203891200, 0, 0, "1900-03-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.in);
    // A case that fails to parse stops the test and prints its error.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unixSeconds(), c.unixSeconds) << c.in;
    EXPECT_EQ(t->nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->offsetSeconds(), c.offset) << c.in;
    // Writing back checks that the offset survives and the fraction is trimmed.
    EXPECT_EQ(formatRfc3339(*t), c.written) << c.in;
  }
}

TEST(TimeRfc3339, RefusesMalformedAndOutOfRangeFields) {
  // Each text breaks one rule: overall shape, case of "T" or "Z", fraction digits, offset form or
  // range, stray bytes, the four-digit year, or a calendar or clock range.
  const std::string_view bad[] = {
      "",
      "2026-12-14",
      "2026-12-14T10:00:00",            // no offset
      "2026-12-14t10:00:00Z",           // lower-case t
      "2026-12-14T10:00:00z",           // lower-case z
      "2026-12-14 10:00:00Z",
      "2026-12-14T10:00:00.Z",          // fraction without digits
      "2026-12-14T10:00:00,5Z",
      "2026-12-14T10:00Z",
      "2026-12-14T10:00:00+0200",
      "2026-12-14T10:00:00+02",
      "2026-12-14T10:00:00+2:00",
      "2026-12-14T10:00:00+24:00",      // offset hour
      "2026-12-14T10:00:00+02:60",      // offset minute
      "2026-12-14T10:00:00ZZ",
      "2026-12-14T10:00:00Z ",
      " 2026-12-14T10:00:00Z",
      "26-12-14T10:00:00Z",
      "+2026-12-14T10:00:00Z",
      "2026-1-14T10:00:00Z",
      "2026-00-14T10:00:00Z",
      "2026-13-14T10:00:00Z",
      "2026-12-00T10:00:00Z",
      "2026-12-32T10:00:00Z",
      "2026-02-30T10:00:00Z",           // 30 February
      "2026-02-29T10:00:00Z",           // not a leap year
      "1900-02-29T10:00:00Z",           // century, not a leap year
      "2026-04-31T10:00:00Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T10:60:00Z",
      "2026-12-14T10:00:60Z",           // no leap seconds
      "2026-12-14T1a:00:00Z",
      "2026-12-14T10:00:00.5a",
  };
  for (auto text : bad) {
    auto t = parseRfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    // None of these texts holds a quote, backslash or control byte, so each appears in the error
    // exactly as written.
    EXPECT_EQ(t.error().text(), "invalid RFC 3339 time \"" + std::string(text) + "\"");
  }
  // Here the quote and the newline come out escaped as \" and \n.
  EXPECT_EQ(parseRfc3339("a\"b\n").error().text(), "invalid RFC 3339 time \"a\\\"b\\n\"");
}

TEST(TimeInstant, ZeroIsYearOne) {
  // The default Instant is year one; isZero ignores the offset, so year one read at +02:00 is
  // still zero, while the Unix epoch is not.
  Instant zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRfc3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(*parseRfc3339("0001-01-01T00:00:00Z"), zero);
  EXPECT_TRUE(parseRfc3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(parseRfc3339("0001-01-01T02:00:00+02:00")->isZero());
  EXPECT_FALSE(Instant::fromUnix(0).isZero());
  EXPECT_LT(zero, Instant::fromUnix(-1));
}

// Equality and order ignore the offset; westLater is one nanosecond after 08:00:00Z, and
// withOffset(-34200) only moves the display, so 08:00Z shows as 22:30 the day before.
TEST(TimeInstant, ComparesAbsoluteInstantAcrossOffsets) {
  Instant utc = *parseRfc3339("2026-12-14T08:00:00Z");
  Instant east = *parseRfc3339("2026-12-14T10:00:00+02:00");
  Instant westLater = *parseRfc3339("2026-12-14T03:00:00.000000001-05:00");
  EXPECT_EQ(utc, east);
  EXPECT_LT(east, westLater);
  EXPECT_GT(westLater, utc);
  EXPECT_EQ(westLater - east, 1ns);
  EXPECT_EQ(formatRfc3339(east.toUtc()), "2026-12-14T08:00:00Z");
  EXPECT_EQ(formatRfc3339(utc.withOffset(-(9 * 3600 + 30 * 60))), "2026-12-13T22:30:00-09:30");
}

TEST(TimeInstant, Arithmetic) {
  // 10 s plus 999999999 ns sits one nanosecond short of a carry, so adding 1ns tests the carry and
  // subtracting 1s the plain case.
  Instant t = Instant::fromUnix(10, 999'999'999);
  EXPECT_EQ(t + 1ns, Instant::fromUnix(11, 0));
  EXPECT_EQ(t - 1s, Instant::fromUnix(9, 999'999'999));
  EXPECT_EQ(Instant::fromUnix(0) - 1ns, Instant::fromUnix(-1, 999'999'999));
  EXPECT_EQ(Instant::fromUnix(0, -1), Instant::fromUnix(-1, 999'999'999));
  EXPECT_EQ(Instant::fromUnix(0, 2'500'000'000), Instant::fromUnix(2, 500'000'000));
  EXPECT_EQ((t + 10min) - t, 10min);
  EXPECT_EQ(t - (t + 10min), -10min);
  // An offset survives arithmetic.
  Instant east = t.withOffset(3600);
  EXPECT_EQ((east + 1h).offsetSeconds(), 3600);
  // Differences beyond a Duration saturate rather than wrap.
  Instant far = *parseRfc3339("9999-01-01T00:00:00Z");
  EXPECT_EQ(far - Instant{}, Duration::max());
  EXPECT_EQ(Instant{} - far, Duration::min());
}

TEST(TimeInstant, AgeBoundIsInclusive) {
  // An age exactly equal to the bound compares less-or-equal; one nanosecond more exceeds it.
  FakeClock clock(*parseRfc3339("2026-12-14T10:00:00Z"));
  Instant stamp = clock.now();
  const Duration bound = 5s;
  clock.advance(5s);
  EXPECT_LE(clock.now() - stamp, bound);
  clock.advance(1ns);
  EXPECT_GT(clock.now() - stamp, bound);
}

TEST(TimeRfc3339, WholeSecondsForm) {
  // formatRfc3339Seconds cuts off the .999 instead of rounding, and toUtc moves 12:00+02:00 to
  // 10:00Z.
  Instant t = *parseRfc3339("2026-12-14T12:00:00.999+02:00");
  EXPECT_EQ(formatRfc3339Seconds(t), "2026-12-14T12:00:00+02:00");
  EXPECT_EQ(formatRfc3339Seconds(t.toUtc()), "2026-12-14T10:00:00Z");
  // -1 s plus 0.5 s is 1969-12-31T23:59:59.5Z, written without its fraction.
  EXPECT_EQ(formatRfc3339Seconds(Instant::fromUnix(-1, 500'000'000)), "1969-12-31T23:59:59Z");
}

TEST(TimeClock, FakeClockIsSetAndAdvanced) {
  FakeClock clock;
  EXPECT_TRUE(clock.now().isZero());
  // 100 s plus 1500 ms gives 101 s and 500000000 ns.
  clock.set(Instant::fromUnix(100));
  clock.advance(1500ms);
  EXPECT_EQ(clock.now(), Instant::fromUnix(101, 500'000'000));
  std::vector<std::thread> threads;
  // Four threads each advance 1000 times by 1ns; under the lock none is lost, adding 4000 ns to
  // 101.5 s.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; ++j) clock.advance(1ns);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clock.now(), Instant::fromUnix(101, 500'004'000));
}

TEST(TimeClock, SystemClockReadsUtcNow) {
  // before is truncated to whole seconds, so the system clock read after it should not be earlier;
  // the 60 s bound leaves room for a slow run.
  Instant before = Instant::fromUnix(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  Instant now = systemClock().now();
  EXPECT_EQ(now.offsetSeconds(), 0);
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60s);
}

}  // namespace
}  // namespace zorv::time
