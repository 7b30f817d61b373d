/*
 * Draws document ids from a 64-bit Mersenne Twister that is seeded once, at construction, from the
 * system's random device.
 */
#include "tools/es-standin/doc_id.h"

#include <cstdint>

namespace tools {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

IdGenerator::IdGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  rng_.seed(seed);
}

void IdGenerator::next(char (&out)[kLength]) {
  // Ten 6-bit digits from each of two 64-bit draws.
  for (size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = rng_();
    for (size_t i = 0; i < kLength / 2; ++i) {
      // Ten digits use 60 of the draw's 64 bits. No terminating zero is written, so out is not a C
      // string.
      out[half * (kLength / 2) + i] = kAlphabet[bits & 63];
      bits >>= 6;
    }
  }
}

}  // namespace tools
