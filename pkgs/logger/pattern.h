#pragma once

// The rotated files' name pattern: strftime conversions in otherwise literal
// text. The pattern starts with the log path, so the literal text may hold
// any bytes.

#include <chrono>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"
#include "pkgs/time/local.h"

namespace logger {

// Empty when every "%" is followed by "%" or one of the known conversions;
// otherwise an error that names the pattern and the offending "%".
error::Error validatePattern(std::string_view pattern);

// The pattern expanded for the wall-clock time t: "%%" is "%", the other
// conversions expand as strftime's do in the C locale ("%v" as "%e-%b-%Y",
// which glibc lacks), everything else is copied. Expects a valid pattern.
std::string formatPattern(std::string_view pattern, const timefmt::LocalTime& t);

// The file-name wildcard matching every name the pattern can give: each
// "%" followed by "%", "+" or a letter becomes "*", and runs of "*" shrink
// to one.
std::string purgePattern(std::string_view pattern);

// The start of the period that holds the wall-clock time t, counting
// periods from the wall clock's epoch, so 24 hours starts at local
// midnight. Zone fields are kept; a period of zero or less leaves t as is.
timefmt::LocalTime periodStart(const timefmt::LocalTime& t, std::chrono::nanoseconds period);

}  // namespace logger
