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
};

struct Decision {
  Answer answer = Answer::noHandler;
  std::string index;   // the percent-decoded index name
  std::string detail;  // see Answer
};

Decision decide(const RequestView& request, const Settings& settings);

// Whether body is one JSON object (what an index request must carry).
bool isJsonObject(std::string_view body);

}  // namespace tools
