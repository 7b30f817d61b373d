#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/kafka/errors.h"
#include "pkgs/kafka/generation.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/settings.h"
#include "tests/support/kafka.h"
#include "tests/support/wait.h"
#include "tools/kafka-local/mock_cluster.h"

using namespace std::chrono_literals;
using kafka::KnownError;
using kafka::failureText;
using kafka::TopicAnswer;
using tools::MockCluster;
using tools::Record;

namespace {

constexpr auto kLimit = 90s;  // generous: a join on the mock takes 3 to 12 s, more on a loaded machine

// One message as a handler saw it.
struct Seen {
  std::string topic;
  int32_t partition;
  int64_t offset;
  std::string key;
  std::string value;
  std::thread::id thread;
};

// A handler that records what it sees and marks every message it handles.
// Switches: hold() makes each claim wait before handling a message until
// release(); returnAfter makes a claim return after that many messages.
class Recorder : public kafka::Handler {
 public:
  int returnAfter = 0;  // 0: never

  error::Error Setup(kafka::Session&) override {
    std::lock_guard lock(mu_);
    ++setups_;
    events_.push_back("setup");
    cv_.notify_all();
    return {};
  }

  error::Error Cleanup(kafka::Session&) override {
    std::lock_guard lock(mu_);
    ++cleanups_;
    events_.push_back("cleanup");
    cv_.notify_all();
    return {};
  }

  error::Error ConsumeClaim(kafka::Session& s, kafka::Claim& c) override {
    {
      std::lock_guard lock(mu_);
      claims_.push_back({c.topic(), c.partition()});
      cv_.notify_all();
    }
    int handled = 0;
    while (std::unique_ptr<kafka::ConsumerMessage> m = c.next()) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
      seen_.push_back({std::string(m->topic()), m->partition(), m->offset(), std::string(m->key()),
                       std::string(m->value()), std::this_thread::get_id()});
      cv_.notify_all();
      lock.unlock();
      s.MarkMessage(*m, "");
      if (returnAfter && ++handled == returnAfter) return {};
    }
    return {};
  }

  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    events_.push_back("release");
    cv_.notify_all();
  }

  // Waits until pred holds for this recorder; false when the limit passed.
  bool waitFor(const std::function<bool(const Recorder&)>& pred, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  bool waitSeen(size_t n) {
    return waitFor([n](const Recorder& r) { return r.seen_.size() >= n; });
  }
  bool waitSetups(int n) {
    return waitFor([n](const Recorder& r) { return r.setups_ >= n; });
  }
  bool waitClaims(size_t n) {
    return waitFor([n](const Recorder& r) { return r.claims_.size() >= n; });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::pair<std::string, int32_t>> claims() {
    std::lock_guard lock(mu_);
    return claims_;
  }
  int setups() {
    std::lock_guard lock(mu_);
    return setups_;
  }
  int cleanups() {
    std::lock_guard lock(mu_);
    return cleanups_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int waiting() const { return waiting_; }  // called under the lock, from waitFor
  size_t seenCount() const { return seen_.size(); }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<std::pair<std::string, int32_t>> claims_;  // in claim order, over all generations
  std::vector<std::string> events_;
  int setups_ = 0;
  int cleanups_ = 0;
  bool held_ = false;
  int waiting_ = 0;
};

// The consume loop as intake runs it: one generation after another until
// the scope ends or a consume fails.
class Loop {
 public:
  Loop(kafka::GroupClient& client, std::vector<std::string> topics, kafka::Handler& handler)
      : thread_([this, &client, topics, &handler] {
          while (!scope_.cancelled()) {
            error::Error e = client.consume(scope_, topics, handler);
            std::lock_guard lock(mu_);
            results_.push_back(e.msg);
            cv_.notify_all();
            if (e) return;
          }
        }) {}
  ~Loop() { stop(); }

  // Ends the scope and waits for the loop to finish.
  void stop() {
    scope_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until n consume calls have returned; false when limit passed.
  bool waitReturned(size_t n, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return results_.size() >= n; });
  }
  std::vector<std::string> results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  kafka::Scope scope_;
  std::mutex mu_;  // guards results_
  std::condition_variable cv_;
  std::vector<std::string> results_;  // the error text of every consume, empty for none
  std::thread thread_;
};

// The warnings a client gave, safe to read while it runs.
class Warnings {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;  // guards texts_
  std::vector<std::string> texts_;
};

std::unique_ptr<kafka::GroupClient> newClient(const MockCluster& cluster, const std::string& group,
                                              Warnings* warnings) {
  // Both what is retried and what is not.
  auto add = [warnings](const std::string& text) { warnings->add(text); };
  return ::newClient(cluster, group, add, add);
}

// count records for partition, values "<tag>-<partition>-<i>".
std::vector<Record> numbered(const std::string& tag, int32_t partition, int from, int count) {
  std::vector<Record> out;
  for (int i = from; i < from + count; ++i) {
    std::string v = tag + "-" + std::to_string(partition) + "-" + std::to_string(i);
    out.push_back({"k" + std::to_string(i), v, partition});
  }
  return out;
}

void produce(MockCluster& cluster, const std::string& topic, const std::vector<Record>& records,
             tools::Codec codec = tools::Codec::None) {
  error::Error e = cluster.produce(topic, records, codec);
  ASSERT_FALSE(e) << e.msg;
}

std::vector<int64_t> committed(MockCluster& cluster, const std::string& group, const std::string& topic,
                               int partitions) {
  std::vector<int64_t> out;
  error::Error e = cluster.committed(group, topic, partitions, out);
  EXPECT_FALSE(e) << e.msg;
  return out;
}

std::set<int64_t> toSet(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

// Commits the offsets, each for its partition of topic, as group from a
// client that never joins it.
void commit(MockCluster& cluster, const std::string& group, const std::string& topic,
            const std::vector<std::pair<int32_t, int64_t>>& offsets) {
  kafka::ConfPtr conf;
  error::Error e = kafka::makeConf({{"bootstrap.servers", cluster.bootstrap()}, {"group.id", group}}, conf);
  ASSERT_FALSE(e) << e.msg;
  rd_kafka_conf_set_log_cb(conf.get(), kafka::discardLog);
  kafka::HandlePtr rk;
  e = kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk);
  ASSERT_FALSE(e) << e.msg;
  kafka::ListPtr list(rd_kafka_topic_partition_list_new(int(offsets.size())));
  for (const auto& [p, o] : offsets) rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), p)->offset = o;
  EXPECT_EQ(rd_kafka_commit(rk.get(), list.get(), 0), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_consumer_close(rk.get());
}

