/*
 * Sends dead letters to one Kafka topic and keeps retrying those that are refused. produce() hands
 * a letter to librdkafka together with a Pending as its opaque; the delivery report brings that
 * Pending back to onDelivery, which tells of success or passes the letter to refuse(). Refused
 * letters wait in refused_, guarded by mu_, until sendDue() on the producer's own thread finds
 * them due. The Pending has one owner at a time, either a Refused entry or the report to come, and
 * carries the refusal count from attempt to attempt. DeadLetterWarnings separately limits how
 * often each topic is logged.
 */
#include "pkgs/kafka/dead_letter.h"

#include <algorithm>
#include <iterator>

#include "pkgs/kafka/settings.h"
#include "pkgs/text/format.h"

namespace kafka {

namespace {

// Bounds how long one poll waits, and so how late serve() notices stop_ or a letter that has
// fallen due.
constexpr int kServeMs = 100;

// How long a refused dead letter waits before it goes again: a second,
// doubled with each further refusal, at most a minute.
std::chrono::milliseconds pauseAfter(uint32_t refusals) {
  // The first refusal gives 1 << 0 = 1 s, the third 4 s, the seventh 64 s, cut to 60. Capping the
  // exponent at 6 keeps the shift in range for large counts. refusals must be at least 1, which
  // refuse() ensures by counting first.
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1 << std::min<uint32_t>(refusals - 1, 6)),
                                             std::chrono::minutes(1));
}

}  // namespace

// The message's own headers come first and stay unchanged, even where one has the same name as a
// header added here.
Headers deadLetterHeaders(const DeadLetter& d) {
  Headers out = d.headers ? *d.headers : Headers();
  out.insert(out.end(), {
                            {"source.topic", std::string(d.topic)},
                            {"source.partition", std::to_string(d.partition)},
                            {"source.offset", std::to_string(d.offset)},
                            {"error.status", std::to_string(d.status)},
                            {"error.type", std::string(d.type)},
                            {"error.reason", std::string(d.reason)},
                        });
  return out;
}

std::string deadLetterWarning(const DeadLetter& d, std::string_view dltTopic, uint64_t others) {
  std::string out =
      text::format("Document dead-lettered to %s: topic = %s, partition = %v, offset = %v, status = %v, %s: %s",
                   dltTopic, d.topic, d.partition, d.offset, d.status, d.type, d.reason);
  if (others) out += text::format(" (and %v more of topic %s since the last such entry)", others, d.topic);
  return out;
}

// Returns a value when the caller should log, namely how many entries of the topic were held back
// since the last one, and nullopt when it should not. Calls at 0, 0.3, 0.6 and 1.2 s give 0,
// nullopt, nullopt and 2. A held-back call leaves last alone, so a steady stream still gets
// through about once a second.
std::optional<uint64_t> DeadLetterWarnings::admit(std::string_view topic) {
  const auto now = clock_();
  threads::MutexLock lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) {
    topics_.emplace(std::string(topic), Topic{now, 0});
    return 0;
  }
  Topic& t = it->second;
  if (now - t.last < std::chrono::seconds(1)) {
    ++t.others;
    return std::nullopt;
  }
  t.last = now;
  return std::exchange(t.others, 0);
}

error::Error DeadLetterProducer::create(const std::vector<std::string>& brokers, std::string topic,
                                        std::unique_ptr<DeadLetterProducer>& out, const Security& security) {
  ConfPtr conf;
  if (error::Error e = makeConf(deadLetterSettings(brokers, security), conf)) return e;
  std::unique_ptr<DeadLetterProducer> p(new DeadLetterProducer());
  p->topic_ = std::move(topic);
  // The raw pointer stays good when p moves into out, as the object itself does not move.
  // onDelivery gets it back as its opaque argument.
  rd_kafka_conf_set_opaque(conf.get(), p.get());
  rd_kafka_conf_set_dr_msg_cb(conf.get(), onDelivery);
  rd_kafka_conf_set_log_cb(conf.get(), discardLog);
  if (error::Error e = newClient(RD_KAFKA_PRODUCER, std::move(conf), p->rk_)) return e;
  try {
    // Started only once rk_ exists, since serve() polls it straight away.
    p->thread_ = std::thread([raw = p.get()] { raw->serve(); });
  } catch (const std::system_error& ex) {
    return error::Error("cannot start the dead-letter producer: " + error::errnoText(ex.code().value()));
  }
  out = std::move(p);
  return {};
}

