#include "pkgs/kafka/claim.h"

#include "pkgs/kafka/errors.h"
#include "pkgs/kafka/settings.h"

namespace kafka {

namespace {

// How long one wait on the queue lasts; end() cuts it short.
constexpr int kWaitMs = 500;

}  // namespace

PartitionClaim::PartitionClaim(rd_kafka_t* rk, std::string topic, int32_t partition, int64_t commitAtFirst,
                               std::function<void(const error::Error&)> tell)
    : rk_(rk),
      topic_(std::move(topic)), partition_(partition), queue_(rd_kafka_queue_get_partition(rk, topic_.c_str(), partition)),
      commitAtFirst_(commitAtFirst), tell_(std::move(tell)) {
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
    if (commitAtFirst_ >= 0) commitStart();
    takenSinceWake_ += m->len;
    if (takenSinceWake_ >= kWakeEveryBytes) {
      takenSinceWake_ = 0;
      wakeBrokers(rk_);
    }
    return std::make_unique<ConsumerMessage>(m.release());
  }
}

// Before anything of the partition is taken in: a start nobody committed
// would be resolved anew at the next start, past what this claim took.
void PartitionClaim::commitStart() {
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic_.c_str(), partition_)->offset = commitAtFirst_;
  commitAtFirst_ = -1;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    err = rd_kafka_commit(rk_, list.get(), 0);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
  }
  if (tell_)
    tell_(error::Error("start offset of " + topic_ + "/" + std::to_string(partition_) +
                       " not committed: " + errorText(err)));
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
