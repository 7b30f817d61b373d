#pragma once

#include <string_view>

namespace process {

// Ends the process with status at once. Other threads (index workers,
// health checks, the purge, librdkafka's own) may still be running, so the
// process-wide variables are never destroyed and no atexit handler runs.
// Every log line is a single unbuffered write, so nothing is left unwritten.
[[noreturn]] void exit(int status);

// Writes "panic: " + message and a line break to standard error, then a
// backtrace of the calling thread, and ends the process with status 2.
[[noreturn]] void panic(std::string_view message);

}  // namespace process
