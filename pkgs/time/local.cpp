#include "pkgs/time/local.h"

#include <ctime>

namespace timefmt {

LocalTime localTime(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = ns / 1'000'000'000;
  long frac = long(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, frac, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace timefmt
