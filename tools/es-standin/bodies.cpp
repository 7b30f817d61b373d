/*
 * Builds the JSON answers of an Elasticsearch node in two ways. The append functions write index
 * and bulk results as text straight onto the caller's buffer, without clearing it, so bulk items
 * can follow one another; the commas between them are left to the caller. The other bodies are
 * mostly built as ordered_json, which keeps members in insertion order, and turned into text by
 * dump. The EsVersion argument decides the details that differ between 7.x and 8.x.
 */
#include "tools/es-standin/bodies.h"

#include "pkgs/json/json.h"

#include <charconv>

namespace tools {

namespace {

using ojson = nlohmann::ordered_json;

const ojson kShards = {{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}};

// Compact output (indent -1). With the replace handler, invalid UTF-8 in a string becomes U+FFFD;
// the default handler would throw instead.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// "_index", 7.x's "_type" and "_id", without braces.
void appendItemName(std::string& out, EsVersion version, std::string_view index, std::string_view id) {
  // index and id go through json::appendString, which also writes their quotes, so the literals
  // around them have none.
  out.append("\"_index\":");
  json::appendString(out, index);
  switch (version) {
    case EsVersion::v7: out.append(",\"_type\":\"_doc\""); break;
    case EsVersion::v8: break;
  }
  out.append(",\"_id\":");
  json::appendString(out, id);
}

// The members of a successful write, without braces.
void appendWriteResult(std::string& out, EsVersion version, std::string_view index, std::string_view id,
                       std::uint64_t docVersion, bool updated, std::uint64_t seqNo) {
  appendItemName(out, version, index, id);
  out.append(",\"_version\":");
  appendNumber(out, docVersion);
  // Both literals end in a comma because "_shards" follows directly.
  out.append(updated ? ",\"result\":\"updated\"," : ",\"result\":\"created\",");
  out.append("\"_shards\":{\"total\":2,\"successful\":1,\"failed\":0},\"_seq_no\":");
  appendNumber(out, seqNo);
  out.append(",\"_primary_term\":1");
}

}  // namespace

void appendCreatedBody(std::string& out, EsVersion version, std::string_view index, std::string_view id,
                       std::uint64_t seqNo) {
  out.push_back('{');
  // A created document starts at version 1.
  appendWriteResult(out, version, index, id, 1, false, seqNo);
  out.push_back('}');
}

void appendWriteBody(std::string& out, EsVersion version, std::string_view index, std::string_view id,
                     std::uint64_t docVersion, bool updated, std::uint64_t seqNo) {
  out.push_back('{');
  appendWriteResult(out, version, index, id, docVersion, updated, seqNo);
  out.push_back('}');
}

void appendWrittenItem(std::string& out, EsVersion version, const WrittenItem& item) {
  // op is copied without escaping, so it must be a plain operation name that needs none.
  out.append("{\"").append(item.op).append("\":{");
  appendWriteResult(out, version, item.index, item.id, item.version, item.updated, item.seqNo);
  // The first brace closes the operation's object, the second the item around it.
  out.append(item.updated ? ",\"status\":200}}" : ",\"status\":201}}");
}

void appendFailedItem(std::string& out, EsVersion version, std::string_view op, std::string_view index,
                      std::string_view id, int status, const ojson& error) {
  out.append("{\"").append(op).append("\":{");
  appendItemName(out, version, index, id);
  out.append(",\"status\":");
  // The cast expects a status that is not negative; a negative one would wrap to a huge number.
  appendNumber(out, std::uint64_t(status));
  out.append(",\"error\":").append(dump(error)).append("}}");
}

// Hashes the name, then spells the hash as 22 characters of a 64-character alphabet. Nothing
// random goes in, so the same name gives the same text in every run.
std::string indexUuid(std::string_view index) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  // The cast to unsigned char keeps bytes above 0x7F from being sign-extended, which would make
  // the result depend on whether char is signed.
  for (char c : index) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string uuid;
  for (int i = 0; i < 22; ++i) {
    // Each character uses 6 bits, so ten use 60 of the 64. The hash is mixed again at i = 0, 10
    // and 20; without that the shift would have to go past the word or repeat characters.
    if (i % 10 == 0) h = h * 6364136223846793005ULL + 1442695040888963407ULL;
    uuid.push_back(kAlphabet[(h >> (6 * (i % 10))) & 63]);
  }
  return uuid;
}

