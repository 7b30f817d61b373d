#pragma once

#include <string>
#include <string_view>

#include "pkgs/error/error.h"

namespace es {

// What an index call gives: the answer's three members, or the error.
struct IndexResult {
  std::string index, type, id;
  Error err;
};

// Decodes the body of a 2xx index answer into res's index, type and id.
// The body must be a JSON object; only its "_index", "_type" and "_id"
// count, each a string or, when missing or null, empty; of repeated names
// the last wins. Anything else fails with the decoder's error text (and
// leaves the three empty).
Error decodeIndexAnswer(std::string_view body, IndexResult& res);

}  // namespace es
