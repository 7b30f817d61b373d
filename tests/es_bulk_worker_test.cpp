// Bulk workers against the stand-in: outcomes per item, retries, stops.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkgs/es/document.h"
#include "pkgs/es/workers.h"
#include "tests/support/es.h"
#include "tests/support/tempdir.h"
#include "tools/es-standin/bodies.h"
#include "tools/es-standin/es_standin.h"

using namespace std::chrono_literals;
using es::DeliveryReport;

namespace {

// Every completion call, by token.
class Recorder : public es::Completion {
 public:
  void done(int64_t token, const DeliveryReport& o) override {
    std::lock_guard lock(mu_);
    calls_[token].push_back(o);
    cv_.notify_all();
  }
  // Waits until n tokens have been told (or a minute passed); the calls.
  std::map<int64_t, std::vector<DeliveryReport>> wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t told() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::vector<DeliveryReport>> calls_;
};

std::string header(const tools::RecordedRequest& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name) == 0) return v;
  return "<none>";
}

// The ids of a bulk body's action lines.
std::vector<std::string> actionIds(const std::string& body) {
  std::vector<std::string> ids;
  std::istringstream in(body);
  for (std::string action, source; std::getline(in, action) && std::getline(in, source);)
    ids.push_back(nlohmann::json::parse(action)["create"]["_id"]);
  return ids;
}

class BulkWorkerTest : public ::testing::Test {
 protected:
  explicit BulkWorkerTest(tools::Settings settings = {}, size_t queued = 64)
      : node_(tools::EsStandinOptions{0, settings}), queue_(queued) {
    delivery_.mode = es::DeliveryMode::AtLeastOnce;
    delivery_.bulkDocs = 4;
    delivery_.linger = 5ms;
    log_.setOutput(logFd_, logPath_);
    log_.setForm(logger::Form::JSON);
  }
  ~BulkWorkerTest() override {
    stop_.set();
    if (worker_.joinable()) worker_.join();
    close(logFd_);
  }

  // One worker whose back-off draws are recorded and answered by wait.
  void startWorker(std::chrono::milliseconds wait = 1ms) {
    worker_ = std::thread(es::bulkWorker, std::ref(shared_), [this, wait](std::chrono::milliseconds upTo) {
      std::lock_guard lock(drawMu_);
      draws_.push_back(upTo.count());
      return wait;
    });
  }
  void put(const std::string& id, int64_t token, const std::string& data = "x",
           metrics::TopicCounters* counters = nullptr) {
    auto d = std::make_unique<es::LogData>();
    d->Topic = "web";
    d->Data = data;
    d->Id = id;
    d->Done = {recorder_, token};
    d->Counters = counters;
    queue_.put(std::move(d));
  }
  std::vector<tools::RecordedRequest> bulkRequests() {
    std::vector<tools::RecordedRequest> out;
    for (auto& r : node_.requests())
      if (r.target == "/_bulk") out.push_back(std::move(r));
    return out;
  }
  std::vector<int64_t> draws() {
    std::lock_guard lock(drawMu_);
    return draws_;
  }
  // The messages of the failure log's entries so far.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    std::istringstream in(readFile(logPath_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line)["msg"]);
    return out;
  }

  tools::EsStandin node_;
  std::unique_ptr<es::Client> client_ = connect(node_.url());
  es::Queue queue_;
  es::Delivery delivery_;
  TempDir dir_;
  const std::string logPath_ = dir_ / "log";
  const int logFd_ = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  logger::Logger log_;
  es::FailureLog failures_{log_, std::chrono::steady_clock::now};
  threads::OneShot stop_;
  es::BulkShared shared_{*client_, queue_, delivery_, failures_, stop_};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::mutex drawMu_;
  std::vector<int64_t> draws_;
  std::thread worker_;
};

tools::Settings mixed() {
  tools::Settings s;
  s.rejectPattern = "poison";
  s.itemFault = tools::Fault{tools::FaultStatus::tooManyRequests, tools::Share{2, 1.0}};
  return s;
}

