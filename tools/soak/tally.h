#pragma once

// Produced against delivered, per sequence number: the counts of a run's
// table. Pure, so that its rules are tested apart from any run.

#include <cstdint>
#include <vector>

#include "tools/soak/layout.h"

namespace soak {

struct Tally {
  uint64_t produced = 0;
  uint64_t indexedOnce = 0;
  uint64_t duplicated = 0;   // sequence numbers stored in more documents than Kafka holds them
  uint64_t extraCopies = 0;  // documents beyond those
  uint64_t heldTwiceByKafka = 0;  // sequence numbers the local Kafka itself stored more than once
  uint64_t deadLettered = 0;      // poison numbers in the dead-letter topic
  uint64_t deadButGood = 0;       // good numbers in the dead-letter topic
  uint64_t poisonIndexed = 0;     // poison numbers stored as documents
  uint64_t lost = 0;              // neither stored nor dead-lettered
  uint64_t droppedByKafka = 0;    // of those, gone from the local Kafka before any read
  std::vector<uint64_t> someLost;  // the first few, for the report
};

// indexed[seq] and dead[seq]: how many documents and dead letters carry
// seq (either may be shorter than produced); inKafka[seq]: how many
// messages of the local Kafka carry seq, each of which the service may
// index; offsets[seq]: where its producer's report says Kafka stored seq;
// droppedBelow[p]: offsets of the layout's partition p below it were
// dropped by the local Kafka while not yet committed.
Tally tally(const Layout& layout, uint64_t produced, const std::vector<uint8_t>& indexed,
            const std::vector<uint8_t>& dead, const std::vector<uint8_t>& inKafka,
            const std::vector<int64_t>& offsets, const std::vector<int64_t>& droppedBelow);

}  // namespace soak
