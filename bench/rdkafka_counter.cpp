/*
 * Measures how fast a librdkafka consumer takes in a topic. A settings list from one of the two
 * builders goes through subscribedConsumer, which makes the client and subscribes it, to
 * countMessages, which polls until it has enough messages or runs out of time. Failures to set up
 * the client are thrown as std::runtime_error.
 */
#include "bench/rdkafka_counter.h"

#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "bench/post_run.h"
#include "pkgs/kafka/handles.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<kafka::Setting> defaultCounterSettings(const std::string& bootstrap, const std::string& group) {
  return {{"bootstrap.servers", bootstrap}, {"group.id", group}, {"auto.offset.reset", "earliest"}, {"log_level", "0"}};
}

std::vector<kafka::Setting> serviceCounterSettings(const std::string& bootstrap, const std::string& group) {
  kafka::Config config;
  config.initial = kafka::InitialOffset::Oldest;
  std::vector<kafka::Setting> settings = kafka::groupSettings({bootstrap}, group, config);
  settings.push_back({"log_level", "0"});
  return settings;
}

kafka::HandlePtr subscribedConsumer(const std::vector<kafka::Setting>& settings, const std::string& topic) {
  kafka::ConfPtr conf;
  if (error::Error err = kafka::makeConf(settings, conf)) throw std::runtime_error(err.msg);
  kafka::HandlePtr rk;
  if (error::Error err = kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk)) throw std::runtime_error(err.msg);
  // Sends the client's main queue to the consumer queue, so that the one poll call in
  // countMessages serves both.
  rd_kafka_poll_set_consumer(rk.get());
  kafka::ListPtr topics(rd_kafka_topic_partition_list_new(1));
  // No partition is named, because the group's assignment decides which ones this consumer reads.
  rd_kafka_topic_partition_list_add(topics.get(), topic.c_str(), RD_KAFKA_PARTITION_UA);
  if (rd_kafka_subscribe(rk.get(), topics.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    throw std::runtime_error("subscribe failed");
  }
  return rk;
}

CountRun countMessages(const std::vector<kafka::Setting>& settings, const std::string& topic, uint64_t expected) {
  kafka::HandlePtr rk = subscribedConsumer(settings, topic);
  CountRun r;
  Clock::time_point first, last;
  const auto deadline = Clock::now() + kClientLimit;
  while (r.count < expected && Clock::now() < deadline) {
    kafka::MessagePtr m(rd_kafka_consumer_poll(rk.get(), 100));
    // An empty poll or an error event is not counted; the 100 ms poll limit lets the loop look at
    // the deadline again.
    if (!m || m->err) continue;
    last = Clock::now();
    if (r.count++ == 0) {
      // The clock starts at the first message, which keeps joining the group out of the figure.
      // With no message or just one, seconds comes out as 0.
      first = last;
      r.first = tools::counters(getpid());
    }
  }
  r.last = tools::counters(getpid());
  r.seconds = std::chrono::duration<double>(last - first).count();
  rd_kafka_consumer_close(rk.get());
  return r;
}

}  // namespace bench
