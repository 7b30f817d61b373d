#pragma once

// Whole lines into a log file that a full disk may cut short.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkgs/logger/event_count.h"
#include "pkgs/logger/writer.h"

namespace logger {

// One output's lines: each with one write, and after a torn line anywhere
// in the shared count, a line feed first when the file does not end with one.
class LineWriter {
 public:
  // torn: shared with the other output; null keeps a count of its own.
  explicit LineWriter(std::shared_ptr<TornLines> torn = nullptr);

  // written counts every byte that went out, the added line feed too.
  WriteResult write(int fd, std::string_view line, std::string_view name);

 private:
  std::shared_ptr<TornLines> torn_;
  uint64_t seen_ = 0;  // the count up to which this output has begun a fresh line
  std::string buf_;
};

}  // namespace logger
