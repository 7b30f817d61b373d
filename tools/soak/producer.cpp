/*
 * Produces sequence numbers in order at a rate tied to the clock and learns from delivery reports
 * where each was stored. run queues what is due, then polls; the reports reach onDelivery inside
 * those polls and update the counters, ends_ and offsets_. The counters and ends_ are atomic and
 * can be read from other threads meanwhile; offsets_ is a plain vector and has to wait for
 * finished_.
 */
#include "tools/soak/producer.h"

#include <stdexcept>
#include <thread>

#include "pkgs/kafka/settings.h"

namespace soak {

namespace {

// Wall-clock time for the stamps in the messages; run paces itself by the steady clock, which does
// not jump.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Producer::Producer(const std::string& bootstrap, const Layout& layout)
    : layout_(layout), ends_(layout.partitions.size()) {
  // A message.timeout.ms of 0 sets no time limit, so a message waits out a long broker stop
  // instead of failing.
  kafka::ConfPtr conf;
  // lz4 batches keep the local Kafka's few MB a partition for many more
  // messages; idempotence keeps retries through broker stops from storing
  // copies.
  error::Error e = kafka::makeConf({{"bootstrap.servers", bootstrap},
                                    {"enable.idempotence", "true"},
                                    {"compression.codec", "lz4"},
                                    {"linger.ms", "50"},
                                    {"batch.num.messages", "10000"},
                                    {"queue.buffering.max.messages", "2000000"},
                                    {"queue.buffering.max.kbytes", "1048576"},
                                    {"message.timeout.ms", "0"}},
                                   conf);
  if (e) throw std::runtime_error("producer: " + e.msg);
  rd_kafka_conf_set_opaque(conf.get(), this);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
  rd_kafka_conf_set_log_cb(conf.get(), kafka::discardLog);
  if (error::Error e = kafka::newClient(RD_KAFKA_PRODUCER, std::move(conf), rk_))
    throw std::runtime_error("producer: " + e.msg);
}

// Reports served during the flush still call onDelivery, so it must happen while the members
// exist.
Producer::~Producer() { rd_kafka_flush(rk_.get(), 10000); }

// Runs inside rd_kafka_poll, on the producing thread.
void Producer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* self = static_cast<Producer*>(opaque);
  // The opaque is the sequence number itself cast to a pointer, not an address to follow.
  const auto seq = uint64_t(reinterpret_cast<uintptr_t>(m->_private));
  if (m->err) {
    ++self->failed_;
    return;
  }
  ++self->delivered_;
  if (seq < self->offsets_.size()) self->offsets_[seq] = m->offset;
  std::atomic<int64_t>& end = self->ends_[seq % self->ends_.size()];
  // Keeps the maximum, so a report with a lower offset cannot move the end back.
  if (m->offset + 1 > end.load()) end.store(m->offset + 1);
}

void Producer::produceOne(uint64_t seq, int64_t atMs) {
  const PartitionRef& p = layout_.partitionOf(seq);
  const std::string key = messageKey(seq), value = messageValue(layout_, seq, atMs);
  for (;;) {
    rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_.get(), RD_KAFKA_V_TOPIC(p.topic.c_str()), RD_KAFKA_V_PARTITION(p.partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(uintptr_t(seq))), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      ++failed_;
      return;
    }
    // Serving reports frees room in the full queue; then the same message is tried again.
    rd_kafka_poll(rk_.get(), 100);
  }
  ++produced_;
}

void Producer::run(int rate, std::chrono::milliseconds length, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // Sized before the first poll, since onDelivery writes into it: 120000 ms at 5000 a second gives
  // 600000 entries.
  offsets_.assign(size_t(length.count() * rate / 1000), -1);
  const auto start = Clock::now();
  constexpr auto kTick = std::chrono::milliseconds(50);
  uint64_t seq = 0;
  while (!stop.stop_requested()) {
    // Capped at length so that a late last tick cannot go past the total; 50 ms at 5000 a second
    // makes 250 due.
    auto elapsed = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), length);
    // Whatever the ticks' lateness, the count follows the clock.
    const uint64_t due = uint64_t(elapsed.count()) * uint64_t(rate) / 1000;
    const int64_t at = nowMs();
    for (; seq < due; ++seq) produceOne(seq, at);
    rd_kafka_poll(rk_.get(), 0);
    if (elapsed >= length) break;
    std::this_thread::sleep_for(kTick);
  }
  while (!stop.stop_requested() && delivered_ + failed_ < produced_) rd_kafka_poll(rk_.get(), 100);
  finished_ = true;
}

}  // namespace soak
