#pragma once

#include <string_view>

namespace logger {

// An entry is written when its level is at most the logger's level.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };
inline constexpr int kLevelCount = 7;

constexpr std::string_view levelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

}  // namespace logger
