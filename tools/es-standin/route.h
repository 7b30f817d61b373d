#pragma once

#include <string>
#include <string_view>

namespace tools {

enum class Endpoint { root, indexDoc, bulk, count, search, unknown };

// Which endpoint a request target names; index is the raw (still
// percent-encoded) first path segment, empty for /_bulk. The query string
// is ignored.
struct Route {
  Endpoint endpoint = Endpoint::unknown;
  std::string_view index;
};
Route routeOf(std::string_view target);

// Decodes %XX escapes into out ("+" stays "+", as in a path); false when an
// escape is cut short or not hexadecimal.
bool percentDecode(std::string_view in, std::string& out);

// Replaces every byte that does not belong to valid UTF-8 with U+FFFD, as
// the server's decoding of a path does.
void replaceInvalidUtf8(std::string& s);

}  // namespace tools