class MixedBulkTest : public BulkWorkerTest {
 protected:
  MixedBulkTest() : BulkWorkerTest(mixed()) {}
};

}  // namespace

TEST_F(MixedBulkTest, EachDocumentIsToldOnceWhatBecameOfIt) {
  startWorker();
  put("dup", 0);
  ASSERT_EQ(recorder_->wait(1).size(), 1u);
  const std::vector<std::string> ids = {"d1", "d2", "d3", "d4", "d5", "d6"};
  for (size_t i = 0; i < ids.size(); ++i) put(ids[i], int64_t(i + 1), ids[i] == "d3" ? "a poison pill" : "x");
  put("dup", 7);  // a second delivery of a message already indexed
  auto calls = recorder_->wait(8);
  ASSERT_EQ(calls.size(), 8u);

  for (const auto& [token, outcomes] : calls) {
    ASSERT_EQ(outcomes.size(), 1u) << "token " << token << " told more than once";
    const DeliveryReport& o = outcomes[0];
    if (token == 3) {
      EXPECT_EQ(o.kind, DeliveryReport::Kind::DeadLetter);
      EXPECT_EQ(o.status, 400);
      EXPECT_EQ(o.type, "mapper_parsing_exception");
      EXPECT_NE(o.reason.find("failed to parse field"), std::string::npos) << o.reason;
    } else {
      EXPECT_EQ(o.kind, DeliveryReport::Kind::Indexed) << token;
      EXPECT_EQ(o.status, token == 7 ? 409 : 201) << token;
    }
  }
  std::vector<std::string> stored;
  const auto documents = node_.documents("web");
  ASSERT_TRUE(documents);
  for (const auto& d : *documents) stored.push_back(d.id);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"d1", "d2", "d4", "d5", "d6", "dup"}));
  EXPECT_FALSE(draws().empty()) << "the stand-in's 429 items were retried";
  for (const auto& r : bulkRequests()) EXPECT_EQ(header(r, "Content-Type"), "application/x-ndjson");
  EXPECT_EQ(queue_.waitDrained(10s), 0u);
}

// What the worker decides is counted on the document's topic: created and
// already there apart, each retried item once per retry with its reason;
// a dead letter is its completion's to count.
TEST_F(MixedBulkTest, CountsOutcomesAndRetriesOnTheDocumentsTopic) {
  metrics::TopicCounters web("web");
  startWorker();
  put("dup", 0, "x", &web);
  ASSERT_EQ(recorder_->wait(1).size(), 1u);
  for (int i = 1; i <= 6; ++i) put("c" + std::to_string(i), i, i == 3 ? "a poison pill" : "x", &web);
  put("dup", 7, "x", &web);
  ASSERT_EQ(recorder_->wait(8).size(), 8u);
  auto n = [&](metrics::Fate o) { return web.documents[size_t(o)].load(); };
  EXPECT_EQ(n(metrics::Fate::Indexed), 6u);
  EXPECT_EQ(n(metrics::Fate::Conflict), 1u);
  EXPECT_EQ(n(metrics::Fate::DeadLettered) + n(metrics::Fate::Skipped) + n(metrics::Fate::Failed), 0u);
  EXPECT_GT(web.retries[size_t(metrics::RetryReason::Throttled)].load(), 0u) << "the 429 items";
  uint64_t others = 0;
  for (size_t r = 0; r < metrics::kRetryReasons; ++r)
    if (r != size_t(metrics::RetryReason::Throttled)) others += web.retries[r].load();
  EXPECT_EQ(others, 0u);
}

