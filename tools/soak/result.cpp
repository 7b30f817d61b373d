/*
 * Turns a finished run's Result into three forms: the reasons it failed, a text table and JSON.
 * The verdict rests on failures, where an empty list is a pass; toJson calls it too, so the stored
 * reasons agree with those taken from the same Result. The functions only read the Result, and
 * table shows figures without judging them against the limits.
 */
#include "tools/soak/result.h"

#include <cstdio>

namespace soak {

namespace {

// snprintf cuts output longer than the buffer instead of overrunning it.
std::string fixed(double v, int digits = 1) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string listOf(const std::vector<uint64_t>& v) {
  std::string out;
  for (uint64_t x : v) out += (out.empty() ? "" : ", ") + std::to_string(x);
  return out;
}

}  // namespace

// The checks do not stop at the first hit: each problem adds its own line, so one run can report
// several.
std::vector<std::string> failures(const Result& r) {
  std::vector<std::string> out;
  const Tally& t = r.tally;
  // Loss, second copies, indexed poison and dead-lettered good messages count against
  // at-least-once runs alone; for best effort the table still shows them.
  if (r.mode == Mode::atLeastOnce) {
    if (t.lost) out.push_back(std::to_string(t.lost) + " lost (first: " + listOf(t.someLost) + ")");
    if (t.duplicated) out.push_back(std::to_string(t.duplicated) + " indexed more than once");
    if (t.poisonIndexed) out.push_back(std::to_string(t.poisonIndexed) + " poison messages indexed");
    if (t.deadButGood) out.push_back(std::to_string(t.deadButGood) + " good messages dead-lettered");
    if (r.wrongIds) out.push_back(std::to_string(r.wrongIds) + " documents whose id names another message");
  }
  // From here on the checks hold for both modes.
  if (!r.settled) out.push_back("the committed offsets did not cover every message in the quiet period");
  if (r.garbled) out.push_back(std::to_string(r.garbled) + " documents garbled");
  for (const auto& h : r.hangs) out.push_back("hang " + h);
  for (const auto& c : r.crashes) out.push_back("crash " + c);
  for (const auto& s : r.sanitizer) out.push_back("sanitizer report " + s);
  for (const auto& i : r.instances) {
    // Compared in KiB but printed in whole MiB, rounded down: 163900 KiB against a bound of 163840
    // reads as 160 MiB over 160 MiB.
    if (i.peakRssKb > r.rssBoundKb) {
      out.push_back(i.name + " peak RSS " + std::to_string(i.peakRssKb / 1024) + " MiB over the bound of " +
                    std::to_string(r.rssBoundKb / 1024) + " MiB");
    }
    if (i.longestStopSeconds > r.stopBoundSeconds) {
      out.push_back(i.name + " took " + fixed(i.longestStopSeconds) + " s to stop after SIGTERM");
    }
  }
  // Offsets the reader missed leave the tally without a full basis, so the run fails even when its
  // other figures look right.
  if (r.witnessMissed) {
    out.push_back("the soak's reader of the local Kafka missed " + std::to_string(r.witnessMissed) +
                  " offsets: the counts are uncertain");
  }
  if (r.producerFailed) out.push_back(std::to_string(r.producerFailed) + " messages the soak could not produce");
  return out;
}

std::string table(const Result& r) {
  const Tally& t = r.tally;
  std::string s;
  auto row = [&](const std::string& name, const std::string& value) {
    char buf[256];
    // The widths are minimums: a longer name or value pushes the bar out instead of being cut, as
    // long as the row fits the buffer.
    std::snprintf(buf, sizeof buf, "| %-44s | %30s |\n", name.c_str(), value.c_str());
    s += buf;
  };
  s += "\n" + std::string(modeName(r.mode)) + ", seed " + std::to_string(r.seed) + ", " + fixed(r.minutes) +
       " min at " + std::to_string(r.rate) + "/s\n";
  row("figure", "value");
  s += "|----------------------------------------------|--------------------------------|\n";
  row("produced", std::to_string(t.produced));
  row("indexed once", std::to_string(t.indexedOnce));
  row("indexed more than once (extra copies)",
      std::to_string(t.duplicated) + " (" + std::to_string(t.extraCopies) + ")");
  row("dead-lettered (poison / good)", std::to_string(t.deadLettered) + " / " + std::to_string(t.deadButGood));
  row("poison indexed", std::to_string(t.poisonIndexed));
  row("lost", std::to_string(t.lost));
  row("dropped by the local Kafka before any read", std::to_string(t.droppedByKafka));
  row("stored more than once by the local Kafka", std::to_string(t.heldTwiceByKafka));
  row("garbled documents", std::to_string(r.garbled));
  if (r.mode == Mode::atLeastOnce) row("ids naming another message", std::to_string(r.wrongIds));
  std::string spans;
  for (const auto& [from, n] : r.secondCopiesBySpan) {
    // Names the spans with at least a tenth as many second copies as there are duplicated
    // messages: with 200 duplicated, 20 is listed and 19 is not. The test on n keeps empty spans
    // out when duplicated is 0.
    if (n * 10 >= t.duplicated && n) spans += (spans.empty() ? "" : ", ") + std::to_string(from) + "s+";
  }
  if (!spans.empty()) row("second copies arrived mostly at", spans);
  row("longest delay, produce to indexed", fixed(double(r.longestDelayMs) / 1000, 2) + " s");
  row("mean delay", fixed(r.meanDelayMs / 1000, 2) + " s");
  double longest = -1;
  int never = 0;
  for (const auto& rec : r.recoveries) {
    // A negative time means nothing was stored after the fault; it is counted apart and cannot
    // raise longest, which starts at -1.
    if (rec.seconds < 0) ++never;
    longest = std::max(longest, rec.seconds);
  }
  row("longest Elasticsearch recovery to delivery",
      r.recoveries.empty() ? "-" : fixed(longest, 2) + " s" + (never ? " (" + std::to_string(never) + " never)" : ""));
  for (const auto& i : r.instances) {
    row("peak RSS " + i.name + " (" + std::to_string(i.starts) + " starts)",
        fixed(double(i.peakRssKb) / 1024) + " MiB");
  }
  row("memory bound", std::to_string(r.rssBoundKb / 1024) + " MiB");
  row("peak RSS of the soak itself", fixed(double(r.driverPeakRssKb) / 1024) + " MiB");
  // The worst stop over the instances, 0 when there are none.
  double stop = 0;
  for (const auto& i : r.instances) stop = std::max(stop, i.longestStopSeconds);
  row("longest stop after SIGTERM", fixed(stop) + " s");
  for (const auto& [cause, n] : r.ends) row("ends: " + cause, std::to_string(n));
  row("hangs", std::to_string(r.hangs.size()));
  row("crashes / sanitizer reports", std::to_string(r.crashes.size()) + " / " + std::to_string(r.sanitizer.size()));
  row("settled in the quiet period", r.settled ? "yes, " + fixed(r.settleSeconds) + " s" : "NO");
  return s;
}

// Durations and sizes keep their raw units, named in the keys, where the table converts some of
// them.
nlohmann::json toJson(const Result& r) {
  const Tally& t = r.tally;
  nlohmann::json j{
      {"mode", modeName(r.mode)},
      {"seed", r.seed},
      {"minutes", r.minutes},
      {"rate", r.rate},
      {"produced", t.produced},
      {"indexed_once", t.indexedOnce},
      {"duplicated", t.duplicated},
      {"extra_copies", t.extraCopies},
      {"dead_lettered", t.deadLettered},
      {"dead_lettered_good", t.deadButGood},
      {"poison_indexed", t.poisonIndexed},
      {"lost", t.lost},
      {"some_lost", t.someLost},
      {"dropped_by_local_kafka", t.droppedByKafka},
      {"held_twice_by_local_kafka", t.heldTwiceByKafka},
      {"witness_missed", r.witnessMissed},
      {"garbled", r.garbled},
      {"wrong_ids", r.wrongIds},
      {"some_garbled", r.someGarbled},
      {"longest_delay_ms", r.longestDelayMs},
      {"mean_delay_ms", r.meanDelayMs},
      {"ends", r.ends},
      {"crashes", r.crashes},
      {"sanitizer", r.sanitizer},
      {"hangs", r.hangs},
      {"rss_bound_kb", r.rssBoundKb},
      {"driver_peak_rss_kb", r.driverPeakRssKb},
      {"producer_failed", r.producerFailed},
      {"settled", r.settled},
      {"settle_seconds", r.settleSeconds},
      {"events", r.events},
      {"committed_timeline", r.committedTimeline},
      {"failures", failures(r)},
  };
  // JSON object names are strings, so the span's start is converted; with no spans the key is
  // absent, as operator[] creates it on first use.
  for (const auto& [from, n] : r.secondCopiesBySpan) j["second_copies_by_10s"][std::to_string(from)] = n;
  for (const auto& [from, v] : r.someSecondCopiesBySpan) j["some_second_copies_by_10s"][std::to_string(from)] = v;
  // push_back turns the missing entry into an array, so an empty list leaves the key out; the same
  // goes for instances and schedule below.
  for (const auto& rec : r.recoveries) j["recoveries"].push_back({{"fault", rec.fault}, {"seconds", rec.seconds}});
  for (const auto& i : r.instances) {
    j["instances"].push_back({{"name", i.name},
                              {"starts", i.starts},
                              {"peak_rss_kb", i.peakRssKb},
                              {"longest_stop_seconds", i.longestStopSeconds}});
  }
  // Calls the overload for a schedule entry, not this function again.
  for (const auto& e : r.schedule) j["schedule"].push_back(toJson(e));
  return j;
}

}  // namespace soak
