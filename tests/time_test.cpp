#include "pkgs/time/format.h"

#include <gtest/gtest.h>

#include "pkgs/time/local.h"
#include "tests/support/zone.h"

namespace {

timefmt::Time at(int64_t secs, int64_t nanos = 0) { return unixTime(secs, nanos); }

}  // namespace

TEST(TimeFormat, Rfc3339InZone) {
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
    ZoneScope zone(c.tz);
    EXPECT_EQ(timefmt::rfc3339(at(c.secs, c.nanos), c.frac), c.want) << c.tz;
  }
}

TEST(TimeFormat, DateTimeIsLocalWithoutZone) {
  ZoneScope zone("CST-8");
  std::string s;
  timefmt::appendDateTime(s, at(1700000000));
  EXPECT_EQ(s, "2023-11-15 06:13:20");
  EXPECT_EQ(timefmt::localTime(at(1700000000)).zone, "CST");
}
