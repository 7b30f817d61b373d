/*
 * Turns a message's millisecond stamp into the time printed for it and the time used for dating,
 * each treating a negative stamp as absent.
 */
#include "pkgs/es/document.h"

#include <chrono>

#include "pkgs/time/format.h"

namespace es {

Timestamp timestampFromMillis(int64_t millis) {
  if (millis < 0) return {};
  // Past 2262 the clock's nanoseconds overflow; such stamps print as its end.
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(timefmt::Time::duration::max()).count();
  if (millis > kMax) return {timefmt::Time::max(), false};
  return {timefmt::Time(std::chrono::milliseconds(millis)), false};
}

timefmt::Millis stampTime(int64_t timestampMs, timefmt::Time consumed) {
  // Floored to whole milliseconds: 1.9996 s gives 1999 ms.
  if (timestampMs < 0) return std::chrono::floor<std::chrono::milliseconds>(consumed);
  // No clamp here, since the count stays in milliseconds.
  return timefmt::Millis(std::chrono::milliseconds(timestampMs));
}

void appendValue(std::string& out, const Timestamp& ts) {
  if (ts.zero) out.append("0001-01-01 00:00:00 +0000 UTC");
  else timefmt::appendTimeText(out, ts.t);
}

}  // namespace es
