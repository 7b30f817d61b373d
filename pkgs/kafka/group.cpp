#include "pkgs/kafka/group.h"

#include <chrono>

#include "pkgs/kafka/errors.h"
#include "pkgs/kafka/generation.h"
#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/metadata.h"
#include "pkgs/kafka/settings.h"

namespace kafka {

namespace {

// How long the consume loop waits for librdkafka's events before it looks
// at the scope and the claims again.
constexpr int kPollMs = 100;

ListPtr copyList(const rd_kafka_topic_partition_list_t* parts) {
  return ListPtr(parts ? rd_kafka_topic_partition_list_copy(parts) : rd_kafka_topic_partition_list_new(0));
}

// With the cooperative protocol a rebalance hands over only the partitions
// that change owner, and changes to the assignment must be incremental.
bool cooperative(rd_kafka_t* rk) { return std::string_view(rd_kafka_rebalance_protocol(rk)) == "COOPERATIVE"; }

// librdkafka's incremental calls return an error object; its text, or
// empty.
error::Error incrementalResult(rd_kafka_error_t* e) {
  if (!e) return {};
  error::Error out(rd_kafka_error_string(e));
  rd_kafka_error_destroy(e);
  return out;
}

// Hands back every partition this member has, in the protocol's way.
void unassignAll(rd_kafka_t* rk) {
  if (!cooperative(rk)) {
    rd_kafka_assign(rk, nullptr);
    return;
  }
  rd_kafka_topic_partition_list_t* now = nullptr;
  if (rd_kafka_assignment(rk, &now) != RD_KAFKA_RESP_ERR_NO_ERROR) return;
  ListPtr owned(now);
  if (owned->cnt > 0) (void)incrementalResult(rd_kafka_incremental_unassign(rk, owned.get()));
}

// How long closing waits for the coordinator to answer.
constexpr int kCoordinatorProbeMs = 10000;

// librdkafka's close reports nothing of the leave, not even a coordinator
// it cannot reach; asking the coordinator for the committed offsets of the
// subscribed topics shows whether it answers. On the closing thread.
rd_kafka_resp_err_t probeCoordinator(rd_kafka_t* rk, const std::vector<std::string>& topics) {
  if (topics.empty()) return RD_KAFKA_RESP_ERR_NO_ERROR;
  ListPtr parts(rd_kafka_topic_partition_list_new(int(topics.size())));
  for (const std::string& t : topics) rd_kafka_topic_partition_list_add(parts.get(), t.c_str(), 0);
  return rd_kafka_committed(rk, parts.get(), kCoordinatorProbeMs);
}

// How long a close may take once the coordinator has answered: librdkafka
// bounds its own close by the session time-out (10 s) when all is well.
constexpr auto kCloseLimit = std::chrono::seconds(30);

// Leaves the group and commits through librdkafka's close, served here so
// that it cannot outlast limit: with the coordinator gone, librdkafka looks
// for it again and again and its own close never returns. On the closing
// thread; callbacks run here.
rd_kafka_resp_err_t closeWithin(rd_kafka_t* rk, std::chrono::steady_clock::duration limit) {
  QueuePtr events(rd_kafka_queue_new(rk));
  if (rd_kafka_error_t* e = rd_kafka_consumer_close_queue(rk, events.get())) {
    rd_kafka_resp_err_t err = rd_kafka_error_code(e);
    rd_kafka_error_destroy(e);
    return err;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!rd_kafka_consumer_closed(rk)) {
    if (std::chrono::steady_clock::now() >= deadline) return RD_KAFKA_RESP_ERR__TIMED_OUT;
    rd_kafka_event_t* ev = rd_kafka_queue_poll(events.get(), kPollMs);
    // The last generation has ended already: a revocation only hands the
    // partitions back.
    if (ev && rd_kafka_event_type(ev) == RD_KAFKA_EVENT_REBALANCE) {
      if (cooperative(rk)) {
        if (rd_kafka_event_error(ev) == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS)
          (void)incrementalResult(rd_kafka_incremental_unassign(rk, rd_kafka_event_topic_partition_list(ev)));
      } else {
        rd_kafka_assign(rk, nullptr);
      }
    }
    if (ev) rd_kafka_event_destroy(ev);
  }
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// How long an assignment waits for the committed offsets and the ends of
// its partitions.
constexpr int kStartLookupMs = 10000;

// Sets the start of every partition of parts that the group has no
// committed offset for to the partition's end offset now; of none on an
// error. The others keep librdkafka's own lookup, whose auto.offset.reset
// also covers a committed offset out of range: the reset alone cannot tell
// the two apart. A number rather than the end marker: what is produced once
// the generation has begun is read, however late the end would have been
// asked for. Fills resolved with the partitions so set, at their starts.
// On the consume-loop thread, inside the rebalance callback.
error::Error startUncommittedAtEnd(rd_kafka_t* rk, rd_kafka_topic_partition_list_t* parts, ListPtr& resolved) {
  ListPtr committed(rd_kafka_topic_partition_list_copy(parts));
  if (rd_kafka_resp_err_t err = rd_kafka_committed(rk, committed.get(), kStartLookupMs))
    return error::Error(errorText(err));
  ListPtr ends(rd_kafka_topic_partition_list_new(parts->cnt));
  for (int i = 0; i < committed->cnt; ++i) {
    const rd_kafka_topic_partition_t& c = committed->elems[i];
    if (c.err) return error::Error(errorText(c.err));
    // Ends are asked for by the time stamp -1: the latest offset.
    if (c.offset < 0) rd_kafka_topic_partition_list_add(ends.get(), c.topic, c.partition)->offset = RD_KAFKA_OFFSET_END;
  }
  if (ends->cnt == 0) return {};
  if (rd_kafka_resp_err_t err = rd_kafka_offsets_for_times(rk, ends.get(), kStartLookupMs))
    return error::Error(errorText(err));
  for (int i = 0; i < ends->cnt; ++i)
    if (ends->elems[i].err) return error::Error(errorText(ends->elems[i].err));
  for (int i = 0; i < ends->cnt; ++i) {
    const rd_kafka_topic_partition_t& e = ends->elems[i];
    rd_kafka_topic_partition_list_find(parts, e.topic, e.partition)->offset = e.offset;
  }
  resolved = std::move(ends);
  return {};
}

}  // namespace

std::string_view ConsumerMessage::value() const {
  if (!m_->payload) return {};
  return {static_cast<const char*>(m_->payload), m_->len};
}

std::string_view ConsumerMessage::key() const {
  if (!m_->key) return {};
  return {static_cast<const char*>(m_->key), m_->key_len};
}

std::string_view ConsumerMessage::topic() const { return rd_kafka_topic_name(m_->rkt); }
int32_t ConsumerMessage::partition() const { return m_->partition; }
int64_t ConsumerMessage::offset() const { return m_->offset; }

int64_t ConsumerMessage::timestampMillis() const {
  int64_t ms = rd_kafka_message_timestamp(m_.get(), nullptr);
  return ms < 0 ? -1 : ms;
}

std::vector<std::pair<std::string, std::string>> ConsumerMessage::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  rd_kafka_headers_t* h = nullptr;
  if (rd_kafka_message_headers(m_.get(), &h) != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  const char* name = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  for (size_t i = 0; rd_kafka_header_get_all(h, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i)
    out.emplace_back(name, value ? std::string(static_cast<const char*>(value), size) : std::string());
  return out;
}

void Scope::cancel() { cancelled_.store(true); }

// Everything but the claims runs on the consume-loop thread: consume(),
// and the callbacks, which librdkafka runs inside its poll calls there
// (and inside rd_kafka_consumer_close on the closing thread).
class GroupClient::Impl {
 public:
  HandlePtr rk;
  std::string group;
  Brokers brokers;
  std::vector<std::string> subscription;
  // The current assignment, its partition queues taken; running once its
  // Setup has run.
  std::unique_ptr<Generation> gen;
  bool running = false;
  error::Error revokedResult;  // Cleanup's error when a revocation ended the generation
  // After a generation this member ended itself it still holds these
  // partitions in the group and begins the next generation on them.
  ListPtr held;
  bool closed = false;
  // Without a group librdkafka keeps events on its main queue, and a
  // consumer poll fails at once, every time.
  bool groupQueue = false;
  std::function<void(const std::string&)> warn;
  std::function<void(const std::string&)> report;
  std::function<void(std::string_view)> statistics;
  bool uncommittedAtEnd = false;
  std::function<void(rd_kafka_t*, const rd_kafka_topic_partition_list_t*)> assigned;
  // The first group error no retry cures; it fails every generation.
  error::Error failed;
  // Kinds of retried errors already told since the last generation began.
  std::vector<rd_kafka_resp_err_t> warned;
  // With TLS or SASL, why a broker connection failed last (password
  // masked): "out of brokers" alone would hide a refused certificate.
  bool secured = false;
  std::string lastBrokerError;

  // True the first time err is seen since warned was last cleared.
  bool firstOfKind(rd_kafka_resp_err_t err) {
    for (rd_kafka_resp_err_t seen : warned) {
      if (seen == err) return false;
    }
    warned.push_back(err);
    return true;
  }

  // On whichever thread serves librdkafka's events.
  void onGroupError(rd_kafka_resp_err_t err, std::string reason) {
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) brokers.allDown.store(true);
    if (secured && (err == RD_KAFKA_RESP_ERR__TRANSPORT || err == RD_KAFKA_RESP_ERR__SSL ||
                    err == RD_KAFKA_RESP_ERR__AUTHENTICATION))
      lastBrokerError = withoutPassword(rd_kafka_conf(rk.get()), reason);
    if (err == RD_KAFKA_RESP_ERR__FATAL) {
      char text[512] = "";
      // The error that made the handle unusable says more than "fatal".
      if (rd_kafka_resp_err_t cause = rd_kafka_fatal_error(rk.get(), text, sizeof text)) {
        err = cause;
        reason = text;
      }
    }
    switch (groupVerdict(err)) {
      case GroupVerdict::Ignore:
        return;
      case GroupVerdict::Fatal:
        if (!failed) failed = error::Error(errorText(err));
        return;
      case GroupVerdict::Retry:
        if (warn && firstOfKind(err))
          warn(errorText(err) + " (" + withoutPassword(rd_kafka_conf(rk.get()), reason) + ")");
        return;
    }
  }

  // Serves librdkafka's events for up to waitMs.
  void serve(int waitMs) {
    if (!groupQueue) {
      rd_kafka_poll(rk.get(), waitMs);
      return;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      MessagePtr m(rd_kafka_consumer_poll(rk.get(), left > 0 ? left : 0));
      // Messages stay in the partition queues; only events arrive here.
      if (m && m->err) onGroupError(m->err, rd_kafka_message_errstr(m.get()));
      if (left <= 0) return;
    }
  }

  // A failure the caller does not return; report tells it.
  void tell(const error::Error& e) const {
    if (e && report) report(e.text());
  }

  // Where each of parts starts; resolved gets those set at their end,
  // whose claims commit that start before they take anything in.
  ListPtr startsOf(const rd_kafka_topic_partition_list_t* parts, ListPtr& resolved) {
    ListPtr starts = copyList(parts);
    if (uncommittedAtEnd) {
      // Nothing changed on a failure: the oldest, as without the setting.
      if (error::Error e = startUncommittedAtEnd(rk.get(), starts.get(), resolved))
        tell(error::Error("committed offsets not read, partitions without one start at the oldest: " + e.msg));
    }
    return starts;
  }

  void assign(const rd_kafka_topic_partition_list_t* parts) {
    // Ended by a new assignment, a generation reports as a revoked one does.
    if (gen) revokedResult = endGeneration(true);
    held.reset();
    ListPtr resolved;
    ListPtr starts = startsOf(parts, resolved);
    // The claims split their partitions' queues before fetching starts: a
    // message fetched earlier would reach the consumer queue, where nothing
    // takes it, and its offset would be passed by.
    gen = std::make_unique<Generation>(rk.get(), parts, report, resolved.get());
    if (cooperative(rk.get()))
      tell(incrementalResult(rd_kafka_incremental_assign(rk.get(), starts.get())));
    else
      rd_kafka_assign(rk.get(), starts.get());
    if (assigned) assigned(rk.get(), parts);
    held = copyList(parts);
  }

  // What this member has now, for a generation it ends itself.
  void holdAssignment() {
    rd_kafka_topic_partition_list_t* now = nullptr;
    if (rd_kafka_assignment(rk.get(), &now) == RD_KAFKA_RESP_ERR_NO_ERROR) held.reset(now);
  }

  // Cooperative: parts join this member's assignment, and the running
  // generation when there is one; the claims it has keep running.
  void assignMore(const rd_kafka_topic_partition_list_t* parts) {
    if (!gen) {
      assign(parts);
      return;
    }
    // The claims first, as in assign. A claim that cannot start ends the
    // generation as a returned one does.
    ListPtr resolved;
    ListPtr starts = startsOf(parts, resolved);
    tell(gen->add(parts, resolved.get()));
    tell(incrementalResult(rd_kafka_incremental_assign(rk.get(), starts.get())));
    if (assigned) assigned(rk.get(), parts);
    holdAssignment();
  }

  // Cooperative: only parts leave; their claims end as a revoked
  // generation's do, their stored offsets committed unless lost.
  void revokeSome(const rd_kafka_topic_partition_list_t* parts) {
    if (gen) gen->release(parts, !rd_kafka_assignment_lost(rk.get()));
    tell(incrementalResult(rd_kafka_incremental_unassign(rk.get(), parts)));
    holdAssignment();
  }

  void revoke() {
    if (gen) {
      // Offsets of a lost assignment can no longer be committed.
      error::Error e = endGeneration(!rd_kafka_assignment_lost(rk.get()));
      revokedResult = e;
    }
    held.reset();
    rd_kafka_assign(rk.get(), nullptr);
  }

  error::Error endGeneration(bool commit) {
    error::Error e = gen->end(commit);
    gen.reset();
    running = false;
    return e;
  }

  static void onRebalance(rd_kafka_t*, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                          void* opaque) {
    auto* self = static_cast<Impl*>(opaque);
    if (cooperative(self->rk.get())) {
      if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS)
        self->assignMore(parts);
      else
        self->revokeSome(parts);
      return;
    }
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      self->assign(parts);
    } else {
      self->revoke();
    }
  }

