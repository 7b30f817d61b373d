#pragma once

#include <cstddef>
#include <string_view>

#include "pkgs/error/error.h"

namespace logger {

struct WriteResult {
  size_t written = 0;
  Error err;
};

// Where a hook sends its lines; each call carries exactly one line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult write(std::string_view line) = 0;
};

}  // namespace logger
