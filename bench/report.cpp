/*
 * Prints results and notes one flushed line at a time, and turns clock readings and CPU use into
 * plain numbers.
 */
#include "bench/report.h"

#include <sys/resource.h>

#include <iostream>

namespace bench {

void emit(const Line& line) { std::cout << line.dump() << std::endl; }

void progress(const std::string& text) { std::cerr << "  " << text << std::endl; }

double secondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t ownCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // A time of 2 s and 500 us gives 2000500.
  auto us = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace bench
