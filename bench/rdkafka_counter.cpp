#include "bench/rdkafka_counter.h"

#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "bench/post_run.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};

void set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char reason[256];
  if (rd_kafka_conf_set(conf, name, value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
    throw std::runtime_error(std::string(name) + ": " + reason);
  }
}

}  // namespace

CountRun countMessages(const std::string& bootstrap, const std::string& topic, const std::string& group,
                       uint64_t expected) {
  std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
  set(conf.get(), "bootstrap.servers", bootstrap);
  set(conf.get(), "group.id", group);
  set(conf.get(), "auto.offset.reset", "earliest");
  set(conf.get(), "log_level", "0");
  char reason[256];
  std::unique_ptr<rd_kafka_t, HandleDeleter> rk(
      rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), reason, sizeof reason));
  if (!rk) throw std::runtime_error(reason);
  conf.release();  // rd_kafka_new took it
  rd_kafka_poll_set_consumer(rk.get());
  std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter> topics(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_subscribe(rk.get(), topics.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error("subscribe failed");
  }

  CountRun r;
  Clock::time_point first, last;
  const auto deadline = Clock::now() + kClientLimit;
  while (r.count < expected && Clock::now() < deadline) {
    std::unique_ptr<rd_kafka_message_t, MessageDeleter> m(rd_kafka_consumer_poll(rk.get(), 100));
    if (!m || m->err) continue;
    last = Clock::now();
    if (r.count++ == 0) {
      first = last;
      r.first = counters(getpid());
    }
  }
  r.last = counters(getpid());
  r.seconds = std::chrono::duration<double>(last - first).count();
  rd_kafka_consumer_close(rk.get());
  return r;
}

}  // namespace bench
