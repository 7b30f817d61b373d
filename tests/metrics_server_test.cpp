// The metrics endpoint's HTTP server on loopback: its routes, and clients
// that are slow, silent, many or oversized.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkgs/metrics/routes.h"
#include "pkgs/metrics/server.h"
#include "tests/support/http_get.h"
#include "tests/support/prometheus.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t fdCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Descriptors this process may open, raised towards want if it can be.
size_t fdRoom(size_t want) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < want) {
    l.rlim_cur = std::min<rlim_t>(want, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
    getrlimit(RLIMIT_NOFILE, &l);
  }
  return size_t(l.rlim_cur);
}

// Clients that each send a request a byte a second, and connect again when
// the server cuts them, for as long as they live.
class Tricklers {
 public:
  Tricklers(int port, int count)
      : thread_([port, count](std::stop_token stop) {
          const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: yes\r\n\r\n";
          struct Client {
            std::unique_ptr<RawConn> conn;
            size_t next = 0;
          };
          std::vector<Client> clients(static_cast<size_t>(count));
          const auto pause = std::chrono::milliseconds(1000 / count);
          for (size_t i = 0; !stop.stop_requested(); i = (i + 1) % clients.size()) {
            Client& c = clients[i];
            if (!c.conn || c.next == request.size() || !c.conn->send(request.substr(c.next, 1))) {
              c.conn = std::make_unique<RawConn>(port);
              c.next = 0;
            } else {
              ++c.next;
            }
            std::this_thread::sleep_for(pause);
          }
        }) {}

 private:
  std::jthread thread_;
};

// A server on a free port over its own registry, with a short request
// time-out so that slow clients are cut quickly.
class MetricsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.setTopics({"app"});
    limits_.requestTimeoutMs = 1000;
    ASSERT_FALSE(metrics::Server::start(
        "127.0.0.1:0", [this](std::string_view path) { return routes_(path); }, server_, limits_));
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }

  metrics::Registry registry_;
  metrics::Routes routes_{registry_};
  metrics::ServerLimits limits_;
  std::unique_ptr<metrics::Server> server_;
  int port_ = 0;
};

}  // namespace

TEST_F(MetricsServer, Routes) {
  HttpAnswer m = httpGet(port_, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_THAT(m.head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  EXPECT_THAT(m.body, HasSubstr("veldrin_messages_consumed_total{topic=\"app\"} 0\n"));
  EXPECT_EQ(httpGet(port_, "/metrics?name[]=x").status, 200) << "a query changes nothing";

  // Nothing has joined: alive (no thread is stuck), not ready.
  HttpAnswer h = httpGet(port_, "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok\n");
  HttpAnswer r = httpGet(port_, "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "joining the consumer group\n");
  registry_.generation(true);
  registry_.claims(1);
  registry_.esContact(true);
  EXPECT_EQ(httpGet(port_, "/readyz").status, 200);
  registry_.intakeEnded();
  h = httpGet(port_, "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "intake: the consume loop has ended\n");

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"GET", "/metrics/x"}, {"GET", "/metricsx"}, {"GET", "/../etc/passwd"},
           {"POST", "/metrics"}, {"PUT", "/healthz"}, {"DELETE", "/readyz"}})
    EXPECT_EQ(httpRequest(port_, method, path).status, 404) << method << " " << path;
}

TEST_F(MetricsServer, SilentClientsAreCutAndHoldNothing) {
  const size_t threadsBefore = threadCount();
  // More silent connections than threads and queue together.
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(silent.back()->ok());
  }
  EXPECT_EQ(threadCount(), threadsBefore) << "no thread per connection";
  // Each is closed by the server without an answer; none is held for good.
  for (auto& c : silent) {
    std::optional<std::string> got = c->readToClose(60s);
    ASSERT_TRUE(got.has_value()) << "a silent client still held";
    EXPECT_NE(parseAnswer(*got).status, 200);
  }
  EXPECT_EQ(httpGet(port_, "/metrics").status, 200) << "served again once they are gone";
}

