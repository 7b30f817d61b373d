#pragma once

// One mode's soak: the local Kafka and the stand-in in this process, the
// service instances as supervised children, the producer, the fault
// schedule, the quiet period and the accounting.

#include <cstdint>
#include <string>

#include "tools/soak/result.h"
#include "tools/soak/schedule.h"

namespace soak {

struct RunOptions {
  Mode mode = Mode::bestEffort;
  uint64_t seed = 1;
  double minutes = 2;
  int rate = 5000;
  std::string service;  // the service built to read ./config.ini
  std::string workDir;  // the instances' directories go below it
  uint64_t rssBoundKb = 0;
  // The quiet period ends when the committed offsets cover everything, or
  // after this long without progress (a slow machine only makes it longer),
  // or at the cap.
  int quietStallSeconds = 120;
  int quietCapSeconds = 1800;
  int hangSeconds = 60;
};

// On the calling thread; the Result says whether the run failed.
Result runMode(const RunOptions& o);

}  // namespace soak