// Offsets seen per partition, in the order they were handled.
std::map<int32_t, std::vector<int64_t>> offsetsByPartition(const std::vector<Seen>& seen) {
  std::map<int32_t, std::vector<int64_t>> out;
  for (const Seen& s : seen) out[s.partition].push_back(s.offset);
  return out;
}

}  // namespace

// ---- decisions ----

TEST(TopicNames, EmptyAndIllegalNamesAreInvalidTopics) {
  const std::string invalid = failureText(KnownError::InvalidTopic);
  struct Row {
    std::vector<std::string> topics;
    std::string want;
  } rows[] = {
      {{"a"}, ""},
      {{"a", "b.c_d-E9"}, ""},
      {{std::string(249, 'x')}, ""},
      {{""}, invalid},
      {{"a", ""}, invalid},
      {{"a", "", "b"}, invalid},
      {{"a", " b"}, invalid},
      {{std::string(250, 'x')}, invalid},
      {{"."}, invalid},
      {{".."}, invalid},
      {{"..."}, ""},
      {{"a/b"}, invalid},
      {{"t\xc3\xa9"}, invalid},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(kafka::checkTopicNames(r.topics).msg, r.want) << ::testing::PrintToString(r.topics);
  }
}

TEST(TopicAnswers, MetadataCodesDecideTheGeneration) {
  struct Row {
    rd_kafka_resp_err_t request, topic;
    TopicAnswer answer;
    std::string afterRetries;
  } rows[] = {
      {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_NO_ERROR, TopicAnswer::Ready, ""},
      {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_REPLICA_NOT_AVAILABLE, TopicAnswer::Ready, ""},
      {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE, TopicAnswer::NoLeader, ""},
      {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, TopicAnswer::Unknown,
       failureText(KnownError::UnknownTopic)},
      {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, TopicAnswer::Invalid,
       failureText(KnownError::InvalidTopic)},
      {RD_KAFKA_RESP_ERR__TRANSPORT, RD_KAFKA_RESP_ERR_NO_ERROR, TopicAnswer::Unreachable,
       failureText(KnownError::OutOfBrokers)},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, RD_KAFKA_RESP_ERR_NO_ERROR, TopicAnswer::Unreachable,
       failureText(KnownError::OutOfBrokers)},
      {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, TopicAnswer::Failed,
       "kafka server: Topic authorization failed"},
  };
  for (const Row& r : rows) {
    TopicAnswer got = kafka::topicAnswer(r.request, r.topic);
    EXPECT_EQ(got, r.answer) << r.request << " " << r.topic;
    EXPECT_EQ(kafka::afterRetries(got, r.request ? r.request : r.topic).msg, r.afterRetries) << r.topic;
  }
}

TEST(ErrorTexts, KafkaCodesGiveTheServiceTexts) {
  struct Row {
    rd_kafka_resp_err_t err;
    std::string text;
  } rows[] = {
      {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
       "kafka server: Request was for a topic or partition that does not exist on this broker."},
      {RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION,
       "kafka server: The request attempted to perform an operation on an invalid topic."},
      {RD_KAFKA_RESP_ERR_INVALID_GROUP_ID, "kafka server: The provided group id was empty."},
      {RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS,
       "kafka server: A rebalance for the group is in progress. Please re-join the group."},
      {RD_KAFKA_RESP_ERR_NOT_COORDINATOR,
       "kafka server: Request was for a consumer group that is not coordinated by this broker."},
      {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN,
       "kafka: client has run out of available brokers to talk to (Is your cluster reachable?)"},
      {RD_KAFKA_RESP_ERR__TRANSPORT,
       "kafka: client has run out of available brokers to talk to (Is your cluster reachable?)"},
      {RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED, "kafka server: Group authorization failed"},
      {RD_KAFKA_RESP_ERR__FATAL, "kafka: Local: Fatal error"},
  };
  for (const Row& r : rows) EXPECT_EQ(kafka::errorText(r.err), r.text) << r.err;
}

// Every code librdkafka knows gets a verdict; only those no retry cures
// end the group, and librdkafka's own housekeeping is not an error.
TEST(GroupVerdicts, OnlyErrorsNoRetryCuresAreFatal) {
  const std::set<rd_kafka_resp_err_t> fatal = {
      RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED,  RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED,
      RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED, RD_KAFKA_RESP_ERR_UNSUPPORTED_SASL_MECHANISM,
      RD_KAFKA_RESP_ERR_ILLEGAL_SASL_STATE,          RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED,
      RD_KAFKA_RESP_ERR__AUTHENTICATION,             RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION,
      RD_KAFKA_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL, RD_KAFKA_RESP_ERR_INVALID_GROUP_ID,
      RD_KAFKA_RESP_ERR_INVALID_SESSION_TIMEOUT,     RD_KAFKA_RESP_ERR_UNSUPPORTED_VERSION,
      RD_KAFKA_RESP_ERR_INVALID_REQUEST,             RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE,
      RD_KAFKA_RESP_ERR_GROUP_MAX_SIZE_REACHED,      RD_KAFKA_RESP_ERR_FENCED_INSTANCE_ID,
      RD_KAFKA_RESP_ERR__FATAL,
  };
  const std::set<rd_kafka_resp_err_t> ignored = {RD_KAFKA_RESP_ERR_NO_ERROR, RD_KAFKA_RESP_ERR__PARTITION_EOF,
                                                 RD_KAFKA_RESP_ERR__DESTROY};
  const rd_kafka_err_desc* descs = nullptr;
  size_t n = 0;
  rd_kafka_get_err_descs(&descs, &n);
  std::set<rd_kafka_resp_err_t> known;
  for (size_t i = 0; i < n; ++i) {
    if (!descs[i].name) continue;
    rd_kafka_resp_err_t code = descs[i].code;
    known.insert(code);
    kafka::GroupVerdict want = fatal.count(code)     ? kafka::GroupVerdict::Fatal
                               : ignored.count(code) ? kafka::GroupVerdict::Ignore
                                                     : kafka::GroupVerdict::Retry;
    EXPECT_EQ(kafka::groupVerdict(code), want) << descs[i].name;
  }
  for (rd_kafka_resp_err_t code : fatal) EXPECT_TRUE(known.count(code)) << code;
  // What a coordinator move, a rebalance or an outage reports goes on.
  for (rd_kafka_resp_err_t code :
       {RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE, RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS,
        RD_KAFKA_RESP_ERR_NOT_COORDINATOR, RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS,
        RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID, RD_KAFKA_RESP_ERR_ILLEGAL_GENERATION, RD_KAFKA_RESP_ERR__TRANSPORT,
        RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, RD_KAFKA_RESP_ERR__TIMED_OUT, RD_KAFKA_RESP_ERR__MAX_POLL_EXCEEDED}) {
    EXPECT_EQ(kafka::groupVerdict(code), kafka::GroupVerdict::Retry) << code;
  }
}

