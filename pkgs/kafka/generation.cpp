#include "pkgs/kafka/generation.h"

#include "pkgs/kafka/errors.h"

namespace kafka {

Generation::Generation(rd_kafka_t* rk, const rd_kafka_topic_partition_list_t* parts, Report report)
    : rk_(rk), report_(std::move(report)) {
  for (int i = 0; parts && i < parts->cnt; ++i) {
    claims_.push_back(std::make_unique<PartitionClaim>(rk, parts->elems[i].topic, parts->elems[i].partition));
  }
  claimResults_.resize(claims_.size());
}

// Its owner ends it first; this end only covers one that was dropped, whose
// Cleanup has nobody else to tell.
Generation::~Generation() { tell(end(false)); }

void Generation::tell(const error::Error& e) const {
  if (e && report_) report_(e.text());
}

error::Error Generation::begin(Handler& handler) {
  if (error::Error e = handler.Setup(*this)) return e;
  handler_ = &handler;
  threads_.reserve(claims_.size());
  for (size_t i = 0; i < claims_.size(); ++i) {
    const auto& claim = claims_[i];
    try {
      // The claim's thread; joined by end().
      threads_.emplace_back([this, &handler, c = claim.get(), &result = claimResults_[i]] {
        result = handler.ConsumeClaim(*this, *c);
        returned_.store(true);
      });
    } catch (const std::system_error& e) {
      // The claims that did start are ended and joined by end().
      return error::Error("cannot start the claim of " + claim->topic() + "/" + std::to_string(claim->partition()) +
                          ": " + error::errnoText(e.code().value()));
    }
  }
  return {};
}

error::Error Generation::end(bool commit) {
  if (ended_) return {};
  ended_ = true;
  for (auto& claim : claims_) claim->end();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (size_t i = 0; i < claimResults_.size(); ++i) {
    if (claimResults_[i])
      tell(error::Error("claim of " + claims_[i]->topic() + "/" + std::to_string(claims_[i]->partition()) +
                        " failed: " + claimResults_[i].text()));
  }
  claimResults_.clear();
  // The partition queues go before the offsets are committed and the
  // partitions handed back.
  claims_.clear();
  if (!handler_) return {};
  error::Error e = handler_->Cleanup(*this);
  if (commit) tell(commitStored(rk_));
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
  threads::MutexLock lock(mu_);
  if (!advanceLocked(m.topic(), m.partition(), m.offset() + 1)) return;
  // Stores offset + 1, the next offset to read.
  rd_kafka_offset_store(m.topicHandle(), m.partition(), m.offset());
}

void Generation::StoreOffset(std::string_view topic, int32_t partition, int64_t next) {
  threads::MutexLock lock(mu_);
  if (!advanceLocked(topic, partition, next)) return;
  ListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), std::string(topic).c_str(), partition)->offset = next;
  // Stored as is: next already is the offset to read.
  rd_kafka_offsets_store(rk_, list.get());
}

error::Error commitStored(rd_kafka_t* rk) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    err = rd_kafka_commit(rk, nullptr, 0);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return {};
  }
  return error::Error("commit of offsets failed: " + errorText(err));
}

}  // namespace kafka
