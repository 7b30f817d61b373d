#include "pkgs/es/document.h"

#include <chrono>
#include <cstdio>

#include "pkgs/time/format.h"

namespace es {

Timestamp timestampFromMillis(int64_t millis) {
  if (millis < 0) return {};
  // Past 2262 the clock's nanoseconds overflow; such stamps print as its end.
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(timefmt::Time::duration::max()).count();
  if (millis > kMax) return {timefmt::Time::max(), false};
  return {timefmt::Time(std::chrono::milliseconds(millis)), false};
}

timefmt::Time stampTime(int64_t timestampMs, timefmt::Time consumed) {
  const Timestamp ts = timestampFromMillis(timestampMs);
  return ts.zero ? consumed : ts.t;
}

void appendUtcMillis(std::string& out, timefmt::Time t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()),
                              unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                              int(hms.minutes().count()), int(hms.seconds().count()),
                              int(hms.subseconds().count()));
  out.append(buf, size_t(n));
}

void appendValue(std::string& out, const Timestamp& ts) {
  if (ts.zero) out.append("0001-01-01 00:00:00 +0000 UTC");
  else timefmt::appendTimeText(out, ts.t);
}

}  // namespace es
