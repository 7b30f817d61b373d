#pragma once

// Which bulk requests and items a fault strikes, decided from the switches
// and a draw number alone, so that a seed repeats a run exactly.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/es-standin/settings.h"

namespace tools {

// Independent streams of draws, so that request and item faults with the
// same seed do not strike in step.
enum class DrawStream : std::uint64_t { requests = 0x5265717565737473, items = 0x4974656d73497465 };

// Whether the n-th draw (0, 1, ...) of stream is struck by share.
bool strikes(const Share& share, std::uint64_t seed, DrawStream stream, std::uint64_t n);

// The mapping failure of a document that contains pattern: a pattern of the
// form "field":value names the field and its value, any other names the
// value of a field "value".
struct MappingFailure {
  std::string reason;       // "failed to parse field [F] of type [long] in document with id 'ID'. ..."
  std::string causeReason;  // "For input string: \"V\""
};
MappingFailure mappingFailure(std::string_view pattern, std::string_view id);

}  // namespace tools
