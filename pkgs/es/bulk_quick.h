#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkgs/es/bulk_answer.h"

namespace es {

// The quick reading of the everyday _bulk answer, every item written:
// "errors":false, each item one action with a 2xx integer "status" and no
// "error", the text printable ASCII without escapes, integers and plain
// fractions. It reads each item's status and "_type" into out and says
// true only when it is sure of all that and of expected items; on
// anything else, valid or not, false, and the full reading decides with
// its own error texts (out is then unspecified).
bool readWrittenAnswer(std::string_view body, size_t expected, std::vector<BulkItem>& out);

}  // namespace es
