#pragma once

// Word-at-a-time scanning over the bytes of JSON string contents: most of
// a log message is plain text, and stepping over it sixteen or eight bytes
// per test instead of one is what keeps encoding and decoding cheap.

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// What, besides '"', '\\' and control bytes (< 0x20), ends a plain run.
enum Stops : unsigned {
  kStopNonAscii = 1,  // bytes >= 0x80, which need UTF-8 checks
  kStopHtml = 2,      // '<', '>' and '&', which the encoder escapes
};

namespace scan {

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

// Non-zero when some byte of w is below n (n <= 0x80). Exact as a yes/no
// answer; which high bits are set is not.
constexpr uint64_t anyBelow(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr uint64_t anyEqual(uint64_t w, unsigned char c) { return anyBelow(w ^ (kOnes * c), 1); }

template <unsigned S>
constexpr bool plain(unsigned char b) {
  if (b < 0x20 || b == '"' || b == '\\') return false;
  if ((S & kStopNonAscii) && b >= 0x80) return false;
  if ((S & kStopHtml) && (b == '<' || b == '>' || b == '&')) return false;
  return true;
}

template <unsigned S>
constexpr bool plainWord(uint64_t w) {
  uint64_t stop = anyBelow(w, 0x20) | anyEqual(w, '"') | anyEqual(w, '\\');
  if (S & kStopNonAscii) stop |= w & kHighs;
  if (S & kStopHtml) stop |= anyEqual(w, '<') | anyEqual(w, '>') | anyEqual(w, '&');
  return stop == 0;
}

#if defined(__SSE2__)
// A bit per byte of the 16 at p that ends a plain run.
template <unsigned S>
inline unsigned stopMask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  __m128i stop = _mm_or_si128(control, _mm_or_si128(eq('"'), eq('\\')));
  if (S & kStopHtml) stop = _mm_or_si128(stop, _mm_or_si128(eq('<'), _mm_or_si128(eq('>'), eq('&'))));
  unsigned mask = unsigned(_mm_movemask_epi8(stop));
  if (S & kStopNonAscii) mask |= unsigned(_mm_movemask_epi8(v));
  return mask;
}
#endif

}  // namespace scan

// Length of the run of plain bytes that s begins with.
template <unsigned S>
size_t plainRun(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (unsigned mask = scan::stopMask16<S>(p + i)) return i + size_t(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (!scan::plainWord<S>(w)) break;
  }
  while (i < n && scan::plain<S>(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

}  // namespace json
