/*
 * Flattens a statistics JSON text into a list of partitions, walking the topics and then the
 * partitions of each, and skips entries without a usable id or not marked desired.
 */
#include "pkgs/metrics/statistics.h"

#include <nlohmann/json.hpp>

namespace metrics {
namespace {

// A missing, non-integer or negative value becomes -1, so -1001 gives -1 while 0 stays 0.
int64_t orUnknown(const nlohmann::json& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || !it->is_number_integer()) return -1;
  const int64_t v = it->get<int64_t>();
  return v < 0 ? -1 : v;  // librdkafka's invalid offsets are negative
}

}  // namespace

bool readStatistics(std::string_view json, std::vector<PartitionStat>& out) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // returns false.
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return false;
  // Gathered apart, so out is replaced whole and not appended to; an object without topics empties
  // it and still returns true.
  std::vector<PartitionStat> parts;
  auto topics = j.find("topics");
  if (topics != j.end() && topics->is_object()) {
    for (const auto& [name, topic] : topics->items()) {
      auto ps = topic.find("partitions");
      if (ps == topic.end() || !ps->is_object()) continue;
      for (const auto& [_, p] : ps->items()) {
        auto id = p.find("partition");
        auto desired = p.find("desired");
        if (id == p.end() || !id->is_number_integer() || id->get<int64_t>() < 0) continue;
        if (desired == p.end() || !desired->is_boolean() || !desired->get<bool>()) continue;
        parts.push_back({name, int32_t(id->get<int64_t>()), orUnknown(p, "consumer_lag"),
                         orUnknown(p, "committed_offset")});
      }
    }
  }
  out = std::move(parts);
  return true;
}

}  // namespace metrics
