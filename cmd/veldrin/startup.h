#pragma once

#include <chrono>
#include <cstdint>

namespace startup {

// max_age days as a duration, saturating where days × 24 h does not fit.
std::chrono::nanoseconds maxAge(int64_t days);

}  // namespace startup
