// The metrics package's decisions and readings, and its exposition read by
// the Prometheus tools themselves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "pkgs/metrics/counters.h"
#include "pkgs/metrics/exposition.h"
#include "pkgs/metrics/probes.h"
#include "pkgs/metrics/process.h"
#include "pkgs/metrics/registry.h"
#include "pkgs/metrics/request_head.h"
#include "pkgs/metrics/server.h"
#include "pkgs/metrics/statistics.h"
#include "tests/support/prometheus.h"
#include "tests/support/tempdir.h"

using ::testing::HasSubstr;
using metrics::Nanos;

namespace {

constexpr Nanos kSec = 1'000'000'000;

}  // namespace

TEST(MetricsProbes, Health) {
  const Nanos now = 1000 * kSec;
  struct Case {
    const char* what;
    metrics::HealthView view;
    bool ok;
    const char* reason;  // a part of it
  };
  auto view = [&](std::vector<metrics::StepState> workers, Nanos intakeLast = 0, bool intakeGone = false) {
    return metrics::HealthView{now, intakeLast, 60 * kSec, intakeGone, std::move(workers)};
  };
  const Case cases[] = {
      {"nothing started yet", view({}), true, ""},
      {"idle workers, intake served lately", view({{}, {}}, now - 2 * kSec), true, ""},
      {"intake silent past its limit", view({{}}, now - 61 * kSec), false, "has not served Kafka for 61 s"},
      {"intake ended", view({{}}, now, true), false, "consume loop has ended"},
      {"a worker ended", view({{}, {"", 0, 0, true}}), false, "index worker 2: has ended"},
      {"a request within its limit and the slack", view({{"a bulk request", now - 64 * kSec, 60 * kSec}}), true, ""},
      {"a request past its limit and the slack", view({{"a bulk request", now - 66 * kSec, 60 * kSec}}), false,
       "index worker 1: stuck in a bulk request for 66 s (its limit is 60 s)"},
      {"a step without a limit is never stuck", view({{"a request", now - 3600 * kSec, 0}}), true, ""},
  };
  for (const Case& c : cases) {
    metrics::Verdict v = metrics::health(c.view);
    EXPECT_EQ(v.ok, c.ok) << c.what;
    EXPECT_THAT(v.reason, HasSubstr(c.reason)) << c.what;
    EXPECT_EQ(v.reason.find('\n'), std::string::npos) << c.what;
  }
}

TEST(MetricsProbes, Readiness) {
  const Nanos now = 1000 * kSec;
  struct Case {
    const char* what;
    metrics::ReadyView view;
    bool ok;
    const char* reason;
  };
  const Case cases[] = {
      {"joining", {now, false, 0, now, 0}, false, "joining the consumer group"},
      {"a generation without partitions", {now, true, 0, now, 0}, false, "no partitions assigned"},
      {"running, answered lately", {now, true, 3, now - kSec, 0}, true, ""},
      {"running, quiet for long but the last contact answered", {now, true, 1, now - 600 * kSec, 0}, true, ""},
      {"failing, but an answer within 30 s", {now, true, 1, now - 20 * kSec, now - 10 * kSec}, true, ""},
      {"failing with no answer for 40 s", {now, true, 1, now - 40 * kSec, now - 35 * kSec}, false,
       "Elasticsearch failing since 35 s ago"},
      {"failing and never answered", {now, true, 1, 0, now - kSec}, false, "Elasticsearch failing"},
      {"answering, delivery blocked a while", {now, true, 1, now, 0, now - 59 * kSec}, true, ""},
      {"answering, delivery blocked past the stall", {now, true, 1, now, 0, now - 61 * kSec}, false,
       "delivery has made no progress for 61 s"},
  };
  for (const Case& c : cases) {
    metrics::Verdict v = metrics::readiness(c.view);
    EXPECT_EQ(v.ok, c.ok) << c.what;
    EXPECT_THAT(v.reason, HasSubstr(c.reason)) << c.what;
  }
}

