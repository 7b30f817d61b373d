#pragma once

// The time formats of log lines, log documents and message time stamps:
// all share these byte for byte.

#include <string>

#include "pkgs/time/clock.h"

namespace timefmt {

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

}  // namespace timefmt
