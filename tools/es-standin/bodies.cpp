#include "tools/es-standin/bodies.h"

#include "pkgs/json/json.h"

#include <charconv>

namespace tools {

namespace {

using ojson = nlohmann::ordered_json;

const ojson kShards = {{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}};

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

void appendCreatedBody(std::string& out, EsVersion version, std::string_view index, std::string_view id,
                       std::uint64_t seqNo) {
  out.append("{\"_index\":");
  json::appendString(out, index);
  switch (version) {
    case EsVersion::v7: out.append(",\"_type\":\"_doc\""); break;
    case EsVersion::v8: break;
  }
  out.append(",\"_id\":\"").append(id);
  out.append(
      "\",\"_version\":1,\"result\":\"created\","
      "\"_shards\":{\"total\":2,\"successful\":1,\"failed\":0},\"_seq_no\":");
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, seqNo).ptr);
  out.append(",\"_primary_term\":1}");
}

std::string errorBody(int status, std::string_view type, std::string_view reason, const ojson& extra,
                      const ojson& outer) {
  ojson cause = {{"type", type}, {"reason", reason}};
  cause.update(extra);
  ojson error = {{"root_cause", ojson::array({cause})}, {"type", type}, {"reason", reason}};
  error.update(extra);
  error.update(outer);
  return dump(ojson{{"error", error}, {"status", status}});
}

std::string nodeInfoBody(EsVersion version) {
  std::string number;
  switch (version) {
    case EsVersion::v7: number = "7.17.0"; break;
    case EsVersion::v8: number = "8.11.0"; break;
  }
  return dump({{"name", "es-standin"},
               {"cluster_name", "es-standin"},
               {"version", {{"number", number}, {"build_flavor", "default"}}},
               {"tagline", "You Know, for Search"}});
}

std::string countBody(std::uint64_t count) { return dump({{"count", count}, {"_shards", kShards}}); }

std::string searchBody(EsVersion version, std::string_view index, std::uint64_t total,
                       const std::vector<StoredDocument>& documents) {
  ojson hits = ojson::array();
  for (const StoredDocument& d : documents) {
    ojson hit = {{"_index", index}};
    switch (version) {
      case EsVersion::v7: hit["_type"] = "_doc"; break;
      case EsVersion::v8: break;
    }
    hit["_id"] = d.id;
    hit["_score"] = 1.0;
    // Stored sources were checked when they arrived.
    hit["_source"] = ojson::parse(d.source, nullptr, false);
    hits.push_back(std::move(hit));
  }
  return dump({{"took", 0},
               {"timed_out", false},
               {"_shards", kShards},
               {"hits",
                {{"total", {{"value", total}, {"relation", "eq"}}},
                 {"max_score", documents.empty() ? ojson(nullptr) : ojson(1.0)},
                 {"hits", hits}}}});
}

}  // namespace tools
