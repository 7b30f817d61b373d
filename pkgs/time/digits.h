#pragma once

#include <cstdint>
#include <string>

namespace timefmt {

// v in decimal, with leading zeros up to width digits.
inline void appendPadded(std::string& out, uint64_t v, int width) {
  char buf[20];  // UINT64_MAX has 20 digits
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int pad = n; pad < width; ++pad) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace timefmt
