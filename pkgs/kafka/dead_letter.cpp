#include "pkgs/kafka/dead_letter.h"

#include "pkgs/kafka/settings.h"

namespace kafka {

namespace {

constexpr int kServeMs = 100;

}  // namespace

std::vector<std::pair<std::string, std::string>> deadLetterHeaders(const DeadLetter& d) {
  return {
      {"source.topic", std::string(d.topic)},
      {"source.partition", std::to_string(d.partition)},
      {"source.offset", std::to_string(d.offset)},
      {"error.status", std::to_string(d.status)},
      {"error.type", std::string(d.type)},
      {"error.reason", std::string(d.reason)},
  };
}

Error DeadLetterProducer::create(const std::vector<std::string>& brokers, std::string topic,
                                 std::unique_ptr<DeadLetterProducer>& out, const Security& security) {
  ConfPtr conf;
  if (Error e = makeConf(deadLetterSettings(brokers, security), conf)) return e;
  std::unique_ptr<DeadLetterProducer> p(new DeadLetterProducer());
  p->topic_ = std::move(topic);
  rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
  rd_kafka_conf_set_log_cb(conf.get(), discardLog);
  if (Error e = newClient(RD_KAFKA_PRODUCER, std::move(conf), p->rk_)) return e;
  try {
    p->thread_ = std::thread([raw = p.get()] { raw->serve(); });
  } catch (const std::system_error& ex) {
    return Error("cannot start the dead-letter producer: " + errnoText(ex.code().value()));
  }
  out = std::move(p);
  return {};
}

DeadLetterProducer::~DeadLetterProducer() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last owner let go inside an acknowledgement, on this producer's
    // own thread, which cannot join itself nor destroy the handle it is
    // serving: both are left to the process's end.
    stop_.store(true);
    thread_.detach();
    (void)rk_.release();
    return;
  }
  if (rk_) rd_kafka_flush(rk_.get(), int(flushLimit.count()));
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  // Reports of what is left are served by the destroy: their callbacks
  // must not run, and their opaques are freed here.
  if (rk_) {
    rd_kafka_purge(rk_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_.get(), 0);
  }
}

void DeadLetterProducer::serve() {
  while (!stop_.load()) rd_kafka_poll(rk_.get(), kServeMs);
}

Error DeadLetterProducer::produce(const DeadLetter& d, Acked acked) {
  rd_kafka_headers_t* headers = rd_kafka_headers_new(6);
  for (const auto& [name, value] : deadLetterHeaders(d)) {
    rd_kafka_header_add(headers, name.data(), ssize_t(name.size()), value.data(), ssize_t(value.size()));
  }
  auto* opaque = new Acked(std::move(acked));
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_.get(), RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY | RD_KAFKA_MSG_F_BLOCK),
      RD_KAFKA_V_KEY(d.key.empty() ? nullptr : d.key.data(), d.key.size()), RD_KAFKA_V_VALUE(const_cast<char*>(d.value.data()), d.value.size()),
      RD_KAFKA_V_HEADERS(headers), RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
  if (err) {
    // Not taken: the headers and the opaque are still ours.
    rd_kafka_headers_destroy(headers);
    delete opaque;
    return Error("kafka: " + std::string(rd_kafka_err2str(err)));
  }
  return {};
}

void DeadLetterProducer::onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void*) {
  std::unique_ptr<Acked> acked(static_cast<Acked*>(m->_private));
  if (!acked) return;
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (*acked) (*acked)();
    return;
  }
  if (m->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE || m->err == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT) return;
  // Only errors librdkafka gives up on arrive here: send it again, so it is
  // retried until acknowledged.
  rd_kafka_headers_t* headers = nullptr;
  rd_kafka_headers_t* copy = nullptr;
  if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) copy = rd_kafka_headers_copy(headers);
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk, RD_KAFKA_V_RKT(m->rkt), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_KEY(m->key, m->key_len),
      RD_KAFKA_V_VALUE(m->payload, m->len), RD_KAFKA_V_HEADERS(copy), RD_KAFKA_V_OPAQUE(acked.get()), RD_KAFKA_V_END);
  if (err) {
    if (copy) rd_kafka_headers_destroy(copy);
    return;
  }
  acked.release();  // the next report has it
}

}  // namespace kafka
