#include "cmd/veldrin/startup.h"

#include <limits>

namespace startup {

std::chrono::nanoseconds maxAge(int64_t days) {
  using ns = std::chrono::nanoseconds;
  constexpr int64_t kDay = std::chrono::duration_cast<ns>(std::chrono::hours(24)).count();
  if (days > std::numeric_limits<int64_t>::max() / kDay) return ns::max();
  if (days < std::numeric_limits<int64_t>::min() / kDay) return ns::min();
  return ns(days * kDay);
}

}  // namespace startup
