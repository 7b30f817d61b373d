// The metrics endpoint's HTTP server on loopback: its routes, and clients
// that are slow, silent, many or oversized.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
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

// Opens connections at a steady rate, at most most of them, until it goes;
// each sends a whole request for /metrics and never reads (NeverReads),
// sends it and closes at once (SendsAndCloses), or sends nothing
// (SaysNothing). The last few hundred stay open.
class Flood {
 public:
  enum class Kind { NeverReads, SendsAndCloses, SaysNothing };

  Flood(int port, Kind kind, int perSecond, size_t most)
      : thread_([this, port, kind, perSecond, most](std::stop_token stop) {
          const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(1.0 / perSecond));
          std::deque<std::unique_ptr<RawConn>> open;
          auto next = std::chrono::steady_clock::now();
          for (size_t i = 0; i < most && !stop.stop_requested(); ++i) {
            // Behind (a slow build), it catches up only a little at once.
            next = std::max(next + period, std::chrono::steady_clock::now() - 50ms);
            std::this_thread::sleep_until(next);
            auto c = std::make_unique<RawConn>(port);
            if (!c->ok()) continue;
            if (kind != Kind::SaysNothing) c->send(request);
            ++opened_;
            if (kind == Kind::SendsAndCloses) continue;
            open.push_back(std::move(c));
            if (open.size() > 300) open.pop_front();
          }
        }) {}

  size_t opened() const { return opened_; }

 private:
  std::atomic<size_t> opened_{0};
  std::jthread thread_;
};

