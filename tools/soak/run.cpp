#include "tools/soak/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <pwd.h>
#include <sstream>
#include <thread>

#include "tools/es-standin/es_standin.h"
#include "tools/kafka-local/mock_cluster.h"
#include "tools/kafka-local/read_topic.h"
#include "tools/proc-stats/proc_stats.h"
#include "tools/soak/dead_letters.h"
#include "tools/soak/offsets.h"
#include "tools/soak/producer.h"
#include "tools/soak/supervisor.h"
#include "tools/soak/witness.h"

namespace soak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGroup = "soak";
// Instances 0 and 1 are started by runMode; index 2 is created beside them but runs only when an
// add fault starts it.
constexpr int kInstances = 2;  // always wanted; one more joins and leaves

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// simply finds nothing.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log path is relative: the supervisor changes into the instance's directory before the exec,
// so it resolves to what logDir returns. The file name must stay the one runMode polls for the
// start-up line.
std::string config(const RunOptions& o, const std::string& kafka, const std::string& es) {
  std::string c = "[kafka]\naddress = " + kafka + "\ntopic = app,web\ngroup = " + kGroup +
                  "\n[es]\naddress = " + es + "\nmax_chan_size = 10000\nnums = 4\n" +
                  "[log]\nfilePath = logs\nfilename = veldrin.log\nloglevel = info\nmax_age = 7\n";
  if (o.mode == Mode::atLeastOnce) c += "[delivery]\nmode = at-least-once\ndead_letter_topic = dead\n";
  return c;
}

// The user the instances run as: root ignores a read-only directory, so
// when this process is root they run as nobody.
std::optional<std::pair<uid_t, gid_t>> unprivileged() {
  if (geteuid() != 0) return std::nullopt;
  // getpwnam returns a pointer to storage that a later call may overwrite, so both ids are copied
  // out at once. No such user gives nullopt, which runMode tells apart from "not root" by asking
  // geteuid again.
  const passwd* pw = getpwnam("nobody");
  if (!pw) return std::nullopt;
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}

// The supervisor opens the file for appending, so one file covers every restart of an instance. At
// most five lines are kept per file, to bound the Result when a report repeats.
std::vector<std::string> sanitizerReports(const std::string& stderrPath) {
  std::vector<std::string> out;
  std::istringstream in(readAll(stderrPath));
  for (std::string line; std::getline(in, line);) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "WARNING: ThreadSanitizer"}) {
      if (line.find(mark) != std::string::npos && out.size() < 5) out.push_back(stderrPath + ": " + line);
    }
  }
  return out;
}

// The peers, the instances and what the faults act on.
struct Rig {
  const RunOptions& o;
  EventLog& log;
  tools::MockCluster& kafka;
  tools::EsStandin& es;
  Accounting& acc;
  std::vector<std::unique_ptr<Instance>>& instances;
  // False only for root without a user to switch to; the log-read-only fault is then skipped.
  bool canBlockLogs;
  // Peer faults in force now. The hang check in runMode is silent until this is back to zero.
  std::atomic<int> peerFaults{0};
  std::atomic<int64_t> lastPeerEndMs{0};  // since the run's start

  std::string logDir(int i) const { return instances[size_t(i)]->setup().dir + "/logs"; }

