#include "cmd/veldrin/kafka/claim.h"

#include "cmd/veldrin/kafka/settings.h"

namespace kafka {

namespace {

// How long one wait on the queue lasts; end() cuts it short.
constexpr int kWaitMs = 500;

// A broker thread that found every partition it leads at its prefetch bound
// looks again only when something wakes it, at the latest a second later:
// a claim that takes a quarter of the bound wakes them, so that fetching
// resumes while the rest of the prefetch is still being taken.
constexpr size_t kWakeEveryBytes = kPrefetchBytes / 4;

// Any thread. librdkafka 2.0.2 has no call that only wakes its broker
// threads; new credentials wake every one of them and change nothing else
// on plaintext connections, which are the only ones this client opens.
void wakeBrokers(rd_kafka_t* rk) {
  if (rd_kafka_error_t* e = rd_kafka_sasl_set_credentials(rk, "", "")) rd_kafka_error_destroy(e);
}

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
