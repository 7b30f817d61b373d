#pragma once

// The logger's own thread, which looks after the log files' names: a look
// every period, and a reopen whenever one is asked for.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pkgs/files/fd.h"

namespace logger {

class FileWatch {
 public:
  // look runs on the watch thread: every period with asked false, and at
  // once after ask() with asked true (several asks before it runs, once).
  using Look = std::function<void(bool asked)>;

  // Throws std::system_error when the thread or its wake-up cannot be made.
  FileWatch(std::chrono::milliseconds period, Look look);
  ~FileWatch();  // stops and joins the thread
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The descriptor that ask(fd) writes to, for a signal handler.
  int askFd() const { return asked_.get(); }
  // Async-signal-safe: one write(2), which never blocks.
  static void ask(int askFd);

 private:
  void loop();

  const std::chrono::milliseconds period_;
  const Look look_;
  files::Fd asked_;  // eventfd: reopen requests
  files::Fd stop_;   // eventfd: the end
  std::thread thread_;
};

}  // namespace logger
