#pragma once

// Whole lines into a log file that a full disk may cut short.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkgs/logger/writer.h"

namespace logger {

// Counts the lines a failed write left unfinished. The main output and the
// rotating writer often append to the same file (the link leads the main
// output there), so a line one of them tore must make the next line of
// either begin on a line of its own.
class TornLines {
 public:
  void note() { count_.fetch_add(1, std::memory_order_release); }
  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> count_{0};
};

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
