/*
 * Creates the topic first, then produces all messages in one call and reports the time taken;
 * either step's error becomes an exception naming the topic.
 */
#include "bench/kafka_fill.h"

#include <chrono>
#include <stdexcept>

#include "bench/report.h"

namespace bench {

void fillTopic(tools::MockCluster& cluster, const std::string& topic, int partitions,
               const std::vector<Message>& messages) {
  if (error::Error err = cluster.createTopic(topic, partitions))
    throw std::runtime_error("topic " + topic + ": " + err.msg);
  // The clock starts after the topic exists, so the reported seconds cover building the records
  // and producing them.
  auto start = std::chrono::steady_clock::now();
  if (error::Error err = cluster.produce(topic, records(messages, partitions))) {
    throw std::runtime_error("produce to " + topic + ": " + err.msg);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  progress("produced " + std::to_string(messages.size()) + " messages to " + topic + " over " +
           std::to_string(partitions) + " partitions in " + std::to_string(s) + " s");
}

}  // namespace bench
