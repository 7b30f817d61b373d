#pragma once

#include <string>
#include <string_view>

#include "pkgs/time/clock.h"
#include "pkgs/logger/level.h"

namespace logger {

struct Entry {
  Level level;
  timefmt::Time time;
  std::string_view msg;
};

enum class Timestamp {
  RFC3339,   // the main output: "2006-01-02T15:04:05+08:00"
  DateTime,  // the rotated files: "2006-01-02 15:04:05"
};

// {"level":"…","msg":"…","time":"…"} and a line feed.
void appendJSON(std::string& out, const Entry& e, Timestamp ts);

// time="…" level=info msg="…" and a line feed, for a file or pipe.
void appendText(std::string& out, const Entry& e);

// Coloured "INFO[0012] message…" for a terminal; elapsed counts from start.
void appendTerminal(std::string& out, const Entry& e, timefmt::Time start);

}  // namespace logger
