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

bool Generation::advanceLocked(std::string_view topic, int32_t partition, int64_t next) {
  auto it = marks_.find(std::pair(topic, partition));
  if (it == marks_.end()) it = marks_.emplace(std::pair(std::string(topic), partition), 0).first;
  if (next <= it->second) return false;
  it->second = next;
  return true;
}

void Generation::MarkMessage(const ConsumerMessage& m, std::string_view) {
  std::lock_guard lock(mu_);
  if (!advanceLocked(m.topic(), m.partition(), m.offset() + 1)) return;
  // Stores offset + 1, the next offset to read.
  rd_kafka_offset_store(m.topicHandle(), m.partition(), m.offset());
}

void Generation::StoreOffset(std::string_view topic, int32_t partition, int64_t next) {
  std::lock_guard lock(mu_);
  if (!advanceLocked(topic, partition, next)) return;
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), std::string(topic).c_str(), partition)->offset = next;
  // Stored as is: next already is the offset to read.
  rd_kafka_offsets_store(rk_, list.get());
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
