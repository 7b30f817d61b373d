#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "pkgs/es/document.h"

TEST(DocumentId, PartitionOffsetAndTimeStamp) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    int32_t partition;
    int64_t offset;
    int64_t timestamp;
    std::string want;
  } rows[] = {
      {3, 1042, 1734339600123, "3-1042-1734339600123"},
      {0, 0, 0, "0-0-0"},
      // No time stamp: 0 stands in, whatever negative value said so.
      {7, 12, -1, "7-12-0"},
      {7, 12, std::numeric_limits<int64_t>::min(), "7-12-0"},
      {2147483647, kMax, kMax, "2147483647-9223372036854775807-9223372036854775807"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(es::documentId(r.partition, r.offset, r.timestamp), r.want) << r.want;
  }
}

// The same offset of a recreated topic is another message: another id.
TEST(DocumentId, SameOffsetAfterRecreationDiffers) {
  EXPECT_NE(es::documentId(0, 5, 1734339600123), es::documentId(0, 5, 1734339700000));
  EXPECT_NE(es::documentId(1, 23, 4), es::documentId(12, 3, 4));
}
