#pragma once

// The head of an HTTP/1.x request as the endpoint reads it: the request
// line's method and path. Headers are waited for (their end ends the
// head) but not read: no answer depends on them.

#include <string_view>

namespace metrics {

struct RequestHead {
  enum class State { Incomplete, Complete, Malformed };
  State state = State::Incomplete;
  std::string_view method;  // into the bytes read, when complete
  std::string_view path;    // the target without its query
};

// The bytes of one connection received so far.
RequestHead readRequestHead(std::string_view received);

}  // namespace metrics
