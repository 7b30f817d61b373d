#pragma once

// The one JSON string encoder of the service: log lines and log documents
// share it byte for byte.

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

// Appends s as a quoted JSON string: quote and backslash escaped, \n \r \t,
// other control bytes as \u00xx, <, > and & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, every byte outside valid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first
// byte does not begin one (surrogates and overlong forms are invalid).
size_t utf8SequenceLength(std::string_view s);

}  // namespace json
