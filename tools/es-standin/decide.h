#pragma once

// What to answer to one request, decided from the request and the switches
// alone. Answers that depend on stored documents (count, search) are
// finished by the responder.

#include <optional>
#include <string>
#include <string_view>

#include "tools/es-standin/http_head.h"
#include "tools/es-standin/settings.h"

namespace tools {

struct RequestView {
  Method method = Method::other;
  std::string_view methodText;  // as sent
  std::string_view target;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> contentType;
  std::string_view body;
  std::optional<std::string_view> accept = std::nullopt;
};

enum class Answer {
  nodeUp,              // HEAD / 200, no body
  nodeInfo,            // GET / 200 with the node's description
  nodeUnavailable,     // HEAD / 503, no body
  missingCredentials,  // 401
  wrongCredentials,    // 401, detail = the user named
  wrongApiKey,         // 401 for an API key the node does not know
  rejected,            // 429 es_rejected_execution_exception
  blocked,             // 503 cluster_block_exception
  badEscape,           // 400 illegal_argument_exception, detail = the raw index
  invalidIndex,        // 400 invalid_index_name_exception, detail = the problem
  noBody,              // 400 parse_exception
  unsupportedType,     // 406, detail = the Content-Type sent
  notJson,             // 400 mapper_parsing_exception
  created,             // 201, the document is stored
  createdNotJson,      // 201 with a body that is not JSON, the document is stored
  createdHuge,         // 201 with a 16 MiB body, the document is stored
  createdEmptyObject,  // 201 with the body {}, the document is stored
  bulk,                // 200 with one result per item, or 400; index = the path's ("" for none)
  count,               // the index's count, or 404
  search,              // the index's documents, or 404
  noHandler,           // 400 for any other method and path
  createIndex,         // PUT /{index}: 200, or 400 when it exists
  indexExists,         // HEAD /{index}: 200 or 404, no body
  refresh,             // 200 with _shards, or 404
  clusterHealth,       // 200, green or yellow
  writeWithId,         // 201/200, or 409 for create when the id exists
  pipelineMissing,     // 400 illegal_argument_exception, detail = the pipeline
  createOnly,          // 400: only op_type create into a data stream
  noTimestamp,         // 400: a data stream's document without @timestamp
};

struct Decision {
  Answer answer = Answer::noHandler;
  std::string index;   // the percent-decoded index name
  std::string detail;  // see Answer
  std::string id = {};  // writeWithId: the percent-decoded id
  bool create = false;  // writeWithId: fails when the id exists
};

Decision decide(const RequestView& request, const Settings& settings);

// Whether body is one JSON object (what an index request must carry).
bool isJsonObject(std::string_view body);

// The pipeline named by ?pipeline= (percent-decoded) that the node does not
// have; none when there is none or it exists.
std::optional<std::string> missingPipeline(std::string_view target, const Settings& settings);

// Whether a document source has a top-level "@timestamp".
bool hasTimestamp(std::string_view source);

// The compatible-with version of an Elasticsearch media type
// ("application/vnd.elasticsearch+json; compatible-with=8"), 0 for any other.
int compatibleWith(std::string_view mediaType);

}  // namespace tools
