#pragma once

#include <string_view>

#include "pkgs/error/error.h"

namespace es {

// Whether an answer with status counts as a success (2xx).
inline bool okStatus(long status) { return status >= 200 && status <= 299; }

// The standard reason phrase of an HTTP status ("Too Many Requests"), or
// "" for an unknown one.
std::string_view reasonPhrase(long status);

// The error of a non-2xx answer, from its status and its body:
// "elasticsearch: Error 429 (Too Many Requests): reason [type=t]", or
// "elasticsearch: Error 503 (Service Unavailable)" when the body gives no
// reason.
error::Error statusError(long httpStatus, std::string_view body);

}  // namespace es
