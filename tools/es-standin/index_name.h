#pragma once

#include <string>
#include <string_view>

namespace tools {

// Why Elasticsearch refuses name as an index name, worded as it words it
// ("must be lowercase"), or "" when the name is valid. The checks run in
// Elasticsearch's order, so a name with several faults gets its first one.
// Case is checked for ASCII letters only.
std::string indexNameProblem(std::string_view name);

// The reason of the 400 answer: "Invalid index name [NAME], PROBLEM".
std::string invalidIndexReason(std::string_view name, std::string_view problem);

}  // namespace tools
