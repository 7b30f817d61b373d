#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace es {

// What the service promises about each message, from the [delivery] mode
// to every place that acts on it. Best effort: one index request per
// document, offsets committed once queued. At least once: _bulk requests
// of many documents, each retried until Elasticsearch has it, and offsets
// committed once their documents are done.
enum class DeliveryMode { BestEffort, AtLeastOnce };

// How the workers deliver.
struct Delivery {
  DeliveryMode mode = DeliveryMode::BestEffort;
  bool gzip = false;  // request bodies sent gzip-compressed, in either mode
  // One request's limit, in either mode: a node that stopped answering
  // must not hold a worker for good. At least once, its documents are sent
  // again, which create makes safe; by default the document is dropped.
  std::chrono::milliseconds requestLimit{60000};
  // At least once only:
  int64_t bulkDocs = 1000;                 // documents per request, at most
  int64_t bulkBytes = 5 * 1024 * 1024;     // body bytes per request, about at most
  std::chrono::milliseconds linger{20};    // a batch that is not full leaves after this long
  // [es] pipeline: the ingest pipeline every index and _bulk request names;
  // empty: none, and the requests' paths are as without it.
  std::string pipeline;
};

}  // namespace es
