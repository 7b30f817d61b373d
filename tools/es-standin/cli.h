#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/es-standin/settings.h"

namespace tools {

struct CommandLine {
  std::uint16_t port = 0;
  Settings settings;
  bool help = false;
};

struct ParsedCommandLine {
  CommandLine value;
  std::string error;  // empty when the arguments were understood
};

// Reads the arguments after the program name. Flags take their value as
// the next argument or after "="; times to come count from now.
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& args,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Applies one flag that may also change a running stand-in (such as
// --bulk-fail) to settings: "" when done, else why not.
std::string applySwitch(std::string_view flag, std::string_view value, Settings& settings,
                        std::chrono::steady_clock::time_point now);

// Applies one control line (switch flags separated by blanks) to
// settings, all or nothing: "" when done, else why not.
std::string applyControlLine(std::string_view line, Settings& settings, std::chrono::steady_clock::time_point now);

extern const std::string_view kUsage;

}  // namespace tools
