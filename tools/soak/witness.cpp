/*
 * Reads the layout's partitions on its own thread and builds a record of which sequence number
 * sits at which offset and how often each occurs. The constructor sets up the consumer and then
 * starts the thread, which polls and updates the record under mu_. Callers wait in caughtUp() for
 * given end offsets, then take a copy with record().
 */
#include "tools/soak/witness.h"

#include <stdexcept>

#include "pkgs/kafka/settings.h"

namespace soak {

Witness::Witness(const std::string& bootstrap, Layout layout)
    : layout_(std::move(layout)) {
  record_.seqAt.resize(layout_.partitions.size());
  record_.next.assign(layout_.partitions.size(), 0);
  kafka::ConfPtr conf;
  if (error::Error e = kafka::makeConf({{"bootstrap.servers", bootstrap},
                                        {"group.id", "soak-witness"},
                                        {"enable.auto.commit", "false"},
                                        {"auto.offset.reset", "earliest"}},
                                       conf)) {
    throw std::runtime_error("witness: " + e.msg);
  }
  rd_kafka_conf_set_log_cb(conf.get(), kafka::discardLog);
  if (error::Error e = kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk_))
    throw std::runtime_error("witness: " + e.msg);
  kafka::ListPtr parts(rd_kafka_topic_partition_list_new(int(layout_.partitions.size())));
  for (const PartitionRef& p : layout_.partitions) {
    rd_kafka_topic_partition_list_add(parts.get(), p.topic.c_str(), p.partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  // Assigned directly rather than subscribed, so no group rebalance can take partitions away from
  // this reader.
  rd_kafka_assign(rk_.get(), parts.get());
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

Witness::~Witness() {
  // The thread polls rk_, so it must end before the consumer is closed. It sees the stop request
  // once its current poll returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  rd_kafka_consumer_close(rk_.get());
}

void Witness::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    kafka::MessagePtr m(rd_kafka_consumer_poll(rk_.get(), 200));
    // A poll timeout or an error event carries no message to record.
    if (!m || m->err) continue;
    const std::string_view topic = rd_kafka_topic_name(m->rkt);
    size_t p = 0;
    while (p < layout_.partitions.size() &&
           (layout_.partitions[p].topic != topic || layout_.partitions[p].partition != m->partition)) {
      ++p;
    }
    if (p == layout_.partitions.size()) continue;
    const auto seq = readKey(std::string_view(static_cast<const char*>(m->key), m->key ? m->key_len : 0));
    threads::MutexLock lock(mu_);
    std::vector<int64_t>& at = record_.seqAt[p];
    // Offsets below the first read, or skipped, were dropped before this read them.
    int64_t& next = record_.next[p];
    // With next at 5 and a message at offset 8, missed grows by 3 and next becomes 9. This
    // precedes the key check, so unreadable messages also count as read for caughtUp().
    if (m->offset > next) record_.missed += uint64_t(m->offset - next);
    next = std::max(next, m->offset + 1);
    // Doubling keeps regrowth rare; offsets without a readable key stay -1, including spare ones
    // at the end.
    if (at.size() <= size_t(m->offset)) at.resize(std::max<size_t>(size_t(m->offset) + 1, at.size() * 2), -1);
    if (!seq) {
      ++record_.unreadable;
      continue;
    }
    at[size_t(m->offset)] = int64_t(*seq);
    // The first copy read is kept; later copies only raise the count below.
    if (layout_.poison(*seq) && !record_.poison.count(*seq)) {
      const auto* value = static_cast<const char*>(m->payload);
      record_.poison[*seq] = {value ? std::string(value, m->len) : std::string(),
                              rd_kafka_message_timestamp(m.get(), nullptr)};
    }
    std::vector<uint8_t>& copies = record_.copies;
    if (copies.size() <= *seq) copies.resize(std::max<size_t>(*seq + 1, copies.size() * 2));
    // Stops at 255, as wrapping to 0 would make the number look absent.
    if (copies[*seq] < 255) ++copies[*seq];
  }
}

bool Witness::caughtUp(const std::vector<int64_t>& ends, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      threads::MutexLock lock(mu_);
      bool all = true;
      // Ends are exclusive: an end of 10 is reached once offset 9 was read. The lock is released
      // before the sleep so that run() can go on.
      for (size_t p = 0; p < ends.size() && p < record_.next.size(); ++p) all = all && record_.next[p] >= ends[p];
      if (all) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Witness::Record Witness::record() const {
  threads::MutexLock lock(mu_);
  return record_;
}

}  // namespace soak
