// bench-memory: the service's peak resident memory once its delivery
// queue is full (the stand-in holds every POST), against the size of the
// documents the queue holds; or, with --figure prefetch and a small queue,
// once every partition's backlog has filled its prefetch. With --mode
// at-least-once the stand-in refuses every _bulk request (429) instead of
// holding it, and, offsets staying uncommitted until delivery, the queue
// counts as full once the service's resident memory stands still. One
// JSON line per run.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "bench/kafka_fill.h"
#include "bench/options.h"
#include "tools/proc-stats/proc_stats.h"
#include "bench/report.h"
#include "bench/service_process.h"
#include "bench/values.h"
#include "tools/es-standin/es_standin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "memory";

// Documents the group has marked so far (its committed offsets); -1 when
// they cannot be read.
int64_t committedTotal(tools::MockCluster& cluster, const std::string& group, int partitions) {
  std::vector<int64_t> offsets;
  if (cluster.committed(group, kTopic, partitions, offsets, std::chrono::seconds(5))) return -1;
  int64_t total = 0;
  for (int64_t o : offsets) total += o > 0 ? o : 0;
  return total;
}

// Waits until the group has marked the queue full (or, for the prefetch
// figure, until the marks stand still past capacity); the marks seen.
int64_t waitMarked(bench::ServiceProcess& svc, tools::MockCluster& cluster, const std::string& group,
                   int partitions, int64_t full, int64_t capacity, bool prefetch) {
  const auto start = Clock::now();
  int64_t marked = 0;
  auto still = Clock::now();
  while (svc.running() && Clock::now() - start < std::chrono::seconds(120)) {
    const int64_t now = committedTotal(cluster, group, partitions);
    if (now != marked) still = Clock::now();
    marked = now;
    if (marked >= full) break;
    if (prefetch && marked >= capacity && Clock::now() - still >= std::chrono::seconds(5)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return marked;
}

// Waits until the stand-in has refused a request and the service's
// resident memory has grown by less than 1 MB in 5 s: intake has stopped,
// which with nothing delivered means the queue is full; whether it stopped.
bool waitResidentStill(bench::ServiceProcess& svc, tools::EsStandin& standin, uint64_t requestsBefore) {
  const auto start = Clock::now();
  uint64_t base = 0;
  auto since = Clock::now();
  while (svc.running() && Clock::now() - start < std::chrono::seconds(120)) {
    const uint64_t rss = tools::resident(svc.pid());
    if (standin.requestCount() == requestsBefore || rss > base + 1000000) {
      base = rss;
      since = Clock::now();
    } else if (Clock::now() - since >= std::chrono::seconds(5)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const auto size = size_t(opt.integer("size", 1024));
  const auto count = size_t(opt.integer("count", 112000));
  const int partitions = int(opt.integer("partitions", 32));
  const int64_t capacity = opt.integer("queue", 100000);
  const int64_t nums = opt.integer("nums", 4);
  const int runs = int(opt.integer("runs", 3));
  const std::string figure = opt.text("figure", "memory");
  const std::string mode = opt.text("mode", "");
  const bool atLeastOnce = mode == "at-least-once";
  const int64_t bulkDocs = opt.integer("bulk-docs", 1000);
  const int64_t bulkBytes = opt.integer("bulk-bytes", 5242880);
  // A small queue's waiting puts give up their marks in batches: the
  // prefetch figure waits for the marks to stand still instead.
  const bool prefetch = figure == "prefetch";
  const std::string dir = opt.text("dir", std::filesystem::temp_directory_path() / "veldrin-bench-memory");

  tools::MockCluster cluster;
  const std::vector<bench::Message> messages = bench::makeMessages(count, size);
  bench::fillTopic(cluster, kTopic, partitions, messages);
  const double docBytes = bench::meanDocumentSize(kTopic, messages);
  tools::EsStandin::Options so;
  so.settings.record = false;

  for (int run = 1; run <= runs; ++run) {
    // A new stand-in each run: the at-least-once ids repeat from run to
    // run, and a stand-in that has seen an id answers 409 instead of
    // counting the document again.
    tools::EsStandin standin(so);
    const std::string runDir = dir + "/run" + std::to_string(run);
    const std::string group = "memory-" + std::to_string(run);
    std::filesystem::create_directories(runDir);
    bench::ServiceConfig config;
    config.kafka = cluster.bootstrap();
    config.topic = kTopic;
    config.group = group;
    config.es = standin.url();
    config.maxChanSize = capacity;
    config.nums = nums;
    config.logDir = runDir + "/logs";
    config.mode = mode;
    config.bulkDocs = bulkDocs;
    config.bulkBytes = bulkBytes;
    bench::writeConfig(config);
    if (atLeastOnce) {
      standin.setBulkFault(tools::Fault{});
    } else {
      standin.hold(tools::Method::post);
    }
    const uint64_t before = standin.indexedCount();
    const uint64_t requestsBefore = standin.requestCount();

    bench::Line line = {{"figure", figure}, {"size", size}, {"count", count}, {"partitions", partitions},
                        {"queue", capacity}, {"nums", nums}, {"run", run}, {"doc_bytes", docBytes}};
    if (atLeastOnce) {
      line["mode"] = mode;
      line["bulk_docs"] = bulkDocs;
      line["bulk_bytes"] = bulkBytes;
    }
    const auto start = Clock::now();
    bench::ServiceProcess svc(runDir);
    if (atLeastOnce) {
      const bool still = waitResidentStill(svc, standin, requestsBefore);
      line["requests_while_refusing"] = standin.requestCount() - requestsBefore;
      line["fill_s"] = std::chrono::duration<double>(Clock::now() - start).count();
      const uint64_t peak = tools::peakResident(svc.pid());
      line["peak_rss_bytes"] = peak;
      // A full queue holds at least its documents' bytes.
      if (!still || double(peak) < double(capacity) * docBytes) {
        line["error"] = "the queue did not fill";
      }
      standin.setBulkFault(std::nullopt);
    } else {
      // Full: every queue slot taken and each worker holding one document.
      const int64_t full = capacity + nums;
      const int64_t marked = waitMarked(svc, cluster, group, partitions, full, capacity, prefetch);
      line["marked"] = marked;
      line["fill_s"] = std::chrono::duration<double>(Clock::now() - start).count();
      // A moment for the claim handlers' waiting puts and the fetched messages behind them.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      line["peak_rss_bytes"] = tools::peakResident(svc.pid());
      if (marked < (prefetch ? capacity : full)) line["error"] = "the queue did not fill";
      standin.release();
    }
    const bool all = standin.waitIndexed(before + count, std::chrono::seconds(120));
    line["exit_status"] = svc.stop(std::chrono::seconds(40));
    line["delivered"] = standin.indexedCount() - before;
    if (!all) line["error"] = "not every document arrived";
    bench::emit(line);
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-memory: " << e.what() << "\n";
  return 1;
}