// Each document done, created now or before, is one debug entry that
// names it by its id and its topic, the index it went to.
TEST_F(BulkWorkerTest, EachDocumentDoneIsADebugEntryWithItsId) {
  const std::string path = dir_ / "debug";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  logger::Log.setOutput(fd, path);
  logger::Log.setForm(logger::Form::JSON);
  logger::Log.setLevel(logger::Level::Debug);
  startWorker();
  put("e1", 1);
  ASSERT_EQ(recorder_->wait(1).size(), 1u);
  put("e2", 2);
  put("e1", 3);  // there before: 409
  ASSERT_EQ(recorder_->wait(3).size(), 3u);
  logger::Log.setOutput(STDERR_FILENO, "/dev/stderr");
  logger::Log.setLevel(logger::Level::Info);
  close(fd);

  std::vector<std::string> entries;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["level"], "debug") << line;
    entries.push_back(j["msg"]);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"Indexed web e1 to index web, type _doc\n",
                                               "Indexed web e2 to index web, type _doc\n",
                                               "Indexed web e1 to index web, type _doc\n"}));
}

// Every _bulk request, the first and one sent again, names the ingest
// pipeline, and the node runs the documents through it.
TEST_F(BulkWorkerTest, EveryRequestNamesTheIngestPipeline) {
  delivery_.pipeline = "logs-in";
  node_.setBulkFault(tools::Fault{tools::FaultStatus::unavailable, tools::Share{2, 1.0}});  // every second one
  startWorker();
  put("p1", 1);
  ASSERT_EQ(recorder_->wait(1).size(), 1u);
  put("p2", 2);
  ASSERT_EQ(recorder_->wait(2).size(), 2u);
  std::vector<tools::RecordedRequest> posts;
  for (auto& r : node_.requests())
    if (r.method == "POST") posts.push_back(std::move(r));
  ASSERT_EQ(posts.size(), 3u) << "p1; p2 refused, then taken";
  for (const auto& r : posts) {
    EXPECT_EQ(r.target, "/_bulk?pipeline=logs-in");
    EXPECT_EQ(r.pipeline, std::optional<std::string>("logs-in"));
  }
}

// A completion that may hold back what its documents tell until the run
// they came in is over: the worker settles each run while it goes on, not
// only when it stops.
TEST_F(BulkWorkerTest, EachAnswersCompletionsAreSettledAsTheWorkerGoesOn) {
  class Held : public es::Completion {
   public:
    void done(int64_t, const DeliveryReport&) override { ADD_FAILURE() << "a document told outside a run"; }
    void doneInRun(int64_t token, const DeliveryReport&) override {
      std::lock_guard lock(mu_);
      held_.push_back(token);
    }
    void settle() override {
      std::lock_guard lock(mu_);
      settled_.insert(settled_.end(), held_.begin(), held_.end());
      held_.clear();
      cv_.notify_all();
    }
    std::vector<int64_t> waitSettled(size_t n) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 60s, [&] { return settled_.size() >= n; });
      return settled_;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<int64_t> held_, settled_;
  };
  auto held = std::make_shared<Held>();
  startWorker();
  for (int64_t i = 0; i < 10; ++i) {
    auto d = std::make_unique<es::LogData>();
    d->Topic = "web";
    d->Data = "x";
    d->Id = "id-" + std::to_string(i);
    d->Done = {held, i};
    queue_.put(std::move(d));
  }
  EXPECT_THAT(held->waitSettled(10), ::testing::UnorderedElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST_F(BulkWorkerTest, EveryDocumentOfARefusedRequestCountsARetry) {
  metrics::TopicCounters web("web");
  node_.setPostAnswer(tools::PostAnswer::blocked);
  for (int i = 0; i < 3; ++i) put("b" + std::to_string(i), i, "x", &web);  // one batch
  startWorker();
  ASSERT_TRUE(node_.waitRequests(node_.requestCount() + 3, 60s));
  node_.setPostAnswer(tools::PostAnswer::created);
  ASSERT_EQ(recorder_->wait(3).size(), 3u);
  const size_t refused = bulkRequests().size() - 1;
  EXPECT_EQ(web.retries[size_t(metrics::RetryReason::ServerError)].load(), 3 * refused);
  EXPECT_EQ(web.documents[size_t(metrics::Fate::Indexed)].load(), 3u);
}

TEST_F(BulkWorkerTest, ARefusedRequestIsSentAgainWithGrowingBackoffUntilAccepted) {
  node_.setPostAnswer(tools::PostAnswer::rejected);
  startWorker();
  for (int i = 0; i < 3; ++i) put("r" + std::to_string(i), i);
  const uint64_t before = node_.requestCount();
  ASSERT_TRUE(node_.waitRequests(before + 5, 60s));
  EXPECT_EQ(recorder_->told(), 0u) << "nothing is done while refused";
  node_.setPostAnswer(tools::PostAnswer::created);
  auto calls = recorder_->wait(3);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& [token, outcomes] : calls) {
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, DeliveryReport::Kind::Indexed);
  }

  const auto requests = bulkRequests();
  for (const auto& r : requests) EXPECT_EQ(actionIds(r.body), (std::vector<std::string>{"r0", "r1", "r2"}));
  // One back-off per refused request, each ceiling twice the one before.
  const std::vector<int64_t> got = draws();
  ASSERT_EQ(got.size(), requests.size() - 1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], es::backoffCeiling(uint32_t(i)).count()) << i;
  EXPECT_EQ(node_.count("web").value_or(0), 3u);
}

