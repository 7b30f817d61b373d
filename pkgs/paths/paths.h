#pragma once

#include <string>
#include <string_view>

namespace paths {

// Lexical clean-up of a slash-separated path, without looking at the file
// system: runs of "/" collapse, "." elements go, ".." removes the element
// before it (at the root it is dropped, in a relative path it stays when
// nothing precedes it), no trailing "/" but for "/" itself, "." when
// nothing is left.
std::string clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all
// are empty.
std::string join(std::string_view a, std::string_view b);

// The path up to and including its last "/" ("" when it has none).
std::string_view dirWithSlash(std::string_view path);

}  // namespace paths
