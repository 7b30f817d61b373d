/*
 * Classifies each sequence number below produced by comparing its documents and dead letters with
 * the copies Kafka holds. One number may raise several counts, but lost and droppedByKafka exclude
 * each other and need a number with neither document nor dead letter.
 */
#include "tools/soak/tally.h"

#include <algorithm>

namespace soak {

Tally tally(const Layout& layout, uint64_t produced, const std::vector<uint8_t>& indexed,
            const std::vector<uint8_t>& dead, const std::vector<uint8_t>& inKafka,
            const std::vector<int64_t>& offsets, const std::vector<int64_t>& droppedBelow) {
  Tally t;
  t.produced = produced;
  auto at = [](const std::vector<uint8_t>& v, uint64_t i) { return i < v.size() ? v[i] : 0; };
  for (uint64_t seq = 0; seq < produced; ++seq) {
    const unsigned copies = at(indexed, seq), letters = at(dead, seq);
    const bool poison = layout.poison(seq);
    // At least one, so a number absent from inKafka may still be indexed once. With 2 held and 3
    // indexed, extraCopies grows by 1.
    const unsigned held = std::max(1u, unsigned(at(inKafka, seq)));
    if (held > 1) ++t.heldTwiceByKafka;
    if (copies && copies <= held) ++t.indexedOnce;
    if (copies > held) {
      ++t.duplicated;
      t.extraCopies += copies - held;
    }
    if (poison && copies) ++t.poisonIndexed;
    if (letters) ++(poison ? t.deadLettered : t.deadButGood);
    if (copies || letters) continue;
    const size_t p = seq % layout.partitions.size();
    const int64_t offset = seq < offsets.size() ? offsets[seq] : -1;
    // An unknown offset (-1) cannot prove a drop, so it counts as lost.
    if (p < droppedBelow.size() && offset >= 0 && offset < droppedBelow[p]) {
      ++t.droppedByKafka;
      continue;
    }
    ++t.lost;
    if (t.someLost.size() < 10) t.someLost.push_back(seq);
  }
  return t;
}

}  // namespace soak
