/*
 * Runs the claims of one generation, each on its own thread, and turns the handlers' marks into
 * stored offsets. The constructor and add take partitions in, begin starts the threads, release
 * and end wind them down and commit through commitStored. These calls share claims_, handler_ and
 * ended_ without a lock, so they must stay on the consume-loop thread. Claim threads come in
 * through MarkMessage and StoreOffset, which use marks_ and owned_ under mu_, and they report back
 * through their result and returned_.
 */
#include "pkgs/kafka/generation.h"

#include "pkgs/kafka/errors.h"

namespace kafka {

Generation::Generation(rd_kafka_t* rk, const rd_kafka_topic_partition_list_t* parts, Report report,
                       const rd_kafka_topic_partition_list_t* commitAtFirst)
    : rk_(rk), report_(std::move(report)) {
  (void)add(parts, commitAtFirst);  // nothing starts before begin
}

// Its owner ends it first; this end only covers one that was dropped, whose
// Cleanup has nobody else to tell.
Generation::~Generation() { tell(end(false)); }

void Generation::tell(const error::Error& e) const {
  if (e && report_) report_(e.text());
}

// The thread keeps a reference to r, which stays valid while claims_ grows because each Running is
// held by pointer. handler_ must be set before this is called.
error::Error Generation::run(Running& r) {
  try {
    // The claim's thread; joined by end() or release().
    r.thread = std::thread([this, &r] {
      r.result = handler_->ConsumeClaim(*this, *r.claim);
      // release() marks its claims before it ends them, so a handler that returns on that account
      // does not end the whole generation.
      if (!r.claim->released()) returned_.store(true);
    });
  } catch (const std::system_error& e) {
    // The claims that did start are ended and joined by end().
    return error::Error("cannot start the claim of " + r.claim->topic() + "/" + std::to_string(r.claim->partition()) +
                        ": " + error::errnoText(e.code().value()));
  }
  return {};
}

error::Error Generation::begin(Handler& handler) {
  if (error::Error e = handler.Setup(*this)) return e;
  // Set only after Setup succeeded, since a non-null handler_ also means "begun": add() then
  // starts threads, and release() and end() call the handler and commit. It must precede run(),
  // whose threads read it.
  handler_ = &handler;
  for (const auto& r : claims_) {
    if (error::Error e = run(*r)) return e;
  }
  return {};
}

error::Error Generation::add(const rd_kafka_topic_partition_list_t* parts,
                             const rd_kafka_topic_partition_list_t* commitAtFirst) {
  // Ownership comes before any thread starts, or a claim's first marks would be dropped.
  own(parts, true);
  // Only claims from this index on are started below: with 3 running and 2 added, those at 3 and
  // 4. Starting a running one again would assign over a joinable std::thread, which terminates the
  // process.
  const size_t first = claims_.size();
  for (int i = 0; parts && i < parts->cnt; ++i) {
    const rd_kafka_topic_partition_t& p = parts->elems[i];
    const rd_kafka_topic_partition_t* start =
        commitAtFirst ? rd_kafka_topic_partition_list_find(commitAtFirst, p.topic, p.partition) : nullptr;
    auto r = std::make_unique<Running>();
    r->claim = std::make_unique<PartitionClaim>(rk_, p.topic, p.partition, start ? start->offset : -1,
                                                [this](const error::Error& e) { tell(e); });
    claims_.push_back(std::move(r));
  }
  if (!handler_ || ended_) return {};
  for (size_t i = first; i < claims_.size(); ++i) {
    if (error::Error e = run(*claims_[i])) {
      // The consume loop polls claimReturned(), so this makes it end the generation.
      returned_.store(true);
      return e;
    }
  }
  return {};
}

// All claims are told to end before any is joined, so their handlers wind down side by side: three
// that need 2 s each take about 2 s, not 6.
void Generation::finish(const std::vector<Running*>& running) {
  for (Running* r : running) r->claim->end();
  for (Running* r : running) {
    // A claim whose thread never started is not joinable. After the join, result can be read
    // without a lock.
    if (r->thread.joinable()) r->thread.join();
    if (r->result)
      tell(error::Error("claim of " + r->claim->topic() + "/" + std::to_string(r->claim->partition()) +
                        " failed: " + r->result.text()));
  }
}

void Generation::release(const rd_kafka_topic_partition_list_t* parts, bool commit) {
  if (ended_) return;
  auto leaving = [parts](const Running& r) {
    return rd_kafka_topic_partition_list_find(parts, r.claim->topic().c_str(), r.claim->partition()) != nullptr;
  };
  std::vector<Running*> running;
  for (const auto& r : claims_) {
    if (!leaving(*r)) continue;
    // Must come before finish(), as the claim's thread checks it when its handler returns.
    r->claim->markReleased();
    running.push_back(r.get());
  }
  finish(running);
  if (handler_) {
    for (Running* r : running) handler_->Released(*this, *r->claim);
  }
  // The partition queues go before the offsets are committed and the
  // partitions handed back.
  std::erase_if(claims_, [&](const std::unique_ptr<Running>& r) { return leaving(*r); });
  // Only after the handlers and Released are done, so their last marks still count and go into the
  // commit below.
  own(parts, false);
  if (commit && handler_) tell(commitStored(rk_));
}

error::Error Generation::end(bool commit) {
  if (ended_) return {};
  // Set first, so a second call, the destructor's included, returns at once, and so does a later
  // release().
  ended_ = true;
  std::vector<Running*> running;
  for (const auto& r : claims_) running.push_back(r.get());
  finish(running);
  // The partition queues go before the offsets are committed and the
  // partitions handed back.
  claims_.clear();
  // Setup failed or never ran, so there is no Cleanup to call and nothing to commit.
  if (!handler_) return {};
  error::Error e = handler_->Cleanup(*this);
  // After Cleanup, so that offsets the handler stores there are committed too.
  if (commit) tell(commitStored(rk_));
  return e;
}

void Generation::own(const rd_kafka_topic_partition_list_t* parts, bool owned) {
  threads::MutexLock lock(mu_);
  for (int i = 0; parts && i < parts->cnt; ++i) {
    std::pair<std::string, int32_t> key(parts->elems[i].topic, parts->elems[i].partition);
    if (owned) {
      owned_.insert(key);
      continue;
    }
    owned_.erase(key);
    // A partition that comes back must start afresh: with an old mark of 500 kept, marks after a
    // restart at 300 would be ignored up to 500.
    marks_.erase(key);
  }
}

// Marks only rise, from 0 for a partition not yet marked. With the mark at 10, a message at offset
// 7 gives next 8 and is ignored; one at offset 12 moves it to 13, which also covers offsets 10 and
// 11.
bool Generation::advanceLocked(std::string_view topic, int32_t partition, int64_t next) {
  if (owned_.find(std::pair(topic, partition)) == owned_.end()) return false;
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
  // The C call needs a terminated string, which a string_view does not promise; librdkafka copies
  // it into the list.
  rd_kafka_topic_partition_list_add(list.get(), std::string(topic).c_str(), partition)->offset = next;
  // Stored as is: next already is the offset to read.
  rd_kafka_offsets_store(rk_, list.get());
}

error::Error commitStored(rd_kafka_t* rk) {
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // A null list means the stored offsets, and 0 makes the call wait for the brokers' answer. If
    // all four attempts fail, the last one's error is reported.
    err = rd_kafka_commit(rk, nullptr, 0);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR || err == RD_KAFKA_RESP_ERR__NO_OFFSET) return {};
  }
  return error::Error("commit of offsets failed: " + errorText(err));
}

}  // namespace kafka
