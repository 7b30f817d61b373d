// What the endpoint shows of delivery while the node goes away and comes
// back: the pipeline and its client against the stand-in, wired to the
// service's registry as the service wires them, the exposition read by the
// Prometheus client's own parser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cmd/veldrin/observe.h"
#include "pkgs/es/pipeline.h"
#include "pkgs/metrics/exposition.h"
#include "pkgs/metrics/process.h"
#include "pkgs/metrics/registry.h"
#include "tests/support/es.h"
#include "tests/support/prometheus.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"
#include "tools/es-standin/es_standin.h"

using namespace std::chrono_literals;

namespace {

// The service's wiring of a pipeline into the registry, undone before the
// pipeline goes (the service never lets it go; a test does).
class Watched {
 public:
  explicit Watched(es::Pipeline& p) { observe::watchDelivery(p); }
  ~Watched() {
    metrics::Registry& r = metrics::registry();
    r.setQueue({}, 0);
    r.setNodes({});
    r.setIdle({});
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
};

std::unique_ptr<es::Pipeline> startPipeline(const tools::EsStandin& node, es::Timing timing,
                                            es::DeliveryMode mode) {
  es::Delivery d;
  d.mode = mode;
  std::unique_ptr<es::Pipeline> p;
  if (error::Error err = es::Pipeline::start(node.url(), 10, 1, p, timing, d)) throw std::runtime_error(err.msg);
  return p;
}

void put(es::Pipeline& p, int i) {
  auto d = std::make_unique<es::LogData>();
  d->Topic = "web";
  d->Data = std::to_string(i);
  d->Id = es::documentId(0, i, 0);  // as a claim names it; a node refuses an empty id
  p.queue().put(std::move(d));
}

// The endpoint's samples now, as the Prometheus client reads them.
std::map<std::string, double> scrape(const TempDir& dir) {
  return parsedSamples(dir, metrics::exposition(metrics::registry(), metrics::readProcess(), "test"));
}

double nodeUp(const std::map<std::string, double>& s, const tools::EsStandin& node) {
  auto it = s.find("veldrin_es_node_up{node=\"" + node.url() + "\"}");
  return it == s.end() ? -1 : it->second;
}

bool up() { return metrics::registry().nodes().at(0).up; }

// The health checks (HEAD requests) the node has had.
size_t headsAt(const tools::EsStandin& node) {
  size_t n = 0;
  for (const auto& r : node.requests()) n += r.method == "HEAD";
  return n;
}

// The readiness verdict on the registry's view were it judged past the
// quiet time Elasticsearch is allowed, in a running generation.
metrics::Verdict readyLater() {
  metrics::ReadyView v = metrics::registry().readyView();
  v.generation = true;
  v.claims = 1;
  v.now += metrics::kEsQuiet + 1'000'000'000;
  return metrics::readiness(v);
}

}  // namespace

// At least once, a batch is retried through the outage; the pick that
// finds the node dead flags it alive again each time, which must not show
// as the node coming and going.
TEST(MetricsDelivery, NodeUpFollowsTheNodeThroughAnOutageAtLeastOnce) {
  TempDir dir;
  auto node = std::make_unique<tools::EsStandin>();
  const uint16_t port = node->port();
  const std::string url = node->url();
  auto p = startPipeline(*node, generousTiming(), es::DeliveryMode::AtLeastOnce);
  Watched watched(*p);
  put(*p, 0);
  ASSERT_TRUE(node->waitIndexed(1, 30s));
  EXPECT_EQ(nodeUp(scrape(dir), *node), 1);

  node.reset();  // gone: connections refused
  put(*p, 1);
  ASSERT_TRUE(waitUntil([] { return !up(); }, 30s));
  // A few seconds of retries, each with its pick, forced check and back-off.
  int ups = 0, reads = 0;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++reads) {
    ups += up();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ups, 0) << "read up " << ups << " times of " << reads << " while the node was gone";
  const auto gone = scrape(dir);
  EXPECT_EQ(gone.at("veldrin_es_node_up{node=\"" + url + "\"}"), 0);
  EXPECT_GT(gone.at("veldrin_delivery_blocked_seconds{}"), 0);

  node = std::make_unique<tools::EsStandin>(tools::EsStandin::Options{port, {}});  // back on the same port
  ASSERT_TRUE(node->waitIndexed(1, 60s)) << "the retried batch goes through";
  ASSERT_TRUE(waitUntil([&] { return p->queue().bytes() == 0; }, 30s));
  const auto back = scrape(dir);
  EXPECT_EQ(nodeUp(back, *node), 1);
  EXPECT_EQ(back.at("veldrin_delivery_blocked_seconds{}"), 0);
}

