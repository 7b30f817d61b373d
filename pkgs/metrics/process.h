#pragma once

// The standard process metrics, from /proc.

#include <cstdint>
#include <string_view>

namespace metrics {

struct ProcessStats {
  double cpuSeconds = 0;      // user + system
  uint64_t residentBytes = 0;
  uint64_t openFds = 0;
  double startTimeSeconds = 0;  // since 1970
};

// /proc/self/stat's text read with the system's clock tick, page size and
// boot time (seconds since 1970); false when it does not have the fields.
bool parseStat(std::string_view stat, long ticksPerSecond, long pageSize, double bootTime, ProcessStats& out);

// /proc/stat's "btime" line; 0 when there is none.
double parseBootTime(std::string_view procStat);

// Reads all of it for this process; fields that cannot be read stay 0.
ProcessStats readProcess();

}  // namespace metrics