TEST(CloseErrors, NothingLeftToLeaveIsNoError) {
  EXPECT_FALSE(kafka::closeError(RD_KAFKA_RESP_ERR_NO_ERROR));
  EXPECT_FALSE(kafka::closeError(RD_KAFKA_RESP_ERR_UNKNOWN_MEMBER_ID));
  EXPECT_FALSE(kafka::closeError(RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS));
  EXPECT_EQ(kafka::closeError(RD_KAFKA_RESP_ERR_NOT_COORDINATOR).msg, failureText(KnownError::NotCoordinator));
  EXPECT_EQ(kafka::closeError(RD_KAFKA_RESP_ERR__TRANSPORT).msg, failureText(KnownError::OutOfBrokers));
}

TEST(Settings, LibrdkafkaTakesEverySettingAndTheConfigChoices) {
  struct Row {
    kafka::InitialOffset initial;
    std::string version, reset;
  } rows[] = {{kafka::InitialOffset::Oldest, "0.10.2.0", "smallest"},
              {kafka::InitialOffset::Newest, "1.0.0", "largest"}};
  for (const Row& r : rows) {
    kafka::Config config;
    config.initial = r.initial;
    config.version = r.version;
    kafka::ConfPtr conf;
    error::Error e = kafka::makeConf(kafka::groupSettings({"h1:9092", "h2:9092"}, "g", config), conf);
    ASSERT_FALSE(e) << e.msg;
    auto get = [&](const char* name) {
      char buf[512];
      size_t size = sizeof buf;
      EXPECT_EQ(rd_kafka_conf_get(conf.get(), name, buf, &size), RD_KAFKA_CONF_OK) << name;
      return std::string(buf);
    };
    EXPECT_EQ(get("bootstrap.servers"), "h1:9092,h2:9092");
    EXPECT_EQ(get("broker.version.fallback"), r.version);
    EXPECT_EQ(get("auto.offset.reset"), r.reset);
    EXPECT_EQ(get("enable.auto.offset.store"), "false");  // marks alone decide what is committed
  }
}

// ---- creation ----

TEST(GroupCreate, NoBrokerAnsweringIsOutOfBrokers) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.brokerDown(-1));
  std::unique_ptr<kafka::GroupClient> client;
  error::Error e = kafka::GroupClient::create({cluster.bootstrap()}, "g", kafka::Config{}, client);
  EXPECT_EQ(e.msg, failureText(KnownError::OutOfBrokers));
  EXPECT_EQ(client, nullptr);
}

// No address at all, or only separators: there is no broker to wait for,
// so creation fails at once instead of running out the connect limits.
TEST(GroupCreate, NoBrokerAddressIsOutOfBrokers) {
  const std::vector<std::vector<std::string>> lists = {{}, {""}, {" "}, {","}, {" , ,"}, {"", ""}};
  for (const auto& brokers : lists) {
    auto created = std::async(std::launch::async, [&] {
      std::unique_ptr<kafka::GroupClient> client;
      error::Error e = kafka::GroupClient::create(brokers, "g", kafka::Config{}, client);
      return std::pair(e.msg, client == nullptr);
    });
    // With no address the old client waited out four 30 s connect limits.
    ASSERT_EQ(created.wait_for(20s), std::future_status::ready) << ::testing::PrintToString(brokers);
    EXPECT_EQ(created.get(), std::pair(failureText(KnownError::OutOfBrokers), true))
        << ::testing::PrintToString(brokers);
  }
}

// ---- generations that cannot begin ----

TEST(GroupConsume, ErrorsThatKeepAGenerationFromBeginning) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("a", 1));
  cluster.setTopicError("gone", RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  struct Row {
    std::string group;
    std::vector<std::string> topics;
    KnownError want;
  } rows[] = {
      {"g1", {""}, KnownError::InvalidTopic},
      {"g2", {"a", ""}, KnownError::InvalidTopic},
      {"g3", {"a", "", "b"}, KnownError::InvalidTopic},
      {"g4", {"a", " b"}, KnownError::InvalidTopic},
      {"g5", {"a", "gone"}, KnownError::UnknownTopic},
      {"", {"a"}, KnownError::EmptyGroup},
      // The topics come first.
      {"", {"a", ""}, KnownError::InvalidTopic},
      {"", {"gone"}, KnownError::UnknownTopic},
  };
  for (const Row& r : rows) {
    auto client = newClient(cluster, r.group);
    ASSERT_TRUE(client);
    Recorder h;
    kafka::Scope scope;
    EXPECT_EQ(client->consume(scope, r.topics, h).msg, failureText(r.want))
        << "group '" << r.group << "' topics " << ::testing::PrintToString(r.topics);
    EXPECT_EQ(h.setups(), 0);
    EXPECT_FALSE(client->close());
  }
}

// ---- group errors ----

