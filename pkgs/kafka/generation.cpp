#include "pkgs/kafka/generation.h"

namespace kafka {

Generation::Generation(rd_kafka_t* rk, const rd_kafka_topic_partition_list_t* parts) : rk_(rk) {
  for (int i = 0; parts && i < parts->cnt; ++i) {
    claims_.push_back(std::make_unique<PartitionClaim>(rk, parts->elems[i].topic, parts->elems[i].partition));
  }
}

Generation::~Generation() { end(false); }

Error Generation::begin(Handler& handler) {
  if (Error e = handler.Setup(*this)) return e;
  handler_ = &handler;
  threads_.reserve(claims_.size());
  for (auto& claim : claims_) {
    try {
      // The claim's thread; joined by end().
      threads_.emplace_back([this, &handler, c = claim.get()] {
        handler.ConsumeClaim(*this, *c);
        returned_.store(true);
      });
    } catch (const std::system_error& e) {
      // The claims that did start are ended and joined by end().
      return Error("cannot start the claim of " + claim->topic() + "/" + std::to_string(claim->partition()) + ": " +
                   errnoText(e.code().value()));
    }
  }
  return {};
}

Error Generation::end(bool commit) {
  if (ended_) return {};
  ended_ = true;
  for (auto& claim : claims_) claim->end();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // The partition queues go before the offsets are committed and the
  // partitions handed back.
  claims_.clear();
  if (!handler_) return {};
  Error e = handler_->Cleanup(*this);
  if (commit) commitStored(rk_);
  return e;
}

void Generation::MarkMessage(const ConsumerMessage& m, std::string_view) {
  const int64_t next = m.offset() + 1;
  std::lock_guard lock(mu_);
  auto it = marks_.find(std::pair(m.topic(), m.partition()));
  if (it == marks_.end()) it = marks_.emplace(std::pair(std::string(m.topic()), m.partition()), 0).first;
  if (next <= it->second) return;
  it->second = next;
  // Stores offset + 1, the next offset to read.
  rd_kafka_offset_store(m.topicHandle(), m.partition(), m.offset());
}

rd_kafka_resp_err_t commitStored(rd_kafka_t* rk) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    err = rd_kafka_commit(rk, nullptr, 0);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) {
      return RD_KAFKA_RESP_ERR_NO_ERROR;
    }
  }
  return err;
}

}  // namespace kafka
