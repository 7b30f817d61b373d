#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"

namespace files {

// Creates dir and its missing parents (0755 before the umask); a
// non-directory in the way is reported on its own path.
error::Error mkdirAll(const std::string& dir);

// Writes data with one write(2), unless the kernel takes only part of it;
// written tells how much went out before an error ("write NAME: reason").
error::Error writeAll(int fd, std::string_view data, std::string_view name, size_t* written = nullptr);

}  // namespace files
