#pragma once

// What a benchmark program tells bench/run: one JSON object a line on
// standard output, one line per measured run; progress goes to stderr.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

using Line = nlohmann::ordered_json;

void emit(const Line& line);

// A note for whoever watches the run, on standard error.
void progress(const std::string& text);

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

// CPU time of this process (the bench's own threads: the local Kafka, the
// stand-in, a producer or client), user and system, in microseconds.
uint64_t ownCpuMicros();

}  // namespace bench
