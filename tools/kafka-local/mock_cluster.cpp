/*
 * Fills and inspects a Kafka mock cluster through librdkafka. The constructor makes a producer
 * handle just for the mock brokers to live in and keeps their address list; produce and committed
 * each build a short-lived client from that list, so they speak to the brokers as an outside
 * client would. Topic creation and the fault switches act on the cluster directly. Failures come
 * back as an error::Error, except in the constructor, which throws.
 */
#include "tools/kafka-local/mock_cluster.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "pkgs/kafka/settings.h"

namespace tools {

namespace {

using kafka::ConfPtr;
using kafka::HandlePtr;
using kafka::ListPtr;
using kafka::newClient;

// Producer and reader clients say nothing on the test's standard error.
ConfPtr quietConf() {
  ConfPtr conf(rd_kafka_conf_new());
  rd_kafka_conf_set_log_cb(conf.get(), kafka::discardLog);
  return conf;
}

error::Error set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char reason[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), reason, sizeof reason) != RD_KAFKA_CONF_OK) {
    return error::Error(std::string(name) + ": " + reason);
  }
  return {};
}

error::Error mockError(rd_kafka_resp_err_t err) { return err ? error::Error(rd_kafka_err2str(err)) : error::Error(); }

// Counts failed deliveries; runs inside the producer's poll and flush.
struct Deliveries {
  std::atomic<size_t> failed{0};
  std::string firstError;
};

void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  auto* d = static_cast<Deliveries*>(opaque);
  // fetch_add returns the count before the increment, so the first failure alone sees 0 and writes
  // firstError; later ones are only counted.
  if (m->err && d->failed.fetch_add(1) == 0) d->firstError = rd_kafka_err2str(m->err);
}

// Key plus value bytes of the biggest record, headers left out; 0 for no records. produce adds 64
// KiB and takes at least 1,000,000 as the message limit, so 2,000,000 bytes give 2,065,536 while
// anything up to 934,464 keeps 1,000,000.
size_t largest(const std::vector<Record>& records) {
  size_t n = 0;
  for (const Record& r : records) {
    n = std::max(n, (r.key ? r.key->size() : 0) + (r.value ? r.value->size() : 0));
  }
  return n;
}

}  // namespace

std::string_view codecName(Codec codec) {
  switch (codec) {
    case Codec::None:
      return "none";
    case Codec::Gzip:
      return "gzip";
    case Codec::Snappy:
      return "snappy";
    case Codec::Lz4:
      return "lz4";
    case Codec::Zstd:
      return "zstd";
  }
  return "none";
}

MockCluster::MockCluster(int brokers) : brokers_(brokers) {
  HandlePtr owner;
  if (error::Error e = newClient(RD_KAFKA_PRODUCER, quietConf(), owner)) {
    throw std::runtime_error("mock cluster: " + e.msg);
  }
  owner_.reset(owner.release());
  cluster_.reset(rd_kafka_mock_cluster_new(owner_.get(), brokers));
  if (!cluster_) throw std::runtime_error("mock cluster: cannot start the brokers");
  bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_.get());
}

error::Error MockCluster::createTopic(const std::string& name, int partitions) {
  return mockError(rd_kafka_mock_topic_create(cluster_.get(), name.c_str(), partitions, 1));
}

error::Error MockCluster::produce(const std::string& topic, const std::vector<Record>& records, Codec codec) {
  // The qualification is needed: inside the class a bare produce finds this member, not the free
  // function.
  return tools::produce(bootstrap_, topic, records, codec);
}