bool haveIPv6() {
  files::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A connection to [::1]:port; empty when it cannot be had.
files::Fd connectIPv6Loopback(int port) {
  files::Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(uint16_t(port));
  addr.sin6_addr = in6addr_loopback;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// What a request on fd gets until the server closes (or half a minute, scaled, passes).
HttpAnswer ask(const files::Fd& fd, const std::string& path) {
  const timeval limit{time_t(scaled(30s).count()), 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  return parseAnswer(raw);
}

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

  // Another server over the same routes, with limits of its own.
  int startAnother(metrics::ServerLimits limits, std::unique_ptr<metrics::Server>& out) {
    EXPECT_FALSE(metrics::Server::start(
        "127.0.0.1:0", [this](std::string_view path) { return routes_(path); }, out, limits));
    return out ? out->port() : 0;
  }

  // Another server that answers one request a second and never times one
  // out, with the answer the pace had in hand already spent; 0 on failure.
  int startPacedAtOneASecond(std::unique_ptr<metrics::Server>& out) {
    metrics::ServerLimits slow;
    slow.answersPerSecond = 1;
    slow.requestTimeoutMs = 600'000;
    const int port = startAnother(slow, out);
    if (port == 0 || httpGet(port, "/metrics").status != 200) return 0;
    return port;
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

TEST_F(MetricsServer, HeadAnswersAsGetWithoutABody) {
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : {Case{"/healthz", 200}, Case{"/readyz", 503}, Case{"/metrics", 200}, Case{"/nothing", 404}}) {
    const HttpAnswer get = httpRequest(port_, "GET", c.path);
    const HttpAnswer head = httpRequest(port_, "HEAD", c.path);
    EXPECT_EQ(head.status, c.status) << c.path;
    EXPECT_EQ(head.body, "") << c.path;
    EXPECT_THAT(head.head, HasSubstr("\r\nContent-Length: " + std::to_string(get.body.size()) + "\r\n")) << c.path;
  }
}

// The wildcard IPv6 address takes IPv4 clients too, where the system lets a
// socket have both.
TEST(MetricsServerStart, AnyIPv6AddressTakesIPv4Too) {
  if (!haveIPv6()) GTEST_SKIP() << "no IPv6 loopback here";
  std::unique_ptr<metrics::Server> s;
  error::Error err = metrics::Server::start(
      "[::]:0", [](std::string_view) { return metrics::Reply{200, "text/plain", "hi\n"}; }, s);
  ASSERT_FALSE(err) << err.msg;
  EXPECT_EQ(httpGet(s->port(), "/").body, "hi\n") << "over IPv4";
  files::Fd v6 = connectIPv6Loopback(s->port());
  ASSERT_TRUE(v6);
  EXPECT_EQ(ask(v6, "/").body, "hi\n") << "over IPv6";
}

// A connection past the limit closes the oldest one, not the newest.
TEST_F(MetricsServer, ANewConnectionPastTheLimitClosesTheOldest) {
  metrics::ServerLimits two;
  two.connections = 2;
  two.requestTimeoutMs = 600'000;  // so that only the limit closes anything
  std::unique_ptr<metrics::Server> s;
  const int port = startAnother(two, s);
  ASSERT_GT(port, 0);
  files::Fd a = tools::connectLoopback(uint16_t(port));
  files::Fd b = tools::connectLoopback(uint16_t(port));
  ASSERT_TRUE(a && b);
  files::Fd c = tools::connectLoopback(uint16_t(port));
  ASSERT_TRUE(c);
  pollfd p{a.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, int(scaled(30s) / 1ms)), 1) << "the oldest is still open";
  char byte;
  EXPECT_EQ(::recv(a.get(), &byte, 1, 0), 0) << "closed without an answer";
  EXPECT_EQ(ask(b, "/healthz").status, 200);
  EXPECT_EQ(ask(c, "/healthz").status, 200);
}

// A client that closes while its request waits for its turn is let go at
// once: it holds nothing, and the turn goes to one still waiting.
TEST_F(MetricsServer, AClientThatClosesWhileItWaitsGivesUpItsTurn) {
  std::unique_ptr<metrics::Server> s;
  const int port = startPacedAtOneASecond(s);
  ASSERT_GT(port, 0);
  const size_t before = fdCount();
  for (int i = 0; i < 30; ++i) {
    RawConn gone(port);
    ASSERT_TRUE(gone.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  EXPECT_TRUE(waitUntil([&] { return fdCount() <= before; }, 30s)) << fdCount() - before << " still held";
  // Thirty answers at one a second would take half a minute.
  EXPECT_EQ(httpRequest(port, "GET", "/metrics", scaled(15s)).status, 200);
}

// Probes do not wait behind scrapes that wait their turn, and the scrapes
// are still paced.
TEST_F(MetricsServer, ProbesGoAheadOfWaitingScrapes) {
  std::unique_ptr<metrics::Server> s;
  const int port = startPacedAtOneASecond(s);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(waiting.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (const char* probe : {"/healthz", "/readyz"}) {
    const HttpAnswer a = httpRequest(port, "GET", probe, scaled(5s));
    EXPECT_NE(a.status, 0) << probe << " waited";
  }
  EXPECT_EQ(httpRequest(port, "HEAD", "/healthz", scaled(5s)).status, 200);
  // At one answer a second, most scrapes still wait.
  size_t answered = 0;
  for (auto& w : waiting)
    if (w->readToClose(1ms)) ++answered;
  EXPECT_LT(answered, waiting.size() / 2);
}

// The probes answer a client that asks for them however the others flood
// the server: with whole requests they never read, with requests they
// close at once, or with connections that say nothing.
TEST_F(MetricsServer, ProbesAnswerThroughAFlood) {
  struct Case {
    const char* name;
    Flood::Kind kind;
    int perSecond;
  };
  const Case cases[] = {
      {"never reads", Flood::Kind::NeverReads, 400},
      {"sends and closes", Flood::Kind::SendsAndCloses, 600},
      {"says nothing", Flood::Kind::SaysNothing, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flood flood(port_, c.kind, c.perSecond, size_t(c.perSecond) * 60);
    // Well past the server's bound before the first probe.
    ASSERT_TRUE(waitUntil([&] { return flood.opened() >= size_t(limits_.connections) * 3; }, 30s));
    const int probes = 40;
    int answered = 0;
    for (int i = 0; i < probes; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const HttpAnswer h = httpRequest(port_, "GET", "/healthz", scaled(1s));
      if (h.status == 200 && std::chrono::steady_clock::now() - start <= scaled(1s)) ++answered;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(answered * 100, probes * 95) << answered << " of " << probes << " probes answered within a second, "
                                           << flood.opened() << " connections flooded";
  }
}
