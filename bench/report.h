#pragma once

// What a benchmark program tells bench/run: one JSON object a line on
// standard output, one line per measured run; progress goes to stderr.

#include <nlohmann/json.hpp>

#include <string>

namespace bench {

using Line = nlohmann::ordered_json;

void emit(const Line& line);

// A note for whoever watches the run, on standard error.
void progress(const std::string& text);

}  // namespace bench
