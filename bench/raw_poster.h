#pragma once

// The stand-in's own limit: a raw-socket HTTP/1.1 client without libcurl
// that POSTs each body once, chunked, over `connections` keep-alive
// connections with TCP_NODELAY, one thread each, one request in flight per
// connection.

#include <cstdint>
#include <string>
#include <vector>

#include "bench/post_run.h"

namespace bench {

// path: the request target, such as "/bench/_doc/".
PostRun rawPostAll(uint16_t port, const std::string& path, const std::vector<std::string>& bodies, int connections);

}  // namespace bench
