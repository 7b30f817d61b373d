#pragma once

// What /healthz and /readyz answer, decided from a view of the service's
// state taken at one instant; pure, so every rule has its table test.

#include <cstdint>
#include <string>
#include <vector>

namespace metrics {

// Steady-clock nanoseconds; 0 means never.
using Nanos = int64_t;

// What a worker thread is doing: idle (waiting for documents) or in a
// step that began at since and should not take longer than limit (0: the
// step has no limit of its own, e.g. a one-document request).
struct StepState {
  std::string step;
  Nanos since = 0;
  Nanos limit = 0;
  bool gone = false;  // the thread has returned
};

struct HealthView {
  Nanos now = 0;
  Nanos intakeLast = 0;   // the consume loop last served Kafka (0: not yet)
  Nanos intakeLimit = 0;  // the longest it may go without
  bool intakeGone = false;
  std::vector<StepState> workers;
};

struct ReadyView {
  Nanos now = 0;
  bool generation = false;  // a generation's Setup ran and its Cleanup has not
  int claims = 0;           // claims of it running
  Nanos esLastAnswer = 0;   // Elasticsearch last answered
  Nanos esFailingSince = 0; // every contact since has failed (0: the last was an answer)
  Nanos deliveryBlockedSince = 0;  // every delivery request since has had nothing done (0: not blocked)
};

struct Verdict {
  bool ok = true;
  std::string reason;  // one line, when not ok
};

// Extra time a step gets beyond its own limit before it counts as stuck:
// the limit is enforced by the step itself, which needs a moment to return.
inline constexpr Nanos kStuckSlack = 5'000'000'000;
// How long Elasticsearch may fail before the service is not ready.
inline constexpr Nanos kEsQuiet = 30'000'000'000;
// How long delivery may make no progress before the service is not ready:
// nodes that answer their checks but take no document count too.
inline constexpr Nanos kDeliveryStall = 60'000'000'000;

Verdict health(const HealthView& v);
Verdict readiness(const ReadyView& v);

}  // namespace metrics
