#pragma once

// The switches of the stand-in: how it answers, changed at any time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "tools/es-standin/http_head.h"

namespace tools {

enum class EsVersion { v7, v8 };

// How POST /{index}/_doc and POST /_bulk are answered; for _bulk the 2xx
// kinds are 200s whose items are decided one by one.
enum class PostAnswer {
  created,       // 201 with the real body (or 400 for a bad index or body)
  unauthorized,  // 401 security_exception
  rejected,      // 429 es_rejected_execution_exception
  blocked,       // 503 cluster_block_exception
  notJson,       // 201 whose body is not JSON; the document is stored
  huge,          // 201 with a 16 MiB body that is not JSON; the document is stored
  emptyObject,   // 201 whose body is {}, JSON but no index answer; the document is stored
};

// How HEAD / is answered (when authorised).
enum class HeadAnswer { ok, unavailable };

// Which share of bulk requests (or items) a fault strikes: every n-th when
// every is set, else each with probability, drawn from the fault seed.
struct Share {
  std::uint64_t every = 0;
  double probability = 1.0;
  bool operator==(const Share&) const = default;
};

// An overloaded or unavailable node: 429 es_rejected_execution_exception
// or 503 (cluster_block_exception for a request, unavailable_shards_exception
// for an item).
enum class FaultStatus { tooManyRequests, unavailable };

struct Fault {
  FaultStatus status = FaultStatus::tooManyRequests;
  Share share;
  bool operator==(const Fault&) const = default;
};

struct Credentials {
  std::string user;
  std::string password;
};

// Answers to one method wait until released, or for limit when set.
struct Hold {
  Method method = Method::post;
  std::optional<std::chrono::milliseconds> limit;
  std::uint64_t id = 0;  // tells one hold from the next
};

struct Settings {
  EsVersion version = EsVersion::v7;
  std::optional<Credentials> credentials;  // basic auth required when set
  // An API key ("Authorization: ApiKey <apiKey>", the encoded form) required
  // when set; with credentials too, either is accepted.
  std::optional<std::string> apiKey;
  PostAnswer post = PostAnswer::created;
  HeadAnswer head = HeadAnswer::ok;
  bool refuse = false;                     // close every new connection at once
  std::chrono::steady_clock::time_point refuseUntil{};  // ... and until then
  bool reset = false;                      // reset connections after the request head
  std::optional<Method> resetOnly;         // with reset: only requests of this method
  std::chrono::milliseconds delay{0};      // before every answer
  std::optional<Hold> hold;
  bool record = true;                      // keep requests and documents, not only counts
  std::optional<Fault> bulkFault;          // whole _bulk requests answered 429/503
  std::optional<Fault> itemFault;          // bulk items answered 429/503
  std::string rejectPattern;               // bulk sources containing it fail mapping; "" = off
  std::uint64_t faultSeed = 0;             // for the shares drawn by probability
  // http.max_content_length: longer request bodies get 413 and no JSON.
  std::uint64_t maxContentLength = 100 * 1024 * 1024;
  // The ingest pipelines that exist: none at first, as on a new node, so
  // that a misspelt name fails; unset: every name is taken.
  std::optional<std::set<std::string, std::less<>>> pipelines = std::set<std::string, std::less<>>{};
  // Names that are data streams: create only, and @timestamp required.
  std::set<std::string, std::less<>> dataStreams;
};

}  // namespace tools
