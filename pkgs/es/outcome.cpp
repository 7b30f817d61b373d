#include "pkgs/es/outcome.h"

#include <nlohmann/json.hpp>

#include "pkgs/logger/logger.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/text/format.h"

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

Decision decideRequest(long httpStatus, size_t docs) {
  if (httpStatus == 413) return {docs > 1 ? Action::Split : Action::DeadLetter, false};
  return {Action::Retry, operatorFault(httpStatus)};
}

TooLarge tooLarge(std::string_view answerBody, size_t bodyBytes) {
  TooLarge out{"request_entity_too_large",
               text::format("a request of %v bytes for this document alone exceeds the node's http.max_content_length",
                            bodyBytes)};
  const nlohmann::json j = nlohmann::json::parse(answerBody, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return out;
  const nlohmann::json& e = j["error"];
  if (e.contains("type") && e["type"].is_string()) out.type = e["type"].get<std::string>();
  if (e.contains("reason") && e["reason"].is_string())
    out.reason = text::format("%s (a request of %v bytes)", e["reason"].get<std::string>(), bodyBytes);
  return out;
}

void deliveryProgress(bool progressed) {
  metrics::Registry& r = metrics::registry();
  r.deliveryProgress(progressed);
  if (progressed) return;
  if (const metrics::Nanos stalled = r.stallToTell(metrics::steadyNow()))
    logger::Log.Warningf("delivery has made no progress for %v s: no request since had a document delivered",
                         stalled / 1'000'000'000);
}

void logIndexed(const std::string& topic, const std::string& id, const std::string& index, const std::string& type) {
  logger::Log.Debugf("Indexed %s %v to index %s, type %s\n", topic, id, index, type);
}

}  // namespace es