TEST(MetricsCounters, RetryReasons) {
  struct Case {
    long status;
    bool undecodable;
    metrics::RetryReason want;
  };
  const Case cases[] = {
      {0, false, metrics::RetryReason::Unreachable},   {429, false, metrics::RetryReason::Throttled},
      {503, false, metrics::RetryReason::ServerError}, {500, true, metrics::RetryReason::ServerError},
      {401, false, metrics::RetryReason::Unauthorized}, {403, false, metrics::RetryReason::Unauthorized},
      {200, true, metrics::RetryReason::Undecodable},  {404, false, metrics::RetryReason::Other},
  };
  for (const Case& c : cases)
    EXPECT_EQ(metrics::retryReason(c.status, c.undecodable), c.want) << c.status << " " << c.undecodable;
}

TEST(MetricsStatistics, AssignedPartitionsOnly) {
  // Trimmed from librdkafka 2.0.2's statistics of a consumer.
  const std::string json = R"({"name":"rdkafka#consumer-1","type":"consumer","ts":123,"topics":{
    "app":{"topic":"app","partitions":{
      "0":{"partition":0,"desired":true,"fetch_state":"active","hi_offset":8,"committed_offset":5,"consumer_lag":3},
      "1":{"partition":1,"desired":false,"fetch_state":"none","committed_offset":2,"consumer_lag":0},
      "2":{"partition":2,"desired":true,"fetch_state":"active","committed_offset":-1001,"consumer_lag":-1},
      "-1":{"partition":-1,"desired":false,"committed_offset":-1001,"consumer_lag":-1}}},
    "web":{"topic":"web","partitions":{
      "4":{"partition":4,"desired":true,"committed_offset":0,"consumer_lag":12}}}}})";
  std::vector<metrics::PartitionStat> got;
  ASSERT_TRUE(metrics::readStatistics(json, got));
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return std::tie(a.topic, a.partition) < std::tie(b.topic, b.partition); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::tie(got[0].topic, got[0].partition, got[0].lag, got[0].committed), std::make_tuple("app", 0, 3, 5));
  EXPECT_EQ(std::tie(got[1].topic, got[1].partition, got[1].lag, got[1].committed), std::make_tuple("app", 2, -1, -1));
  EXPECT_EQ(std::tie(got[2].topic, got[2].partition, got[2].lag, got[2].committed), std::make_tuple("web", 4, 12, 0));

  std::vector<metrics::PartitionStat> kept = got;
  EXPECT_FALSE(metrics::readStatistics("{\"topics\":", kept));
  EXPECT_EQ(kept.size(), 3u) << "an unreadable text keeps what was there";
  EXPECT_TRUE(metrics::readStatistics(R"({"topics":{"app":{"partitions":[]}}})", kept));
  EXPECT_TRUE(kept.empty());
}