// An answer that cannot be read, cut at its limit or undecodable, fails
// the whole request: one entry names its status and size, and the batch
// goes again after a back-off each time, as after a refusal.
TEST_F(BulkWorkerTest, AnAnswerThatCannotBeReadIsLoggedWithItsSizeAndRetriedAfterBackoffs) {
  const std::string notJsonSize = std::to_string(tools::kNotJsonBody.size());
  struct Case {
    tools::PostAnswer answer;
    std::string entry;  // the failure log's entry, a regular expression
  } cases[] = {
      {tools::PostAnswer::huge, "bulk answer too large to read; last: a 200 answer of 16777216 bytes, "
                                "over the [0-9]+ bytes read for 3 documents"},
      {tools::PostAnswer::notJson, "undecodable bulk answer; last: a 200 answer of " + notJsonSize +
                                       " bytes: bulk answer: .*parse error.*"},
      {tools::PostAnswer::emptyObject, "undecodable bulk answer; last: a 200 answer of 2 bytes: bulk answer: no \"items\""},
  };
  startWorker();
  int64_t token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::regex entry("bulk index failed [0-9]+ times in the last [0-9.]+ s: " + c.entry);
    node_.setPostAnswer(c.answer);
    const size_t requestsBefore = bulkRequests().size(), drawsBefore = draws().size();
    for (int i = 0; i < 3; ++i, ++token) put("u" + std::to_string(token), token);
    // Failing on: each kind's entry waits a second after the last of its kind.
    bool seen = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !seen && std::chrono::steady_clock::now() < until;) {
      for (const std::string& m : logged()) seen = seen || std::regex_match(m, entry);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen) << ::testing::PrintToString(logged());
    EXPECT_EQ(recorder_->told(), size_t(token) - 3) << "nothing of the batch is done while its answers cannot be read";
    node_.setPostAnswer(tools::PostAnswer::created);
    ASSERT_EQ(recorder_->wait(size_t(token)).size(), size_t(token));

    // One back-off per failed request, each ceiling twice the one before
    // (at most 30 s): never sent again at once.
    const size_t failed = bulkRequests().size() - requestsBefore - 1;
    const std::vector<int64_t> all = draws();
    const std::vector<int64_t> got(all.begin() + ptrdiff_t(drawsBefore), all.end());
    ASSERT_EQ(got.size(), failed);
    EXPECT_GE(failed, 1u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], es::backoffCeiling(uint32_t(i)).count()) << i;
  }
  for (const auto& [t, outcomes] : recorder_->wait(size_t(token))) {
    ASSERT_EQ(outcomes.size(), 1u) << t;
    EXPECT_EQ(outcomes[0].kind, DeliveryReport::Kind::Indexed) << t;
  }
}

