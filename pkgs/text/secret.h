#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// What every text shows in place of a secret.
inline constexpr std::string_view kMask = "xxxxx";

// text with every occurrence of secret replaced by "xxxxx"; unchanged when
// secret is empty.
std::string withoutSecret(std::string_view text, std::string_view secret);

// Whether a configuration key holds a secret by its name: it contains
// "password" or "secret", or starts with "api_key", in any letter case.
// Quotes and blanks around the name do not count.
bool namesSecret(std::string_view key);

// Where in key the first word that makes it a secret's name ends; npos when
// it names none.
size_t secretWordEnd(std::string_view key);

}  // namespace text