  // On the fault thread (and the run's thread, to lift everything at the end).
  void apply(const FaultEvent& e, bool begin) {
    const bool alo = o.mode == Mode::atLeastOnce;
    const auto share = tools::Share{0, e.share};
    switch (e.kind) {
      // This kind and the next are instants: they get no end step, so begin is not looked at. The
      // supervisor brings the instance back itself after its restart pause.
      case FaultKind::kill:
        instances[size_t(e.target)]->kill();
        break;
      case FaultKind::termRestart:
        instances[size_t(e.target)]->stop(true);
        break;
      case FaultKind::remove:
        // stop(false) also clears the supervisor's wish to run the service, so the instance stays
        // down until the end step calls start().
        if (begin) instances[size_t(e.target)]->stop(false);
        else instances[size_t(e.target)]->start();
        break;
      case FaultKind::add:
        if (begin) instances[size_t(e.target)]->start();
        else instances[size_t(e.target)]->stop(false);
        break;
      case FaultKind::esRefuse:
        // A node that goes away takes its open connections with it.
        es.setRefuse(begin);
        es.setReset(begin);
        break;
      case FaultKind::esTooMany:
      case FaultKind::esUnavailable: {
        const bool tooMany = e.kind == FaultKind::esTooMany;
        // Only at-least-once uses the drawn share here. In best-effort the answer is switched for
        // every request, which is why describe() prints "every request" instead of a percentage.
        if (alo) {
          es.setBulkFault(begin ? std::optional<tools::Fault>(tools::Fault{
                                      tooMany ? tools::FaultStatus::tooManyRequests : tools::FaultStatus::unavailable,
                                      share})
                                : std::nullopt);
        } else {
          es.setPostAnswer(!begin ? tools::PostAnswer::created
                                  : tooMany ? tools::PostAnswer::rejected : tools::PostAnswer::blocked);
        }
        break;
      }
      case FaultKind::esItems:
        es.setItemFault(begin ? std::optional<tools::Fault>(tools::Fault{tools::FaultStatus::tooManyRequests, share})
                              : std::nullopt);
        break;
      case FaultKind::esSlow:
        es.setDelay(std::chrono::milliseconds(begin ? e.delayMs : 0));
        break;
      case FaultKind::brokerDown:
        // An Error converts to true on failure. A broker that will not stop or start is only
        // logged, and the run goes on.
        if (error::Error err = begin ? kafka.brokerDown(e.target) : kafka.brokerUp(e.target)) {
          log.add("broker " + std::to_string(e.target) + ": " + err.msg);
        }
        break;
      case FaultKind::logReadOnly:
        if (!canBlockLogs) {
          if (begin) log.add("log-read-only skipped: running as root without an unprivileged user to run as");
          break;
        }
        // Mode 0555 stops files from being created, renamed or removed in the directory, but a log
        // file that is already open can still be written.
        if (::chmod(logDir(e.target).c_str(), begin ? 0555 : 0755) != 0) {
          log.add("chmod " + logDir(e.target) + ": " + error::errnoText(errno));
        }
        break;
    }
    // Keeps the hang check's inputs current: the count while a fault lasts, and the time of its
    // end, 71.25 s being stored as 71250. A broker's return is not reported to the accounting as a
    // fault's end.
    if (peerFault(e.kind)) {
      if (begin) {
        ++peerFaults;
      } else {
        --peerFaults;
        lastPeerEndMs = int64_t(log.seconds() * 1000);
        if (e.kind != FaultKind::brokerDown) acc.faultEnded(std::string(kindName(e.kind)));
      }
    }
  }

  // On the run's thread once the fault thread ended: whatever was still on
  // is off.
  void liftAll() {
    // A stopped schedule leaves its remaining end steps unapplied, so everything is reset here
    // whether or not it was on. Broker ids start at 1.
    es.setRefuse(false);
    es.setReset(false);
    es.setPostAnswer(tools::PostAnswer::created);
    es.setBulkFault(std::nullopt);
    es.setItemFault(std::nullopt);
    es.setDelay(std::chrono::milliseconds(0));
    for (int b = 1; b <= kafka.brokers(); ++b) {
      if (error::Error err = kafka.brokerUp(b)) log.add("broker " + std::to_string(b) + ": " + err.msg);
    }
    for (size_t i = 0; i < instances.size(); ++i) {
      if (canBlockLogs) ::chmod(logDir(int(i)).c_str(), 0755);
    }
    // An end step that never ran would leave the count above zero and silence the hang check for
    // the whole quiet period.
    peerFaults = 0;
  }

  std::string describe(const FaultEvent& e, bool begin) const {
    std::string s = std::string(begin ? "fault " : "end of ") + std::string(kindName(e.kind));
    if (e.kind == FaultKind::brokerDown) s += " broker " + std::to_string(e.target);
    else if (!peerFault(e.kind)) s += " i" + std::to_string(e.target);
    const bool wholeRequests = o.mode == Mode::bestEffort && (e.kind == FaultKind::esTooMany || e.kind == FaultKind::esUnavailable);
    if (begin && wholeRequests) s += " every request";
    else if (begin && e.share != 1.0) s += " share " + std::to_string(int(e.share * 100)) + "%";
    if (begin && e.delayMs) s += " delay " + std::to_string(e.delayMs) + " ms";
    // Four characters of the number are kept: 12345 ms prints as 12.3 s, 3500 ms as 3.50 s.
    if (begin && e.lengthMs) s += " for " + std::to_string(e.lengthMs / 1000.0).substr(0, 4) + " s";
    return s;
  }
};

