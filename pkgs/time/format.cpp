#include "pkgs/time/format.h"

#include "pkgs/time/digits.h"
#include "pkgs/time/local.h"

namespace timefmt {
namespace {

void appendTwo(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

void appendYear(std::string& out, int y) {
  if (y < 0) out.push_back('-');
  appendPadded(out, y < 0 ? uint64_t(-int64_t(y)) : uint64_t(y), 4);
}

void appendDate(std::string& out, const LocalTime& lt, char sep) {
  appendYear(out, lt.year);
  out.push_back('-');
  appendTwo(out, lt.month);
  out.push_back('-');
  appendTwo(out, lt.day);
  out.push_back(sep);
  appendTwo(out, lt.hour);
  out.push_back(':');
  appendTwo(out, lt.minute);
  out.push_back(':');
  appendTwo(out, lt.second);
}

// ".123" for the nanoseconds, trailing zeros dropped; nothing for zero.
void appendFraction(std::string& out, long nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i, nanos /= 10) digits[i] = char('0' + nanos % 10);
  int n = 9;
  while (digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, size_t(n));
}

}  // namespace

void appendRFC3339(std::string& out, Time t, Fraction f) {
  LocalTime lt = localTime(t);
  appendDate(out, lt, 'T');
  if (f == Fraction::Nanos) appendFraction(out, lt.nanos);
  if (lt.offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  long off = lt.offsetSeconds;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendTwo(out, int(off / 3600));
  out.push_back(':');
  appendTwo(out, int(off / 60 % 60));
}

std::string rfc3339(Time t, Fraction f) {
  std::string s;
  appendRFC3339(s, t, f);
  return s;
}

void appendDateTime(std::string& out, Time t) { appendDate(out, localTime(t), ' '); }

void appendTimeText(std::string& out, Time t) {
  LocalTime lt = localTime(t);
  appendDate(out, lt, ' ');
  appendFraction(out, lt.nanos);
  // Whole minutes: zones with second offsets (old local mean times) show
  // them cut, as elsewhere.
  long minutes = lt.offsetSeconds / 60;
  out.push_back(' ');
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  appendTwo(out, int(minutes / 60));
  appendTwo(out, int(minutes % 60));
  out.push_back(' ');
  out.append(lt.zone);
}

}  // namespace timefmt