error::Error produce(const std::string& bootstrap, const std::string& topic, const std::vector<Record>& records,
                     Codec codec) {
  // Declared before producer so that it is destroyed after it: delivery reports write through the
  // opaque pointer for as long as the producer lives.
  Deliveries deliveries;
  ConfPtr conf = quietConf();
  // Batching for a while lets the codec compress many records at once.
  size_t maxBytes = std::max<size_t>(1000000, largest(records) + 64 * 1024);
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"bootstrap.servers", bootstrap},
                                    {"compression.codec", std::string(codecName(codec))},
                                    {"linger.ms", "20"},
                                    {"message.max.bytes", std::to_string(maxBytes)}}) {
    if (error::Error e = set(conf.get(), name, value)) return e;
  }
  rd_kafka_conf_set_opaque(conf.get(), &deliveries);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
  HandlePtr producer;
  if (error::Error e = newClient(RD_KAFKA_PRODUCER, std::move(conf), producer)) return e;

  for (const Record& r : records) {
    // An absent key or value is a null pointer, which Kafka stores as null, while an empty string
    // gives a non-null pointer of length 0, so the two stay distinct.
    const void* key = r.key ? r.key->data() : nullptr;
    size_t keyLen = r.key ? r.key->size() : 0;
    void* value = r.value ? const_cast<char*>(r.value->data()) : nullptr;
    size_t valueLen = r.value ? r.value->size() : 0;
    // Repeats for one record until it is queued or fails for good. The headers are built anew on
    // each pass because a failed call leaves them with this function, which destroys them before
    // trying again.
    for (;;) {
      // Taken over by a produce that succeeds; none without headers.
      rd_kafka_headers_t* headers = r.headers.empty() ? nullptr : rd_kafka_headers_new(r.headers.size());
      for (const auto& [name, v] : r.headers)
        rd_kafka_header_add(headers, name.data(), ssize_t(name.size()), v.data(), ssize_t(v.size()));
      rd_kafka_resp_err_t err = rd_kafka_producev(
          producer.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(r.partition),
          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_KEY(key, keyLen), RD_KAFKA_V_VALUE(value, valueLen),
          RD_KAFKA_V_TIMESTAMP(r.timestampMs), RD_KAFKA_V_HEADERS(headers), RD_KAFKA_V_END);
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR && headers) rd_kafka_headers_destroy(headers);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return error::Error(rd_kafka_err2str(err));
      // Polling runs onDelivery for finished messages, and it is those reports that free places in
      // the full queue; sleeping alone would not.
      rd_kafka_poll(producer.get(), 100);  // wait for room
    }
    rd_kafka_poll(producer.get(), 0);
  }
  // Queued is not yet stored: flush waits up to 60 s for the outstanding delivery reports, and
  // only after it is the failed count final. Messages still open then make it return a time-out
  // error.
  if (rd_kafka_resp_err_t err = rd_kafka_flush(producer.get(), 60000)) return error::Error(rd_kafka_err2str(err));
  if (deliveries.failed.load()) {
    return error::Error(std::to_string(deliveries.failed.load()) + " records not stored: " + deliveries.firstError);
  }
  return {};
}

error::Error MockCluster::brokerDown(int32_t id) {
  return mockError(rd_kafka_mock_broker_set_down(cluster_.get(), id));
}

error::Error MockCluster::brokerUp(int32_t id) { return mockError(rd_kafka_mock_broker_set_up(cluster_.get(), id)); }

void MockCluster::setTopicError(const std::string& topic, rd_kafka_resp_err_t err) {
  rd_kafka_mock_topic_set_error(cluster_.get(), topic.c_str(), err);
}

error::Error MockCluster::committed(const std::string& group, const std::string& topic, int partitions,
                                    std::vector<int64_t>& out, std::chrono::milliseconds timeout) {
  ConfPtr conf = quietConf();
  if (error::Error e = set(conf.get(), "bootstrap.servers", bootstrap_)) return e;
  if (error::Error e = set(conf.get(), "group.id", group)) return e;
  HandlePtr reader;
  if (error::Error e = newClient(RD_KAFKA_CONSUMER, std::move(conf), reader)) return e;
  ListPtr list(rd_kafka_topic_partition_list_new(partitions));
  for (int p = 0; p < partitions; ++p) rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), p);
  rd_kafka_resp_err_t err = rd_kafka_committed(reader.get(), list.get(), int(timeout.count()));
  rd_kafka_consumer_close(reader.get());  // never joined: nothing to leave
  if (err) return error::Error(rd_kafka_err2str(err));
  // From here out has one entry per partition, so a partition left out of the answer reads as no
  // commit. A failure before this line leaves out untouched.
  out.assign(size_t(partitions), RD_KAFKA_OFFSET_INVALID);
  for (int i = 0; i < list->cnt; ++i) {
    const rd_kafka_topic_partition_t& tp = list->elems[i];
    if (tp.err) return error::Error(rd_kafka_err2str(tp.err));
    if (tp.partition >= 0 && tp.partition < partitions) out[size_t(tp.partition)] = tp.offset;
  }
  return {};
}

}  // namespace tools