  static void onError(rd_kafka_t*, int err, const char* reason, void* opaque) {
    static_cast<Impl*>(opaque)->onGroupError(rd_kafka_resp_err_t(err), reason ? reason : "");
  }

  static int onStatistics(rd_kafka_t*, char* json, size_t len, void* opaque) {
    static_cast<Impl*>(opaque)->statistics(std::string_view(json, len));
    return 0;  // librdkafka frees the text
  }
};

GroupClient::GroupClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GroupClient::~GroupClient() {
  // An owner that wants the outcome calls close() itself.
  if (impl_ && !impl_->closed) (void)close();
}

error::Error GroupClient::create(const std::vector<std::string>& brokers, const std::string& group,
                                 const Config& config, std::unique_ptr<GroupClient>& out) {
  if (!anyBrokerAddress(brokers)) return failure(KnownError::OutOfBrokers);
  auto impl = std::make_unique<Impl>();
  impl->group = group;
  impl->warn = config.warn;
  impl->report = config.report;
  impl->uncommittedAtEnd = config.uncommittedAtEnd;
  impl->assigned = config.assigned;
  impl->secured = !config.security.protocol.empty() && config.security.protocol != "plaintext";
  ConfPtr conf;
  if (error::Error e = makeConf(groupSettings(brokers, group, config), conf)) return e;
  rd_kafka_conf_set_opaque(conf.get(), impl.get());
  rd_kafka_conf_set_log_cb(conf.get(), discardLog);
  rd_kafka_conf_set_error_cb(conf.get(), Impl::onError);
  rd_kafka_conf_set_rebalance_cb(conf.get(), Impl::onRebalance);
  if (config.statistics && config.statisticsMs > 0) {
    impl->statistics = config.statistics;
    rd_kafka_conf_set_stats_cb(conf.get(), Impl::onStatistics);
  }
  if (error::Error e = newClient(RD_KAFKA_CONSUMER, std::move(conf), impl->rk)) return e;
  rd_kafka_t* rk = impl->rk.get();
  impl->groupQueue = rd_kafka_poll_set_consumer(rk) == RD_KAFKA_RESP_ERR_NO_ERROR;

  Impl* s = impl.get();
  std::unique_ptr<GroupClient> client(new GroupClient(std::move(impl)));
  if (error::Error e = loadAllMetadata(rk, s->brokers, [s](int ms) { s->serve(ms); })) {
    if (!s->lastBrokerError.empty()) e.msg += ": " + s->lastBrokerError;
    return e;
  }
  out = std::move(client);
  return {};
}