// Progress starts the back-off over: after refusals have grown its ceiling,
// a request that indexes some items and has others answered 429 waits at
// most the first ceiling before their retry.
TEST_F(MixedBulkTest, ProgressStartsTheBackoffOver) {
  node_.setPostAnswer(tools::PostAnswer::rejected);
  for (int i = 0; i < 4; ++i) put("p" + std::to_string(i), i);  // one batch
  startWorker();
  ASSERT_TRUE(node_.waitRequests(node_.requestCount() + 4, 60s));
  node_.setPostAnswer(tools::PostAnswer::created);  // every second item 429 from now on
  ASSERT_EQ(recorder_->wait(4).size(), 4u);

  // The refused requests and the first accepted one carry the whole batch.
  size_t whole = 0;
  for (const auto& r : bulkRequests()) whole += actionIds(r.body).size() == 4;
  ASSERT_GE(whole, 5u);
  const size_t refused = whole - 1;
  const std::vector<int64_t> got = draws();
  ASSERT_GT(got.size(), refused) << "the 429 items of the accepted request were retried";
  for (size_t i = 0; i < refused; ++i) EXPECT_EQ(got[i], es::backoffCeiling(uint32_t(i)).count()) << i;
  EXPECT_EQ(got[refused], es::backoffCeiling(0).count()) << "the first draw after progress";
  EXPECT_EQ(es::backoffCeiling(0), 100ms);
}

TEST_F(BulkWorkerTest, ATooLargeBatchIsSplitAndADocumentTooLargeAloneIsADeadLetter) {
  // Ordinary documents fit alone or in pairs; the big one fits nowhere.
  const std::string big(3000, 'b');
  es::LogData probe;
  probe.Topic = "web";
  probe.Data = "x";
  probe.Id = "s0";
  std::string one;
  es::appendBulkItem(one, probe);
  node_.setMaxContentLength(2 * one.size() + 2);
  startWorker();
  for (int i = 0; i < 3; ++i) put("s" + std::to_string(i), i);
  put("big", 3, big);
  auto calls = recorder_->wait(4);
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& [token, outcomes] : calls) {
    ASSERT_EQ(outcomes.size(), 1u) << "token " << token << " told more than once";
    const DeliveryReport& o = outcomes[0];
    if (token == 3) {
      EXPECT_EQ(o.kind, DeliveryReport::Kind::DeadLetter);
      EXPECT_EQ(o.status, 413);
      EXPECT_EQ(o.type, "request_entity_too_large");
      EXPECT_NE(o.reason.find("bytes"), std::string::npos) << o.reason;
    } else {
      EXPECT_EQ(o.kind, DeliveryReport::Kind::Indexed) << token;
      EXPECT_EQ(o.status, 201) << token;
    }
  }
  EXPECT_EQ(node_.count("web").value_or(0), 3u);
  EXPECT_TRUE(draws().empty()) << "a split is no failure to wait on";
  EXPECT_EQ(queue_.waitDrained(10s), 0u);
}

TEST_F(BulkWorkerTest, AStopEndsTheBackoffAndDropsTheBatchUntold) {
  node_.setPostAnswer(tools::PostAnswer::blocked);
  startWorker(std::chrono::hours(1));
  put("s0", 0);
  put("s1", 1);
  ASSERT_TRUE(node_.waitRequests(node_.requestCount() + 1, 60s));
  while (draws().empty()) std::this_thread::yield();
  stop_.set();
  worker_.join();  // would take an hour if the stop did not cut the wait
  EXPECT_EQ(recorder_->told(), 0u);
  EXPECT_EQ(queue_.waitDrained(0ms), 0u) << "dropped documents are finished, so a drain wait does not hang";
}

