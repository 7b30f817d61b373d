#pragma once

// One partition's commit watermark in at-least-once delivery: documents
// finish out of order, but an offset is stored for commit only once its
// document and every earlier one of the partition are done.

#include <cstdint>
#include <deque>
#include <functional>

#include "pkgs/threads/mutex.h"

namespace kafka {

class Watermark {
 public:
  // Told the next offset to commit (the last contiguous done offset + 1),
  // with the watermark's lock held, so calls come in increasing order;
  // never after close() returned.
  using Store = std::function<void(int64_t next)>;

  explicit Watermark(Store store) : store_(std::move(store)) {}
  Watermark(const Watermark&) = delete;
  Watermark& operator=(const Watermark&) = delete;

  // On the claim thread, in consumption order, before the document is
  // queued. Offsets may have gaps; one not above the last is ignored.
  void add(int64_t offset);

  // Takes back the last offset added, whose document was never queued; no
  // effect for any other offset.
  void withdraw(int64_t offset);

  // From any thread, once or more per offset; unknown offsets and
  // repeats are ignored. With hold, a watermark it moves is kept back
  // until settle(), close() or a later done() without hold that moves it
  // stores it: a run of completions stores once instead of once per offset.
  void done(int64_t offset, bool hold = false);

  // Stores the watermark held back, if any.
  void settle();

  // Ends the watermark, storing first what was held back: later calls
  // change nothing and store nothing.
  void close();
  bool closed();

  // Offsets added and not yet passed by the watermark.
  size_t pending();

 private:
  void storeHeldLocked() REQUIRES(mu_);

  struct Entry {
    int64_t offset;
    bool done;
  };
  threads::Mutex mu_;  // held across each store
  std::deque<Entry> entries_ GUARDED_BY(mu_);  // increasing offsets
  Store store_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int64_t held_ GUARDED_BY(mu_) = -1;  // the watermark not yet stored; -1: none
};

}  // namespace kafka
