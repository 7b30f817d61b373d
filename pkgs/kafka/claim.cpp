#include "pkgs/kafka/claim.h"

#include "pkgs/kafka/settings.h"

namespace kafka {

namespace {

// How long one wait on the queue lasts; end() cuts it short.
constexpr int kWaitMs = 500;

}  // namespace

PartitionClaim::PartitionClaim(rd_kafka_t* rk, std::string topic, int32_t partition)
    : rk_(rk),
      topic_(std::move(topic)), partition_(partition), queue_(rd_kafka_queue_get_partition(rk, topic_.c_str(), partition)) {
  // Un-forwarded, the fetched messages stay here instead of reaching the
  // consumer queue.
  if (queue_) rd_kafka_queue_forward(queue_.get(), nullptr);
}

std::unique_ptr<ConsumerMessage> PartitionClaim::next() {
  if (!queue_) return nullptr;
  for (;;) {
    bool ending = ending_.load(std::memory_order_acquire);
    if (ending && left_.load() == 0) return nullptr;
    MessagePtr m(rd_kafka_consume_queue(queue_.get(), ending ? 0 : kWaitMs));
    if (ending) {
      if (!m) {
        left_.store(0);
        return nullptr;
      }
      left_.fetch_sub(1);
    }
    if (!m) continue;
    // Fetch errors are librdkafka's to retry; the stream carries messages only.
    if (m->err) continue;
    takenSinceWake_ += m->len;
    if (takenSinceWake_ >= kWakeEveryBytes) {
      takenSinceWake_ = 0;
      wakeBrokers(rk_);
    }
    return std::make_unique<ConsumerMessage>(m.release());
  }
}

void PartitionClaim::end() {
  if (!queue_) {
    ending_.store(true);
    return;
  }
  left_.store(static_cast<size_t>(rd_kafka_queue_length(queue_.get())));
  ending_.store(true, std::memory_order_release);
  rd_kafka_queue_yield(queue_.get());
}

}  // namespace kafka
