#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tools {

enum class Endpoint {
  root, indexDoc, bulk, count, search,
  index,          // /{index}: create (PUT) or look up (HEAD)
  refresh,        // /{index}/_refresh
  clusterHealth,  // /_cluster/health
  docWithId,      // /{index}/_doc/{id}
  createWithId,   // /{index}/_create/{id}
  unknown
};

// Which endpoint a request target names; index is the raw (still
// percent-encoded) first path segment, empty for /_bulk; id likewise the
// raw document id. The query string is ignored.
struct Route {
  Endpoint endpoint = Endpoint::unknown;
  std::string_view index;
  std::string_view id;
};
Route routeOf(std::string_view target);

// The raw value of the query parameter name in target, none when absent.
std::optional<std::string_view> queryParameter(std::string_view target, std::string_view name);

// Decodes %XX escapes into out ("+" stays "+", as in a path); false when an
// escape is cut short or not hexadecimal.
bool percentDecode(std::string_view in, std::string& out);

// Replaces every byte that does not belong to valid UTF-8 with U+FFFD, as
// the server's decoding of a path does.
void replaceInvalidUtf8(std::string& s);

}  // namespace tools
