#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace startup {

// max_age days as a duration, saturating where days × 24 h does not fit.
std::chrono::nanoseconds maxAge(int64_t days);

// The warning for a configuration file whose mode lets others than its
// owner and group read it, or anyone but its owner change it; empty when
// the mode is safe. The file may hold the Elasticsearch password.
std::string exposedConfigWarning(const std::string& path, mode_t mode);

}  // namespace startup