// librdkafka retries a refused join for ever; the client ends the
// generation with the error's text instead of waiting without a word.
TEST(GroupErrors, AJoinNoRetryCuresFailsTheGeneration) {
  struct Row {
    rd_kafka_resp_err_t err;
    std::string want;
  } rows[] = {
      {RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED, "kafka server: Group authorization failed"},
      {RD_KAFKA_RESP_ERR_INCONSISTENT_GROUP_PROTOCOL, "kafka server: Inconsistent group protocol"},
      {RD_KAFKA_RESP_ERR_INVALID_SESSION_TIMEOUT, "kafka server: Invalid session timeout"},
  };
  for (const Row& r : rows) {
    MockCluster cluster;
    ASSERT_FALSE(cluster.createTopic("logs", 1));
    std::vector<rd_kafka_resp_err_t> errs(50, r.err);
    rd_kafka_mock_push_request_errors_array(cluster.raw(), tools::kApiJoinGroup, errs.size(), errs.data());
    Warnings warnings;
    auto client = newClient(cluster, "g", &warnings);
    Recorder h;
    Loop loop(*client, {"logs"}, h);
    ASSERT_TRUE(loop.waitReturned(1)) << r.want;
    EXPECT_EQ(loop.results(), std::vector<std::string>{r.want});
    EXPECT_EQ(h.setups(), 0);
    EXPECT_EQ(warnings.texts(), std::vector<std::string>{}) << r.want;
    loop.stop();
  }
}

// A transient refusal is retried until the join succeeds, and told once
// however often it comes.
TEST(GroupErrors, ATransientJoinErrorIsRetriedAndToldOnce) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  produce(cluster, "logs", numbered("a", 0, 0, 1));
  std::vector<rd_kafka_resp_err_t> errs(3, RD_KAFKA_RESP_ERR_REBALANCE_IN_PROGRESS);
  rd_kafka_mock_push_request_errors_array(cluster.raw(), tools::kApiJoinGroup, errs.size(), errs.data());
  Warnings warnings;
  auto client = newClient(cluster, "g", &warnings);
  Recorder h;
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitSeen(1));
  loop.stop();
  EXPECT_EQ(loop.results(), std::vector<std::string>{""});
  std::vector<std::string> told = warnings.texts();
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_THAT(told[0], ::testing::StartsWith(failureText(KnownError::RebalanceProgress) + " ("));
}

// A commit the brokers refuse at the end of a generation is told, with
// Kafka's reason; the offsets stay where they were.
TEST(GroupErrors, ARefusedCommitIsTold) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  produce(cluster, "logs", numbered("a", 0, 0, 3));
  // Every commit from here on is refused: the automatic ones while the
  // generation runs, the 4 attempts at its end, and the close's.
  std::vector<rd_kafka_resp_err_t> errs(200, RD_KAFKA_RESP_ERR_OFFSET_METADATA_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(cluster.raw(), tools::kApiOffsetCommit, errs.size(), errs.data());
  // Reported as a failure nobody retries, not as a retried group error.
  Warnings warnings, reports;
  auto client = ::newClient(
      cluster, "g", [&](const std::string& text) { warnings.add(text); },
      [&](const std::string& text) { reports.add(text); });
  Recorder h;
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitSeen(3));
  loop.stop();
  EXPECT_EQ(loop.results(), std::vector<std::string>{""});
  const std::string refused = "commit of offsets failed: kafka server: Offset metadata string too large";
  EXPECT_THAT(reports.texts(), ::testing::Contains(refused));
  EXPECT_THAT(warnings.texts(), ::testing::Not(::testing::Contains(refused)));
  EXPECT_EQ(committed(cluster, "g", "logs", 1), std::vector<int64_t>{-1001});
}

// Nothing stored is nothing to commit, not a failure.
TEST(GroupErrors, NothingToCommitIsNoFailure) {
  MockCluster cluster;
  kafka::ConfPtr conf;
  ASSERT_FALSE(kafka::makeConf(kafka::groupSettings({cluster.bootstrap()}, "g", {}), conf));
  kafka::HandlePtr rk;
  ASSERT_FALSE(kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk));
  EXPECT_EQ(kafka::commitStored(rk.get()).text(), "");
}

// ---- closing ----

// librdkafka leaves without a word when the coordinator is gone; closing
// finds that out within its own limit and reports it.
TEST(GroupClose, ACoordinatorThatCannotBeReachedFailsTheClose) {
  MockCluster cluster(3);
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_EQ(rd_kafka_mock_partition_set_leader(cluster.raw(), "logs", 0, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  ASSERT_EQ(rd_kafka_mock_coordinator_set(cluster.raw(), "group", "g", 2), RD_KAFKA_RESP_ERR_NO_ERROR);
  produce(cluster, "logs", numbered("a", 0, 0, 1));
  auto client = newClient(cluster, "g");
  Recorder h;
  {
    Loop loop(*client, {"logs"}, h);
    ASSERT_TRUE(h.waitSeen(1));
  }
  ASSERT_FALSE(cluster.brokerDown(2));
  auto closed = std::async(std::launch::async, [&] { return client->close().msg; });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(closed.get(), "kafka: Local: Timed out");
}

// ---- claims that cannot start ----

// The address space this process maps now, in bytes.
size_t mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * size_t(sysconf(_SC_PAGESIZE));
}

// A claim thread the system cannot start fails the generation with its
// reason instead of ending the process; the one that did start is ended
// and joined, and Cleanup still runs. Runs in a forked child whose address
// space is capped in Setup, just before the claim threads start, leaving
// room for one thread's stack (8 MiB) but not for two.
TEST(GroupClaims, AThreadThatCannotStartFailsTheGeneration) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    class Capping : public Recorder {
     public:
      error::Error Setup(kafka::Session& s) override {
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = mappedBytes() + 12 * 1024 * 1024;
        setrlimit(RLIMIT_AS, &cap);
        return Recorder::Setup(s);
      }
    } h;
    std::string report;
    try {
      MockCluster cluster;
      if (!cluster.createTopic("logs", 2)) {
        auto client = newClient(cluster, "g");
        kafka::Scope scope;
        error::Error e = client->consume(scope, {"logs"}, h);
        report = e.msg + "|claims " + std::to_string(h.claims().size()) + "|setups " +
                 std::to_string(h.setups()) + "|cleanups " + std::to_string(h.cleanups());
      }
    } catch (const std::exception& e) {
      report = std::string("thrown: ") + e.what();
    }
    (void)!write(out[1], report.data(), report.size());
    _exit(0);
  }
  close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_THAT(report, ::testing::MatchesRegex("cannot start the claim of logs/[01]: resource temporarily "
                                              "unavailable\\|claims 1\\|setups 1\\|cleanups 1"));
}

