#pragma once

#include <chrono>
#include <cstdint>

namespace es {

// How the workers deliver: by default one index request per document, as
// always; with bulk on, _bulk requests of many documents, each retried
// until Elasticsearch has it.
struct Delivery {
  bool bulk = false;
  int64_t bulkDocs = 1000;                 // documents per request, at most
  int64_t bulkBytes = 5 * 1024 * 1024;     // body bytes per request, about at most
  std::chrono::milliseconds linger{20};    // a batch that is not full leaves after this long
  // One request's limit: a node that stopped answering must not hold a
  // batch for good. Its documents are sent again, which create makes safe.
  std::chrono::milliseconds requestLimit{60000};
};

}  // namespace es
