/*
 * Joins a message's partition, offset and time stamp into its document id: 3, 42 and -1 give
 * "3-42-0".
 */
#include "pkgs/es/document.h"

#include <charconv>

namespace es {

namespace {

void appendNumber(std::string& out, int64_t n) {
  char buf[24];  // 20 digits and a sign at most
  // to_chars writes no terminator, so the returned pointer marks the end.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

}  // namespace

std::string documentId(int32_t partition, int64_t offset, int64_t timestampMs) {
  std::string out;
  out.reserve(48);
  appendNumber(out, partition);
  out.push_back('-');
  appendNumber(out, offset);
  out.push_back('-');
  appendNumber(out, timestampMs < 0 ? 0 : timestampMs);
  return out;
}

}  // namespace es
