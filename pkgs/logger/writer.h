#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "pkgs/error/error.h"
#include "pkgs/logger/file_id.h"

namespace logger {

struct WriteResult {
  size_t written = 0;
  error::Error err;
  std::optional<FileId> into;  // the file the line went into, when the writer knows it
};

// What a look at an output's file asks of it.
enum class Reopen {
  IfMoved,  // only when its file lost its name (removed, renamed), or its link did
  Always,   // as asked on SIGHUP
};

// Where a hook sends its lines; each call carries exactly one line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult write(std::string_view line) = 0;
  // Opens its file at its name again, and repairs its link; a writer
  // without a named file does nothing.
  virtual void keepNamed(Reopen) {}
};

}  // namespace logger
