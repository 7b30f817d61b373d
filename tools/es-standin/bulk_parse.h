#pragma once

// The NDJSON body of a _bulk request: lines are scanned, only action lines
// are decoded as JSON, sources stay bytes. Errors are worded as
// Elasticsearch words them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/es-standin/settings.h"

namespace tools {

enum class BulkOp { create, index };

struct BulkItem {
  BulkOp op = BulkOp::create;
  std::string_view opName;       // "create" or "index": the item's key in the answer
  std::string index;             // from the action, else the path's
  std::optional<std::string> id;  // none: the node chooses one
  std::optional<std::string> pipeline;  // the action's own, over the request's
  // Compare and set: written only over the document with this _seq_no
  // and _primary_term.
  std::optional<std::int64_t> ifSeqNo, ifPrimaryTerm;
  std::optional<bool> requireAlias;  // the action's own, over the request's
  std::string_view source;       // the source line, without "\n" and a trailing "\r"
};

// Why the whole request is answered 400.
struct BulkError {
  std::string type;
  std::string reason;
};

struct BulkRequest {
  std::vector<BulkItem> items;
  std::optional<BulkError> error;
};

// Parses body; defaultIndex is the path's index ("" for /_bulk). Only
// create and index actions are served.
BulkRequest parseBulk(std::string_view body, std::string_view defaultIndex, EsVersion version);

}  // namespace tools
