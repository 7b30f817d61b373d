/*
 * Lower-cases a copy in place, byte by byte, keeping its length.
 */
#include "pkgs/text/ascii.h"

namespace text {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace text