// ---- generations ----

// Three partitions: each claim on a thread of its own sees its partition in
// offset order; marks are committed within the generation and at its end,
// exactly at the partition's end; a new client of the same group resumes
// there without delivering anything again.
TEST(GroupConsume, ClaimsDeliverInOrderAndMarksCommitExactly) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 3));
  for (int32_t p = 0; p < 3; ++p) produce(cluster, "logs", numbered("a", p, 0, 40));

  {
    auto client = newClient(cluster, "g");
    Recorder h;
    {
      Loop loop(*client, {"logs"}, h);
      ASSERT_TRUE(h.waitSeen(120));
      // The automatic commit takes the marks while the generation runs.
      EXPECT_TRUE(waitUntil([&] { return committed(cluster, "g", "logs", 3) == std::vector<int64_t>{40, 40, 40}; }));
      loop.stop();
      EXPECT_EQ(loop.results(), std::vector<std::string>{""});
    }
    EXPECT_EQ(h.setups(), 1);
    EXPECT_EQ(h.cleanups(), 1);
    std::vector<Seen> seen = h.seen();
    std::map<int32_t, std::set<std::thread::id>> threads;
    for (const Seen& s : seen) {
      threads[s.partition].insert(s.thread);
      EXPECT_EQ(s.value, "a-" + std::to_string(s.partition) + "-" + std::to_string(s.offset));
      EXPECT_EQ(s.key, "k" + std::to_string(s.offset));
      EXPECT_EQ(s.topic, "logs");
    }
    for (const auto& [p, offsets] : offsetsByPartition(seen)) EXPECT_EQ(offsets, range(0, 40)) << p;
    std::set<std::thread::id> all;
    for (const auto& [p, ids] : threads) {
      EXPECT_EQ(ids.size(), 1u) << p;
      all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 3u);
    EXPECT_FALSE(client->close());
  }
  // Exactly the end of each partition: one more would skip a message, or
  // lie past the end and send the next owner back to the oldest offset.
  EXPECT_EQ(committed(cluster, "g", "logs", 3), (std::vector<int64_t>{40, 40, 40}));

  for (int32_t p = 0; p < 3; ++p) produce(cluster, "logs", numbered("a", p, 40, 5));
  auto client = newClient(cluster, "g");
  Recorder h;
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitSeen(15));
  loop.stop();
  for (const auto& [p, offsets] : offsetsByPartition(h.seen())) EXPECT_EQ(offsets, range(40, 45)) << p;
  EXPECT_EQ(committed(cluster, "g", "logs", 3), (std::vector<int64_t>{45, 45, 45}));
}

// Marking 7 and then 5 leaves 8 to commit.
TEST(GroupConsume, MarksNeverMoveBack) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  produce(cluster, "logs", numbered("a", 0, 0, 10));

  class OutOfOrder : public Recorder {
   public:
    error::Error ConsumeClaim(kafka::Session& s, kafka::Claim& c) override {
      std::vector<std::unique_ptr<kafka::ConsumerMessage>> got;
      while (got.size() < 10) {
        auto m = c.next();
        if (!m) return {};
        got.push_back(std::move(m));
      }
      s.MarkMessage(*got[7], "");
      s.MarkMessage(*got[5], "");
      marked.store(true);
      while (c.next()) {
      }
      return {};
    }
    std::atomic<bool> marked{false};
  } h;
  auto client = newClient(cluster, "g");
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(waitUntil([&] { return h.marked.load(); }));
  loop.stop();
  EXPECT_EQ(committed(cluster, "g", "logs", 1), std::vector<int64_t>{8});
}

// A handler that waits holds the end of the generation; once it goes on,
// it still gets what its stream held, then Cleanup runs and the marks are
// committed.
TEST(GroupConsume, AWaitingHandlerHoldsTheEndOfTheGeneration) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  produce(cluster, "logs", numbered("a", 0, 0, 20));
  auto client = newClient(cluster, "g");
  Recorder h;
  h.hold();
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitFor([](const Recorder& r) { return r.waiting() == 1; }));
  std::thread stopper([&] { loop.stop(); });
  // The consume call cannot return while the handler waits.
  EXPECT_FALSE(loop.waitReturned(1, 500ms));
  h.release();
  stopper.join();
  EXPECT_EQ(loop.results(), std::vector<std::string>{""});
  EXPECT_EQ(h.events(), (std::vector<std::string>{"setup", "release", "cleanup"}));
  EXPECT_EQ(offsetsByPartition(h.seen())[0], range(0, 20));
  EXPECT_EQ(committed(cluster, "g", "logs", 1), std::vector<int64_t>{20});
}

