#include "pkgs/es/failure_log.h"

namespace es {
namespace {

constexpr std::chrono::seconds kEvery{1};
constexpr size_t kMaxKinds = 64;

// "12.3": seconds to a tenth, rounded down.
std::string seconds(std::chrono::steady_clock::duration d) {
  const int64_t tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return text::format("%v.%v", tenths / 10, tenths % 10);
}

}  // namespace

FailureLog::FailureLog(logger::Logger& log, SteadyClock clock) : log_(log), clock_(std::move(clock)) {}

void FailureLog::writeLocked(const std::string& kind, Kind& k, Time now) {
  const logger::Level level = k.error ? logger::Level::Error : logger::Level::Warning;
  if (k.detail.empty() || k.detail == kind)
    log_.logf(level, "bulk index failed %v times in the last %s s: %s", k.count, seconds(now - k.since), kind);
  else
    log_.logf(level, "bulk index failed %v times in the last %s s: %s; last: %s", k.count, seconds(now - k.since),
              kind, k.detail);
  k.count = 0;
  k.last = now;
  k.since = now;
}

void FailureLog::failed(const std::string& kind, const std::string& detail, bool error, uint64_t n) {
  if (n == 0) return;
  const Time now = clock_();
  threads::MutexLock lock(mu_);
  // Kinds carry Elasticsearch's texts, which may vary: forget those that
  // owe no count rather than grow over months.
  if (kinds_.size() >= kMaxKinds) std::erase_if(kinds_, [](const auto& e) { return e.second.count == 0; });
  auto [it, fresh] = kinds_.try_emplace(kind);
  Kind& k = it->second;
  if (fresh) k.since = now;
  k.count += n;
  k.error = k.error || error;
  k.detail = detail;
  if (!k.last || now - *k.last >= kEvery) writeLocked(kind, k, now);
}

void FailureLog::blocked() {
  const Time now = clock_();
  threads::MutexLock lock(mu_);
  if (!blockedSince_) blockedSince_ = now;
}

void FailureLog::progressed() {
  threads::MutexLock lock(mu_);
  if (!blockedSince_) return;
  const Time now = clock_();
  // Workers that fail and succeed by turns must not flood the log either:
  // what the throttle holds back waits for the next entry of its kind.
  if (!lastResume_ || now - *lastResume_ >= kEvery) {
    for (auto& [kind, k] : kinds_)
      if (k.count > 0 && now - *k.last >= kEvery) writeLocked(kind, k, now);
    log_.Infof("bulk delivery resumed after being blocked for %s s", seconds(now - *blockedSince_));
    lastResume_ = now;
  }
  blockedSince_.reset();
}

}  // namespace es
