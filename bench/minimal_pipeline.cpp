#include "bench/minimal_pipeline.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "bench/curl_poster.h"
#include "bench/rdkafka_counter.h"
#include "bench/values.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  Shared(rd_kafka_t* k, const std::string& t, const std::string& u, uint64_t e)
      : rk(k), topic(t), url(u), expected(e) {}
  rd_kafka_t* rk;
  const std::string& topic;
  const std::string& url;
  const uint64_t expected;
  const Clock::time_point deadline = Clock::now() + kClientLimit;
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
  std::mutex mu;  // guards first and last
  Clock::time_point first{}, last{};

  void answered(long status) {
    (status >= 200 && status < 300 ? ok : failed).fetch_add(1);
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

// One connection's thread: polls, builds, posts, until every message was taken.
void postLoop(Shared& s) {
  CurlConnection c(s.url);
  size_t sinceWake = 0;
  while (s.taken.load() < s.expected && Clock::now() < s.deadline) {
    kafka::MessagePtr m(rd_kafka_consumer_poll(s.rk, 100));
    if (!m || m->err) continue;
    // The service's claims wake the fetchers the same way.
    sinceWake += m->len;
    if (sinceWake >= kafka::kWakeEveryBytes) {
      sinceWake = 0;
      kafka::wakeBrokers(s.rk);
    }
    s.taken.fetch_add(1);
    s.answered(c.post(documentBody(s.topic, messageOf(*m))));
  }
}

}  // namespace

PostRun minimalPipeline(const std::vector<kafka::Setting>& settings, const std::string& topic,
                        const std::string& url, uint64_t expected, int connections) {
  kafka::HandlePtr rk = subscribedConsumer(settings, topic);
  Shared s(rk.get(), topic, url, expected);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) threads.emplace_back(postLoop, std::ref(s));
  }
  rd_kafka_consumer_close(rk.get());
  PostRun r;
  r.seconds = std::chrono::duration<double>(s.last - s.first).count();
  r.ok = s.ok.load();
  r.failed = s.failed.load();
  return r;
}

}  // namespace bench