// Where a claim starts: without a committed offset at the oldest, or with
// uncommittedAtEnd at the partition's end when the generation begins, so
// that a backlog is skipped and what follows is read; a committed offset in
// range, 0 too, resumes exactly, one past the end goes back to the oldest
// either way. A start at the end is committed before its claim takes the
// first message, and only there: a member ending before its first commit
// leaves the next start where this one was, not at a later end.
TEST(GroupConsume, WhereAClaimStarts) {
  constexpr int64_t kNone = RD_KAFKA_OFFSET_INVALID;
  struct Row {
    bool atEnd;
    kafka::Assignor assignor;
    std::vector<int64_t> first;  // per partition: none committed, 5 committed, 100 committed, 0 committed
    std::vector<int64_t> committedOnceTaken;
  } rows[] = {{false, kafka::Assignor::Range, {0, 5, 0, 0}, {kNone, 5, 100, 0}},
              {true, kafka::Assignor::Range, {10, 5, 0, 0}, {10, 5, 100, 0}},
              {true, kafka::Assignor::CooperativeSticky, {10, 5, 0, 0}, {10, 5, 100, 0}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.atEnd ? "at the end" : "at the oldest") +
                 (r.assignor == kafka::Assignor::Range ? ", range" : ", cooperative-sticky"));
    MockCluster cluster;
    ASSERT_FALSE(cluster.createTopic("logs", 4));
    for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("old", p, 0, 10));
    commit(cluster, "g", "logs", {{1, 5}, {2, 100}, {3, 0}});
    ASSERT_EQ(committed(cluster, "g", "logs", 4), (std::vector<int64_t>{kNone, 5, 100, 0}));

    kafka::Config config;
    config.initial = kafka::InitialOffset::Oldest;
    config.uncommittedAtEnd = r.atEnd;
    config.assignor = r.assignor;
    Warnings warnings;
    config.report = [&warnings](const std::string& text) { warnings.add(text); };
    std::unique_ptr<kafka::GroupClient> client;
    error::Error e = kafka::GroupClient::create({cluster.bootstrap()}, "g", config, client);
    ASSERT_FALSE(e) << e.msg;
    Recorder h;
    h.hold();  // nothing marked yet
    Loop loop(*client, {"logs"}, h);
    ASSERT_TRUE(h.waitSetups(1));
    for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("new", p, 10, 3));
    // Every claim has taken its first message and holds it.
    ASSERT_TRUE(h.waitFor([](const Recorder& r) { return r.waiting() == 4; }));
    EXPECT_EQ(committed(cluster, "g", "logs", 4), r.committedOnceTaken);
    h.release();
    // Every partition's last message seen, wherever it started.
    ASSERT_TRUE(waitUntil([&] {
      std::map<int32_t, std::vector<int64_t>> seen = offsetsByPartition(h.seen());
      return std::all_of(seen.begin(), seen.end(), [](const auto& p) { return p.second.back() == 12; }) &&
             seen.size() == 4;
    }));
    loop.stop();
    std::map<int32_t, std::vector<int64_t>> seen = offsetsByPartition(h.seen());
    for (int32_t p = 0; p < 4; ++p) EXPECT_EQ(seen[p], range(r.first[size_t(p)], 13)) << p;
    // Partition 2 is left out: librdkafka does not commit an offset below
    // the one committed, not even after a reset.
    std::vector<int64_t> done = committed(cluster, "g", "logs", 4);
    EXPECT_EQ(done[0], 13);
    EXPECT_EQ(done[1], 13);
    EXPECT_EQ(done[3], 13);
    EXPECT_EQ(warnings.texts(), std::vector<std::string>{});
    EXPECT_FALSE(client->close());
  }
}

// The claims take their partitions' queues before fetching starts: an
// assignment held until its partitions' first fetch has surely answered
// still hands every message to its claim, none left in the consumer queue
// and passed by, with either assignor.
TEST(GroupConsume, MessagesFetchedBeforeTheClaimsRunReachThem) {
  for (kafka::Assignor assignor : {kafka::Assignor::Range, kafka::Assignor::CooperativeSticky}) {
    SCOPED_TRACE(assignor == kafka::Assignor::Range ? "range" : "cooperative-sticky");
    MockCluster cluster;
    ASSERT_FALSE(cluster.createTopic("logs", 2));
    for (int32_t p = 0; p < 2; ++p) produce(cluster, "logs", numbered("a", p, 0, 10));
    kafka::Config config;
    config.initial = kafka::InitialOffset::Oldest;
    config.assignor = assignor;
    std::atomic<bool> fetched{false};
    // A partition's fetch has answered once librdkafka knows its end; its
    // ten messages are then in its queue, or in the queue it is forwarded
    // to.
    config.assigned = [&fetched](rd_kafka_t* rk, const rd_kafka_topic_partition_list_t* parts) {
      fetched.store(waitUntil([&] {
        for (int i = 0; i < parts->cnt; ++i) {
          const rd_kafka_topic_partition_t& p = parts->elems[i];
          int64_t low = 0, high = RD_KAFKA_OFFSET_INVALID;
          rd_kafka_get_watermark_offsets(rk, p.topic, p.partition, &low, &high);
          kafka::QueuePtr q(rd_kafka_queue_get_partition(rk, p.topic, p.partition));
          if (high != 10 || !q || rd_kafka_queue_length(q.get()) < 10) return false;
        }
        return true;
      }, 30s));
    };
    std::unique_ptr<kafka::GroupClient> client;
    error::Error e = kafka::GroupClient::create({cluster.bootstrap()}, "g", config, client);
    ASSERT_FALSE(e) << e.msg;
    Recorder h;
    Loop loop(*client, {"logs"}, h);
    ASSERT_TRUE(h.waitSetups(1));
    ASSERT_TRUE(fetched.load()) << "the first fetch never answered";
    for (int32_t p = 0; p < 2; ++p) produce(cluster, "logs", numbered("a", p, 10, 1));
    ASSERT_TRUE(waitUntil([&] {
      std::map<int32_t, std::vector<int64_t>> seen = offsetsByPartition(h.seen());
      return seen.size() == 2 && seen[0].back() == 10 && seen[1].back() == 10;
    }));
    loop.stop();
    std::map<int32_t, std::vector<int64_t>> seen = offsetsByPartition(h.seen());
    for (int32_t p = 0; p < 2; ++p) EXPECT_EQ(seen[p], range(0, 11)) << p;
    EXPECT_FALSE(client->close());
  }
}

// A claim that returns ends the generation; the next one begins on the
// same partitions from the marked offsets.
TEST(GroupConsume, AClaimReturningEndsTheGeneration) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 2));
  for (int32_t p = 0; p < 2; ++p) produce(cluster, "logs", numbered("a", p, 0, 6));
  auto client = newClient(cluster, "g");
  Recorder h;
  h.returnAfter = 2;
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitSeen(12));
  loop.stop();
  std::vector<std::string> results = loop.results();
  EXPECT_GE(results.size(), 3u);
  EXPECT_THAT(results, ::testing::Each(""));
  EXPECT_EQ(h.setups(), h.cleanups());
  EXPECT_EQ(h.setups(), int(results.size()));
  // No offset twice, none skipped.
  for (const auto& [p, offsets] : offsetsByPartition(h.seen())) {
    std::vector<int64_t> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, range(0, 6)) << p;
  }
}

