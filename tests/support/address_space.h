#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

// Bytes of address space a process has mapped (0: this one), the figure
// RLIMIT_AS is compared with.
inline size_t mappedBytes(pid_t pid = 0) {
  std::ifstream statm(pid ? "/proc/" + std::to_string(pid) + "/statm" : std::string("/proc/self/statm"));
  size_t pages = 0;
  statm >> pages;
  return pages * size_t(sysconf(_SC_PAGESIZE));
}
