/*
 * Turns a seed and a Shape into a timed list of faults, and gives the modes and kinds their
 * printed names. drawSchedule fills a process lane and then a peer lane, and sorts them together
 * by start time. Both lanes draw order, lengths, targets and pauses from one generator, so adding,
 * removing or moving a single draw changes everything after it for the same seed.
 */
#include "tools/soak/schedule.h"

#include <algorithm>

namespace soak {

namespace {

// splitmix64: small, and the same on every platform, unlike the standard
// library's distributions.
class Draw {
 public:
  explicit Draw(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Both ends are included: between(2, 10) takes the remainder by 9 and adds 2. hi must not be
  // below lo; hi = lo - 1 would divide by zero.
  int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }
  template <class T>
  void shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[next() % i]);
  }

 private:
  uint64_t state_;
};

constexpr int64_t kFirstMs = 5000, kEndMarginMs = 15000;

// How long a fault of kind lasts, in ms; instants are 0.
int64_t lengthOf(FaultKind kind, Draw& d) {
  switch (kind) {
    case FaultKind::kill:
    case FaultKind::termRestart:
      return 0;
    case FaultKind::remove:
      return d.between(8000, 20000);
    case FaultKind::add:
      return d.between(15000, 30000);
    case FaultKind::esSlow:
    case FaultKind::logReadOnly:
      return d.between(5000, 12000);
    default:
      return d.between(3000, 10000);
  }
}

void fillLane(std::vector<FaultKind> kinds, const Shape& shape, Draw& d, int64_t minGap, int64_t maxGap,
              std::vector<FaultEvent>& out) {
  d.shuffle(kinds);
  // kinds must not be empty, since it is indexed by a remainder of its size.
  int64_t t = kFirstMs + d.between(0, minGap);
  for (size_t i = 0;; ++i) {
    // Reshuffled after each full pass, so a kind can end one pass and open the next.
    if (i % kinds.size() == 0 && i > 0) d.shuffle(kinds);
    FaultEvent e;
    e.kind = kinds[i % kinds.size()];
    e.atMs = t;
    e.lengthMs = lengthOf(e.kind, d);
    // The first fault that does not fit ends the lane. In a 120 s run the limit is 105000 ms, so
    // one at 98000 lasting 8000 is dropped. Runs under 20 s get no faults.
    if (e.atMs + e.lengthMs > shape.runMs - kEndMarginMs) break;
    switch (e.kind) {
      case FaultKind::brokerDown:
        e.target = int(d.between(1, shape.brokers));
        break;
      case FaultKind::add:
        // Instances count from 0, so with two wanted ones the spare is index 2.
        e.target = shape.instances;
        break;
      default:
        // Elasticsearch faults draw a target too, though applying them does not use it.
        e.target = int(d.between(0, shape.instances - 1));
    }
    if (e.kind == FaultKind::esTooMany || e.kind == FaultKind::esUnavailable || e.kind == FaultKind::esItems) {
      // From 0.2 to 1.0 in tenths.
      e.share = double(d.between(2, 10)) / 10;
    }
    if (e.kind == FaultKind::esSlow) e.delayMs = d.between(50, 1500);
    out.push_back(e);
    // Counted from the fault's end, so faults overlap only across lanes.
    t = e.atMs + e.lengthMs + d.between(minGap, maxGap);
  }
}

}  // namespace

std::string_view modeName(Mode mode) { return mode == Mode::atLeastOnce ? "at-least-once" : "best-effort"; }

std::string_view kindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kill: return "kill";
    case FaultKind::termRestart: return "term-restart";
    case FaultKind::remove: return "remove";
    case FaultKind::add: return "add";
    case FaultKind::esRefuse: return "es-refuse";
    case FaultKind::esTooMany: return "es-429";
    case FaultKind::esUnavailable: return "es-503";
    case FaultKind::esItems: return "es-items-429";
    case FaultKind::esSlow: return "es-slow";
    case FaultKind::brokerDown: return "broker-down";
    case FaultKind::logReadOnly: return "log-read-only";
  }
  return "?";
}

// log-read-only is drawn in the peer lane but strikes an instance, so it does not pause the hang
// check.
bool peerFault(FaultKind kind) {
  switch (kind) {
    case FaultKind::esRefuse:
    case FaultKind::esTooMany:
    case FaultKind::esUnavailable:
    case FaultKind::esItems:
    case FaultKind::esSlow:
    case FaultKind::brokerDown:
      return true;
    default:
      return false;
  }
}

std::vector<FaultEvent> drawSchedule(uint64_t seed, const Shape& shape) {
  Draw d(seed);
  std::vector<FaultEvent> out;
  fillLane({FaultKind::kill, FaultKind::termRestart, FaultKind::remove, FaultKind::add}, shape, d, 8000, 15000, out);
  std::vector<FaultKind> peers{FaultKind::esRefuse, FaultKind::esTooMany, FaultKind::esUnavailable,
                               FaultKind::esSlow,   FaultKind::brokerDown, FaultKind::logReadOnly};
  // The process lane is already drawn, so this extra kind leaves it unchanged.
  if (shape.mode == Mode::atLeastOnce) peers.push_back(FaultKind::esItems);
  fillLane(peers, shape, d, 3000, 7000, out);
  std::stable_sort(out.begin(), out.end(), [](const FaultEvent& a, const FaultEvent& b) { return a.atMs < b.atMs; });
  return out;
}

nlohmann::json toJson(const FaultEvent& e) {
  nlohmann::json j{{"at_ms", e.atMs}, {"length_ms", e.lengthMs}, {"kind", kindName(e.kind)}, {"target", e.target}};
  if (e.share != 1.0) j["share"] = e.share;
  if (e.delayMs) j["delay_ms"] = e.delayMs;
  return j;
}

}  // namespace soak
