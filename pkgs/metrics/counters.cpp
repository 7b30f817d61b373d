/*
 * Gives the label texts the exposition prints for fates and retry reasons, and sorts an answer's
 * HTTP status into a retry reason.
 */
#include "pkgs/metrics/counters.h"

namespace metrics {

std::string_view outcomeName(Fate o) {
  switch (o) {
    case Fate::Indexed: return "indexed";
    case Fate::Conflict: return "conflict";
    case Fate::Failed: return "failed";
    case Fate::DeadLettered: return "dead_lettered";
    case Fate::Skipped: return "skipped";
  }
  return "unknown";
}

std::string_view retryReasonName(RetryReason r) {
  switch (r) {
    case RetryReason::Unreachable: return "unreachable";
    case RetryReason::Throttled: return "throttled";
    case RetryReason::ServerError: return "server_error";
    case RetryReason::Unauthorized: return "unauthorized";
    case RetryReason::Undecodable: return "undecodable";
    case RetryReason::Other: return "other";
  }
  return "other";
}

// The first test that matches wins: 503 is ServerError even when its body could not be read, 200
// with an unreadable body is Undecodable, and 404 or a readable 200 ends up as Other.
RetryReason retryReason(long status, bool undecodable) {
  if (status == 0) return RetryReason::Unreachable;
  if (status == 429) return RetryReason::Throttled;
  if (status >= 500) return RetryReason::ServerError;
  if (status == 401 || status == 403) return RetryReason::Unauthorized;
  if (undecodable && status >= 200 && status <= 299) return RetryReason::Undecodable;
  return RetryReason::Other;
}

}  // namespace metrics
