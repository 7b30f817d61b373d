#pragma once

// The answer to a _bulk request that decide let through: each item is
// decided, the writes go to the journal in one step, and the items are
// reported in request order.

#include <string>
#include <string_view>

#include "tools/es-standin/controls.h"
#include "tools/es-standin/doc_id.h"
#include "tools/es-standin/journal.h"
#include "tools/es-standin/settings.h"

namespace tools {

// The HTTP status (200, or 400 for a body Elasticsearch would refuse) and
// its JSON body in body. defaultIndex is the path's index, "" for /_bulk;
// target the request's, for its ?pipeline=. Runs on a connection's thread.
int answerBulk(std::string_view requestBody, std::string_view defaultIndex, std::string_view target,
               const Settings& settings, Controls& controls, Journal& journal, IdGenerator& ids, std::string& body);

}  // namespace tools
