/*
 * Tries the rules in order; the first one broken gives the reason, and a view that breaks none
 * gets the default, ok verdict.
 */
#include "pkgs/metrics/probes.h"

namespace metrics {
namespace {

std::string seconds(Nanos d) { return std::to_string(d / 1'000'000'000) + " s"; }

}  // namespace

Verdict health(const HealthView& v) {
  if (v.intakeGone) return {false, "intake: the consume loop has ended"};
  // Without the test for 0, a loop that has not served Kafka yet would seem silent since the
  // clock's epoch.
  if (v.intakeLast != 0 && v.now - v.intakeLast > v.intakeLimit)
    return {false, "intake: the consume loop has not served Kafka for " + seconds(v.now - v.intakeLast)};
  for (size_t i = 0; i < v.workers.size(); ++i) {
    const StepState& w = v.workers[i];
    const std::string name = "index worker " + std::to_string(i + 1);
    if (w.gone) return {false, name + ": has ended"};
    // A step with a limit of 30 s is stuck after more than 35 s; one with limit 0 never is.
    if (w.since != 0 && w.limit > 0 && v.now - w.since > w.limit + kStuckSlack)
      return {false, name + ": stuck in " + w.step + " for " + seconds(v.now - w.since) + " (its limit is " +
                         seconds(w.limit) + ")"};
  }
  return {};
}

Verdict readiness(const ReadyView& v) {
  if (!v.generation) return {false, "joining the consumer group"};
  if (v.claims == 0) return {false, "no partitions assigned"};
  // An answer 10 s ago keeps the service ready despite failures since; with no answer ever, the
  // first failure is enough.
  if (v.esFailingSince != 0 && (v.esLastAnswer == 0 || v.now - v.esLastAnswer > kEsQuiet))
    return {false, "Elasticsearch failing since " + seconds(v.now - v.esFailingSince) + " ago"};
  if (v.deliveryBlockedSince != 0 && v.now - v.deliveryBlockedSince > kDeliveryStall)
    return {false, "delivery has made no progress for " + seconds(v.now - v.deliveryBlockedSince)};
  return {};
}

}  // namespace metrics
