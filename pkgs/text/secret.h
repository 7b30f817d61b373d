#pragma once

#include <string>
#include <string_view>

namespace text {

// text with every occurrence of secret replaced by "xxxxx"; unchanged when
// secret is empty.
std::string withoutSecret(std::string_view text, std::string_view secret);

}  // namespace text