// The default mode drops what failed: once the node is back, nothing is
// left to send, so no request ends the failing run. The node answering
// while nothing waits does.
TEST(MetricsDelivery, BlockedReadsZeroOnceTheNodeAnswersAndNothingWaits) {
  TempDir dir;
  auto node = std::make_unique<tools::EsStandin>();
  const uint16_t port = node->port();
  es::Timing t = generousTiming();
  t.healthEvery = 200ms;  // regular checks, so that only the idle rule is at stake
  auto p = startPipeline(*node, t, es::DeliveryMode::BestEffort);
  Watched watched(*p);
  put(*p, 0);
  ASSERT_TRUE(node->waitIndexed(1, 30s));
  ASSERT_EQ(p->waitDelivered(30s), 0u);
  EXPECT_EQ(metrics::registry().deliveryBlockedSeconds(), 0);

  node.reset();
  put(*p, 1);
  ASSERT_EQ(p->waitDelivered(30s), 0u) << "dropped";
  EXPECT_GT(metrics::registry().deliveryBlockedSeconds(), 0);

  node = std::make_unique<tools::EsStandin>(tools::EsStandin::Options{port, {}});
  EXPECT_TRUE(waitUntil([] { return metrics::registry().deliveryBlockedSeconds() == 0; }, 30s))
      << "still " << metrics::registry().deliveryBlockedSeconds() << " s with the node answering checks";
  EXPECT_EQ(scrape(dir).at("veldrin_delivery_blocked_seconds{}"), 0);
  for (const auto& r : node->requests()) EXPECT_EQ(r.method, "HEAD") << "no document was sent to end it";
}

// A node that answers its checks while every _bulk fails still blocks the
// documents it holds: only their delivery ends the run.
TEST(MetricsDelivery, BlockedCountsOnWhileABatchWaitsThoughChecksPass) {
  tools::EsStandin node;
  es::Timing t = generousTiming();
  t.healthEvery = 100ms;
  auto p = startPipeline(node, t, es::DeliveryMode::AtLeastOnce);
  Watched watched(*p);
  node.setBulkFault(tools::Fault{tools::FaultStatus::unavailable, {}});  // every _bulk; HEAD answers 200
  put(*p, 0);
  ASSERT_TRUE(waitUntil([] { return metrics::registry().deliveryBlockedSeconds() > 0; }, 30s));
  auto heads = [&] { return headsAt(node); };
  const size_t before = heads();
  double last = 0;
  bool growing = true;
  // Watched until three checks have passed and 1.5 s are counted, however
  // slowly a busy machine runs the checks.
  const bool seen = waitUntil([&] {
    const double now = metrics::registry().deliveryBlockedSeconds();
    growing = growing && now >= last;
    last = now;
    return heads() >= before + 3 && now >= 1.5;
  }, 30s);
  EXPECT_TRUE(seen) << "checks passed meanwhile: " << heads() - before << ", blocked " << last << " s";
  EXPECT_TRUE(growing) << "went back to 0 while the batch waited";
  EXPECT_GE(last, 1.5);

  node.setBulkFault(std::nullopt);
  ASSERT_TRUE(node.waitIndexed(1, 60s));
  EXPECT_TRUE(waitUntil([] { return metrics::registry().deliveryBlockedSeconds() == 0; }, 30s));
}

// An idle service learns that the node is back only from a check: while a
// node is down it is checked every recheckEvery, not at the next regular
// check, so readiness returns within that of the node answering.
TEST(MetricsDelivery, ReadinessReturnsWithinARecheckOfTheNodeAnswering) {
  auto node = std::make_unique<tools::EsStandin>();
  const uint16_t port = node->port();
  es::Timing t = generousTiming();
  t.healthEvery = 60s;
  t.recheckEvery = 100ms;
  std::unique_ptr<es::Client> c;
  ASSERT_FALSE(es::Client::create(node->url(), c, t));
  es::HttpConn conn;
  node.reset();
  EXPECT_TRUE(c->index(conn, "web", "_doc", "{}").err);
  EXPECT_FALSE(c->up(0));
  EXPECT_FALSE(readyLater().ok) << "an outage this long makes the service unready";
  std::this_thread::sleep_for(500ms);  // a few rechecks find it still down
  EXPECT_FALSE(c->up(0));
  EXPECT_FALSE(readyLater().ok);

  node = std::make_unique<tools::EsStandin>(tools::EsStandin::Options{port, {}});
  // Far below the regular period: only a recheck can see the node in time.
  const auto bound = t.healthEvery / 4;
  EXPECT_TRUE(waitUntil([] { return readyLater().ok; }, bound)) << readyLater().reason;
  EXPECT_TRUE(c->up(0));
  EXPECT_TRUE(c->alive(0));
  EXPECT_EQ(metrics::registry().readyView().esFailingSince, 0);
}

