#pragma once

// What a 2xx index answer decodes to, worked out apart from the service's
// decoder for the tests and the answer fuzz target to check it against:
// nlohmann-json's parser reports the events, and of each of the four
// top-level names the last value counts, as in a whole document. The
// answer must be an object, "_index" and "_type" each a string, null or
// missing (both empty), "_id" and "result" each a string, or the result
// is the decoder's error for the first that is not.

#include <string>

#include "pkgs/es/answer.h"

namespace oracles {

es::IndexResult indexAnswer(const std::string& body);

}  // namespace oracles
