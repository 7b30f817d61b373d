#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "pkgs/es/document.h"
#include "pkgs/threads/mutex.h"

namespace es {

// The delivery queue: a bounded FIFO of owned documents between the claim
// handlers and the index workers. Capacity 0 is a hand-over: a put returns
// only once a take has received its document. Beside the count, the bytes
// of the documents queued and taken but not yet finished are bounded
// (heldBytes of each): a put that would pass maxBytes waits as one that
// finds the queue full.
class Queue {
 public:
  static constexpr size_t kDefaultBytes = size_t(256) << 20;

  explicit Queue(size_t capacity, size_t maxBytes = kDefaultBytes)
      : capacity_(capacity), slack_(std::min<size_t>(capacity / 4, 256)), maxBytes_(maxBytes) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits, without limit, while the queue is full or its document would
  // bring the bytes held past maxBytes; waiting puts complete in the order
  // they began. A put that had to wait returns once there is room for a
  // batch behind it (a quarter of the capacity, at most 256), so that a
  // claim thread blocked on a full queue wakes once per batch rather than
  // once per take; for bytes it needs only its own. Its document holds its
  // place in the queue meanwhile. A document larger than maxBytes alone
  // goes in once nothing put before it is held.
  void put(std::unique_ptr<LogData> doc);

  // Like put, but a put that has to wait looks at giveUp every 100 ms and
  // gives up once it is true: then it returns false with the document back
  // in doc, which leaves the queue. True once the document is in; doc is
  // null then. giveUp must be cheap and must not use the queue.
  bool putUnless(std::unique_ptr<LogData>& doc, const std::function<bool()>& giveUp);

  // Never waits: the head document, or null when there is none.
  std::unique_ptr<LogData> tryTake();

  // Like tryTake, but waits up to limit for a put first.
  std::unique_ptr<LogData> take(std::chrono::milliseconds limit);

  // Takes one bulk request's documents into out (cleared first): waits up
  // to wait for a first document, then takes more until maxDocs are taken,
  // the next would bring the sizes (sizeOf, under the lock: keep it cheap)
  // past maxBytes, or linger has passed since the first. The first is
  // taken whatever its size. Every document taken needs its finished().
  void takeBatch(std::vector<std::unique_ptr<LogData>>& out, size_t maxDocs, size_t maxBytes,
                 std::chrono::milliseconds wait, std::chrono::milliseconds linger,
                 size_t (*sizeOf)(const LogData&));

  // A taker is done with a document it took (indexed or dropped); its
  // bytes are no longer held.
  void finished(const LogData& doc);

  // Waits until every document put has been taken and finished, for at
  // most limit; returns how many were still queued or in hand then.
  size_t waitDrained(std::chrono::milliseconds limit);

  size_t capacity() const { return capacity_; }

  // Documents held, those of waiting puts included.
  size_t size();

  // Puts waiting for room, not yet let in.
  size_t waitingPuts();

  // Bytes of the documents held: queued (those of waiting puts included)
  // or taken and not yet finished.
  size_t bytes();

 private:
  // A put's place: its ticket, and the bytes put up to and with its
  // document, and its own.
  struct Place {
    uint64_t ticket;
    uint64_t bytesTo;
    uint64_t bytes;
  };
  // A put waiting for room: its place and what wakes it.
  struct Waiter {
    Place at;
    threads::CondVar* admitted;
  };

  // Takes a place for doc, queues it and wakes a taker.
  Place pushLocked(std::unique_ptr<LogData> doc) REQUIRES(mu_);
  // Whether the put at p may return: at once (slack 0), or, having
  // waited, with room for a batch behind it.
  bool roomLocked(const Place& p, size_t slack) const REQUIRES(mu_);
  std::unique_ptr<LogData> popLocked() REQUIRES(mu_);
  // Wakes the waiting puts that now have room.
  void admitLocked() REQUIRES(mu_);

  const size_t capacity_;
  const size_t slack_;  // the room a waiting put needs beyond its own place
  const size_t maxBytes_;

  threads::Mutex mu_;
  threads::CondVar put_cv_;
  // Waiting puts in ticket order; a take wakes only the one it lets in,
  // not every claim thread blocked on a full queue.
  std::deque<Waiter> waiters_ GUARDED_BY(mu_);
  // Documents in put order; those past the first capacity_ belong to puts
  // still waiting.
  std::deque<std::unique_ptr<LogData>> docs_ GUARDED_BY(mu_);
  uint64_t puts_ GUARDED_BY(mu_) = 0;   // tickets handed out
  uint64_t taken_ GUARDED_BY(mu_) = 0;  // documents taken so far
  uint64_t held_ GUARDED_BY(mu_) = 0;   // taken and not yet finished
  // Bytes of every document put so far, and of those finished or given
  // back; the difference is held.
  uint64_t bytesIn_ GUARDED_BY(mu_) = 0;
  uint64_t bytesOut_ GUARDED_BY(mu_) = 0;
  threads::CondVar drained_cv_;
};

}  // namespace es
