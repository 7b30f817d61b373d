// bench-group: several service processes in one consumer group on one
// machine, at least once. --figure scale: 1, 2 or 4 instances started
// together on a pre-filled topic of 16 or 64 partitions; total documents a
// second from the first stored to the last, once every instance has begun
// (the stand-in holds the first requests until then), and the CPU of every
// instance summed per document. --figure join: one instance on a steady stream, then
// one more started; how long partitions go without a stored document after
// that start, with each assignor. One JSON line per run.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "bench/kafka_fill.h"
#include "bench/options.h"
#include "bench/post_run.h"
#include "bench/report.h"
#include "bench/service_process.h"
#include "bench/values.h"
#include "tools/es-standin/es_standin.h"
#include "tools/proc-stats/proc_stats.h"
#include "tools/soak/layout.h"
#include "tools/soak/producer.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Line;
using bench::secondsBetween;

// What the stand-in stored, by document id, from its own threads.
class StoredIds {
 public:
  void add(std::string_view id) {
    std::lock_guard lock(mu_);
    ++stored_;
    ids_.emplace(id);
  }
  uint64_t stored() const {
    std::lock_guard lock(mu_);
    return stored_;
  }
  uint64_t distinct() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  mutable std::mutex mu_;
  uint64_t stored_ = 0;
  std::set<std::string, std::less<>> ids_;
};

// The instances of one run, each with a configuration and a log of its
// own under dir/i.
class Instances {
 public:
  Instances(const std::string& dir, bench::ServiceConfig config) : dir_(dir), config_(std::move(config)) {}

  void start() {
    const std::string own = dir_ + "/" + std::to_string(procs_.size() + 1);
    std::filesystem::create_directories(own);
    bench::ServiceConfig c = config_;
    c.logDir = own + "/logs";
    bench::writeConfig(c, own + "/config.ini");
    procs_.push_back(
        std::make_unique<bench::ServiceProcess>(own, std::vector<std::string>{"--config", own + "/config.ini"}));
  }

  // CPU of every instance, microseconds.
  uint64_t cpuMicros() const {
    uint64_t sum = 0;
    for (const auto& p : procs_) {
      tools::ProcessCounters c = tools::counters(p->pid());
      sum += c.userMicros + c.systemMicros;
    }
    return sum;
  }