TEST_F(MetricsServer, TricklingClientsHoldOneConnectionEachAndOnlyUpToTheSizeLimit) {
  // A client sending its request a byte a second: others are served meanwhile.
  RawConn slow(port_);
  ASSERT_TRUE(slow.ok());
  std::atomic<bool> stop{false};
  std::jthread bytes([&] {
    for (char c : std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      if (stop || !slow.send(std::string(1, c))) return;
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return httpGet(port_, "/healthz").status == 200; }, 30s));
  EXPECT_EQ(httpGet(port_, "/metrics").status, 200);
  stop = true;

  // One that never ends its headers, trickling faster: refused once it
  // passes the size limit, so what it can hold is bounded.
  RawConn endless(port_);
  ASSERT_TRUE(endless.ok());
  ASSERT_TRUE(endless.send("GET /metrics HTTP/1.1\r\nX-Endless: "));
  size_t sent = 0;
  while (sent < 1024 * 1024 && endless.send(std::string(64, 'x'))) {
    sent += 64;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(sent, 1024u * 1024) << "the server kept reading";
  std::optional<std::string> got = endless.readToClose(60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(parseAnswer(*got).status, 200);
}

TEST_F(MetricsServer, OversizedRequestIsRefused) {
  RawConn big(port_);
  ASSERT_TRUE(big.ok());
  // 1 MiB of headers; the server must not read them all in.
  std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 1024; ++i) request += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  request += "\r\n";
  big.send(request);  // may fail part way once the server closes
  std::optional<std::string> got = big.readToClose(60s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(parseAnswer(*got).status, 200);
  EXPECT_EQ(httpGet(port_, "/healthz").status, 200) << "the server goes on";
}

TEST(MetricsServerStart, UnusableListenValues) {
  std::unique_ptr<metrics::Server> first;
  ASSERT_FALSE(metrics::Server::start("127.0.0.1:0", [](std::string_view) { return metrics::Reply{}; }, first));
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  struct Case {
    std::string listen, error;
  };
  const Case cases[] = {
      {"nonsense", "invalid metrics setting listen \"nonsense\": want host:port"},
      {"127.0.0.1:70000", "invalid metrics setting listen \"127.0.0.1:70000\": want host:port"},
      {taken, "metrics endpoint on " + taken + ": "},
      {"192.0.2.1:9464", "metrics endpoint on 192.0.2.1:9464: "},  // not an address of this machine
  };
  for (const Case& c : cases) {
    std::unique_ptr<metrics::Server> s;
    error::Error err = metrics::Server::start(
        c.listen, [](std::string_view) { return metrics::Reply{}; }, s);
    EXPECT_TRUE(err) << c.listen;
    EXPECT_THAT(err.msg, ::testing::StartsWith(c.error)) << c.listen;
    EXPECT_EQ(s, nullptr);
  }
}

TEST_F(MetricsServer, ProbesAnswerWhileManyIdleAndTricklingClientsAreOpen) {
  // Far more silent connections than the server keeps, and clients
  // trickling their requests, connecting again whenever they are cut.
  const size_t before = fdCount();
  const size_t room = fdRoom(before + 2400);
  const size_t idle = room > before + 400 ? std::min<size_t>(2000, room - before - 400) : 0;
  ASSERT_GT(idle, size_t(limits_.connections) * 4) << "too few descriptors to outnumber the server's bound";
  std::vector<std::unique_ptr<RawConn>> silent;
  for (size_t i = 0; i < idle; ++i) {
    silent.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(silent.back()->ok()) << i;
  }
  Tricklers slow(port_, 50);
  std::this_thread::sleep_for(1500ms);  // every trickler has sent part of a request

  // Generous bounds: the point is that the answers come at all.
  for (int round = 0; round < 3; ++round) {
    HttpAnswer h = httpRequest(port_, "GET", "/healthz", 10s);
    EXPECT_EQ(h.status, 200) << "round " << round;
    EXPECT_EQ(h.body, "ok\n");
    HttpAnswer r = httpRequest(port_, "GET", "/readyz", 10s);
    EXPECT_EQ(r.status, 503) << "round " << round;
    EXPECT_EQ(r.body, "joining the consumer group\n");
    HttpAnswer m = httpRequest(port_, "GET", "/metrics", 10s);
    EXPECT_EQ(m.status, 200) << "round " << round;
    EXPECT_THAT(m.body, HasSubstr("veldrin_messages_consumed_total{topic=\"app\"} 0\n"));
  }
  // The server's side of all this stays within its bound.
  EXPECT_LE(fdCount(), before + idle + 50 + size_t(limits_.connections) + 8);
}

TEST_F(MetricsServer, RapidScrapesShareOneRenderingPerInterval) {
  metrics::TopicCounters* app = registry_.topic("app");
  ASSERT_NE(app, nullptr);
  // Eight clients scraping as fast as they can, the counter moving meanwhile.
  std::atomic<uint64_t> scrapes{0}, failed{0};
  std::string last;
  std::mutex lastMu;
  const auto start = std::chrono::steady_clock::now();
  const uint64_t rendersBefore = routes_.renders();
  std::atomic<int> probes{0}, probesFailed{0};
  {
    // And a probe meanwhile, which the flood must not keep waiting.
    std::jthread probe([&] {
      while (std::chrono::steady_clock::now() - start < 2500ms) {
        (httpRequest(port_, "GET", "/healthz", 10s).status == 200 ? probes : probesFailed)++;
        std::this_thread::sleep_for(100ms);
      }
    });
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        while (std::chrono::steady_clock::now() - start < 2500ms) {
          HttpAnswer m = httpGet(port_, "/metrics");
          metrics::consumed(app);
          (m.status == 200 ? scrapes : failed)++;
          std::lock_guard lock(lastMu);
          last = m.body;
        }
      });
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const uint64_t renders = routes_.renders() - rendersBefore;
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(probesFailed, 0);
  EXPECT_GT(probes, 0);
  EXPECT_GT(scrapes, renders);
  EXPECT_LE(renders, uint64_t(elapsed / metrics::kRenderInterval) + 1) << scrapes << " scrapes";

  // What they got is the real format.
  TempDir dir;
  EXPECT_EQ(promtoolProblems(dir, last), "") << last;
  EXPECT_GT(parsedSamples(dir, last).at("veldrin_messages_consumed_total{topic=\"app\"}"), 0.0);

  // A scrape an interval after a change shows it.
  const uint64_t now = app->consumed.load() + 1000;
  app->consumed = now;
  std::this_thread::sleep_for(metrics::kRenderInterval);
  const HttpAnswer m = httpGet(port_, "/metrics");
  EXPECT_EQ(parsedSamples(dir, m.body).at("veldrin_messages_consumed_total{topic=\"app\"}"), double(now));
}
