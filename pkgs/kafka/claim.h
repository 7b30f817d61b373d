#pragma once

// One claim's message stream: its partition's own queue, taken off the
// consumer queue so that each claim reads on its own thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkgs/error/error.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/handles.h"

namespace kafka {

class PartitionClaim final : public Claim {
 public:
  // Right after the partition is assigned, before librdkafka starts
  // fetching for it. With commitAtFirst (0 or more), that offset is
  // committed before the first message is handed out, and a failure told.
  PartitionClaim(rd_kafka_t* rk, std::string topic, int32_t partition, int64_t commitAtFirst = -1,
                 std::function<void(const error::Error&)> tell = {});

  const std::string& topic() const override { return topic_; }
  int32_t partition() const override { return partition_; }

  // On the claim's thread.
  std::unique_ptr<ConsumerMessage> next() override;

  // Ends the stream from any thread: next() hands out what the queue holds
  // now, then null.
  void end();
  bool ended() const override { return ending_.load(std::memory_order_acquire); }
  // Before end(), when a revocation ends the stream.
  void markReleased() { released_.store(true); }
  bool released() const override { return released_.load(); }

 private:
  rd_kafka_t* rk_;
  std::string topic_;
  int32_t partition_;
  QueuePtr queue_;
  size_t takenSinceWake_ = 0;  // value bytes; the claim's thread only
  std::atomic<bool> ending_{false};
  std::atomic<bool> released_{false};
  std::atomic<size_t> left_{0};  // written before ending_ is set
  int64_t commitAtFirst_;  // -1 once committed, or when there is none; the claim's thread only
  const std::function<void(const error::Error&)> tell_;

  void commitStart();
};

}  // namespace kafka
