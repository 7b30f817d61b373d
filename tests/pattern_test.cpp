/*
 * Table tests of date patterns for log file names: which are accepted, what text they give, which
 * wildcard finds the files they named, and where a rotation period begins. The times are written
 * out as fields, offset and zone name, so the machine's clock and zone play no part.
 */
#include "pkgs/logger/pattern.h"

#include <gtest/gtest.h>

#include <array>

using namespace std::chrono_literals;

namespace {

// Sunday 10 March 2024, 07:30:05.25 in a zone eight hours east.
timefmt::LocalTime sunday() { return timefmt::LocalTime{2024, 3, 10, 7, 30, 5, 250'000'000, 8 * 3600, "CST"}; }

}  // namespace

// "%%" is taken as a pair from the left, so "%%%" is one escaped percent and one dangling at the
// end.
TEST(Pattern, Validate) {
  const char* valid[] = {
      "/var/log/app.log.%Y%m%d.log",
      "",
      "100%%",
      "%%%Y",
      "%A%a%B%b%C%c%D%d%e%F%H%h%I%j%k%l%M%m%n%p%R%r%S%T%t%U%u%V%v%W%w%X%x%Y%y%Z%z",
      "/data/*?[x]/\xff\x01.log",
  };
  for (const char* p : valid) EXPECT_FALSE(logger::validatePattern(p)) << p;

  struct Case {
    std::string pattern;
    std::string culprit;
  } invalid[] = {
      {"/var/log/a%Q.log.%Y%m%d.log", "\"%Q\""},
      {"/var/log/a.log%", "\"%\" at the end"},
      {"%%%", "\"%\" at the end"},
      {"%+", "\"%+\""},
      {"%1", "\"%1\""},
      {"%E", "\"%E\""},
      {"%G", "\"%G\""},
  };
  for (const auto& c : invalid) {
    error::Error err = logger::validatePattern(c.pattern);
    ASSERT_TRUE(err) << c.pattern;
    // The message has to quote the whole pattern as well as the faulty part.
    EXPECT_NE(err.msg.find("\"" + c.pattern + "\""), std::string::npos) << err.msg;
    EXPECT_NE(err.msg.find(c.culprit), std::string::npos) << err.msg;
  }
}

// "%%Y" gives "%Y": the pair is used up first and the Y is then plain text. The explicit length 12
// keeps the NUL byte inside the string.
TEST(Pattern, Format) {
  struct Case {
    std::string pattern;
    std::string want;
  } cases[] = {
      {"/var/log/app.log.%Y%m%d.log", "/var/log/app.log.20240310.log"},
      {"/var/log/a%%b.log.%Y%m%d.log", "/var/log/a%b.log.20240310.log"},
      {"%%Y", "%Y"},
      {"%H:%M:%S", "07:30:05"},
      {"%F %T", "2024-03-10 07:30:05"},
      {"%j %a %A %u %w", "070 Sun Sunday 7 0"},
      {"%b %B %h %C %y %e", "Mar March Mar 20 24 10"},
      {"%v", "10-Mar-2024"},
      {"%z %Z", "+0800 CST"},
      {"%n%t", "\n\t"},
      {std::string("a\0b*?[]\xff.log", 12), std::string("a\0b*?[]\xff.log", 12)},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger::formatPattern(c.pattern, sunday()), c.want) << c.pattern;
  }
}

// A conversion becomes "*" and neighbouring stars fold into one, so "**%Y**" ends as "*". "%%"
// becomes "*" too, which matches more than the percent sign itself. "%1" and a last lone "%" stay
// as they are.
TEST(Pattern, PurgePattern) {
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"/var/log/app.log.%Y%m%d.log", "/var/log/app.log.*.log"},
      {"/var/log/a%%b.log.%Y%m%d.log", "/var/log/a*b.log.*.log"},
      {"/var/log/a*.log.%Y-%m-%d.log", "/var/log/a*.log.*-*-*.log"},
      {"**%Y**", "*"},
      {"%+x", "*x"},
      {"%1", "%1"},
      {"a%", "a%"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::purgePattern(c.pattern), c.want) << c.pattern;
}

// A 24h period goes back to midnight by the local fields, before 1970 too; a zero period leaves
// the time as it was.
TEST(Pattern, PeriodStart) {
  struct Case {
    timefmt::LocalTime t;
    std::chrono::nanoseconds period;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {sunday(), 24h, 2024, 3, 10, 0, 0, 0},
      {{2024, 3, 9, 23, 59, 59, 999'999'999, 0, "UTC"}, 24h, 2024, 3, 9, 0, 0, 0},
      {{2024, 3, 10, 0, 0, 0, 0, -5 * 3600, "EST"}, 24h, 2024, 3, 10, 0, 0, 0},
      {{1969, 12, 31, 12, 0, 0, 0, 0, "UTC"}, 24h, 1969, 12, 31, 0, 0, 0},
      {sunday(), 1h, 2024, 3, 10, 7, 0, 0},
      {sunday(), 0ns, 2024, 3, 10, 7, 30, 5},
  };
  for (const auto& c : cases) {
    timefmt::LocalTime got = logger::periodStart(c.t, c.period);
    EXPECT_EQ((std::array{got.year, got.month, got.day, got.hour, got.minute, got.second}),
              (std::array{c.year, c.month, c.day, c.hour, c.minute, c.second}))
        << c.t.year << "-" << c.t.month << "-" << c.t.day << " " << c.t.hour << " / "
        << c.period.count();
    EXPECT_EQ(got.offsetSeconds, c.t.offsetSeconds);
    EXPECT_EQ(got.zone, c.t.zone);
    // With no period even the fraction stays, here 250,000,000 ns.
    EXPECT_EQ(got.nanos, c.period > 0ns ? 0 : c.t.nanos);
  }
}
