/*
 * Stamps, prints and stores events under one lock, so console lines and stored entries keep the
 * same order.
 */
#include "tools/soak/event_log.h"

#include <cstdio>

namespace soak {

void EventLog::add(const std::string& what, nlohmann::json detail) {
  // Taken before the lock, so threads that wait for it can append slightly out of time order.
  const double t = seconds();
  threads::MutexLock lock(mu_);
  std::printf("[%s %7.1fs] %s\n", prefix_.c_str(), t, what.c_str());
  std::fflush(stdout);
  nlohmann::json e{{"t", t}, {"what", what}};
  if (!detail.is_null()) e["detail"] = std::move(detail);
  entries_.push_back(std::move(e));
}

double EventLog::seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

nlohmann::json EventLog::entries() const {
  threads::MutexLock lock(mu_);
  return entries_;
}

}  // namespace soak
