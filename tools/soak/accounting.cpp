/*
 * Keeps the books on stored documents under one mutex. observe takes a document, finds the message
 * number in its text, checks index, content and, in one mode, id against the layout, and counts
 * copies and delays; faultEnded opens a recovery that the next observed document closes. checkIds
 * settles the ids' offsets afterwards against what the partitions held, and snapshot copies the
 * totals out.
 */
#include "tools/soak/accounting.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace soak {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "msg" member the service puts last in each document; the value's own
// "msg" inside "data" has its quotes escaped and does not match.
std::string_view docMessage(std::string_view source) {
  const std::string_view key = R"("msg":")";
  const size_t at = source.rfind(key);
  if (at == std::string_view::npos) return {};
  const size_t from = at + key.size(), to = source.find('"', from);
  return to == std::string_view::npos ? std::string_view() : source.substr(from, to - from);
}

// "<partition>-<offset>-<ms>": the partition and offset; nullopt when id is
// not of that form.
std::optional<std::pair<int32_t, int64_t>> idParts(std::string_view id) {
  int32_t p = -1;
  int64_t o = -1;
  auto r = std::from_chars(id.data(), id.data() + id.size(), p);
  // The end is tested before *r.ptr is read. 3-120-1700 gives 3 and 120, while 3-120 fails the
  // second test; what follows the second dash is not looked at.
  if (r.ec != std::errc() || r.ptr == id.data() + id.size() || *r.ptr != '-') return std::nullopt;
  r = std::from_chars(r.ptr + 1, id.data() + id.size(), o);
  if (r.ec != std::errc() || r.ptr == id.data() + id.size() || *r.ptr != '-') return std::nullopt;
  return std::make_pair(p, o);
}

}  // namespace

// Expects mu_ to be held, as wrongId does. The limit of five here is on the shared list, wrongId's
// on its own count, so the list can reach ten.
void Accounting::garbled(std::string_view why, std::string_view source) {
  ++garbled_;
  if (someGarbled_.size() < 5) someGarbled_.push_back(std::string(why) + ": " + std::string(source.substr(0, 400)));
}

void Accounting::observe(std::string_view index, std::string_view id, std::string_view source) {
  const auto stamp = readStamp(docMessage(source));
  const int64_t delay = stamp ? nowMs() - stamp->atMs : 0;
  const auto now = Clock::now();
  threads::MutexLock lock(mu_);
  ++stored_;
  // now was read before the lock: a fault may have ended after it.
  for (const auto& [slot, end] : pending_) {
    // Any document closes the open recoveries, even one rejected below.
    recoveries_[slot].seconds = std::max(0.0, std::chrono::duration<double>(now - end).count());
  }
  pending_.clear();
  if (!stamp) return garbled("no sequence number", source);
  const PartitionRef& p = layout_.partitionOf(stamp->seq);
  if (index != p.topic || !source.starts_with(R"({"topic":")" + p.topic + '"')) return garbled("wrong index", source);
  if (stamp->poison != layout_.poison(stamp->seq)) return garbled("wrong content", source);
  // Counted all the same: a wrong id is a fault of its own, and the copies
  // it lets through still show. Its offset is checked against what Kafka
  // holds there once the run is over.
  if (mode_ == Mode::atLeastOnce) {
    const auto parts = idParts(id);
    // At least doubles, so rising numbers do not resize each time: size 100 and seq 100 give 200,
    // seq 1000 gives 1001. The -1 marks a message with no offset noted yet.
    if (idOffsets_.size() <= stamp->seq) idOffsets_.resize(std::max<size_t>(stamp->seq + 1, idOffsets_.size() * 2), -1);
    int64_t& first = idOffsets_[stamp->seq];
    if (!parts || parts->first != p.partition) {
      wrongId(std::string(id), stamp->seq);
    } else if (first < 0) {
      first = parts->second;
    } else if (parts->second != first) {
      // Not wrong by itself, since a message can stand at more than one offset; checkIds decides.
      otherIds_.emplace_back(stamp->seq, parts->second);
    }
  }
  if (counts_.size() <= stamp->seq) counts_.resize(std::max<size_t>(stamp->seq + 1, counts_.size() * 2));
  if (counts_[stamp->seq] < 255) ++counts_[stamp->seq];
  // True once per message, at its second copy; a third makes it 3. The span is the ten seconds it
  // fell in, by integer division: 37 s after start_ gives 30.
  if (counts_[stamp->seq] == 2) {
    const int64_t span = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() / 10 * 10;
    ++secondCopiesBySpan_[span];
    auto& some = someSecondCopiesBySpan_[span];
    if (some.size() < 5) some.push_back(stamp->seq);
  }
  longestDelayMs_ = std::max(longestDelayMs_, delay);
  delaySumMs_ += double(delay);
}

void Accounting::wrongId(const std::string& id, uint64_t seq) {
  if (wrongIds_++ < 5) someGarbled_.push_back("id " + id + " is not that of message " + std::to_string(seq));
}

// seqAt gives the message number by partition and offset: with 4 partitions, message 10 is looked
// up in seqAt[2], so it needs an entry for each partition of the layout. A second call would count
// the same wrong ids again.
void Accounting::checkIds(const std::vector<std::vector<int64_t>>& seqAt) {
  threads::MutexLock lock(mu_);
  const size_t parts = layout_.partitions.size();
  auto holds = [&](uint64_t seq, int64_t offset) {
    const std::vector<int64_t>& at = seqAt[seq % parts];
    return offset >= 0 && size_t(offset) < at.size() && at[size_t(offset)] == int64_t(seq);
  };
  for (uint64_t seq = 0; seq < idOffsets_.size(); ++seq) {
    const int64_t named = idOffsets_[seq];
    if (named >= 0 && !holds(seq, named)) wrongId("naming offset " + std::to_string(named), seq);
  }
  for (const auto& [seq, named] : otherIds_) {
    if (!holds(seq, named)) wrongId("naming offset " + std::to_string(named), seq);
  }
}

void Accounting::faultEnded(const std::string& what) {
  threads::MutexLock lock(mu_);
  recoveries_.push_back({what, -1});
  pending_.emplace_back(recoveries_.size() - 1, Clock::now());
}

Accounting::Snapshot Accounting::snapshot() const {
  threads::MutexLock lock(mu_);
  Snapshot s;
  s.counts = counts_;
  s.stored = stored_;
  s.garbled = garbled_;
  s.wrongIds = wrongIds_;
  s.someGarbled = someGarbled_;
  s.longestDelayMs = longestDelayMs_;
  // Garbled documents return before their delay is added, so the mean is over the rest; those with
  // a wrong id stay in it.
  const uint64_t good = stored_ - garbled_;
  s.meanDelayMs = good ? delaySumMs_ / double(good) : 0;
  s.recoveries = recoveries_;
  s.secondCopiesBySpan = secondCopiesBySpan_;
  s.someSecondCopiesBySpan = someSecondCopiesBySpan_;
  return s;
}

uint64_t Accounting::stored() const {
  threads::MutexLock lock(mu_);
  return stored_;
}

}  // namespace soak