TEST(MetricsProcess, ParsesStatWithAnAwkwardCommandName) {
  // The name holds blanks and a ')': fields are counted from the last one.
  const std::string stat =
      "4242 (vel) (d rin) S 1 2 3 4 5 6 7 8 9 10 250 150 7 7 20 0 8 0 5000 123456789 300 18446744073709551615 1 1 0\n";
  metrics::ProcessStats p;
  ASSERT_TRUE(metrics::parseStat(stat, 100, 4096, 1'700'000'000, p));
  EXPECT_DOUBLE_EQ(p.cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(p.startTimeSeconds, 1'700'000'050.0);
  EXPECT_EQ(p.residentBytes, 300u * 4096);
  EXPECT_FALSE(metrics::parseStat("4242 (short) S 1 2 3", 100, 4096, 0, p));
  EXPECT_FALSE(metrics::parseStat("no name at all", 100, 4096, 0, p));

  EXPECT_DOUBLE_EQ(metrics::parseBootTime("cpu  1 2 3\nintr 5\nbtime 1765879200\nprocesses 9\n"), 1765879200.0);
  EXPECT_DOUBLE_EQ(metrics::parseBootTime("cpu 1\n"), 0.0);

  // This very process, read from /proc.
  metrics::ProcessStats self = metrics::readProcess();
  EXPECT_GT(self.residentBytes, 1u << 20);
  EXPECT_GE(self.openFds, 3u);
  EXPECT_NEAR(self.startTimeSeconds, double(time(nullptr)), 600.0);
}

TEST(MetricsServer, ListenValues) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"localhost:0", true, "localhost", 0},
      {"[::1]:9464", true, "[::1]", 9464},         {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},                 {":9464", false, "", 0},
      {"127.0.0.1:", false, "", 0},                {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},              {"127.0.0.1:94x", false, "", 0},
      {"::1:9464", false, "", 0},                  {"[::1:9464", false, "", 0},
      {"a b:9464", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<metrics::Listen> l = metrics::parseListen(c.text);
    ASSERT_EQ(l.has_value(), c.ok) << c.text;
    if (!l) continue;
    EXPECT_EQ(l->host, c.host) << c.text;
    EXPECT_EQ(l->port, c.port) << c.text;
  }
}

TEST(MetricsServer, RequestHeads) {
  using State = metrics::RequestHead::State;
  struct Case {
    const char* in;
    State state;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::Complete, "GET", "/metrics"},
      {"GET /metrics?name[]=x#f HTTP/1.0\r\n\r\n", State::Complete, "GET", "/metrics"},
      {"POST /healthz HTTP/1.1\n\n", State::Complete, "POST", "/healthz"},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", State::Incomplete, "", ""},
      {"GET /metr", State::Incomplete, "", ""},
      {"", State::Incomplete, "", ""},
      {"hello\r\n", State::Malformed, "", ""},  // known before the head ends
      {"GET /metrics\r\n\r\n", State::Malformed, "", ""},
      {"GET  /metrics HTTP/1.1\r\n\r\n", State::Malformed, "", ""},
      {" /metrics HTTP/1.1\r\n\r\n", State::Malformed, "", ""},
      {"GET /metrics HTTP/2.0\r\n\r\n", State::Malformed, "", ""},
      {"GET /metrics HTTP/1.1 x\r\n\r\n", State::Malformed, "", ""},
      {"\r\n\r\n", State::Malformed, "", ""},
  };
  for (const Case& c : cases) {
    const metrics::RequestHead h = metrics::readRequestHead(c.in);
    EXPECT_EQ(h.state, c.state) << c.in;
    EXPECT_EQ(h.method, c.method) << c.in;
    EXPECT_EQ(h.path, c.path) << c.in;
  }
}

TEST(MetricsExposition, PromtoolAndThePythonParserReadWhatItWrites) {
  metrics::Registry r;
  r.setTopics({"app", "web", "app"});
  ASSERT_EQ(r.topics().size(), 2u) << "a topic named twice counts once";
  metrics::TopicCounters* app = r.topic("app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(r.topic("nope"), nullptr);
  for (int i = 0; i < 7; ++i) metrics::consumed(app);
  for (int i = 0; i < 4; ++i) metrics::counted(app, metrics::Fate::Indexed);
  metrics::counted(app, metrics::Fate::Conflict);
  metrics::counted(app, metrics::Fate::DeadLettered);
  metrics::retried(app, metrics::RetryReason::Throttled);
  metrics::counted(nullptr, metrics::Fate::Indexed);  // counts nothing, harms nothing
  r.requestDone(std::chrono::milliseconds(3), true);
  r.requestDone(std::chrono::milliseconds(70), true);
  r.requestDone(std::chrono::seconds(100), false);
  r.kafkaStatistics(R"({"topics":{"app":{"partitions":{"1":{"partition":1,"desired":true,"committed_offset":40,"consumer_lag":2}}}}})");
  r.setQueue([] { return size_t(17); }, 100);
  r.setNodes([] { return std::vector<metrics::NodeState>{{"http://user:xxxxx@es-1:9200", true}, {"http://odd\"\\node", false}}; });

  const std::string text = metrics::exposition(r, metrics::readProcess(), "1.2.3");
  TempDir dir;
  EXPECT_EQ(promtoolProblems(dir, text), "") << text;
  const std::map<std::string, double> s = parsedSamples(dir, text);
  auto at = [&](const std::string& key) {
    auto it = s.find(key);
    EXPECT_NE(it, s.end()) << key << " missing in\n" << text;
    return it == s.end() ? -1.0 : it->second;
  };
  EXPECT_EQ(at(R"(veldrin_messages_consumed_total{topic="app"})"), 7);
  EXPECT_EQ(at(R"(veldrin_messages_consumed_total{topic="web"})"), 0);
  EXPECT_EQ(at(R"(veldrin_documents_total{outcome="indexed",topic="app"})"), 4);
  EXPECT_EQ(at(R"(veldrin_documents_total{outcome="conflict",topic="app"})"), 1);
  EXPECT_EQ(at(R"(veldrin_documents_total{outcome="dead_lettered",topic="app"})"), 1);
  EXPECT_EQ(at(R"(veldrin_documents_total{outcome="failed",topic="app"})"), 0);
  EXPECT_EQ(at(R"(veldrin_documents_total{outcome="skipped",topic="web"})"), 0);
  EXPECT_EQ(at(R"(veldrin_index_retries_total{reason="throttled",topic="app"})"), 1);
  EXPECT_EQ(at(R"(veldrin_queue_documents{})"), 17);
  EXPECT_EQ(at(R"(veldrin_queue_capacity{})"), 100);
  EXPECT_EQ(at(R"(veldrin_index_request_duration_seconds_bucket{le="0.005"})"), 1);
  EXPECT_EQ(at(R"(veldrin_index_request_duration_seconds_bucket{le="0.1"})"), 2);
  EXPECT_EQ(at(R"(veldrin_index_request_duration_seconds_bucket{le="60"})"), 2);
  EXPECT_EQ(at(R"(veldrin_index_request_duration_seconds_bucket{le="+Inf"})"), 3);
  EXPECT_EQ(at(R"(veldrin_index_request_duration_seconds_count{})"), 3);
  EXPECT_NEAR(at(R"(veldrin_index_request_duration_seconds_sum{})"), 100.073, 1e-9);
  EXPECT_EQ(at(R"(veldrin_consumer_lag{partition="1",topic="app"})"), 2);
  EXPECT_EQ(at(R"(veldrin_committed_offset{partition="1",topic="app"})"), 40);
  EXPECT_EQ(at(R"(veldrin_es_node_up{node="http://user:xxxxx@es-1:9200"})"), 1);
  EXPECT_EQ(at("veldrin_es_node_up{node=\"http://odd\"\\node\"}"), 0) << "escaped and read back";
  EXPECT_EQ(at(R"(veldrin_build_info{version="1.2.3"})"), 1);
  EXPECT_GT(at("process_resident_memory_bytes{}"), 0);
  EXPECT_GT(at("process_open_fds{}"), 0);
  EXPECT_GT(at("process_start_time_seconds{}"), 1.6e9);
  EXPECT_GE(at("process_cpu_seconds_total{}"), 0);
  EXPECT_GT(at("veldrin_delivery_blocked_seconds{}"), -1);
}

TEST(MetricsRegistry, DeliveryBlockedFromTheFirstFailureUntilProgress) {
  metrics::Registry r;
  EXPECT_EQ(r.deliveryBlockedSeconds(), 0);
  r.deliveryProgress(false);
  const metrics::Nanos first = metrics::steadyNow();
  while (metrics::steadyNow() - first < 20'000'000) r.deliveryProgress(false);  // later failures move nothing
  EXPECT_GE(r.deliveryBlockedSeconds(), 0.02);
  r.deliveryProgress(true);
  EXPECT_EQ(r.deliveryBlockedSeconds(), 0);

  EXPECT_FALSE(metrics::readiness(r.readyView()).ok);
  r.generation(true);
  r.claims(1);
  r.esContact(true);
  EXPECT_TRUE(metrics::readiness(r.readyView()).ok);
  r.claims(-1);
  EXPECT_EQ(metrics::readiness(r.readyView()).reason, "no partitions assigned");
}

// An answer ends a failing run only when no document waits: one that does
// is blocked until it is delivered.
TEST(MetricsRegistry, DeliveryBlockedEndsOnAnAnswerOnlyWhenNothingWaits) {
  struct Case {
    const char* what;
    std::function<bool()> idle;  // the wiring's; empty: none
    bool answered;
    bool cleared;
  };
  const Case cases[] = {
      {"answered, nothing waits", [] { return true; }, true, true},
      {"answered, documents wait", [] { return false; }, true, false},
      {"answered, no one says", {}, true, false},
      {"no answer, nothing waits", [] { return true; }, false, false},
  };
  for (const Case& c : cases) {
    metrics::Registry r;
    r.setIdle(c.idle);
    r.deliveryProgress(false);
    r.esContact(c.answered);
    EXPECT_EQ(r.deliveryBlockedSeconds() == 0, c.cleared) << c.what;
  }
}
