#include "pkgs/es/outcome.h"

namespace es {
namespace {

// Refused for want of rights or of an index: retried, since an operator
// can grant the one or create the other, but logged as errors.
bool operatorFault(long status) { return status == 401 || status == 403 || status == 404; }

}  // namespace

Decision decideItem(long status) {
  if (status >= 200 && status <= 299) return {Action::Done, false};
  if (status == 409) return {Action::Done, false};  // created by an earlier delivery
  if (operatorFault(status)) return {Action::Retry, true};
  if (status == 429) return {Action::Retry, false};
  if (status >= 400 && status <= 499) return {Action::DeadLetter, false};
  // 5xx, and anything no node sends for an item: never drop on a doubt.
  return {Action::Retry, false};
}

Decision decideRequest(long httpStatus) { return {Action::Retry, operatorFault(httpStatus)}; }

}  // namespace es
