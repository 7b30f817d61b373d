#pragma once

// The faults of a soak run, drawn from a seed: the same seed and shape give
// the same schedule, so a failing run can be replayed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace soak {

enum class Mode { bestEffort, atLeastOnce };
std::string_view modeName(Mode mode);  // as the service's configuration spells it

enum class FaultKind {
  // Process faults, on the instances.
  kill,         // SIGKILL; its supervisor restarts it
  termRestart,  // SIGTERM, then started again
  remove,       // SIGTERM; started again when the fault ends (a rebalance each way)
  add,          // the spare instance joins; stopped when the fault ends
  // Faults of the peers and the machine.
  esRefuse,       // the node refuses connections
  esTooMany,      // requests answered 429 (a share of bulk requests; every _doc request)
  esUnavailable,  // requests answered 503, the same way
  esItems,        // at-least-once: a share of bulk items answered 429
  esSlow,         // every answer delayed
  brokerDown,     // one broker stopped, then started
  logReadOnly,    // an instance's log directory made read-only
};
std::string_view kindName(FaultKind kind);
// Whether the fault makes Elasticsearch or Kafka unhealthy while it lasts.
bool peerFault(FaultKind kind);

struct FaultEvent {
  int64_t atMs = 0;      // from the start of production
  int64_t lengthMs = 0;  // 0: an instant (kill, termRestart)
  FaultKind kind = FaultKind::kill;
  int target = 0;        // an instance (0 based) or a broker id (1 based)
  double share = 1.0;    // of requests or items struck
  int64_t delayMs = 0;   // esSlow
};

struct Shape {
  Mode mode = Mode::bestEffort;
  int64_t runMs = 120000;  // production time; every fault ends 15 s before it
  int instances = 2;       // always wanted; the spare one is number instances
  int brokers = 3;
};

// Two lanes, each a row of faults with pauses between them: one on the
// processes, one on the peers; each lane goes through every kind that
// applies, in an order drawn from the seed, before repeating one.
std::vector<FaultEvent> drawSchedule(uint64_t seed, const Shape& shape);

nlohmann::json toJson(const FaultEvent& e);

}  // namespace soak