// Without a node down, the checks keep their regular period.
TEST(MetricsDelivery, NoRecheckWhileTheNodeIsUp) {
  tools::EsStandin node;
  es::Timing t = generousTiming();
  t.healthEvery = 60s;
  t.recheckEvery = 50ms;
  std::unique_ptr<es::Client> c;
  ASSERT_FALSE(es::Client::create(node.url(), c, t));
  const size_t atStart = node.requests().size();  // the start-up and initial checks
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(node.requests().size(), atStart);
  EXPECT_TRUE(c->up(0));
}

// The service asks for rechecks only where a readiness probe is served.
TEST(MetricsDelivery, RechecksOnlyWithAnEndpoint) {
  const es::Timing plain, without = observe::esTiming(false), with = observe::esTiming(true);
  EXPECT_EQ(without.recheckEvery, plain.recheckEvery);
  EXPECT_EQ(without.healthEvery, plain.healthEvery);
  EXPECT_EQ(with.healthEvery, plain.healthEvery);
  EXPECT_GT(with.recheckEvery.count(), 0);
  EXPECT_LT(with.recheckEvery, with.healthEvery / 4);
}

// A node that answers its checks but takes no write: each write ends by
// its limit and fails, Elasticsearch answers all the same, and delivery
// makes no progress, which readiness tells once that has gone on for the
// stall; in either mode.
TEST(MetricsDelivery, ANodeThatTakesNoWriteMakesTheServiceUnready) {
  for (const es::DeliveryMode mode : {es::DeliveryMode::BestEffort, es::DeliveryMode::AtLeastOnce}) {
    SCOPED_TRACE(mode == es::DeliveryMode::AtLeastOnce ? "at least once" : "best effort");
    tools::EsStandin node;
    node.hold(tools::Method::post);
    es::Timing t = generousTiming();
    t.recheckEvery = 50ms;
    t.timeoutHold = 0ms;  // each document waits out its limit: one is always in hand
    es::Delivery d;
    d.mode = mode;
    d.requestLimit = 300ms;
    std::unique_ptr<es::Pipeline> p;
    ASSERT_FALSE(es::Pipeline::start(node.url(), 10, 1, p, t, d));
    Watched watched(*p);
    struct Release {
      tools::EsStandin& node;
      ~Release() { node.release(); }
    } release{node};
    for (int i = 0; i < 10; ++i) put(*p, i);
    ASSERT_TRUE(waitUntil([] { return metrics::registry().deliveryBlockedSeconds() > 0; }, 30s));
    auto heads = [&] { return headsAt(node); };
    const size_t before = heads();
    ASSERT_TRUE(waitUntil([&] { return heads() >= before + 2; }, 30s)) << "checks pass meanwhile";

    // Each write's time-out counts as a failed contact until the next
    // check passes: taken between the two, the view shows a node that
    // answers.
    metrics::ReadyView v;
    ASSERT_TRUE(waitUntil([&] {
      v = metrics::registry().readyView();
      return v.esFailingSince == 0;
    }, 30s)) << "the node answers its checks";
    v.generation = true;
    v.claims = 1;
    EXPECT_TRUE(metrics::readiness(v).ok) << metrics::readiness(v).reason;
    v.now += metrics::kDeliveryStall + 1'000'000'000;
    EXPECT_THAT(metrics::readiness(v).reason, ::testing::StartsWith("delivery has made no progress for 6"));
  }
}

// The stall is told once per run of failures, and only past its length.
TEST(MetricsDelivery, AStallIsToldOncePerRun) {
  metrics::Registry r;
  EXPECT_EQ(r.stallToTell(metrics::steadyNow() + 3600'000'000'000), 0) << "not blocked";
  r.deliveryProgress(false);
  const metrics::Nanos began = metrics::steadyNow();
  EXPECT_EQ(r.stallToTell(began + metrics::kDeliveryStall / 2), 0);
  EXPECT_GE(r.stallToTell(began + metrics::kDeliveryStall + 1'000'000'000), metrics::kDeliveryStall);
  EXPECT_EQ(r.stallToTell(began + metrics::kDeliveryStall + 2'000'000'000), 0) << "told already";
  r.deliveryProgress(true);
  r.deliveryProgress(false);
  const metrics::Nanos again = metrics::steadyNow();
  EXPECT_GT(r.stallToTell(again + metrics::kDeliveryStall + 1'000'000'000), 0) << "a new run";
}