TEST(GroupConsume, EveryCodecDecodes) {
  MockCluster cluster;
  const std::vector<std::pair<std::string, tools::Codec>> codecs = {
      {"gzip", tools::Codec::Gzip}, {"snappy", tools::Codec::Snappy}, {"lz4", tools::Codec::Lz4},
      {"zstd", tools::Codec::Zstd}};
  std::vector<std::string> topics;
  for (const auto& [name, codec] : codecs) {
    ASSERT_FALSE(cluster.createTopic(name, 1));
    // Repetitive values, so that the batches really shrink.
    std::vector<Record> records = numbered(name + std::string(200, 'z'), 0, 0, 50);
    produce(cluster, name, records, codec);
    topics.push_back(name);
  }
  auto client = newClient(cluster, "g");
  Recorder h;
  Loop loop(*client, topics, h);
  ASSERT_TRUE(h.waitSeen(200));
  loop.stop();
  std::map<std::string, std::vector<std::string>> values;
  for (const Seen& s : h.seen()) values[s.topic].push_back(s.value);
  for (const auto& [name, codec] : codecs) {
    std::vector<std::string> want;
    for (const Record& r : numbered(name + std::string(200, 'z'), 0, 0, 50)) want.push_back(*r.value);
    EXPECT_EQ(values[name], want) << name;
  }
}

// Values and keys arrive byte for byte: absent, empty, binary, invalid
// UTF-8, and 3 MB, which is more than one partition fetch.
TEST(GroupConsume, PayloadsArriveIntact) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(char(i));
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  const std::vector<Record> records = {
      {std::nullopt, std::nullopt, 0},
      {std::string(), std::string(), 0},
      {binary, binary, 0},
      {std::string("\xff\xfe\xc3"), std::string("{\"msg\":\"\xc3\x28\xed\xa0\x80\"}"), 0},
      {std::string("big"), big, 0},
      {std::string("after"), std::string("last"), 0},
  };
  produce(cluster, "logs", records);
  auto client = newClient(cluster, "g");
  Recorder h;
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitSeen(records.size()));
  loop.stop();
  std::vector<Seen> seen = h.seen();
  ASSERT_EQ(seen.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(seen[i].key, records[i].key.value_or("")) << i;
    EXPECT_TRUE(seen[i].value == records[i].value.value_or("")) << i << ": " << seen[i].value.size() << " bytes";
  }
}

// A partition holding far more than one prefetch and one fetch (3 MB of
// 512-byte values): fetching stops at the bound while the handler is held
// and resumes after, and every message arrives once, in order.
TEST(GroupConsume, APartitionLongerThanItsPrefetchIsConsumedWhole) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  const int count = 6000;
  std::vector<Record> records = numbered("a", 0, 0, count);
  for (Record& r : records) r.value->resize(512, 'v');
  produce(cluster, "logs", records);
  auto client = newClient(cluster, "g");
  Recorder h;
  h.hold();
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitFor([](const Recorder& r) { return r.waiting() == 1; }));
  h.release();
  ASSERT_TRUE(h.waitSeen(count));
  loop.stop();
  std::vector<Seen> seen = h.seen();
  ASSERT_EQ(seen.size(), size_t(count));
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(seen[i].offset, i);
    ASSERT_EQ(seen[i].value, *records[i].value);
  }
}

// A second member joining ends the first member's generation (its consume
// returns an empty error) and both begin the next one on their share; no
// message is lost. When the first member closes, the other takes all.
TEST(GroupConsume, ASecondMemberRebalancesWithoutLoss) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 4));
  for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, 0, 10));
  auto first = newClient(cluster, "g");
  auto second = newClient(cluster, "g");
  Recorder h1, h2;
  auto loop1 = std::make_unique<Loop>(*first, std::vector<std::string>{"logs"}, h1);
  ASSERT_TRUE(h1.waitSeen(40));

  Loop loop2(*second, {"logs"}, h2);
  ASSERT_TRUE(loop1->waitReturned(1));
  // The mock may rebalance more than once while the second member joins.
  for (const std::string& r : loop1->results()) EXPECT_EQ(r, "");
  // Two partitions each, together all four.
  ASSERT_TRUE(h1.waitClaims(4 + 2));
  ASSERT_TRUE(h2.waitClaims(2));
  std::vector<std::pair<std::string, int32_t>> claims1 = h1.claims();
  std::set<int32_t> shared;
  for (size_t i = 4; i < claims1.size(); ++i) shared.insert(claims1[i].second);
  for (const auto& c : h2.claims()) shared.insert(c.second);
  EXPECT_GE(claims1.size(), 6u);
  EXPECT_EQ(shared, (std::set<int32_t>{0, 1, 2, 3}));
  EXPECT_GE(h1.setups(), 2);
  EXPECT_GE(h2.setups(), 1);

  for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, 10, 10));
  auto seenBy = [](std::initializer_list<Recorder*> hs) {
    std::map<int32_t, std::set<int64_t>> offsets;
    for (Recorder* h : hs) {
      for (const Seen& s : h->seen()) offsets[s.partition].insert(s.offset);
    }
    return offsets;
  };
  auto covers = [](std::map<int32_t, std::set<int64_t>> offsets, int64_t end) {
    for (int32_t p = 0; p < 4; ++p) {
      if (offsets[p] != toSet(range(0, end))) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitUntil([&] { return covers(seenBy({&h1, &h2}), 20); }));

  // The first member leaves; the second takes every partition over.
  loop1->stop();
  loop1.reset();
  EXPECT_FALSE(first->close());
  ASSERT_TRUE(h2.waitClaims(2 + 4));
  for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, 20, 1));
  EXPECT_TRUE(waitUntil([&] { return covers(seenBy({&h1, &h2}), 21); }));
  loop2.stop();
  EXPECT_THAT(loop2.results(), ::testing::Each(""));
}

// More members than partitions: the member left without a partition still
// begins its generation with Setup.
TEST(GroupConsume, AMemberWithoutPartitionsStillRunsSetup) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  produce(cluster, "logs", numbered("a", 0, 0, 1));
  auto first = newClient(cluster, "g");
  auto second = newClient(cluster, "g");
  Recorder h1, h2;
  Loop loop1(*first, {"logs"}, h1);
  ASSERT_TRUE(h1.waitSeen(1));
  Loop loop2(*second, {"logs"}, h2);
  ASSERT_TRUE(h1.waitSetups(2));
  ASSERT_TRUE(h2.waitSetups(1));
  ASSERT_TRUE(waitUntil([&] { return h1.claims().size() - 1 + h2.claims().size() >= 1; }));
  // Since the second member came, each generation gave the one partition to
  // one of two members (the mock may rebalance more than once): the member
  // left without it began its generation all the same. Claims are read
  // first, as a generation's Setup comes before its claim.
  const size_t claims = h1.claims().size() - 1 + h2.claims().size();
  const size_t setups = size_t(h1.setups() - 1 + h2.setups());
  EXPECT_GT(setups, claims);
}

