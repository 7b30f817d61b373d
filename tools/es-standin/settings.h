#pragma once

// The switches of the stand-in: how it answers, changed at any time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/es-standin/http_head.h"

namespace tools {

enum class EsVersion { v7, v8 };

// How POST /{index}/_doc is answered.
enum class PostAnswer {
  created,       // 201 with the real body (or 400 for a bad index or body)
  unauthorized,  // 401 security_exception
  rejected,      // 429 es_rejected_execution_exception
  blocked,       // 503 cluster_block_exception
  notJson,       // 201 whose body is not JSON; the document is stored
  huge,          // 201 with a 16 MiB body that is not JSON; the document is stored
};

// How HEAD / is answered (when authorised).
enum class HeadAnswer { ok, unavailable };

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
  PostAnswer post = PostAnswer::created;
  HeadAnswer head = HeadAnswer::ok;
  bool refuse = false;                     // close every new connection at once
  bool reset = false;                      // reset connections after the request head
  std::optional<Method> resetOnly;         // with reset: only requests of this method
  std::chrono::milliseconds delay{0};      // before every answer
  std::optional<Hold> hold;
  bool record = true;                      // keep requests and documents, not only counts
};

}  // namespace tools
