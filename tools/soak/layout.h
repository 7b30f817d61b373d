#pragma once

// Where each sequence number goes and what its message says: the producer
// and the accounting share this, so that a document or a dead letter tells
// its sequence number, and a sequence number its partition.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

struct PartitionRef {
  std::string topic;
  int32_t partition = 0;
};

struct Layout {
  std::vector<PartitionRef> partitions;  // sequence numbers go round them in turn
  uint64_t poisonEvery = 20000;          // every n-th sequence number is poison

  const PartitionRef& partitionOf(uint64_t seq) const { return partitions[seq % partitions.size()]; }
  bool poison(uint64_t seq) const { return seq % poisonEvery == poisonEvery - 1; }
};

// The soak's topics: app (3 partitions) and web (2).
Layout defaultLayout();

// The value of message seq produced at atMs (ms since 1970): JSON whose
// "msg" carries both, and the key "k<seq>".
std::string messageValue(const Layout& layout, uint64_t seq, int64_t atMs);
std::string messageKey(uint64_t seq);

struct Stamp {
  uint64_t seq = 0;
  int64_t atMs = 0;
  bool poison = false;
};
// From a document's "msg" text ("soak 12 1765..." or "POISON 12 1765...").
std::optional<Stamp> readStamp(std::string_view msg);
// From a key made by messageKey.
std::optional<uint64_t> readKey(std::string_view key);

}  // namespace soak
