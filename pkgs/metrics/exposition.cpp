/*
 * Builds the whole metrics text in one string, to which the per-topic, pipeline and process parts
 * append in turn. Each part writes a metric as a header followed by its samples. Both numeric
 * sample helpers end in the one that takes text, so every label value is escaped on its way out.
 */
#include "pkgs/metrics/exposition.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

namespace metrics {
namespace {

using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Called once per metric, before its samples. The help text goes out unescaped, so it must hold no
// line feed or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Fifteen significant digits drop the noise of binary fractions and print no trailing zeros: the
// bound 0.005 gives "0.005", where std::to_string would give "0.005000". The longest result, with
// sign and exponent, fits in buf.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// One line such as name{topic="a",outcome="failed"} 3; without labels the braces are left out too.
void sample(std::string& out, std::string_view name, Labels labels, std::string_view value) {
  out.append(name);
  if (labels.size() > 0) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : labels) {
      if (!first) out.push_back(',');
      first = false;
      out.append(k).append("=\"");
      appendLabelValue(out, v);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

void sample(std::string& out, std::string_view name, Labels labels, uint64_t v) {
  sample(out, name, labels, std::to_string(v));
}

// Has a name of its own because a double handed to sample would convert to uint64_t without an
// error and lose its fraction: 0.25 would print as 0.
void sampleDouble(std::string& out, std::string_view name, Labels labels, double v) {
  sample(out, name, labels, number(v));
}

// Walks the topics once per metric rather than once in all, because the format wants all lines of
// a metric together under its header.
void topics(std::string& out, const Registry& r) {
  header(out, "veldrin_messages_consumed_total", "counter", "Kafka messages taken into the delivery queue.");
  for (const TopicCounters& t : r.topics())
    sample(out, "veldrin_messages_consumed_total", {{"topic", t.topic}}, t.consumed.load(std::memory_order_relaxed));
  header(out, "veldrin_documents_total", "counter", "Documents by what became of them.");
  for (const TopicCounters& t : r.topics()) {
    // The cast relies on the enumerators counting up from 0 and on kOutcomes matching them: one
    // added without raising it would be missing here. Outcomes that never happened are printed as
    // 0, so their series exist from the start.
    for (size_t i = 0; i < kOutcomes; ++i)
      sample(out, "veldrin_documents_total", {{"topic", t.topic}, {"outcome", outcomeName(Fate(i))}},
             t.documents[i].load(std::memory_order_relaxed));
  }
  header(out, "veldrin_index_retries_total", "counter", "Documents sent to Elasticsearch again, by reason.");
  for (const TopicCounters& t : r.topics()) {
    for (size_t i = 0; i < kRetryReasons; ++i)
      sample(out, "veldrin_index_retries_total", {{"topic", t.topic}, {"reason", retryReasonName(RetryReason(i))}},
             t.retries[i].load(std::memory_order_relaxed));
  }
}

void pipeline(std::string& out, const Registry& r) {
  header(out, "veldrin_queue_documents", "gauge", "Documents in the delivery queue, waiting puts included.");
  sample(out, "veldrin_queue_documents", {}, r.queueSize());
  header(out, "veldrin_queue_capacity", "gauge", "Documents the delivery queue holds at most.");
  sample(out, "veldrin_queue_capacity", {}, r.queueCapacity());

  // A single snapshot feeds the buckets and the count, so the +Inf bucket and _count agree even
  // while workers go on observing requests.
  const Histogram::Snapshot h = r.requests();
  const std::string_view name = "veldrin_index_request_duration_seconds";
  header(out, name, "histogram", "Elasticsearch index requests (one document or one bulk), by duration.");
  // cumulative has one entry more than kBounds; that last one, the count of all requests, is
  // written after the loop as +Inf.
  for (size_t i = 0; i < Histogram::kBounds.size(); ++i)
    sample(out, "veldrin_index_request_duration_seconds_bucket", {{"le", number(Histogram::kBounds[i])}},
           h.cumulative[i]);
  sample(out, "veldrin_index_request_duration_seconds_bucket", {{"le", "+Inf"}}, h.cumulative.back());
  sampleDouble(out, "veldrin_index_request_duration_seconds_sum", {}, h.sumSeconds);
  sample(out, "veldrin_index_request_duration_seconds_count", {}, h.cumulative.back());

  // Copied once, so lag and committed offset below come from the same statistics.
  const std::vector<PartitionStat> parts = r.partitions();
  header(out, "veldrin_consumer_lag", "gauge", "Messages between a partition's end and its committed offset.");
  for (const PartitionStat& p : parts) {
    // A negative lag gets no sample: cast to uint64_t, -1 would print as 18446744073709551615. The
    // offsets below follow the same rule, while 0 is printed for both.
    if (p.lag >= 0)
      sample(out, "veldrin_consumer_lag", {{"topic", p.topic}, {"partition", std::to_string(p.partition)}},
             uint64_t(p.lag));
  }
  header(out, "veldrin_committed_offset", "gauge", "A partition's committed offset.");
  for (const PartitionStat& p : parts) {
    if (p.committed >= 0)
      sample(out, "veldrin_committed_offset", {{"topic", p.topic}, {"partition", std::to_string(p.partition)}},
             uint64_t(p.committed));
  }

  header(out, "veldrin_es_node_up", "gauge", "1 while an Elasticsearch node is taken as alive.");
  for (const NodeState& n : r.nodes()) sample(out, "veldrin_es_node_up", {{"node", n.address}}, n.up ? 1 : 0);
  header(out, "veldrin_delivery_blocked_seconds", "gauge", "How long delivery has been failing; 0 when it is not.");
  sampleDouble(out, "veldrin_delivery_blocked_seconds", {}, r.deliveryBlockedSeconds());
}

void process(std::string& out, const ProcessStats& p, std::string_view version) {
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", {}, p.residentBytes);
  header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  sampleDouble(out, "process_cpu_seconds_total", {}, p.cpuSeconds);
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", {}, p.openFds);
  header(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  sampleDouble(out, "process_start_time_seconds", {}, p.startTimeSeconds);
  header(out, "veldrin_build_info", "gauge", "The running build; always 1.");
  // A sample's value can only be a number, so the version travels as a label.
  sample(out, "veldrin_build_info", {{"version", version}}, 1);
}

}  // namespace

// Works in one pass over the input, so the backslash an escape adds is not escaped again: a"b
// becomes a\"b. Other bytes, UTF-8 sequences included, pass unchanged.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// The registry is read while the text grows, so counters may move between one metric and the next.
std::string exposition(const Registry& r, const ProcessStats& p, std::string_view version) {
  std::string out;
  topics(out, r);
  pipeline(out, r);
  process(out, p, version);
  return out;
}

}  // namespace metrics