  // True once every instance has begun its first generation.
  bool allUp() const {
    for (size_t i = 1; i <= procs_.size(); ++i) {
      std::ifstream log(dir_ + "/" + std::to_string(i) + "/logs/veldrin.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.find("consumer up and running") == std::string::npos) return false;
    }
    return true;
  }

  // Stops them all at once; the worst exit status (-1 for one killed).
  int stop() {
    for (const auto& p : procs_) ::kill(p->pid(), SIGTERM);
    int worst = 0;
    for (const auto& p : procs_) {
      int status = p->stop(std::chrono::seconds(40));
      if (status != 0 && worst == 0) worst = status;
    }
    return worst;
  }

 private:
  std::string dir_;
  bench::ServiceConfig config_;
  std::vector<std::unique_ptr<bench::ServiceProcess>> procs_;
};

bench::ServiceConfig groupConfig(const tools::MockCluster& cluster, const tools::EsStandin& standin,
                                 const std::string& topic, const std::string& group, int64_t nums) {
  bench::ServiceConfig c;
  c.kafka = cluster.bootstrap();
  c.topic = topic;
  c.group = group;
  c.es = standin.url();
  c.nums = nums;
  c.mode = "at-least-once";
  return c;
}

tools::EsStandin::Options observed(const std::function<void(std::string_view, std::string_view)>& see) {
  tools::EsStandin::Options so;
  so.settings.record = false;
  so.observer = [see](std::string_view, std::string_view id, std::string_view source) { see(id, source); };
  return so;
}

void scale(tools::MockCluster& cluster, const std::string& topic, uint64_t count, int partitions, int64_t instances,
           int64_t nums, int run, const std::string& dir, Line& line) {
  StoredIds ids;
  tools::EsStandin standin(observed([&ids](std::string_view id, std::string_view) { ids.add(id); }));
  const std::string group =
      "scale-" + std::to_string(partitions) + "-" + std::to_string(instances) + "-" + std::to_string(run);
  Instances group_(dir + "/" + group, groupConfig(cluster, standin, topic, group, nums));
  // Nothing is stored until every instance has begun its first generation
  // and the local Kafka's join rounds are over (a round waits up to the
  // session time-out less 1 s), so the figure is the group's steady rate,
  // whichever round each instance joined.
  standin.hold(tools::Method::post);
  const auto start = Clock::now();
  for (int64_t i = 0; i < instances; ++i) group_.start();
  while (!group_.allUp() && Clock::now() < start + std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  line["start_to_all_up_s"] = secondsBetween(start, Clock::now());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  standin.release();
  if (!standin.waitIndexed(1, std::chrono::seconds(60))) {
    line["error"] = "no document within 60 s";
    line["exit_status"] = group_.stop();
    return;
  }
  const auto first = Clock::now();
  const uint64_t cpuFirst = group_.cpuMicros();
  const bool all = standin.waitIndexed(count, bench::kClientLimit);
  const auto last = Clock::now();
  const uint64_t cpuLast = group_.cpuMicros();
  line["first_to_last_s"] = secondsBetween(first, last);
  line["rate"] = double(count - 1) / secondsBetween(first, last);
  line["cpu_us_per_doc"] = double(cpuLast - cpuFirst) / double(count - 1);
  line["exit_status"] = group_.stop();
  line["stored"] = ids.stored();
  line["distinct"] = ids.distinct();
  if (!all || ids.stored() != count || ids.distinct() != count) line["error"] = "stored differs from produced";
}

// Each partition's stored documents over time, in the stand-in's order.
class Timeline {
 public:
  explicit Timeline(const soak::Layout& layout) : layout_(layout) {}

  void add(std::string_view id, std::string_view source) {
    const auto now = Clock::now();
    auto doc = nlohmann::json::parse(source, nullptr, false);
    std::optional<soak::Stamp> stamp;
    if (doc.is_object() && doc.contains("msg") && doc["msg"].is_string())
      stamp = soak::readStamp(doc["msg"].get<std::string>());
    std::lock_guard lock(mu_);
    ids_.emplace(id);
    if (stamp) times_[layout_.partitionOf(stamp->seq).partition].push_back(now);
  }
  uint64_t distinct() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  // True once every partition of the layout had a document after t.
  bool allSince(Clock::time_point t) const {
    std::lock_guard lock(mu_);
    if (times_.size() < layout_.partitions.size()) return false;
    for (const auto& [p, times] : times_)
      if (times.empty() || times.back() <= t) return false;
    return true;
  }

  // A gap longer than this is a stall; shorter ones are the stream's and
  // the bulk requests' own rhythm.
  static constexpr double kStallS = 1.0;

  struct Pause {
    double longest = 0;     // the longest gap of any partition, s
    double allAgain = 0;    // from t until the last stall of any partition ended, s; 0 without one
    double groupStall = 0;  // the longest time with no document of any partition, s
    int stalled = 0;        // partitions with a stall
    int stalls = 0;         // stalls of all partitions, a partition stalling twice counted twice
  };
  // The gaps that end after t, up to end.
  Pause pauseAfter(Clock::time_point t, Clock::time_point end) const {
    std::lock_guard lock(mu_);
    Pause out;
    std::vector<Clock::time_point> every;
    for (const auto& [p, times] : times_) {
      double longest = 0;
      for (size_t i = 1; i < times.size() && times[i] <= end; ++i) {
        if (times[i] <= t) continue;
        const double gap = secondsBetween(times[i - 1], times[i]);
        longest = std::max(longest, gap);
        if (gap <= kStallS) continue;
        // Only stalls count here: a partition that never stalled has a
        // longest gap of a fraction of a second anywhere in the run.
        ++out.stalls;
        out.allAgain = std::max(out.allAgain, secondsBetween(t, times[i]));
      }
      out.longest = std::max(out.longest, longest);
      if (longest > kStallS) ++out.stalled;
      for (auto x : times)
        if (x <= end) every.push_back(x);
    }
    std::sort(every.begin(), every.end());
    for (size_t i = 1; i < every.size(); ++i)
      if (every[i] > t) out.groupStall = std::max(out.groupStall, secondsBetween(every[i - 1], every[i]));
    return out;
  }

 private:
  const soak::Layout& layout_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
  std::map<int32_t, std::vector<Clock::time_point>> times_;
};

// One instance consumes a steady stream of rate messages a second; then a
// second one starts, and the stream goes on for `after` more.
void join(tools::MockCluster& cluster, int partitions, const std::string& assignor, int rate,
          std::chrono::seconds after, int64_t nums, int run, const std::string& dir, Line& line) {
  const std::string group = "join-" + assignor + "-" + std::to_string(partitions) + "-" + std::to_string(run);
  // A topic of its own: a new group starts at the oldest message.
  const std::string& topic = group;
  if (error::Error err = cluster.createTopic(topic, partitions)) throw std::runtime_error(err.msg);
  soak::Layout layout;
  for (int p = 0; p < partitions; ++p) layout.partitions.push_back({topic, p});
  layout.poisonEvery = UINT64_MAX;
  Timeline timeline(layout);
  tools::EsStandin standin(observed([&](std::string_view id, std::string_view src) { timeline.add(id, src); }));
  bench::ServiceConfig config = groupConfig(cluster, standin, topic, group, nums);
  config.assignor = assignor;
  Instances members(dir + "/" + group, config);

  soak::Producer producer(cluster.bootstrap(), layout);
  const auto streamStart = Clock::now();
  // Long enough for the first member to join (about 3 s on the local
  // Kafka) and flow, then the join and after.
  const auto warm = std::chrono::seconds(15);
  std::jthread stream([&](std::stop_token stop) { producer.run(rate, warm + after, stop); });
  members.start();
  while (!timeline.allSince(streamStart) && Clock::now() < streamStart + warm)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!timeline.allSince(streamStart)) {
    line["error"] = "the first member did not consume every partition in time";
    stream.request_stop();
    line["exit_status"] = members.stop();
    return;
  }
  std::this_thread::sleep_until(streamStart + warm - after / 3);
  const auto joined = Clock::now();
  members.start();
  stream.join();
  const auto streamEnd = Clock::now();
  // What was produced is all stored once the group has caught up.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (timeline.distinct() < producer.delivered() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Timeline::Pause pause = timeline.pauseAfter(joined, streamEnd);
  line["longest_partition_gap_s"] = pause.longest;
  line["join_to_all_flowing_s"] = pause.allAgain;
  line["group_stall_s"] = pause.groupStall;
  line["partitions_stalled"] = pause.stalled;
  line["stalls"] = pause.stalls;
  line["produced"] = producer.delivered();
  line["distinct"] = timeline.distinct();
  line["exit_status"] = members.stop();
  if (producer.failed() > 0 || timeline.distinct() != producer.delivered())
    line["error"] = "stored differs from produced";
}

}  // namespace

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const std::string figure = opt.text("figure", "scale");
  const std::vector<int64_t> partitionsList = opt.integers("partitions", {16, 64});
  const int runs = int(opt.integer("runs", 3));
  const int64_t nums = opt.integer("nums", 4);
  const std::string dir = opt.text("dir", std::filesystem::temp_directory_path() / "veldrin-bench-group");
  tools::MockCluster cluster;

  if (figure == "scale") {
    const auto count = size_t(opt.integer("count", 200000));
    const auto size = size_t(opt.integer("size", 300));
    const std::vector<int64_t> instancesList = opt.integers("instances", {1, 2, 4});
    const std::vector<bench::Message> messages = bench::makeMessages(count, size);
    for (int64_t partitions : partitionsList) {
      const std::string topic = "scale" + std::to_string(partitions);
      bench::fillTopic(cluster, topic, int(partitions), messages);
      for (int run = 1; run <= runs; ++run) {
        for (int64_t instances : instancesList) {
          Line line = {{"figure", "group-scale"},
                       {"instances", instances},
                       {"partitions", partitions},
                       {"count", count},
                       {"size", size},
                       {"nums", nums},
                       {"mode", "at-least-once"},
                       {"run", run}};
          scale(cluster, topic, count, int(partitions), instances, nums, run, dir, line);
          bench::emit(line);
        }
      }
    }
    return 0;
  }
  if (figure == "join") {
    const int rate = int(opt.integer("rate", 2000));
    const auto after = std::chrono::seconds(opt.integer("after-s", 30));
    const std::string assignors = opt.text("assignors", "range,cooperative-sticky");
    std::vector<std::string> list;
    for (size_t at = 0; at <= assignors.size();) {
      size_t comma = std::min(assignors.find(',', at), assignors.size());
      list.push_back(assignors.substr(at, comma - at));
      at = comma + 1;
    }
    for (int64_t partitions : partitionsList) {
      for (int run = 1; run <= runs; ++run) {
        // Alternating, so that a drift of the machine falls on both.
        std::vector<std::string> order = list;
        if (run % 2 == 0) std::reverse(order.begin(), order.end());
        for (const std::string& assignor : order) {
          Line line = {{"figure", "group-join"},
                       {"assignor", assignor},
                       {"partitions", partitions},
                       {"rate", rate},
                       {"nums", nums},
                       {"mode", "at-least-once"},
                       {"run", run}};
          join(cluster, int(partitions), assignor, rate, after, nums, run, dir, line);
          bench::emit(line);
        }
      }
    }
    return 0;
  }
  std::cerr << "bench-group: --figure scale or join\n";
  return 2;
} catch (const std::exception& e) {
  std::cerr << "bench-group: " << e.what() << "\n";
  return 1;
}
