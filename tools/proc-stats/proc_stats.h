#pragma once

// What the kernel counts for another process, read from /proc.

#include <sys/types.h>

#include <cstdint>

namespace tools {

struct ProcessCounters {
  uint64_t userMicros = 0;    // every thread, clock-tick resolution
  uint64_t systemMicros = 0;  // the same, in the kernel
  // Summed over the threads alive at the moment of reading.
  uint64_t voluntarySwitches = 0;
  uint64_t involuntarySwitches = 0;
};

// All zero when pid cannot be read.
ProcessCounters counters(pid_t pid);

// Peak resident set size (VmHWM) of pid in bytes; 0 when it cannot be read.
uint64_t peakResident(pid_t pid);

// Resident set size now (VmRSS) of pid in bytes; 0 when it cannot be read.
uint64_t resident(pid_t pid);

}  // namespace tools
