/*
 * Doubles the wait ceiling up to a cap and draws each retry's wait at random below it.
 */
#include "pkgs/es/backoff.h"

#include <memory>
#include <random>

namespace es {
namespace {

constexpr milliseconds kFirst{100};
constexpr milliseconds kMost{30000};

}  // namespace

milliseconds backoffCeiling(uint32_t n) {
  milliseconds c = kFirst;
  // Stopping at the cap keeps a large n from overflowing: n = 9 reaches 51200, cut to 30000.
  for (uint32_t i = 0; i < n && c < kMost; ++i) c *= 2;
  return std::min(c, kMost);
}

Draw randomDraw() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen](milliseconds upTo) {
    std::uniform_int_distribution<int64_t> d(0, upTo.count());
    return milliseconds(d(*gen));
  };
}

milliseconds Backoff::next() {
  const milliseconds wait = draw_(backoffCeiling(n_));
  if (backoffCeiling(n_) < kMost) ++n_;
  return wait;
}

}  // namespace es