error::Error GroupClient::consume(Scope& scope, const std::vector<std::string>& topics, Handler& handler) {
  Impl& s = *impl_;
  rd_kafka_t* rk = s.rk.get();
  if (error::Error e = checkTopicNames(topics)) return e;
  if (error::Error e = checkTopicsKnown(rk, topics, s.brokers, [&s](int ms) { s.serve(ms); })) return e;
  // librdkafka has no group to join without a name and would fail every
  // poll at once.
  if (s.group.empty()) return failure(KnownError::EmptyGroup);
  if (topics != s.subscription) {
    ListPtr list(rd_kafka_topic_partition_list_new(int(topics.size())));
    for (const std::string& t : topics) rd_kafka_topic_partition_list_add(list.get(), t.c_str(), RD_KAFKA_PARTITION_UA);
    if (rd_kafka_resp_err_t err = rd_kafka_subscribe(rk, list.get())) return error::Error(errorText(err));
    s.subscription = topics;
  }
  if (!s.gen && s.held) {
    ListPtr parts = std::move(s.held);
    s.assign(parts.get());
  }
  while (!s.gen) {
    if (scope.cancelled()) return {};
    if (s.failed) return s.failed;
    s.serve(kPollMs);
  }

  if (error::Error e = s.gen->begin(handler)) {
    ListPtr parts = std::move(s.held);
    // e is the generation's outcome; a failed Cleanup after it is only told.
    s.tell(s.endGeneration(false));
    unassignAll(rk);
    s.held = std::move(parts);
    return e;
  }
  s.running = true;
  s.revokedResult = {};
  s.warned.clear();
  while (s.running) {
    if (s.failed) {
      // The group is lost to this member: nothing left to commit to.
      s.tell(s.endGeneration(false));
      s.held.reset();
      unassignAll(rk);
      return s.failed;
    }
    if (scope.cancelled() || s.gen->claimReturned()) {
      ListPtr parts = std::move(s.held);
      error::Error e = s.endGeneration(true);
      // Cancelled, the partitions stay assigned until the close revokes them
      // and leaves: handed back here, librdkafka would join the group again,
      // and the close would wait for that join's round.
      if (scope.cancelled()) return e;
      unassignAll(rk);
      s.held = std::move(parts);
      return e;
    }
    s.serve(kPollMs);
  }
  return s.revokedResult;
}

error::Error GroupClient::close() {
  Impl& s = *impl_;
  if (s.closed) return {};
  s.closed = true;
  // Partition queues must be gone before the consumer closes.
  if (s.gen) s.tell(s.endGeneration(true));
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  // Without a group name librdkafka never had a group to leave.
  if (!s.group.empty()) {
    err = probeCoordinator(s.rk.get(), s.subscription);
    if (!err) err = closeWithin(s.rk.get(), kCloseLimit);
  }
  // A handle whose close did not finish cannot be destroyed without waiting
  // for that close: it is left to the end of the process, which follows.
  if (err) (void)s.rk.release();
  s.rk.reset();
  return closeError(err);
}

}  // namespace kafka
