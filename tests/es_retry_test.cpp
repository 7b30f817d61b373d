// How bulk workers wait between retries and how they log failures.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "pkgs/es/backoff.h"
#include "pkgs/es/failure_log.h"
#include "tests/support/tempdir.h"

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, CeilingDoublesFrom100msUpTo30s) {
  struct Case {
    uint32_t n;
    int64_t ms;
  } cases[] = {{0, 100}, {1, 200}, {2, 400}, {8, 25600}, {9, 30000}, {10, 30000}, {64, 30000}, {UINT32_MAX, 30000}};
  for (const auto& c : cases) EXPECT_EQ(es::backoffCeiling(c.n).count(), c.ms) << c.n;
}

TEST(Backoff, EachWaitIsADrawUpToItsCeilingAndResetStartsOver) {
  std::vector<int64_t> bounds;
  es::Backoff b([&](milliseconds upTo) {
    bounds.push_back(upTo.count());
    return upTo / 2;
  });
  std::vector<int64_t> waits;
  for (int i = 0; i < 11; ++i) waits.push_back(b.next().count());
  b.reset();
  waits.push_back(b.next().count());
  EXPECT_EQ(bounds, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000, 100}));
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 100, 200, 400, 800, 1600, 3200, 6400, 12800, 15000, 15000, 50}));
}

TEST(Backoff, RandomDrawStaysWithinItsBound) {
  es::Draw d = es::randomDraw();
  bool spread = false;
  for (int i = 0; i < 200; ++i) {
    milliseconds w = d(milliseconds(1000));
    ASSERT_GE(w.count(), 0);
    ASSERT_LE(w.count(), 1000);
    spread = spread || (w.count() > 0 && w.count() < 1000);
  }
  EXPECT_TRUE(spread);
  EXPECT_EQ(d(milliseconds(0)).count(), 0);
}

namespace {

struct Entry {
  std::string level, msg;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Entry& e) { return o << e.level << ": " << e.msg; }

class FailureLogTest : public ::testing::Test {
 protected:
  FailureLogTest() {
    fd_ = open((dir_ / "out.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    log_.setOutput(fd_, dir_ / "out.log");
    log_.setForm(logger::Form::JSON);
  }
  ~FailureLogTest() override { close(fd_); }

  // Entries written since the last call.
  std::vector<Entry> entries() {
    std::vector<Entry> out;
    std::istringstream in(readFile(dir_ / "out.log").substr(read_));
    for (std::string line; std::getline(in, line);) {
      read_ += line.size() + 1;
      auto j = nlohmann::json::parse(line);
      out.push_back({j["level"], j["msg"]});
    }
    return out;
  }
  void advance(milliseconds d) { now_ += d; }

  TempDir dir_;
  int fd_ = -1;
  size_t read_ = 0;
  logger::Logger log_{[] { return std::chrono::system_clock::time_point{}; }};
  std::chrono::steady_clock::time_point now_{seconds(1000)};
  es::FailureLog flog_{log_, [this] { return now_; }};
};

}  // namespace

TEST_F(FailureLogTest, OneEntryASecondPerKindWithTheCount) {
  flog_.failed("429 es_rejected_execution_exception", "rejected", false, 1000);
  flog_.blocked();
  EXPECT_EQ(entries(), (std::vector<Entry>{
                           {"warning", "bulk index failed 1000 times in the last 0.0 s: 429 es_rejected_execution_exception; last: rejected"}}))
      << "the first failure is news at once";
  for (int i = 0; i < 9; ++i) {
    advance(milliseconds(100));
    flog_.failed("429 es_rejected_execution_exception", "rejected", false, 1000);
    flog_.failed("elasticsearch: Error 401 (Unauthorized)", "", true, 10);
  }
  EXPECT_EQ(entries(), (std::vector<Entry>{{"error", "bulk index failed 10 times in the last 0.0 s: "
                                                     "elasticsearch: Error 401 (Unauthorized)"}}))
      << "each kind is throttled on its own";
  advance(milliseconds(100));
  flog_.failed("429 es_rejected_execution_exception", "rejected", false, 5);
  advance(milliseconds(50));
  flog_.failed("elasticsearch: Error 401 (Unauthorized)", "", true, 1);
  EXPECT_EQ(entries(), (std::vector<Entry>{
                           {"warning", "bulk index failed 9005 times in the last 1.0 s: 429 es_rejected_execution_exception; last: rejected"}}));

  advance(milliseconds(2400));
  flog_.progressed();
  EXPECT_EQ(entries(), (std::vector<Entry>{
                           {"error", "bulk index failed 81 times in the last 3.3 s: elasticsearch: Error 401 (Unauthorized)"},
                           {"info", "bulk delivery resumed after being blocked for 3.4 s"},
                       }))
      << "what was held back goes out before the resumption";
  flog_.progressed();
  EXPECT_EQ(entries(), std::vector<Entry>{}) << "one resumption entry per blocked period";
}

TEST_F(FailureLogTest, PartialFailuresAreNoBlockAndFlappingIsThrottled) {
  flog_.failed("503 unavailable_shards_exception", "", false, 3);
  flog_.progressed();  // the rest of the request was done
  EXPECT_EQ(entries().size(), 1u) << "no resumption without a blocked period";
  for (int i = 0; i < 20; ++i) {
    advance(milliseconds(10));
    flog_.failed("elasticsearch: Error 503 (Service Unavailable)", "", false, 1);
    flog_.blocked();
    advance(milliseconds(10));
    flog_.progressed();
  }
  std::vector<Entry> got = entries();
  ASSERT_EQ(got.size(), 2u) << "workers failing and succeeding by turns: one failure and one resumption entry a second";
  EXPECT_EQ(got[1], (Entry{"info", "bulk delivery resumed after being blocked for 0.0 s"}));
}
