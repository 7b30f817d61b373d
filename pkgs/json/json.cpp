#include "pkgs/json/json.h"

#include <ctime>

#include "pkgs/json/scan.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendTwo(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

void appendYear(std::string& out, int y) {
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  char buf[12];
  int n = 0;
  do {
    buf[n++] = char('0' + y % 10);
    y /= 10;
  } while (y > 0);
  for (int pad = n; pad < 4; ++pad) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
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

}  // namespace

size_t utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII but the escaped bytes is copied as it is.
    size_t run = plainRun<kStopNonAscii | kStopHtml>(s.substr(i));
    out.append(s.data() + i, run);
    i += run;
    if (i == s.size()) break;

    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:  // other control bytes and < > &
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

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

namespace {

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

}  // namespace json
