/*
 * Turns stored document sources into delay figures. arrived() reads a sequence number and send
 * time out of the key and fills that number's slot, first arrival only. summary() copies the
 * filled slots under the same mutex and sorts after releasing it, so arrivals wait only for the
 * copy.
 */
#include "bench/arrivals.h"

#include <algorithm>
#include <cmath>

#include "bench/paced_producer.h"

namespace bench {

namespace {

// The key as the document carries it; keys of paced runs need no escaping.
std::string_view msgId(std::string_view source) {
  constexpr std::string_view member = R"("msg_id":")";
  const size_t at = source.find(member);
  if (at == std::string_view::npos) return {};
  const size_t from = at + member.size();
  const size_t to = source.find('"', from);
  return to == std::string_view::npos ? std::string_view{} : source.substr(from, to - from);
}

}  // namespace

void percentiles(std::vector<int64_t>& delaysNs, DelaySummary& out) {
  // Without delays the figures in out keep the values they had.
  if (delaysNs.empty()) return;
  std::sort(delaysNs.begin(), delaysNs.end());
  const auto rank = [&](double p) {
    // Ranks count from 1: ten delays give ceil(0.99 * 10) = 10, so index 9.
    const auto k = size_t(std::ceil(p * double(delaysNs.size())));
    return double(delaysNs[std::max<size_t>(k, 1) - 1]) / 1e6;
  };
  out.p50Ms = rank(0.50);
  out.p99Ms = rank(0.99);
  out.maxMs = double(delaysNs.back()) / 1e6;
}

Arrivals::Arrivals(uint64_t expected) : delayNs_(expected, -1) {}

void Arrivals::arrived(std::string_view source) {
  // Read before parsing and locking, so neither adds to the delay.
  const int64_t now = steadyNs();
  uint64_t seq = 0;
  int64_t sentNs = 0;
  // The bound on seq keeps a key from another run from indexing past the slots.
  const bool ours = parseLatencyKey(msgId(source), seq, sentNs) && seq < delayNs_.size();
  std::lock_guard lock(mu_);
  if (!ours) {
    ++other_;
  } else if (delayNs_[seq] >= 0) {
    ++duplicates_;
  } else {
    delayNs_[seq] = now - sentNs;
    ++stored_;
  }
}

uint64_t Arrivals::stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

DelaySummary Arrivals::summary() const {
  DelaySummary s;
  std::vector<int64_t> delays;
  std::vector<std::vector<int64_t>> tenths(10);
  {
    std::lock_guard lock(mu_);
    s.stored = stored_;
    s.duplicates = duplicates_;
    s.other = other_;
    delays.reserve(stored_);
    for (size_t i = 0; i < delayNs_.size(); ++i) {
      if (delayNs_[i] < 0) continue;
      delays.push_back(delayNs_[i]);
      // With 25 slots, i = 7 falls in tenth 70 / 25 = 2; i below the size keeps the result under
      // 10.
      tenths[i * 10 / delayNs_.size()].push_back(delayNs_[i]);
    }
  }
  percentiles(delays, s);
  for (std::vector<int64_t>& t : tenths) {
    DelaySummary part;
    percentiles(t, part);
    s.p50ByTenthMs.push_back(part.p50Ms);
    s.maxByTenthMs.push_back(part.maxMs);
  }
  return s;
}

}  // namespace bench
