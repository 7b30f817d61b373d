/*
 * Reads one partition with a consumer that is assigned to it directly, so no group is joined and
 * no commit decides where it starts. The loop polls in steps of 200 ms until count records are in
 * out, the partition's end is met or the time limit has passed, and the consumer is closed on the
 * way out.
 */
#include "tools/kafka-local/read_topic.h"

#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/settings.h"

namespace tools {

error::Error readTopic(const std::string& bootstrap, const std::string& topic, int32_t partition, size_t count,
                       std::chrono::milliseconds limit, std::vector<ReadRecord>& out) {
  const bool toEnd = count == 0;
  kafka::ConfPtr conf;
  if (error::Error e = kafka::makeConf({{"bootstrap.servers", bootstrap},
                                        {"group.id", "readback"},
                                        {"enable.partition.eof", toEnd ? "true" : "false"}},
                                       conf)) {
    return e;
  }
  kafka::HandlePtr rk;
  if (error::Error e = kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk)) return e;
  kafka::ListPtr parts(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), partition)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk.get(), parts.get());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The whole size of out is compared, entries already there included: with 2 in it and a count of
  // 5, 3 are read.
  while ((toEnd || out.size() < count) && std::chrono::steady_clock::now() < deadline) {
    kafka::MessagePtr m(rd_kafka_consumer_poll(rk.get(), 200));
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) break;
    if (m->err) continue;
    // A null key or value becomes an empty string, so the two cannot be told apart in out.
    auto text = [](const void* p, size_t n) { return p ? std::string(static_cast<const char*>(p), n) : std::string(); };
    ReadRecord g{text(m->key, m->key_len), text(m->payload, m->len), {}, m->offset};
    rd_kafka_headers_t* hdrs = nullptr;
    if (rd_kafka_message_headers(m.get(), &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* name;
      const void* value;
      size_t size;
      for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
        g.headers[name] = std::string(static_cast<const char*>(value), size);
      }
    }
    out.push_back(std::move(g));
  }
  rd_kafka_consumer_close(rk.get());
  return {};
}

}  // namespace tools
