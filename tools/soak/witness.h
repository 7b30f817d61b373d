#pragma once

// What the local Kafka really stored: a reader of the layout's partitions
// from their start, as messages arrive, apart from the service. Under a
// broker stop the local Kafka may store a batch twice (the write landed but
// its answer was lost, and the producer's retry is stored again), so each
// message may sit at more than one offset; the accounting needs to know.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/kafka/handles.h"
#include "pkgs/threads/mutex.h"
#include "tools/soak/layout.h"

namespace soak {

class Witness {
 public:
  // Starts reading; throws std::runtime_error when no reader can be made.
  Witness(const std::string& bootstrap, Layout layout);
  ~Witness();
  Witness(const Witness&) = delete;
  Witness& operator=(const Witness&) = delete;

  // Waits until every partition p was read up to ends[p]; false at limit.
  bool caughtUp(const std::vector<int64_t>& ends, std::chrono::milliseconds limit);

  // Read once caught up (or stopped).
  struct Record {
    std::vector<uint8_t> copies;             // per sequence number: messages carrying it
    std::vector<std::vector<int64_t>> seqAt;  // per partition, per offset: its sequence number, -1 none
    std::vector<int64_t> next;  // per partition: the next offset to read
    uint64_t missed = 0;  // offsets the local Kafka dropped before this read them
    uint64_t unreadable = 0;  // messages without a sequence number key
    // The poison messages as Kafka holds them, by sequence number: what
    // their dead letters must carry.
    struct Held {
      std::string value;
      int64_t timestampMs = -1;
    };
    std::map<uint64_t, Held> poison;
  };
  Record record() const;

 private:
  void run(std::stop_token stop);

  const Layout layout_;
  kafka::HandlePtr rk_;
  mutable threads::Mutex mu_;
  Record record_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace soak