DeadLetterProducer::~DeadLetterProducer() {
  // The thread is still running here, so letters that fall due during the flush can still go out.
  // The flush serves reports as well, so onDelivery may run on this thread too.
  if (rk_) rd_kafka_flush(rk_.get(), int(flushLimit.count()));
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  // Reports of what is left are served by the destroy: their callbacks
  // must not run, and their opaques are freed here.
  if (rk_) {
    // Purged letters come back through onDelivery with a purge error, which frees their Pending
    // without calling told. The thread is joined by now, so this poll has to serve those reports.
    rd_kafka_purge(rk_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_poll(rk_.get(), 0);
  }
}

void DeadLetterProducer::serve() {
  while (!stop_.load()) {
    rd_kafka_poll(rk_.get(), kServeMs);
    if (!stop_.load()) sendDue();
  }
}

// An empty result means the letter was taken on, not delivered. told hears of the outcome later:
// once per refusal, and with an empty error on delivery.
error::Error DeadLetterProducer::produce(const DeadLetter& d, Told told) {
  auto owned = std::make_unique<Pending>(Pending{std::move(told)});
  std::optional<std::string> key;
  if (!d.key.empty()) key.emplace(d.key);
  Headers headers = deadLetterHeaders(d);
  // Blocking waits for room in a full local queue, which the producer's thread makes by serving
  // reports.
  const rd_kafka_resp_err_t err = send(key, d.value, headers, owned.get(), true);
  if (!err) {
    // release() only lets go of the pointer, so it does no harm if the report has already come and
    // freed the Pending.
    owned.release();  // the report has it
    return {};
  }
  // Sending the same bytes again would meet the same limit, so this error goes straight to the
  // caller.
  if (err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE) return error::Error("kafka: " + std::string(rd_kafka_err2str(err)));
  // Not taken for now (the topic not authorised, say): the producer's
  // thread tries again at once and tells of a refusal there.
  threads::MutexLock lock(mu_);
  refused_.push_back({std::move(key), std::string(d.value), std::move(headers), std::move(owned),
                      std::chrono::steady_clock::now()});
  return {};
}

rd_kafka_resp_err_t DeadLetterProducer::send(const std::optional<std::string>& key, std::string_view value,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             Pending* pending, bool block) {
  const char* keyBytes = key ? key->data() : nullptr;  // null: no key
  const size_t keySize = key ? key->size() : 0;
  rd_kafka_headers_t* h = rd_kafka_headers_new(headers.size());
  // Explicit sizes let names and values contain zero bytes.
  for (const auto& [name, v] : headers) rd_kafka_header_add(h, name.data(), ssize_t(name.size()), v.data(), ssize_t(v.size()));
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      rk_.get(), RD_KAFKA_V_TOPIC(topic_.c_str()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY | (block ? RD_KAFKA_MSG_F_BLOCK : 0)),
      RD_KAFKA_V_KEY(keyBytes, keySize),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_HEADERS(h), RD_KAFKA_V_OPAQUE(pending),
      RD_KAFKA_V_END);
  // On success librdkafka owns the headers, and destroying them here would free them twice.
  if (err) rd_kafka_headers_destroy(h);  // not taken: still ours
  return err;
}

void DeadLetterProducer::refuse(Refused r, const error::Error& reason) {
  // told runs before mu_ is taken, so a slow callback does not hold up produce() at the lock.
  if (r.pending->told) r.pending->told(reason);
  r.due = std::chrono::steady_clock::now() + pauseAfter(++r.pending->refusals);
  threads::MutexLock lock(mu_);
  refused_.push_back(std::move(r));
}

void DeadLetterProducer::sendDue() {
  std::vector<Refused> due;
  {
    threads::MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // Letters not yet due move to the front and due ones to the back, each group in its old order;
    // waiting then points at the first due one.
    auto waiting = std::stable_partition(refused_.begin(), refused_.end(), [&](const Refused& r) { return r.due > now; });
    std::move(waiting, refused_.end(), std::back_inserter(due));
    refused_.erase(waiting, refused_.end());
  }
  // Sent after the lock is released, because refuse() takes mu_ itself.
  for (Refused& r : due) {
    // Never blocks here: this thread is the one that empties the queue.
    if (rd_kafka_resp_err_t err = send(r.key, r.value, r.headers, r.pending.get(), false)) {
      refuse(std::move(r), error::Error("kafka: " + std::string(rd_kafka_err2str(err))));
      continue;
    }
    (void)r.pending.release();  // the report has it
  }
}

void DeadLetterProducer::onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  // Takes back the Pending that send() gave as the message's opaque, so each return below frees it
  // unless it moves into r.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(m->_private));
  if (!pending) return;
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (pending->told) pending->told({});
    return;
  }
  if (m->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE || m->err == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT) return;
  // Only errors librdkafka gives up on arrive here (message.timeout.ms is
  // 0), such as a broker's refusal of its size or of the topic: kept and
  // sent again after a pause, so that the refusal shows in the log and the
  // brokers are not asked again at once.
  Refused r;
  // Key, value and headers are copied because the message belongs to librdkafka and is gone after
  // the callback. A null key leaves r.key unset, so the next attempt is keyless too.
  if (m->key) r.key.emplace(static_cast<const char*>(m->key), m->key_len);
  if (m->payload) r.value.assign(static_cast<const char*>(m->payload), m->len);
  rd_kafka_headers_t* headers = nullptr;
  if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    for (size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i)
      r.headers.emplace_back(name, value ? std::string(static_cast<const char*>(value), size) : std::string());
  }
  r.pending = std::move(pending);
  static_cast<DeadLetterProducer*>(opaque)->refuse(std::move(r),
                                                   error::Error("kafka: " + std::string(rd_kafka_err2str(m->err))));
}

}  // namespace kafka
