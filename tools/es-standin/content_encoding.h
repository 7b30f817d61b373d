#pragma once

// Request bodies sent compressed: Elasticsearch accepts a gzip body on
// every endpoint and reads what it holds.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/es-standin/http_head.h"

namespace tools {

// Whether Content-Encoding says gzip ("gzip" or "x-gzip", any letter case).
// Any other value leaves the body as it came.
bool gzipEncoded(const RequestHead& head);

enum class Gunzip { ok, invalid, tooLarge };

// The body inflated into out (cleared first), member after member, as the
// node's HTTP decoder reads concatenated members; tooLarge once out would
// pass limit bytes.
Gunzip gunzip(std::string_view in, std::uint64_t limit, std::string& out);

// The reason of the 400 a body that is not valid gzip gets.
inline constexpr std::string_view kNotGzipReason = "request body with Content-Encoding: gzip is not valid gzip data";

}  // namespace tools