// Runs on the fault thread: each fault's start and end at its time.
void runSchedule(Rig& rig, const std::vector<FaultEvent>& schedule, std::stop_token stop) {
  // A fault at 10000 ms lasting 4000 ms becomes two steps, at 10000 and at 14000; an instant gets
  // only the first.
  struct Step {
    int64_t atMs;
    size_t event;
    bool begin;
  };
  std::vector<Step> steps;
  for (size_t i = 0; i < schedule.size(); ++i) {
    steps.push_back({schedule[i].atMs, i, true});
    if (schedule[i].lengthMs) steps.push_back({schedule[i].atMs + schedule[i].lengthMs, i, false});
  }
  // Stable, so steps due at the same millisecond keep the schedule's order.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
  std::mutex mu;
  std::condition_variable_any wake;
  for (const Step& s : steps) {
    std::unique_lock lock(mu);
    const auto wait = std::chrono::milliseconds(s.atMs - int64_t(rig.log.seconds() * 1000));
    // Nothing notifies this condition variable and the predicate is always false, so the wait ends
    // only by time or by the stop request. Each wait is measured from the run's clock, so delays
    // do not add up; a step that is already late has a negative wait and runs at once.
    wake.wait_for(lock, stop, wait, [] { return false; });
    // Steps not yet reached are dropped, ends included; liftAll makes up for them.
    if (stop.stop_requested()) return;
    rig.log.add(rig.describe(schedule[s.event], s.begin), toJson(schedule[s.event]));
    rig.apply(schedule[s.event], s.begin);
  }
}

}  // namespace

