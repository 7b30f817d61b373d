#include "pkgs/time/utc.h"

#include "pkgs/time/digits.h"

namespace timefmt {
namespace {

constexpr int64_t kMillisPerDay = 86'400'000;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

UtcFields utcFields(Millis t) {
  const int64_t ms = t.time_since_epoch().count();
  const int64_t days = floorDiv(ms, kMillisPerDay);
  // Not ms - days * kMillisPerDay: that overflows for the earliest days.
  const int64_t inDay = (ms % kMillisPerDay + kMillisPerDay) % kMillisPerDay;
  // Days to civil date in 400-year eras of 146097 days, counted from
  // 0000-03-01 so that the leap day ends each year. No int64 of
  // milliseconds makes a day count this overflows.
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                   // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11], March first
  const unsigned day = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2);
  return {year,
          month,
          day,
          unsigned(inDay / 3'600'000),
          unsigned(inDay / 60'000 % 60),
          unsigned(inDay / 1000 % 60),
          unsigned(inDay % 1000)};
}

void appendUtcMillis(std::string& out, Millis t) {
  const UtcFields f = utcFields(t);
  if (f.year > 9999) out.push_back('+');
  if (f.year < 0) out.push_back('-');
  appendPadded(out, f.year < 0 ? uint64_t(-f.year) : uint64_t(f.year), 4);
  out.push_back('-');
  appendPadded(out, f.month, 2);
  out.push_back('-');
  appendPadded(out, f.day, 2);
  out.push_back('T');
  appendPadded(out, f.hour, 2);
  out.push_back(':');
  appendPadded(out, f.minute, 2);
  out.push_back(':');
  appendPadded(out, f.second, 2);
  out.push_back('.');
  appendPadded(out, f.millis, 3);
  out.push_back('Z');
}

}  // namespace timefmt
