#pragma once

#include <string>
#include <string_view>

namespace text {

// s with the ASCII letters A to Z lower-cased; every other byte, UTF-8
// included, as it is. The same whatever the locale.
std::string lower(std::string_view s);

}  // namespace text
