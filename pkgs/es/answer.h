#pragma once

#include <string>
#include <string_view>

#include "pkgs/error/error.h"

namespace es {

// What an index call gives: the answer's three members, or the error.
struct IndexResult {
  std::string index, type, id;
  error::Error err;
};

// Decodes the body of a 2xx index answer into res's index, type and id.
// The body must be a JSON object with the two members that say a document
// was written, "_id" and "result", each a string; "_index" and "_type"
// are each a string or, when missing or null, empty (8.x sends no
// "_type"); of repeated names the last wins. Anything else fails with the
// decoder's error text (and leaves the three empty): a 2xx answer that is
// not an index answer does not count as a document indexed.
error::Error decodeIndexAnswer(std::string_view body, IndexResult& res);

}  // namespace es
