#pragma once

// Elasticsearch's rules for index names, worded as a node words its 400
// answer, so that a name refused here reads as one the node refused.

#include <cstddef>
#include <string>
#include <string_view>

namespace es {

// The most bytes an index name may have.
constexpr size_t kMaxIndexNameBytes = 255;

// Why Elasticsearch refuses name as an index name, worded as it words it
// ("must be lowercase"), or "" when the name is valid. The checks run in
// Elasticsearch's order, so a name with several faults gets its first one.
// Case is checked for ASCII letters only.
std::string indexNameProblem(std::string_view name);

// Why no index name can hold part (a character the rules forbid, an
// upper-case letter; when first, also a start they forbid), or "".
std::string indexNamePartProblem(std::string_view part, bool first);

// The reason of the 400 answer: "Invalid index name [NAME], PROBLEM".
std::string invalidIndexReason(std::string_view name, std::string_view problem);

// The body of the 400 answer a node gives for a request to index name.
std::string invalidIndexAnswer(std::string_view name, std::string_view problem);

}  // namespace es
