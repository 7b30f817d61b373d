#pragma once

// The service's one notion of a moment and of where it reads moments from.

#include <chrono>
#include <functional>

namespace timefmt {

using Time = std::chrono::system_clock::time_point;

// Where the logger and the rotating writer read the time; tests pass their
// own to move it by hand.
using Clock = std::function<Time()>;

}  // namespace timefmt
