#pragma once

// [es] index: the pattern an index name is made from, per message, of its
// topic and its UTC time stamp ("logs-{topic}-%Y.%m.%d"). The pattern is
// compiled once; a claim keeps the names it made, so that a name is
// expanded once per hour of message time and checked against
// Elasticsearch's rules once, not per message.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/time/utc.h"

namespace es {

struct IndexPattern {
  enum class Kind { Text, Topic, Year, Month, Day, Hour };
  struct Part {
    Kind kind = Kind::Text;
    std::string text;  // Text only
  };
  std::vector<Part> parts;  // none: the index is the topic itself
  bool dated = false;       // some part is taken from the time
};

// The pattern of text: "{topic}", "%Y", "%m", "%d", "%H" and "%%" are
// replaced, the rest is kept. Fails, saying why, on an unknown "%x" or
// "{name}", a "{" not closed, or a fixed part no valid index name can
// hold (an upper-case letter, "/", a leading "-", too long).
error::Error compileIndexPattern(std::string_view text, IndexPattern& out);

// The index name for a message of topic with time stamp t (UTC). A year
// past 9999 has all its digits ("logs-10000.01.01").
void appendIndexName(std::string& out, const IndexPattern& p, std::string_view topic, timefmt::Millis t);

// An index name made from the pattern, and why a node would refuse it.
struct IndexName {
  std::string name;
  std::string problem;  // Elasticsearch's words; empty: a valid name
};

// One claim's names, on the claim's thread. The names are shared by the
// documents that go to them.
class IndexNames {
 public:
  // p must outlive this; null: no pattern, every name is null.
  explicit IndexNames(const IndexPattern* p) : pattern_(p && !p->parts.empty() ? p : nullptr) {}

  // The index of a message of topic at t; null when there is no pattern
  // (the topic is the index, unchecked, as always).
  std::shared_ptr<const IndexName> of(std::string_view topic, timefmt::Millis t);

 private:
  const IndexPattern* pattern_;
  std::string topic_;
  int64_t hour_ = INT64_MIN;  // of last_
  std::shared_ptr<const IndexName> last_;
  std::unordered_map<int64_t, std::shared_ptr<const IndexName>> byHour_;
};

}  // namespace es
