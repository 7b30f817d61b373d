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
// Only the top-level "_index", "_type" and "_id" count; one that is
// missing or not a string is empty, and of repeated names the last wins.
// A body that is not JSON gives the decoder's error text.
Error decodeIndexAnswer(std::string_view body, IndexResult& res);

}  // namespace es
