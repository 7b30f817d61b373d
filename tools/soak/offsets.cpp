/*
 * Asks Kafka for a group's committed offsets and the partitions' first offsets through one
 * consumer handle made in the constructor. Both queries fill out in the layout's partition order,
 * wait a limited time and hand failures back as an Error; after an error out may be only partly
 * filled.
 */
#include "tools/soak/offsets.h"

#include <stdexcept>

#include "pkgs/kafka/settings.h"

namespace soak {

OffsetWatch::OffsetWatch(const std::string& bootstrap, const std::string& group, Layout layout)
    : layout_(std::move(layout)) {
  kafka::ConfPtr conf;
  if (error::Error e = kafka::makeConf({{"bootstrap.servers", bootstrap}, {"group.id", group}}, conf)) {
    throw std::runtime_error("offset watch: " + e.msg);
  }
  rd_kafka_conf_set_log_cb(conf.get(), kafka::discardLog);
  if (error::Error e = kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk_))
    throw std::runtime_error("offset watch: " + e.msg);
}

OffsetWatch::~OffsetWatch() { rd_kafka_consumer_close(rk_.get()); }  // never joined: nothing to leave

error::Error OffsetWatch::committed(std::vector<int64_t>& out, std::chrono::milliseconds limit) {
  kafka::ListPtr list(rd_kafka_topic_partition_list_new(int(layout_.partitions.size())));
  for (const PartitionRef& p : layout_.partitions) rd_kafka_topic_partition_list_add(list.get(), p.topic.c_str(), p.partition);
  // The list is both question and answer: the call writes each partition's offset and error into
  // it.
  if (rd_kafka_resp_err_t err = rd_kafka_committed(rk_.get(), list.get(), int(limit.count()))) {
    return error::Error(rd_kafka_err2str(err));
  }
  out.assign(layout_.partitions.size(), 0);
  for (size_t i = 0; i < layout_.partitions.size(); ++i) {
    const rd_kafka_topic_partition_t* tp = rd_kafka_topic_partition_list_find(
        list.get(), layout_.partitions[i].topic.c_str(), layout_.partitions[i].partition);
    // The call can succeed as a whole while one partition carries an error of its own.
    if (!tp || tp->err) return error::Error(tp ? rd_kafka_err2str(tp->err) : "partition missing");
    // A partition without a commit comes back with a negative marker instead of an offset, which
    // becomes 0.
    out[i] = std::max<int64_t>(tp->offset, 0);
  }
  return {};
}

// The limit applies to each query, so five partitions can take up to five times as long.
error::Error OffsetWatch::logStarts(std::vector<int64_t>& out, std::chrono::milliseconds limit) {
  out.assign(layout_.partitions.size(), 0);
  for (size_t i = 0; i < layout_.partitions.size(); ++i) {
    int64_t low = 0, high = 0;
    if (rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(
            rk_.get(), layout_.partitions[i].topic.c_str(), layout_.partitions[i].partition, &low, &high,
            int(limit.count()))) {
      return error::Error(rd_kafka_err2str(err));
    }
    out[i] = low;
  }
  return {};
}

}  // namespace soak
