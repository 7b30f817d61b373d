/*
 * Checks the time formatting helpers against fixed texts and against std::chrono's calendar. The
 * zone-dependent tests set TZ through a ZoneScope before they format, because the expected text
 * depends on the process-wide zone; the UTC millisecond tests need none. Instants come from whole
 * Unix seconds plus nanoseconds, or straight from milliseconds.
 */
#include "pkgs/time/format.h"

#include <gtest/gtest.h>

#include "pkgs/time/local.h"
#include "pkgs/time/utc.h"
#include "tests/support/zone.h"

namespace {

timefmt::Time at(int64_t secs, int64_t nanos = 0) { return unixTime(secs, nanos); }

}  // namespace

TEST(TimeFormat, Rfc3339InZone) {
  // POSIX TZ strings count hours west of Greenwich, so the signs look reversed: "CST-8" lies east
  // and gives +08:00. Nanos drops trailing zeros, and the point too when nothing is left:
  // 120000000 becomes ".12" and 0 becomes no fraction.
  struct Case {
    const char* tz;
    int64_t secs, nanos;
    timefmt::Fraction frac;
    const char* want;
  } cases[] = {
      {"UTC0", 0, 0, timefmt::Fraction::None, "1970-01-01T00:00:00Z"},
      {"UTC0", 1700000000, 123456789, timefmt::Fraction::None, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000, 123456789, timefmt::Fraction::Nanos, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", 1700000000, 120000000, timefmt::Fraction::Nanos, "2023-11-14T22:13:20.12Z"},
      {"UTC0", 1700000000, 0, timefmt::Fraction::Nanos, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000, 1, timefmt::Fraction::Nanos, "2023-11-14T22:13:20.000000001Z"},
      {"CST-8", 1700000000, 0, timefmt::Fraction::None, "2023-11-15T06:13:20+08:00"},
      {"EST+5", 1700000000, 0, timefmt::Fraction::None, "2023-11-14T17:13:20-05:00"},
      {"IST-5:30", 1700000000, 0, timefmt::Fraction::None, "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& c : cases) {
    // Lives for one case only, so the next case starts from the restored zone.
    ZoneScope zone(c.tz);
    EXPECT_EQ(timefmt::rfc3339(at(c.secs, c.nanos), c.frac), c.want) << c.tz;
  }
}

TEST(TimeFormat, DateTimeIsLocalWithoutZone) {
  ZoneScope zone("CST-8");
  std::string s;
  timefmt::appendDateTime(s, at(1700000000));
  EXPECT_EQ(s, "2023-11-15 06:13:20");
  // The zone name is the abbreviation at the head of the TZ string.
  EXPECT_EQ(timefmt::localTime(at(1700000000)).zone, "CST");
}

// The calendar of Kafka's milliseconds agrees with std::chrono's wherever
// that reaches, on each side of the epoch and of every leap rule.
TEST(UtcMillis, FieldsAgreeWithChronoWhereItReaches) {
  using namespace std::chrono;
  // 37 and 24 share no factor, so the hour derived from d runs through all 24 values while the
  // days are sampled.
  for (int64_t d = -800000; d <= 800000; d += 37) {  // about years -220 to 4160
    const sys_days day{days(d)};
    const year_month_day ymd(day);
    // The remainder of a negative d is negative or zero in C++; adding 24 brings it into 0 to 23.
    // For d = -1 this gives 23.
    const int64_t hour = (d % 24 + 24) % 24;
    // 61001 ms is one minute, one second and one millisecond, hence the three expected ones below.
    // For d = -1 the sum is -3538999, which is 1969-12-31 23:01:01.001.
    const int64_t ms = d * 86400000 + hour * 3600000 + 61001;
    const timefmt::UtcFields f = timefmt::utcFields(timefmt::Millis(milliseconds(ms)));
    ASSERT_EQ(f.year, int(ymd.year())) << d;
    ASSERT_EQ(f.month, unsigned(ymd.month())) << d;
    ASSERT_EQ(f.day, unsigned(ymd.day())) << d;
    ASSERT_EQ(f.hour, unsigned(hour)) << d;
    ASSERT_EQ(f.minute, 1u) << d;
    ASSERT_EQ(f.second, 1u) << d;
    ASSERT_EQ(f.millis, 1u) << d;
  }
}

// Covers the edges of the text form: instants before the epoch round down to the earlier day,
// years below 0 carry a minus, years above 9999 a plus, and both ends of int64_t must format
// without overflow.
TEST(UtcMillis, Text) {
  struct Row {
    int64_t ms;
    const char* want;
  } rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1772755199999, "2026-03-05T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, "-0001-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {INT64_MAX, "+292278994-08-17T07:12:55.807Z"},
      {INT64_MIN, "-292275055-05-16T16:47:04.192Z"},
  };
  for (const Row& r : rows) {
    std::string s;
    timefmt::appendUtcMillis(s, timefmt::Millis(std::chrono::milliseconds(r.ms)));
    EXPECT_EQ(s, r.want) << r.ms;
  }
}
