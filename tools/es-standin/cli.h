#pragma once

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
// the next argument or after "=".
ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& args);

extern const std::string_view kUsage;

}  // namespace tools
