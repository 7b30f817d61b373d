/*
 * Sends messages to Kafka at instants fixed in advance from one start time, stamps each key with
 * the clock, and reports lateness and failures. Delivery errors reach failed_ through a callback
 * served inside poll and flush calls, so the plain counter relies on one thread using the producer
 * at a time. warm and run each compare failed_ with its value on entry, which keeps earlier errors
 * out of their own result.
 */
#include "bench/paced_producer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <stdexcept>
#include <thread>

#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/settings.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr double kLateMs = 2;  // past the tick's own clumping

// Runs inside rd_kafka_poll, on the producing thread.
void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  // opaque is the address of failed_, registered in the constructor.
  if (m->err) ++*static_cast<uint64_t*>(opaque);
}

}  // namespace

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string latencyKey(uint64_t seq, int64_t sentNs) {
  return "lat-" + std::to_string(seq) + "-" + std::to_string(sentNs);
}

// Both numbers must be present and the second must end the key: "lat-7-1500" gives 7 and 1500,
// while "lat-7-15x" is refused. On false, seq and sentNs may already have been overwritten.
bool parseLatencyKey(std::string_view key, uint64_t& seq, int64_t& sentNs) {
  if (!key.starts_with("lat-")) return false;
  const char* p = key.data() + 4;
  const char* end = key.data() + key.size();
  auto [afterSeq, e1] = std::from_chars(p, end, seq);
  if (e1 != std::errc() || afterSeq == p || afterSeq == end || *afterSeq != '-') return false;
  auto [afterNs, e2] = std::from_chars(afterSeq + 1, end, sentNs);
  return e2 == std::errc() && afterNs != afterSeq + 1 && afterNs == end;
}

PacedProducer::PacedProducer(const std::string& bootstrap, int lingerMs) {
  kafka::ConfPtr conf;
  if (error::Error e = kafka::makeConf({{"bootstrap.servers", bootstrap},
                                        {"linger.ms", std::to_string(lingerMs)},
                                        {"queue.buffering.max.messages", "2000000"},
                                        {"queue.buffering.max.kbytes", "1048576"}},
                                       conf))
    throw std::runtime_error("producer: " + e.msg);
  // The client keeps this address, so the object must stay in place while rk_ lives. failed_ is
  // declared before rk_ and is therefore destroyed after it.
  rd_kafka_conf_set_opaque(conf.get(), &failed_);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
  rd_kafka_conf_set_log_cb(conf.get(), kafka::discardLog);
  if (error::Error e = kafka::newClient(RD_KAFKA_PRODUCER, std::move(conf), rk_))
    throw std::runtime_error("producer: " + e.msg);
}

bool PacedProducer::warm(const std::string& topic, int partitions, const std::string& value) {
  const uint64_t before = failed_;
  for (int32_t p = 0; p < partitions; ++p) {
    const std::string key = "warm-" + std::to_string(p);
    if (rd_kafka_producev(rk_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data(), key.size()),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_END) != RD_KAFKA_RESP_ERR_NO_ERROR)
      return false;
  }
  // An empty queue alone does not prove storage, since a failed message leaves it too; hence the
  // second test on failed_.
  return rd_kafka_flush(rk_.get(), 30000) == RD_KAFKA_RESP_ERR_NO_ERROR && failed_ == before;
}

int64_t PacedProducer::dropped(const std::string& topic, int partitions) {
  int64_t sum = 0;
  for (int32_t p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk_.get(), topic.c_str(), p, &low, &high, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR)
      return -1;
    // Low watermarks of 0, 5 and 2 add up to 7.
    sum += low;
  }
  return sum;
}

PacedRun PacedProducer::run(const std::string& topic, int partitions, const std::vector<Message>& values, double rate,
                            uint64_t count) {
  PacedRun run;
  const uint64_t failedBefore = failed_;
  const auto start = Clock::now();
  // At a rate of 50000 this is 20000 ns, so message 3 is due 60 µs after start. Due times count
  // from start, not from the previous send, so delays do not add up. rate must be above zero.
  const double nsPerMessage = 1e9 / rate;
  for (uint64_t i = 0; i < count; ++i) {
    const auto due = start + std::chrono::nanoseconds(int64_t(double(i) * nsPerMessage));
    auto now = Clock::now();
    if (now < due) {
      // A wake-up per message would cost more than the service's work at
      // these rates; a tick bounds the clumping to kTick.
      rd_kafka_poll(rk_.get(), 0);
      // Sleeping at least one tick lets several messages fall due together: at 20 µs apart, about
      // 50 then go out without another sleep.
      std::this_thread::sleep_until(std::max(due, now + kTick));
      now = Clock::now();
    }
    const double behindMs = std::chrono::duration<double, std::milli>(now - due).count();
    run.maxBehindMs = std::max(run.maxBehindMs, behindMs);
    if (behindMs > kLateMs) ++run.late;
    const Message& m = values[i % values.size()];
    // Stamped once, before the retry loop, so time spent waiting on a full queue counts towards
    // the measured delay.
    const std::string key = latencyKey(i, steadyNs());
    const auto partition = int32_t(i % uint64_t(partitions));
    for (;;) {
      rd_kafka_resp_err_t err =
          rd_kafka_producev(rk_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(key.data(), key.size()),
                            RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      // Only a full queue is worth retrying: the poll below serves delivery reports, which frees
      // room. After another error the message is given up.
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        ++run.failed;
        break;
      }
      rd_kafka_poll(rk_.get(), 10);
    }
    ++run.produced;
    // When the schedule is behind, the poll before the sleep is not reached, so reports are served
    // here as well.
    if (i % 64 == 0) rd_kafka_poll(rk_.get(), 0);
  }
  // Taken before the flush, so the wait for acknowledgements is left out.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rd_kafka_flush(rk_.get(), 60000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    run.failed += uint64_t(rd_kafka_outq_len(rk_.get()));
  run.failed += failed_ - failedBefore;
  return run;
}

}  // namespace bench
