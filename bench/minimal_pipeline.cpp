#include "bench/minimal_pipeline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "bench/curl_poster.h"
#include "bench/rdkafka_counter.h"
#include "bench/values.h"
#include "pkgs/es/document.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  Shared(rd_kafka_t* k, const std::string& t, const std::string& u, uint64_t e, BulkLimits l = {})
      : rk(k), topic(t), url(u), expected(e), limits(l) {}
  rd_kafka_t* rk;
  const std::string& topic;
  const std::string& url;
  const uint64_t expected;
  const BulkLimits limits;  // bulk only
  const Clock::time_point deadline = Clock::now() + kClientLimit;
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
  std::mutex mu;  // guards first and last
  Clock::time_point first{}, last{};

  // An answer for docs documents.
  void answered(long status, uint64_t docs = 1) {
    (status >= 200 && status < 300 ? ok : failed).fetch_add(docs);
    std::lock_guard lock(mu);
    last = Clock::now();
    if (first == Clock::time_point{}) first = last;
  }
};

// The message as the values module describes it: "msg" from the value's JSON.
Message messageOf(const rd_kafka_message_t& m) {
  Message out;
  if (m.key) out.key.assign(static_cast<const char*>(m.key), m.key_len);
  if (m.payload) out.value.assign(static_cast<const char*>(m.payload), m.len);
  nlohmann::json v = nlohmann::json::parse(out.value, nullptr, false);
  if (v.is_object() && v.contains("msg") && v["msg"].is_string()) out.msg = v["msg"].get<std::string>();
  return out;
}

// One message within waitMs, counted as taken; null when none came.
kafka::MessagePtr pollOne(Shared& s, size_t& sinceWake, int waitMs) {
  kafka::MessagePtr m(rd_kafka_consumer_poll(s.rk, waitMs));
  if (!m || m->err) return nullptr;
  // The service's claims wake the fetchers the same way.
  sinceWake += m->len;
  if (sinceWake >= kafka::kWakeEveryBytes) {
    sinceWake = 0;
    kafka::wakeBrokers(s.rk);
  }
  s.taken.fetch_add(1);
  return m;
}

// One connection's thread: polls, builds, posts, until every message was taken.
void postLoop(Shared& s) {
  CurlConnection c(s.url);
  size_t sinceWake = 0;
  while (s.taken.load() < s.expected && Clock::now() < s.deadline) {
    kafka::MessagePtr m = pollOne(s, sinceWake, 100);
    if (m) s.answered(c.post(documentBody(s.topic, messageOf(*m))));
  }
}

// One connection's thread in bulk: polls into a body until it is full or
// lingered, posts it, until every message was taken; then posts the rest.
void bulkLoop(Shared& s) {
  CurlConnection c(s.url);
  size_t sinceWake = 0;
  std::string body;
  uint64_t docs = 0;
  Clock::time_point due{};
  auto send = [&] {
    s.answered(c.post(body), docs);
    body.clear();
    docs = 0;
  };
  while (s.taken.load() < s.expected && Clock::now() < s.deadline) {
    int wait = 100;
    if (docs > 0) {
      wait = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
    }
    if (kafka::MessagePtr m = pollOne(s, sinceWake, wait)) {
      es::LogData d = logData(s.topic, messageOf(*m));
      d.Id = es::documentId(m->partition, m->offset, rd_kafka_message_timestamp(m.get(), nullptr));
      es::appendBulkItem(body, d);
      if (docs++ == 0) due = Clock::now() + s.limits.linger;
    }
    if (docs > 0 && (docs >= s.limits.docs || body.size() >= s.limits.bytes || Clock::now() >= due)) send();
  }
  if (docs > 0) send();
}

template <typename... Args>
PostRun runPipeline(void (*loop)(Shared&), const std::vector<kafka::Setting>& settings, const std::string& topic,
                    int connections, Args&&... args) {
  kafka::HandlePtr rk = subscribedConsumer(settings, topic);
  Shared s(rk.get(), topic, std::forward<Args>(args)...);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) threads.emplace_back(loop, std::ref(s));
  }
  rd_kafka_consumer_close(rk.get());
  PostRun r;
  r.seconds = std::chrono::duration<double>(s.last - s.first).count();
  r.ok = s.ok.load();
  r.failed = s.failed.load();
  return r;
}

}  // namespace

PostRun minimalPipeline(const std::vector<kafka::Setting>& settings, const std::string& topic,
                        const std::string& url, uint64_t expected, int connections) {
  return runPipeline(postLoop, settings, topic, connections, url, expected);
}

PostRun minimalBulkPipeline(const std::vector<kafka::Setting>& settings, const std::string& topic,
                            const std::string& url, uint64_t expected, int connections, BulkLimits limits) {
  return runPipeline(bulkLoop, settings, topic, connections, url, expected, limits);
}

}  // namespace bench
