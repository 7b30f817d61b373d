#pragma once

#include <string>

#include "pkgs/time/clock.h"

namespace timefmt {

// Broken-down local time of t, with the zone's offset and abbreviation.
struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;
  long offsetSeconds;  // east of UTC
  std::string zone;    // abbreviation, such as "CST" or "UTC"
};
LocalTime localTime(Time t);

}  // namespace timefmt