// All brokers gone while a generation runs: the generation ends once the
// session has timed out, and the next one cannot begin.
TEST(GroupConsume, BrokersLostDuringARunEndWithOutOfBrokers) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  produce(cluster, "logs", numbered("a", 0, 0, 1));
  auto client = newClient(cluster, "g");
  Recorder h;
  Loop loop(*client, {"logs"}, h);
  ASSERT_TRUE(h.waitSeen(1));
  ASSERT_FALSE(cluster.brokerDown(-1));
  ASSERT_TRUE(loop.waitReturned(2, 60s));
  EXPECT_EQ(loop.results(), (std::vector<std::string>{"", failureText(KnownError::OutOfBrokers)}));
  EXPECT_EQ(h.cleanups(), 1);
  // Back up, so that closing need not wait for them.
  ASSERT_FALSE(cluster.brokerUp(-1));
}

// ---- cooperative-sticky ----

namespace {

std::unique_ptr<kafka::GroupClient> cooperativeClient(const MockCluster& cluster, const std::string& group) {
  kafka::Config config;
  config.initial = kafka::InitialOffset::Oldest;
  config.assignor = kafka::Assignor::CooperativeSticky;
  std::unique_ptr<kafka::GroupClient> client;
  error::Error e = kafka::GroupClient::create({cluster.bootstrap()}, group, config, client);
  EXPECT_FALSE(e) << e.msg;
  return client;
}

}  // namespace

TEST(Settings, TheAssignorChoosesLibrdkafkasStrategy) {
  for (auto [assignor, strategy] : {std::pair{kafka::Assignor::Range, "range"},
                                    std::pair{kafka::Assignor::CooperativeSticky, "cooperative-sticky"}}) {
    kafka::Config config;
    config.assignor = assignor;
    kafka::ConfPtr conf;
    ASSERT_FALSE(kafka::makeConf(kafka::groupSettings({"h:9092"}, "g", config), conf));
    char buf[64];
    size_t size = sizeof buf;
    ASSERT_EQ(rd_kafka_conf_get(conf.get(), "partition.assignment.strategy", buf, &size), RD_KAFKA_CONF_OK);
    EXPECT_EQ(std::string(buf), strategy);
  }
}

// A second member joins: only the partitions it takes move; the first
// member's generation goes on (no second Setup, no Cleanup, no consume
// returning) and its claims of the partitions it keeps are never started
// again. The moved partitions' marks are committed before they go, so
// every message is handled exactly once across both members; when the
// first member leaves, the second takes its partitions over the same way.
TEST(GroupConsume, ACooperativeJoinMovesOnlyThePartitionsThatChangeOwner) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 4));
  for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, 0, 10));
  auto first = cooperativeClient(cluster, "g");
  auto second = cooperativeClient(cluster, "g");
  Recorder h1, h2;
  auto loop1 = std::make_unique<Loop>(*first, std::vector<std::string>{"logs"}, h1);
  ASSERT_TRUE(h1.waitSeen(40));
  ASSERT_EQ(h1.claims().size(), 4u);

  // A stream goes on while the second member joins, so that the moved
  // partitions have marks not yet committed by the periodic commit.
  Loop loop2(*second, {"logs"}, h2);
  int64_t end = 10;
  while (h2.claims().size() < 2 && end < 10 + 900) {
    for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, int(end), 1));
    ++end;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(h2.waitClaims(2));
  for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, int(end), 10));
  end += 10;
  auto seenBy = [](std::initializer_list<Recorder*> hs) {
    std::map<int32_t, std::vector<int64_t>> offsets;
    for (Recorder* h : hs) {
      for (const Seen& s : h->seen()) offsets[s.partition].push_back(s.offset);
    }
    for (auto& [p, o] : offsets) std::sort(o.begin(), o.end());
    return offsets;
  };
  // Waits until every partition's last message was handled, then every
  // offset must have been handled once: a message handled twice shows at
  // once, not as a wait that never ends.
  auto exactly = [&seenBy, &h1, &h2](int64_t end) {
    if (!waitUntil([&] {
          std::map<int32_t, std::vector<int64_t>> offsets = seenBy({&h1, &h2});
          for (int32_t p = 0; p < 4; ++p) {
            if (offsets[p].empty() || offsets[p].back() < end - 1) return false;
          }
          return true;
        }))
      return ::testing::AssertionFailure() << "not every partition's last message came";
    std::map<int32_t, std::vector<int64_t>> offsets = seenBy({&h1, &h2});
    for (int32_t p = 0; p < 4; ++p) {
      if (offsets[p] != range(0, end))
        return ::testing::AssertionFailure() << "partition " << p << ": " << ::testing::PrintToString(offsets[p]);
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(exactly(end)) << "each offset once, none missing";

  EXPECT_EQ(h1.setups(), 1);
  EXPECT_EQ(h1.cleanups(), 0);
  EXPECT_TRUE(loop1->results().empty()) << "the first member's generation never ended";
  EXPECT_EQ(h1.claims().size(), 4u) << "no claim of the first member started again";
  std::set<int32_t> moved;
  for (const auto& c : h2.claims()) moved.insert(c.second);
  EXPECT_EQ(moved.size(), 2u);
  // The messages produced once the second member had its partitions went
  // to it alone.
  for (const Seen& s : h1.seen())
    if (s.offset >= end - 10) EXPECT_FALSE(moved.count(s.partition)) << s.partition << "/" << s.offset;

  loop1->stop();
  loop1.reset();
  EXPECT_FALSE(first->close());
  ASSERT_TRUE(h2.waitClaims(4));
  for (int32_t p = 0; p < 4; ++p) produce(cluster, "logs", numbered("a", p, int(end), 1));
  EXPECT_TRUE(exactly(end + 1)) << "each offset once, none missing";
  EXPECT_EQ(h2.setups(), 1);
  EXPECT_EQ(h2.claims().size(), 4u);
  loop2.stop();
  EXPECT_THAT(loop2.results(), ::testing::Each(""));
}
