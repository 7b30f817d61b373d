/*
 * Expands a strftime-style pattern into a file name, turns the same pattern into a glob wildcard,
 * and cuts a time back to the start of its period. The rotating writer checks the pattern and
 * takes the wildcard once, when it is created; for each name it passes the current local time
 * through periodStart and gives the result to formatPattern. Nothing is kept here between calls.
 */
#include "pkgs/logger/pattern.h"

#include <ctime>

namespace logger {

namespace {

// Both validatePattern and formatPattern go by this list, so a letter added here must be one that
// strftime or appendConversion can expand.
constexpr std::string_view kConversions = "AaBbCcDdeFHhIjklMmnpRrSTtUuVvWwXxYyZz";

bool isConversion(char c) { return kConversions.find(c) != std::string_view::npos; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::chrono::sys_days civilDay(const timefmt::LocalTime& t) {
  using namespace std::chrono;
  return sys_days{year{t.year} / month{unsigned(t.month)} / day{unsigned(t.day)}};
}

// strftime needs the weekday and the day of the year, which LocalTime does
// not carry; both follow from the date.
std::tm toTm(const timefmt::LocalTime& t) {
  using namespace std::chrono;
  sys_days d = civilDay(t);
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_wday = int(weekday{d}.c_encoding());
  // Counted from 0: 1 February gives 31.
  tm.tm_yday = int((d - sys_days{year{t.year} / January / 1}).count());
  tm.tm_isdst = 0;
  tm.tm_gmtoff = t.offsetSeconds;
  // Borrows the zone's characters, so the result must not outlive t.
  tm.tm_zone = t.zone.c_str();
  return tm;
}

void appendConversion(std::string& out, char conv, const std::tm& tm) {
  if (conv == 'v') {
    appendConversion(out, 'e', tm);
    out.push_back('-');
    appendConversion(out, 'b', tm);
    out.push_back('-');
    appendConversion(out, 'Y', tm);
    return;
  }
  const char fmt[3] = {'%', conv, '\0'};
  char buf[128];
  // A result that is empty or does not fit gives 0, and buf is then not to be read; appending n
  // bytes adds nothing.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  out.append(buf, n);
}

}  // namespace

error::Error validatePattern(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 == pattern.size()) {
      return error::Error("invalid file name pattern \"" + std::string(pattern) + "\": \"%\" at the end");
    }
    // Stepping onto the second character keeps the second "%" of "%%" from starting a conversion
    // of its own.
    char c = pattern[++i];
    if (c != '%' && !isConversion(c)) {
      return error::Error("invalid file name pattern \"" + std::string(pattern) + "\": unknown conversion \"%" +
                          std::string(1, c) + "\"");
    }
  }
  return error::Error();
}

std::string formatPattern(std::string_view pattern, const timefmt::LocalTime& t) {
  const std::tm tm = toTm(t);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out.push_back(c);
      continue;
    }
    char conv = pattern[++i];
    if (conv == '%') {
      out.push_back('%');
    } else if (isConversion(conv)) {
      appendConversion(out, conv, tm);
    } else {
      out.push_back('%');
      out.push_back(conv);
    }
  }
  return out;
}

std::string purgePattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      // Even "%%" widens: "a%%-%Y%m.log" becomes "a*-*.log", the stars of %Y and %m merging below.
      if (next == '%' || next == '+' || isLetter(next)) {
        c = '*';
        ++i;
      }
    }
    if (c == '*' && !out.empty() && out.back() == '*') continue;
    out.push_back(c);
  }
  return out;
}

timefmt::LocalTime periodStart(const timefmt::LocalTime& t, std::chrono::nanoseconds period) {
  using namespace std::chrono;
  if (period <= nanoseconds::zero()) return t;
  // The wall clock read as if it were UTC, so the cut falls on local
  // boundaries whatever the zone's offset.
  sys_time<nanoseconds> wall = civilDay(t) + hours(t.hour) + minutes(t.minute) +
                               seconds(t.second) + nanoseconds(t.nanos);
  nanoseconds rem = wall.time_since_epoch() % period;
  // The remainder takes the sign of the time, negative before 1970. With a period of 24 hours, one
  // hour before the epoch leaves -1 h, corrected to 23 h, so the cut goes back to the earlier
  // midnight and not forward.
  if (rem < nanoseconds::zero()) rem += period;
  wall -= rem;

  sys_days d = floor<days>(wall);
  year_month_day ymd{d};
  hh_mm_ss<nanoseconds> tod{wall - d};
  timefmt::LocalTime out = t;
  out.year = int(ymd.year());
  out.month = int(unsigned(ymd.month()));
  out.day = int(unsigned(ymd.day()));
  out.hour = int(tod.hours().count());
  out.minute = int(tod.minutes().count());
  out.second = int(tod.seconds().count());
  out.nanos = long(tod.subseconds().count());
  return out;
}

}  // namespace logger
