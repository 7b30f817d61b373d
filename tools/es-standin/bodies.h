#pragma once

// The JSON bodies Elasticsearch answers with.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/es-standin/journal.h"
#include "tools/es-standin/settings.h"

namespace tools {

// The body of a 201 to an index request; "_type" only for 7.x.
void appendCreatedBody(std::string& out, EsVersion version, std::string_view index, std::string_view id,
                       std::uint64_t seqNo);

// The body of an index request with an id: "result" created or updated.
void appendWriteBody(std::string& out, EsVersion version, std::string_view index, std::string_view id,
                     std::uint64_t docVersion, bool updated, std::uint64_t seqNo);

// One item of a _bulk answer that was written: {"OP":{..."result":R,...,"status":S}}.
struct WrittenItem {
  std::string_view op, index, id;
  std::uint64_t version = 1;
  bool updated = false;  // "updated" and 200, else "created" and 201
  std::uint64_t seqNo = 0;
};
void appendWrittenItem(std::string& out, EsVersion version, const WrittenItem& item);

// One item of a _bulk answer that failed: {"OP":{"_index",...,"status":S,"error":error}}.
void appendFailedItem(std::string& out, EsVersion version, std::string_view op, std::string_view index,
                      std::string_view id, int status, const nlohmann::ordered_json& error);

// The index_uuid Elasticsearch reports for an existing index: stable per name.
std::string indexUuid(std::string_view index);

// {"error":{"root_cause":[{"type":T,"reason":R,...extra}],"type":T,"reason":R,...extra,...outer},"status":S}
std::string errorBody(int status, std::string_view type, std::string_view reason,
                      const nlohmann::ordered_json& extra = nlohmann::ordered_json::object(),
                      const nlohmann::ordered_json& outer = nlohmann::ordered_json::object());

std::string nodeInfoBody(EsVersion version);
std::string countBody(std::uint64_t count);
std::string refreshBody();
// A single node: green without indices, yellow with them (each index's
// replica has no second node to go to).
std::string clusterHealthBody(std::uint64_t indices);

// The errors of a data stream write, as a node words them; for a body
// (single documents) or a bulk item's "error".
nlohmann::ordered_json createOnlyError();
nlohmann::ordered_json noTimestampError(EsVersion version, std::string_view source);
std::string pipelineMissingReason(std::string_view pipeline);
std::string searchBody(EsVersion version, std::string_view index, std::uint64_t total,
                       const std::vector<StoredDocument>& documents);

// The cause Elasticsearch gives when a document is not JSON.
inline constexpr std::string_view kNotXContentReason =
    "Compressor detection can only be called on some xcontent bytes or compressed xcontent bytes";

// What a 2xx answer carries when the switch for undecodable answers is on.
inline constexpr std::string_view kNotJsonBody = "<html><body><h1>201 Created</h1></body></html>\n";

}  // namespace tools