// extra goes into both the root cause and the error around it, outer only into the latter. Both
// must be JSON objects, as update throws on other types. A key already present is overwritten, and
// since outer is merged last, it wins over extra.
std::string errorBody(int status, std::string_view type, std::string_view reason, const ojson& extra,
                      const ojson& outer) {
  ojson cause = {{"type", type}, {"reason", reason}};
  cause.update(extra);
  // The explicit array keeps root_cause a list although it has just one entry.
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

std::string refreshBody() { return R"({"_shards":{"total":2,"successful":1,"failed":0}})"; }

// Counts one primary and one unassigned replica per index. With 3 indices, 3 of 6 shards are
// active, which is the fixed 50 percent; with none there is nothing unassigned and the figure is
// 100.
std::string clusterHealthBody(std::uint64_t indices) {
  return dump({{"cluster_name", "es-standin"},
               {"status", indices == 0 ? "green" : "yellow"},
               {"timed_out", false},
               {"number_of_nodes", 1},
               {"number_of_data_nodes", 1},
               {"active_primary_shards", indices},
               {"active_shards", indices},
               {"relocating_shards", 0},
               {"initializing_shards", 0},
               {"unassigned_shards", indices},
               {"delayed_unassigned_shards", 0},
               {"number_of_pending_tasks", 0},
               {"number_of_in_flight_fetch", 0},
               {"task_max_waiting_in_queue_millis", 0},
               {"active_shards_percent_as_number", indices == 0 ? 100.0 : 50.0}});
}

ojson createOnlyError() {
  return {{"type", "illegal_argument_exception"},
          {"reason", "only write ops with an op_type of create are allowed in data streams"}};
}

ojson noTimestampError(EsVersion version, std::string_view source) {
  constexpr std::string_view kMissing = "data stream timestamp field [@timestamp] is missing";
  // The parser stands on the document's closing brace when the field is
  // found missing; 8.8 renamed the exception.
  size_t end = source.find_last_not_of(" \t\r\n");
  // The column is the 1-based position of the last character that is not whitespace: {"a":1}
  // followed by a newline gives [1:7]. A source of whitespace alone gives column 0. The line
  // number is fixed at 1, even for a source that spans several lines.
  std::string reason = "[1:" + std::to_string(end == std::string_view::npos ? 0 : end + 1) +
                       "] failed to parse: " + std::string(kMissing);
  return {{"type", version == EsVersion::v8 ? "document_parsing_exception" : "mapper_parsing_exception"},
          {"reason", reason},
          {"caused_by", {{"type", "illegal_argument_exception"}, {"reason", kMissing}}}};
}

std::string pipelineMissingReason(std::string_view pipeline) {
  return "pipeline with id [" + std::string(pipeline) + "] does not exist";
}

// total is reported as given and is independent of how many documents are listed, so a caller can
// pass one page of a larger result.
std::string searchBody(EsVersion version, std::string_view index, std::uint64_t total,
                       const std::vector<StoredDocument>& documents) {
  // Starts as an explicit array so that no documents give [] and not null.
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
  // max_score is null without hits, and otherwise 1.0 like the score set on each hit.
  return dump({{"took", 0},
               {"timed_out", false},
               {"_shards", kShards},
               {"hits",
                {{"total", {{"value", total}, {"relation", "eq"}}},
                 {"max_score", documents.empty() ? ojson(nullptr) : ojson(1.0)},
                 {"hits", hits}}}});
}

}  // namespace tools
