#pragma once

// The one-request-per-document limit: a minimal libcurl client that POSTs
// each body once in the service's wire form (chunked, no Expect), over
// `connections` keep-alive connections, one thread and easy handle each.

#include <string>
#include <vector>

#include "bench/post_run.h"

namespace bench {

// url: the full request URL, such as "http://127.0.0.1:9200/bench/_doc/".
PostRun curlPostAll(const std::string& url, const std::vector<std::string>& bodies, int connections);

}  // namespace bench
