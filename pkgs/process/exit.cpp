/*
 * Ends the process through _exit; a panic first writes its message and then up to 64 stack frames
 * straight to standard error.
 */
#include "pkgs/process/exit.h"

#include <execinfo.h>
#include <unistd.h>

#include <string>

namespace process {

void exit(int status) { _exit(status); }

void panic(std::string_view message) {
  std::string report = "panic: ";
  report.append(message);
  report.append("\n\nbacktrace:\n");
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  exit(2);
}

}  // namespace process
