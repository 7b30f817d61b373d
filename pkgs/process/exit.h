#pragma once

namespace process {

// Ends the process with status at once. Other threads (index workers,
// health checks, the purge, librdkafka's own) may still be running, so the
// process-wide variables are never destroyed and no atexit handler runs.
// Every log line is a single unbuffered write, so nothing is left unwritten.
[[noreturn]] void exit(int status);

}  // namespace process
