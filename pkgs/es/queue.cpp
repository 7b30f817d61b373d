#include "pkgs/es/queue.h"

#include <iterator>

namespace es {

void Queue::put(std::unique_ptr<LogData> doc) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = puts_++;
  docs_.push_back(std::move(doc));
  put_cv_.notify_one();
  // The put is done once its document sits within the capacity, counted
  // from the head; at capacity 0 that means once it has been taken.
  if (ticket < taken_ + capacity_) return;
  std::condition_variable admitted;
  waiters_.push_back({ticket, &admitted});
  admitted.wait(lock, [&] { return ticket + slack_ < taken_ + capacity_; });
}

std::unique_ptr<LogData> Queue::popLocked() {
  if (docs_.empty()) return nullptr;
  auto doc = std::move(docs_.front());
  docs_.pop_front();
  ++taken_;
  ++held_;
  admitLocked();
  return doc;
}

void Queue::admitLocked() {
  while (!waiters_.empty() && waiters_.front().ticket + slack_ < taken_ + capacity_) {
    waiters_.front().admitted->notify_one();
    waiters_.pop_front();
  }
}

std::unique_ptr<LogData> Queue::tryTake() {
  std::lock_guard lock(mu_);
  return popLocked();
}

std::unique_ptr<LogData> Queue::take(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  put_cv_.wait_for(lock, limit, [&] { return !docs_.empty(); });
  return popLocked();
}

void Queue::takeBatch(std::vector<std::unique_ptr<LogData>>& out, size_t maxDocs, size_t maxBytes,
                      std::chrono::milliseconds wait, std::chrono::milliseconds linger,
                      size_t (*sizeOf)(const LogData&)) {
  out.clear();
  std::unique_lock lock(mu_);
  if (!put_cv_.wait_for(lock, wait, [&] { return !docs_.empty(); })) return;
  const auto until = std::chrono::steady_clock::now() + linger;
  size_t bytes = 0;
  for (;;) {
    while (!docs_.empty() && out.size() < maxDocs) {
      const size_t n = sizeOf(*docs_.front());
      if (!out.empty() && bytes + n > maxBytes) return;
      bytes += n;
      out.push_back(popLocked());
    }
    if (out.size() >= maxDocs || !put_cv_.wait_until(lock, until, [&] { return !docs_.empty(); })) return;
  }
}

void Queue::finished() {
  std::lock_guard lock(mu_);
  if (held_ > 0 && --held_ == 0 && docs_.empty()) drained_cv_.notify_all();
}

size_t Queue::waitDrained(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  drained_cv_.wait_for(lock, limit, [&] { return docs_.empty() && held_ == 0; });
  return docs_.size() + held_;
}

size_t Queue::size() {
  std::lock_guard lock(mu_);
  return docs_.size();
}

size_t Queue::waitingPuts() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace es

namespace es {

bool Queue::putUnless(std::unique_ptr<LogData>& doc, const std::function<bool()>& giveUp) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  std::unique_lock lock(mu_);
  const uint64_t ticket = puts_;
  auto admitted = [&] { return ticket + slack_ < taken_ + capacity_; };
  if (ticket >= taken_ + capacity_ && giveUp()) return false;
  ++puts_;
  LogData* const mine = doc.get();
  docs_.push_back(std::move(doc));
  put_cv_.notify_one();
  if (ticket < taken_ + capacity_) return true;
  std::condition_variable wake;
  waiters_.push_back({ticket, &wake});
  while (!wake.wait_for(lock, kLook, admitted)) {
    if (!giveUp()) continue;
    // Not admitted, so not taken either: the document is still queued.
    auto it = std::find_if(docs_.rbegin(), docs_.rend(), [&](const auto& d) { return d.get() == mine; });
    auto w = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) { return x.admitted == &wake; });
    if (it == docs_.rend() || w == waiters_.end()) return true;
    doc = std::move(*it);
    docs_.erase(std::next(it).base());
    waiters_.erase(w);
    // The puts behind it move up one place: counting it as taken keeps
    // their tickets true to their places, and may let the next one in.
    ++taken_;
    admitLocked();
    return false;
  }
  return true;
}

}  // namespace es
