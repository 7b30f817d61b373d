#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkgs/error/error.h"

namespace es {

// What one item of a _bulk answer says: only what decides its outcome and
// what its log lines name.
struct BulkItem {
  long status = 0;
  std::string type;       // "_type" (7.x), empty when absent
  std::string errorType;  // "error"."type" and "error"."reason", empty without an error
  std::string errorReason;
};

// Reads the body of a 2xx _bulk answer into out, one item per action in
// request order. Fails, with out unspecified, when the body is not JSON,
// not an object with an "items" array of single-action objects each with
// an integer "status", or has another number of items than expected: then
// no item can be trusted and the whole request counts as failed. The
// everyday answer, every item written, is read quickly (bulk_quick.h);
// any other goes to the full reading.
error::Error readBulkAnswer(std::string_view body, size_t expected, std::vector<BulkItem>& out);

// The full reading alone, on nlohmann-json's SAX interface: what
// readBulkAnswer falls back on, and what tests hold the quick one to.
error::Error readBulkAnswerFully(std::string_view body, size_t expected, std::vector<BulkItem>& out);

// The most of the answer to a _bulk request of docs documents in
// bodyBytes that is read. A node sends about 200 bytes a written item and
// a few KB for an error item, or more when its reason quotes the document,
// as a mapping error's preview and its cause do; so the limit follows the
// batch, far above any real answer, and still keeps a node sending an
// endless body from growing the worker without bound.
size_t bulkAnswerLimit(size_t docs, size_t bodyBytes);

}  // namespace es
