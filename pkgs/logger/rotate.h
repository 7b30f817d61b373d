#pragma once

// The writer of the daily-rotated log files: one file per period named by
// a strftime-style pattern, a link to the newest, expired files purged.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkgs/error/error.h"
#include "pkgs/files/fd.h"
#include "pkgs/logger/line_writer.h"
#include "pkgs/logger/event_count.h"
#include "pkgs/logger/writer.h"
#include "pkgs/threads/mutex.h"
#include "pkgs/time/clock.h"

namespace logger {

struct RotateOptions {
  std::string linkName;  // replaced by a link to each new file; empty: no link
  std::chrono::nanoseconds maxAge{};  // zero or less: 7 days
  std::chrono::nanoseconds period = std::chrono::hours(24);
  timefmt::Clock clock = std::chrono::system_clock::now;
  // Told after each link renewal and each finished purge; may be null.
  std::shared_ptr<NameChanges> nameChanges = nullptr;
  // Shared with the other output writing into the same files; may be null.
  std::shared_ptr<TornLines> tornLines = nullptr;
};

class RotatingWriter final : public Writer {
 public:
  // Opens, creates and links nothing yet; fails only when the pattern
  // cannot be read.
  static error::Error create(const std::string& pattern, RotateOptions opts, std::unique_ptr<RotatingWriter>& out);
  ~RotatingWriter() override;

  // Appends one line to the file of the current period, opening the file
  // and rotating to it first when the period has changed. Takes the
  // writer's lock, which comes after the logger's and the hook's.
  WriteResult write(std::string_view line) override;

  // When the current file lost its name (or always), opens it at its name
  // again and renews the link; otherwise renews a link that no longer leads
  // to it. A failure goes to standard error once until it is mended.
  void keepNamed(Reopen how) override;

  // For tests: waits until the removals of the last purge are done.
  void waitForPurge();

 private:
  RotatingWriter(std::string pattern, RotateOptions opts);

  std::string currentFileName() const;
  error::Error openNew(const std::string& name) REQUIRES(mu_);
  error::Error rotate(const std::string& name) REQUIRES(mu_);

  const std::string pattern_;
  const std::string purgePattern_;
  const RotateOptions opts_;

  // Guards everything below: the open file, its name and the purge thread.
  threads::Mutex mu_;
  std::string currentName_ GUARDED_BY(mu_);
  files::Fd file_ GUARDED_BY(mu_);
  std::optional<FileId> fileId_ GUARDED_BY(mu_);  // file_'s, asked once at its open
  std::thread purger_ GUARDED_BY(mu_);
  LineWriter lines_ GUARDED_BY(mu_);
  bool reopenReported_ GUARDED_BY(mu_) = false;
  bool relinkFailed_ GUARDED_BY(mu_) = false;  // the last link renewal failed, and said so
};

}  // namespace logger