// Failures to create a topic or prepare a directory throw. Once the run is under way, trouble with
// the peers or the instances goes to the log or the Result instead.
Result runMode(const RunOptions& o) {
  Result r;
  r.mode = o.mode;
  r.seed = o.seed;
  r.minutes = o.minutes;
  r.rate = o.rate;
  r.rssBoundKb = o.rssBoundKb;
  EventLog log(std::string(modeName(o.mode)));
  const Layout layout = defaultLayout();
  const auto runLength = std::chrono::milliseconds(int64_t(o.minutes * 60000));

  Shape shape;
  shape.mode = o.mode;
  shape.runMs = runLength.count();
  shape.instances = kInstances;
  r.schedule = drawSchedule(o.seed, shape);

  // Three brokers, the same as Shape's default, from which the broker-down targets are drawn;
  // change both together.
  tools::MockCluster kafka(3);
  for (const auto& [topic, n] : {std::pair<const char*, int>{"app", 3}, {"web", 2}, {"dead", 1}}) {
    if (error::Error e = kafka.createTopic(topic, n))
      throw std::runtime_error("topic " + std::string(topic) + ": " + e.msg);
  }
  Accounting acc(layout, o.mode);
  tools::EsStandin::Options esOptions;
  esOptions.observer = [&acc](std::string_view index, std::string_view id, std::string_view source) {
    acc.observe(index, id, source);
  };
  tools::EsStandin es(std::move(esOptions));
  es.setRecording(false);
  es.setFaultSeed(o.seed);
  // Only at-least-once configures a dead-letter topic, so only there are documents rejected by
  // pattern.
  if (o.mode == Mode::atLeastOnce) es.setRejectPattern("POISON");

  const auto user = unprivileged();
  const bool canBlockLogs = geteuid() != 0 || user.has_value();
  const std::string base = o.workDir + "/" + std::string(modeName(o.mode));
  fs::create_directories(base);
  std::vector<std::unique_ptr<Instance>> instances;
  // The bound is inclusive to make the spare: with kInstances 2 this creates i0, i1 and i2.
  // Creating an Instance starts its supervising thread, not the service.
  for (int i = 0; i <= kInstances; ++i) {
    InstanceSetup setup{"i" + std::to_string(i), o.service, base + "/i" + std::to_string(i), user};
    fs::create_directories(setup.dir);
    std::ofstream(setup.dir + "/config.ini") << config(o, kafka.bootstrap(), es.url());
    // An instance running as another user must own its directory to create files in it.
    if (user && ::chown(setup.dir.c_str(), user->first, user->second) != 0) {
      throw std::runtime_error("chown " + setup.dir + ": " + error::errnoText(errno));
    }
    instances.push_back(std::make_unique<Instance>(std::move(setup), log));
  }
  Rig rig{o, log, kafka, es, acc, instances, canBlockLogs};

  // Production and faults start once the group consumes: a group's first
  // join takes seconds that would otherwise count as delay.
  for (int i = 0; i < kInstances; ++i) instances[size_t(i)]->start();
  // If the limit passes before both logs show the line, the run starts anyway.
  const auto upLimit = Clock::now() + 120s;
  auto upCount = [&](int i) { return occurrences(readAll(rig.logDir(i) + "/veldrin.log"), "consumer up and running"); };
  while (Clock::now() < upLimit && (upCount(0) == 0 || upCount(1) == 0)) std::this_thread::sleep_for(100ms);
  // Schedule times, peer fault ends and the hang check are all measured on this clock, so it has
  // to start before the fault thread does.
  log.start();
  acc.setStart(EventLog::Clock::now());
  log.add("instances up; producing " + std::to_string(o.rate) + "/s for " + std::to_string(runLength.count() / 1000) +
          " s, seed " + std::to_string(o.seed));

  Producer producer(kafka.bootstrap(), layout);
  Witness witness(kafka.bootstrap(), layout);
  OffsetWatch watch(kafka.bootstrap(), kGroup, layout);
  // Both threads use the locals above by reference. They are declared later, so on an exception
  // they are stopped and joined before those locals go.
  std::jthread producing([&](std::stop_token stop) { producer.run(o.rate, runLength, stop); });
  std::jthread faults([&](std::stop_token stop) { runSchedule(rig, r.schedule, stop); });

  // Watch until production is over and the committed offsets cover it.
  std::vector<int64_t> committed(layout.partitions.size(), 0), starts, droppedBelow(layout.partitions.size(), 0);
  uint64_t lastProgressValue = 0;
  double lastProgressAt = 0, quietFrom = -1;
  bool lifted = false;
  for (;;) {
    std::this_thread::sleep_for(1s);
    const double now = log.seconds();
    std::vector<int64_t> c;
    // A failed read keeps the last known offsets instead of resetting them.
    if (!watch.committed(c, 3s)) committed = c;
    if (!watch.logStarts(starts, 3s)) {
      for (size_t p = 0; p < starts.size(); ++p) {
        // A log start beyond the committed offset means records went before the group committed
        // them. With start 500 and committed 300, droppedBelow becomes 500 and is logged once,
        // until the start moves higher; the tally receives it at the end.
        if (starts[p] > committed[p] && starts[p] > droppedBelow[p]) {
          droppedBelow[p] = starts[p];
          log.add("local Kafka dropped " + layout.partitions[p].topic + "/" + std::to_string(layout.partitions[p].partition) +
                  " below offset " + std::to_string(starts[p]) + ", committed " + std::to_string(committed[p]));
        }
      }
    }
    const int64_t committedSum = std::accumulate(committed.begin(), committed.end(), int64_t(0));
    if (int(now) / 5 != int(now - 1) / 5) r.committedTimeline.push_back({int(now), committed});
    // Documents stored or offsets committed both count as progress, so an instance that stores
    // without committing is not taken for hung.
    const uint64_t progress = acc.stored() + uint64_t(committedSum);
    if (progress != lastProgressValue) {
      lastProgressValue = progress;
      lastProgressAt = now;
    }
    int64_t endSum = 0;
    for (size_t p = 0; p < layout.partitions.size(); ++p) endSum += producer.end(p);
    const bool waiting = committedSum < endSum;
    // The clock runs from the later of the last progress and the last peer fault's end. With
    // progress at 20 s, a fault ending at 45 s and a limit of 60 s, a hang is reported after 105
    // s, not after 80 s.
    const double healthySince = std::max(lastProgressAt, double(rig.lastPeerEndMs.load()) / 1000);
    if (waiting && rig.peerFaults == 0 && now - healthySince > o.hangSeconds) {
      std::string h = "at " + std::to_string(int(now)) + " s: no progress for " + std::to_string(o.hangSeconds) +
                      " s with " + std::to_string(endSum - committedSum) + " uncommitted";
      log.add("HANG " + h);
      r.hangs.push_back(h);
      // Restarts the clock, so a lasting stall is reported once per limit and not on every pass.
      lastProgressAt = now;
    }
    if (!producer.finished()) continue;
    if (!lifted) {
      // Joined before lifting, or a fault could still be applied after liftAll had reset
      // everything. The start() calls after it bring back an instance that a remove fault had
      // taken down; on a running one they change nothing.
      faults.request_stop();
      faults.join();
      // Every fault lifted and every wanted instance running.
      rig.liftAll();
      for (int i = 0; i < kInstances; ++i) instances[size_t(i)]->start();
      lifted = true;
      quietFrom = now;
      log.add("production over: " + std::to_string(producer.delivered()) + " stored in Kafka; quiet period");
    }
    bool covered = true;
    for (size_t p = 0; p < layout.partitions.size(); ++p) {
      // Compared partition by partition; one partition that is behind keeps the quiet period
      // going.
      covered = covered && committed[p] >= producer.end(p);
    }
    if (covered) {
      r.settleSeconds = now - quietFrom;
      log.add("committed offsets cover every message");
      break;
    }
    if (now - lastProgressAt > o.quietStallSeconds || now - quietFrom > o.quietCapSeconds) {
      // An unsettled run still goes on to stop the instances and count, so its Result is complete.
      r.settled = false;
      r.settleSeconds = now - quietFrom;
      log.add("quiet period limit passed; committed " + std::to_string(committedSum) + " of " +
              std::to_string(producer.delivered()));
      break;
    }
  }

  // An orderly stop of each, timed by its supervisor.
  for (auto& i : instances) i->stop(false);
  for (auto& i : instances) {
    // The wait is 30 s longer than the stop bound, 65 s by default, so a slow stop is still timed
    // by its supervisor before being given up on and killed.
    if (!i->waitStopped(std::chrono::seconds(int(r.stopBoundSeconds) + 30))) {
      r.crashes.push_back(i->setup().name + ": still running long after SIGTERM");
      i->kill();
      i->waitStopped(30s);
    }
  }
  log.add("every instance stopped; " + std::to_string(acc.stored()) + " documents stored");

  std::vector<int64_t> ends;
  for (size_t p = 0; p < layout.partitions.size(); ++p) ends.push_back(producer.end(p));
  // A timeout is only logged; the offsets the reader did not reach are added to witnessMissed
  // below.
  if (!witness.caughtUp(ends, 60s)) log.add("the reader of the local Kafka did not catch up in 60 s");
  const Witness::Record held = witness.record();

  // Dead letters are checked against what Kafka holds, byte for byte.
  std::vector<uint8_t> dead;
  if (o.mode == Mode::atLeastOnce) {
    std::vector<tools::ReadRecord> letters;
    if (error::Error e = tools::readTopic(kafka.bootstrap(), "dead", 0, 0, 60s, letters))
      log.add("dead letters: " + e.msg);
    for (const auto& l : letters) {
      // A letter with a problem is still counted below if its key can be read.
      if (std::string why = deadLetterProblem(layout, l, held); !why.empty()) {
        ++r.garbled;
        if (r.someGarbled.size() < 10) r.someGarbled.push_back(std::move(why));
      }
      const auto seq = readKey(l.key);
      if (!seq) continue;
      // Grows on demand with zeros: sequence 7 makes the size 8. The count stops at 255 so that a
      // byte cannot wrap back to zero and look like no letter at all.
      if (dead.size() <= *seq) dead.resize(*seq + 1);
      if (dead[*seq] < 255) ++dead[*seq];
    }
  }
  r.witnessMissed = held.missed;
  for (size_t p = 0; p < ends.size(); ++p) {
    // A reader that would next read offset 90 of a partition ending at 100 adds 10 missed.
    if (held.next[p] < ends[p]) r.witnessMissed += uint64_t(ends[p] - held.next[p]);
  }
  // Runs before the snapshot, from which wrongIds is taken.
  acc.checkIds(held.seqAt);
  const Accounting::Snapshot snap = acc.snapshot();
  r.tally = tally(layout, producer.delivered(), snap.counts, dead, held.copies, producer.offsets(), droppedBelow);
  // Added, not assigned: bad dead letters are already in the count.
  r.garbled += snap.garbled;
  r.wrongIds = snap.wrongIds;
  r.someGarbled.insert(r.someGarbled.end(), snap.someGarbled.begin(), snap.someGarbled.end());
  r.longestDelayMs = snap.longestDelayMs;
  r.meanDelayMs = snap.meanDelayMs;
  r.recoveries = snap.recoveries;
  r.secondCopiesBySpan = snap.secondCopiesBySpan;
  r.someSecondCopiesBySpan = snap.someSecondCopiesBySpan;
  r.producerFailed = producer.failed();
  for (auto& i : instances) {
    // The supervisor updates its statistics under the same lock as it clears the pid, so after
    // waitStopped succeeds they include the last run.
    const Instance::Stats s = i->stats();
    r.instances.push_back({i->setup().name, s.starts, s.peakRssKb, s.longestStopSeconds});
    for (const auto& [cause, n] : s.ends) r.ends[cause] += n;
    r.crashes.insert(r.crashes.end(), s.crashes.begin(), s.crashes.end());
    for (auto& rep : sanitizerReports(i->setup().dir + "/stderr")) r.sanitizer.push_back(std::move(rep));
  }
  r.driverPeakRssKb = tools::peakResident(getpid()) / 1024;
  r.events = log.entries();
  return r;
}

}  // namespace soak
