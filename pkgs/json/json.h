#pragma once

// The one JSON string encoder and time formatter of the service: log lines
// and log documents share them byte for byte.

#include <chrono>
#include <string>
#include <string_view>

namespace json {

using Time = std::chrono::system_clock::time_point;

// Appends s as a quoted JSON string: quote and backslash escaped, \n \r \t,
// other control bytes as \u00xx, <, > and & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, every byte outside valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first
// byte does not begin one (surrogates and overlong forms are invalid).
size_t utf8SequenceLength(std::string_view s);

// Broken-down local time of t, with the zone's offset and abbreviation.
struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;
  long offsetSeconds;  // east of UTC
  std::string zone;    // abbreviation, such as "CST" or "UTC"
};
LocalTime localTime(Time t);

enum class Fraction { None, Nanos };

// RFC 3339 in local time: "2006-01-02T15:04:05Z" or with "+08:00". With
// Fraction::Nanos up to nine fraction digits follow the seconds, trailing
// zeros dropped and no point when the fraction is zero.
void appendRFC3339(std::string& out, Time t, Fraction f = Fraction::None);
std::string rfc3339(Time t, Fraction f = Fraction::None);

// "2006-01-02 15:04:05" in local time, no zone.
void appendDateTime(std::string& out, Time t);

// "2006-01-02 15:04:05.999999999 -0700 MST" in local time: the fraction
// only when not zero, trailing zeros dropped; the zone's abbreviation last.
void appendTimeText(std::string& out, Time t);

}  // namespace json
