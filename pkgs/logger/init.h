#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "pkgs/error/error.h"
#include "pkgs/logger/level.h"

namespace logger {

// Configures Log once at start-up, before any other thread logs: JSON
// entries at the configured level into the log file, and a copy of every
// level but trace into daily-rotated files beside it kept for maxAge.
error::Error Init(const std::string& logfile, const std::string& loglevel, std::chrono::nanoseconds maxAge);

// The log file's absolute, cleaned path, after making sure its directory
// exists (created with missing parents, 0755). The path comes back always.
std::pair<std::string, error::Error> mkDir(const std::string& logfile);

// Exact, case-sensitive level names; anything else is info.
Level logLevel(const std::string& loglevel);

}  // namespace logger