TEST(BulkWorkers, APoolDeliversEveryDocumentOnce) {
  tools::EsStandin node;
  node.setRecording(false);
  std::unique_ptr<es::Client> client = connect(node.url());
  es::Queue q(100);
  es::Delivery d;
  d.mode = es::DeliveryMode::AtLeastOnce;
  d.bulkDocs = 50;
  d.bulkBytes = 4000;  // a few documents a request
  auto rec = std::make_shared<Recorder>();
  std::unique_ptr<es::Workers> workers;
  ASSERT_FALSE(es::Workers::start(*client, q, 3, workers, d));
  const int n = 1000;
  for (int i = 0; i < n; ++i) {
    auto doc = std::make_unique<es::LogData>();
    doc->Topic = "web";
    doc->Data = std::string(200, 'v');
    doc->Id = "p" + std::to_string(i);
    doc->Done = {rec, i};
    q.put(std::move(doc));
  }
  auto calls = rec->wait(n);
  EXPECT_EQ(calls.size(), size_t(n));
  for (const auto& [token, outcomes] : calls) EXPECT_EQ(outcomes.size(), 1u) << token;
  EXPECT_EQ(q.waitDrained(10s), 0u);
  EXPECT_EQ(node.count("web").value_or(0), uint64_t(n));
  EXPECT_GT(node.requestCount(), uint64_t(n / 50)) << "the byte bound split the batches";
}

namespace {

// Room in the queue for a whole batch of the largest kind.
class LargeAnswerTest : public BulkWorkerTest {
 protected:
  LargeAnswerTest() : BulkWorkerTest({}, 10000) {}
};

}  // namespace

// Answers past the 1 MiB every other answer is cut at are read whole:
// 10,000 written items (about 2 MB), and item errors whose reasons quote
// a 3 KB value twice (about 3 MB for 500). Each batch is done by one
// request, none sent again.
TEST_F(LargeAnswerTest, AnAnswerOverAMebibyteIsReadWhole) {
  delivery_.bulkDocs = 10000;
  const int n = 10000;
  for (int i = 0; i < n; ++i) put("m" + std::to_string(i), i);
  startWorker();
  auto calls = recorder_->wait(n);
  ASSERT_EQ(calls.size(), size_t(n));
  for (const auto& [token, outcomes] : calls) {
    ASSERT_EQ(outcomes.size(), 1u) << token;
    EXPECT_EQ(outcomes[0].kind, DeliveryReport::Kind::Indexed) << token;
    EXPECT_EQ(outcomes[0].status, 201) << token;
  }
  const auto requests = bulkRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(node_.count("web").value_or(0), uint64_t(n));

  // The premise: the same batch into a fresh index is answered with more.
  std::string again = requests[0].body;
  const std::string from = R"("_index":"web")", to = R"("_index":"fresh")";
  for (size_t at = again.find(from); at != std::string::npos; at = again.find(from, at + to.size()))
    again.replace(at, from.size(), to);
  es::HttpConn conn;
  const es::HttpResult r = client_->bulk(conn, again, 60s, SIZE_MAX);
  ASSERT_FALSE(r.err) << r.err.msg;
  EXPECT_GT(r.bodyBytes, es::kAnswerLimit);
  EXPECT_EQ(node_.count("fresh").value_or(0), uint64_t(n));
}

TEST_F(LargeAnswerTest, ItemErrorsWithLongReasonsAreReadWhole) {
  delivery_.bulkDocs = 1000;
  const std::string value(3000, 'w');
  node_.setRejectPattern(value);
  const int n = 500;
  for (int i = 0; i < n; ++i) put("e" + std::to_string(i), i, "level " + value);
  startWorker();
  auto calls = recorder_->wait(n);
  ASSERT_EQ(calls.size(), size_t(n));
  for (const auto& [token, outcomes] : calls) {
    ASSERT_EQ(outcomes.size(), 1u) << token;
    const DeliveryReport& o = outcomes[0];
    EXPECT_EQ(o.kind, DeliveryReport::Kind::DeadLetter) << token;
    EXPECT_EQ(o.status, 400) << token;
    EXPECT_EQ(o.type, "mapper_parsing_exception") << token;
    EXPECT_NE(o.reason.find("Preview of field's value: '" + value + "'"), std::string::npos) << token;
  }
  EXPECT_EQ(bulkRequests().size(), 1u);
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(queue_.waitDrained(10s), 0u);
}
