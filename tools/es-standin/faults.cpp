/*
 * Decides whether a numbered draw is struck by a fault and words the mapping error of a rejected
 * document. It keeps no state, so the result depends on the arguments alone and not on which
 * thread asks or in what order.
 */
#include "tools/es-standin/faults.h"

namespace tools {

namespace {

// splitmix64: one well-mixed 64-bit value per input.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string_view unquoted(std::string_view s) {
  size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(" \t");
  s = s.substr(first, last - first + 1);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

bool strikes(const Share& share, std::uint64_t seed, DrawStream stream, std::uint64_t n) {
  // A set every wins over probability and ignores the seed: with every = 3, draws 2, 5 and 8 are
  // struck, the third, sixth and ninth.
  if (share.every > 0) return (n + 1) % share.every == 0;
  if (share.probability >= 1.0) return true;
  if (share.probability <= 0.0) return false;
  // Seed and stream are mixed before n is added; otherwise neighbouring seeds could give the same
  // sequence shifted by a draw.
  std::uint64_t bits = mix(mix(seed ^ static_cast<std::uint64_t>(stream)) + n);
  // A double holds 53 bits exactly, so the value is never rounded up to 1.0.
  double uniform = double(bits >> 11) * 0x1.0p-53;  // [0, 1)
  return uniform < share.probability;
}

MappingFailure mappingFailure(std::string_view pattern, std::string_view id) {
  std::string_view field = "value", value = unquoted(pattern);
  // The pattern "age":"x1" gives field age and value x1, while a bare oops gives field value and
  // value oops.
  if (size_t colon = pattern.find(':'); colon != std::string_view::npos && pattern.starts_with('"')) {
    field = unquoted(pattern.substr(0, colon));
    value = unquoted(pattern.substr(colon + 1));
  }
  MappingFailure f;
  f.reason = "failed to parse field [";
  f.reason.append(field).append("] of type [long] in document with id '").append(id);
  f.reason.append("'. Preview of field's value: '").append(value).append("'");
  f.causeReason = "For input string: \"";
  f.causeReason.append(value).append("\"");
  return f;
}

}  // namespace tools
