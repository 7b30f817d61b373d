#pragma once

// The steady stream: messages of the layout at a fixed rate, in batches,
// from one idempotent producer; where each one was stored comes from its
// delivery report, not from its sequence number.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"
#include "tools/soak/layout.h"

namespace soak {

class Producer {
 public:
  // Throws std::runtime_error when no producer can be made.
  Producer(const std::string& bootstrap, const Layout& layout);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // On the producing thread: rate messages a second for length, then waits
  // until every one is stored (or stop is requested).
  void run(int rate, std::chrono::milliseconds length, std::stop_token stop);

  uint64_t produced() const { return produced_.load(); }    // handed to librdkafka
  uint64_t delivered() const { return delivered_.load(); }  // stored
  uint64_t failed() const { return failed_.load(); }
  bool finished() const { return finished_.load(); }
  // One past the highest offset stored in the layout's partition p.
  int64_t end(size_t p) const { return ends_[p].load(); }
  // The offset each sequence number was stored at, -1 when it was not;
  // read once finished.
  const std::vector<int64_t>& offsets() const { return offsets_; }

 private:
  static void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque);
  void produceOne(uint64_t seq, int64_t atMs);

  const Layout layout_;
  kafka::HandlePtr rk_;
  std::atomic<uint64_t> produced_{0}, delivered_{0}, failed_{0};
  std::atomic<bool> finished_{false};
  std::vector<std::atomic<int64_t>> ends_;
  std::vector<int64_t> offsets_;  // written by delivery reports, on the producing thread
};

}  // namespace soak
