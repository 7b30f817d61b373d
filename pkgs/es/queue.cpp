#include "pkgs/es/queue.h"

#include <iterator>

namespace es {

void Queue::put(std::unique_ptr<LogData> doc) {
  doc->QueuedBytes = heldBytes(*doc);
  threads::MutexLock lock(mu_);
  const Place at = pushLocked(std::move(doc));
  if (roomLocked(at, 0)) return;
  threads::CondVar admitted;
  waiters_.push_back({at, &admitted});
  while (!roomLocked(at, slack_)) admitted.wait(mu_);
}

Queue::Place Queue::pushLocked(std::unique_ptr<LogData> doc) {
  const uint64_t bytes = doc->QueuedBytes;
  bytesIn_ += bytes;
  docs_.push_back(std::move(doc));
  put_cv_.notifyOne();
  return {puts_++, bytesIn_, bytes};
}

bool Queue::roomLocked(const Place& p, size_t slack) const {
  // Within the capacity, counted from the head; at capacity 0 that means
  // once it has been taken. For bytes, everything put up to it and not
  // finished counts; a document over the bound alone would wait for ever,
  // so it needs only that nothing before it is still held.
  return p.ticket + slack < taken_ + capacity_ && p.bytesTo <= bytesOut_ + std::max<uint64_t>(maxBytes_, p.bytes);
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
  while (!waiters_.empty() && roomLocked(waiters_.front().at, slack_)) {
    waiters_.front().admitted->notifyOne();
    waiters_.pop_front();
  }
}

std::unique_ptr<LogData> Queue::tryTake() {
  threads::MutexLock lock(mu_);
  return popLocked();
}

std::unique_ptr<LogData> Queue::take(std::chrono::milliseconds limit) {
  threads::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (docs_.empty() && put_cv_.waitUntil(mu_, until)) {
  }
  return popLocked();
}

void Queue::takeBatch(std::vector<std::unique_ptr<LogData>>& out, size_t maxDocs, size_t maxBytes,
                      std::chrono::milliseconds wait, std::chrono::milliseconds linger,
                      size_t (*sizeOf)(const LogData&)) {
  out.clear();
  threads::MutexLock lock(mu_);
  const auto waitUntil = std::chrono::steady_clock::now() + wait;
  while (docs_.empty() && put_cv_.waitUntil(mu_, waitUntil)) {
  }
  if (docs_.empty()) return;
  const auto until = std::chrono::steady_clock::now() + linger;
  size_t bytes = 0;
  for (;;) {
    while (!docs_.empty() && out.size() < maxDocs) {
      const size_t n = sizeOf(*docs_.front());
      if (!out.empty() && bytes + n > maxBytes) return;
      bytes += n;
      out.push_back(popLocked());
    }
    if (out.size() >= maxDocs) return;
    while (docs_.empty() && put_cv_.waitUntil(mu_, until)) {
    }
    if (docs_.empty()) return;
  }
}

void Queue::finished(const LogData& doc) {
  threads::MutexLock lock(mu_);
  bytesOut_ += doc.QueuedBytes;
  admitLocked();
  if (held_ > 0 && --held_ == 0 && docs_.empty()) drained_cv_.notifyAll();
}

size_t Queue::waitDrained(std::chrono::milliseconds limit) {
  threads::MutexLock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!(docs_.empty() && held_ == 0) && drained_cv_.waitUntil(mu_, until)) {
  }
  return docs_.size() + held_;
}

size_t Queue::size() {
  threads::MutexLock lock(mu_);
  return docs_.size();
}

size_t Queue::waitingPuts() {
  threads::MutexLock lock(mu_);
  return waiters_.size();
}

size_t Queue::bytes() {
  threads::MutexLock lock(mu_);
  return size_t(bytesIn_ - bytesOut_);
}

}  // namespace es

namespace es {

bool Queue::putUnless(std::unique_ptr<LogData>& doc, const std::function<bool()>& giveUp) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  doc->QueuedBytes = heldBytes(*doc);
  threads::MutexLock lock(mu_);
  const Place would{puts_, bytesIn_ + doc->QueuedBytes, doc->QueuedBytes};
  if (!roomLocked(would, 0) && giveUp()) return false;
  LogData* const mine = doc.get();
  const Place at = pushLocked(std::move(doc));
  if (roomLocked(at, 0)) return true;
  threads::CondVar wake;
  waiters_.push_back({at, &wake});
  for (;;) {
    const auto look = std::chrono::steady_clock::now() + kLook;
    while (!roomLocked(at, slack_) && wake.waitUntil(mu_, look)) {
    }
    if (roomLocked(at, slack_)) break;
    if (!giveUp()) continue;
    auto w = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) { return x.admitted == &wake; });
    if (w != waiters_.end()) waiters_.erase(w);
    auto it = std::find_if(docs_.rbegin(), docs_.rend(), [&](const auto& d) { return d.get() == mine; });
    // Taken while it waited for bytes to be freed: it is in.
    if (it == docs_.rend()) return true;
    doc = std::move(*it);
    docs_.erase(std::next(it).base());
    // The puts behind it move up one place: counting it as taken and
    // finished keeps their places true, and may let the next one in.
    ++taken_;
    bytesOut_ += at.bytes;
    admitLocked();
    return false;
  }
  return true;
}

}  // namespace es
