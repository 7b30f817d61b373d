#pragma once

// What one mode's run found, and the rules that fail it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/soak/accounting.h"
#include "tools/soak/schedule.h"
#include "tools/soak/tally.h"

namespace soak {

struct InstanceResult {
  std::string name;
  int starts = 0;
  uint64_t peakRssKb = 0;
  double longestStopSeconds = 0;
};

struct Result {
  Mode mode = Mode::bestEffort;
  uint64_t seed = 0;
  double minutes = 0;
  int rate = 0;
  Tally tally;
  uint64_t garbled = 0;
  uint64_t wrongIds = 0;
  std::vector<std::string> someGarbled;
  int64_t longestDelayMs = 0;
  double meanDelayMs = 0;
  std::vector<Accounting::Recovery> recoveries;
  std::map<int64_t, uint64_t> secondCopiesBySpan;
  std::map<int64_t, std::vector<uint64_t>> someSecondCopiesBySpan;
  std::vector<InstanceResult> instances;
  std::map<std::string, int> ends;        // every instance's ends, by cause
  std::vector<std::string> crashes;       // signals not sent, undocumented statuses
  std::vector<std::string> sanitizer;     // reports found in the instances' standard error
  std::vector<std::string> hangs;         // "at 71 s: no progress for 60 s ..."
  uint64_t rssBoundKb = 0;
  uint64_t driverPeakRssKb = 0;  // the soak's own process: the local Kafka, the stand-in, the counts
  double stopBoundSeconds = 35;
  uint64_t producerFailed = 0;
  uint64_t witnessMissed = 0;  // offsets of the local Kafka its own reader never saw
  bool settled = true;                    // committed offsets covered everything in the quiet period
  double settleSeconds = 0;
  std::vector<FaultEvent> schedule;
  nlohmann::json events;
  nlohmann::json committedTimeline = nlohmann::json::array();  // [seconds, committed per partition], every 5 s
};

// Why the run fails; empty when it passes. Best-effort losses and
// duplicates are documented and never fail it.
std::vector<std::string> failures(const Result& r);

// The table printed for a run.
std::string table(const Result& r);

nlohmann::json toJson(const Result& r);

}  // namespace soak
