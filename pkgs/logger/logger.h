#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/files/fd.h"
#include "pkgs/logger/entry.h"
#include "pkgs/logger/file_id.h"
#include "pkgs/logger/hook.h"
#include "pkgs/logger/level.h"
#include "pkgs/logger/line_writer.h"
#include "pkgs/logger/event_count.h"
#include "pkgs/logger/watch.h"
#include "pkgs/text/format.h"
#include "pkgs/threads/mutex.h"
#include "pkgs/time/clock.h"

namespace logger {

enum class Form { Text, JSON };

// The info entry written after a reopen asked for with requestReopen; at
// most one each kReopenedEvery, so that a storm of signals, each of which
// still reopens, does not fill the log with it.
inline constexpr std::string_view kReopenedText = "log file reopened on SIGHUP";
inline constexpr std::chrono::seconds kReopenedEvery{1};

// The leveled logger. Each entry is one unbuffered write per output, so a
// line is never split and nothing waits in the process at its end.
//
// An entry that misses an output, whole or in part, counts as lost; once
// every output that failed writes again, one warning entry tells how many
// were lost ("log entries lost while the log could not be written: N").
class Logger {
 public:
  // Standard error, text form, level info.
  explicit Logger(timefmt::Clock clock = std::chrono::system_clock::now);
  ~Logger();  // stops the watch thread
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A plain replacement without the lock: only while no other thread logs
  // and before watchFiles. name appears in write errors ("write NAME: …").
  // The analysis cannot know that rule: it does not look into either.
  void setOutput(int fd, std::string name) NO_THREAD_SAFETY_ANALYSIS;
  // The same for a file opened at path, which the logger then owns: after
  // changes moved on, the next line first makes sure path still names that
  // file and reopens path when it does not. torn is shared with the hook's
  // writer when both may write into one file; null: the logger's own.
  void setFileOutput(files::Fd file, std::string path, std::shared_ptr<const NameChanges> changes,
                     std::shared_ptr<TornLines> torn = nullptr) NO_THREAD_SAFETY_ANALYSIS;
  // Starts the logger's watch thread, once, after the outputs and hooks are
  // set: every period it makes sure each output's file (and the hooks'
  // files and link) still has its name, and opens the name again when not.
  error::Error watchFiles(std::chrono::milliseconds period = std::chrono::seconds(1));
  // Async-signal-safe, for the SIGHUP handler: the watch thread reopens
  // every output's file at its name and writes kReopenedText at level
  // info, unless it did within kReopenedEvery. Nothing happens before
  // watchFiles.
  void requestReopen();
  void setForm(Form f) EXCLUDES(mu_);
  void setLevel(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool enabled(Level l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }
  // Whether the main output is a log file, not standard output or error.
  bool writesFile() EXCLUDES(mu_);
  // Registers the hook under every level; it lives as long as the logger.
  void addHook(std::unique_ptr<Hook> hook) EXCLUDES(mu_);

  // Formatted entries ("%v", "%s"); the message is built only when the
  // level passes the filter.
  template <typename... A> void Panicf(std::string_view fmt, const A&... a) { logf(Level::Panic, fmt, a...); }
  template <typename... A> void Errorf(std::string_view fmt, const A&... a) { logf(Level::Error, fmt, a...); }
  template <typename... A> void Warningf(std::string_view fmt, const A&... a) { logf(Level::Warning, fmt, a...); }
  template <typename... A> void Infof(std::string_view fmt, const A&... a) { logf(Level::Info, fmt, a...); }
  template <typename... A> void Debugf(std::string_view fmt, const A&... a) { logf(Level::Debug, fmt, a...); }
  template <typename... A> void Tracef(std::string_view fmt, const A&... a) { logf(Level::Trace, fmt, a...); }

  // Plain entries: the value's default text.
  template <typename T> void Warning(const T& v) { logv(Level::Warning, v); }
  template <typename T> void Info(const T& v) { logv(Level::Info, v); }
  template <typename T> void Debug(const T& v) { logv(Level::Debug, v); }
  template <typename T> void Trace(const T& v) { logv(Level::Trace, v); }

  template <typename... A>
  void logf(Level l, std::string_view fmt, const A&... a) {
    if (enabled(l)) write(l, text::format(fmt, a...));
  }
  template <typename T>
  void logv(Level l, const T& v) {
    if (enabled(l)) write(l, text::str(v));
  }

  // Hooks first, then the main output; a panic entry then ends the process
  // with status 2.
  void write(Level l, std::string msg);

 private:
  // What the hooks did with an entry: whether every hook took it, and the
  // file a hook wrote it into, if one said.
  struct Fired {
    bool ok = true;
    std::optional<FileId> into;
  };
  Fired fireHooks(const Entry& e) EXCLUDES(mu_);
  uint64_t writeMain(const Entry& e, const Fired& fired) EXCLUDES(mu_);
  void keepNamed(Reopen how) EXCLUDES(mu_);
  void followPath(bool always) REQUIRES(mu_);

  const timefmt::Clock clock_;
  const timefmt::Time start_;
  std::atomic<int> level_;
  std::atomic<int> fd_;
  std::string fdName_;  // replaced with the output, under the same rule
  // The main output's file, asked whenever the output changes (same rule,
  // or under the lock): an entry a hook already wrote into it is not
  // written a second time.
  std::optional<FileId> mainFile_ GUARDED_BY(mu_);

  threads::Mutex mu_;  // the logger's lock
  Form form_ GUARDED_BY(mu_) = Form::Text;
  int terminal_ GUARDED_BY(mu_) = -1;  // asked once, at the first text entry
  std::vector<std::unique_ptr<Hook>> hooks_ GUARDED_BY(mu_);
  std::string line_ GUARDED_BY(mu_);

  // A file output: set with the output, under the same rule, then followed
  // under the logger's lock.
  files::Fd file_ GUARDED_BY(mu_);
  std::shared_ptr<const NameChanges> changes_ GUARDED_BY(mu_);
  uint64_t seenChanges_ GUARDED_BY(mu_) = 0;
  bool openedByName_ GUARDED_BY(mu_) = false;  // file_ was a regular file at fdName_, not a link's target
  uint64_t sinceOpen_ GUARDED_BY(mu_) = 0;     // bytes written into file_
  bool reopenReported_ GUARDED_BY(mu_) = false;

  // Under the logger's lock: the main output's lines, the entries lost
  // since the log last worked, and whether the hooks still fail.
  LineWriter main_ GUARDED_BY(mu_);
  uint64_t lost_ GUARDED_BY(mu_) = 0;
  bool hooksFailing_ GUARDED_BY(mu_) = false;

  std::atomic<int> askFd_{-1};        // the watch's, once it runs
  std::unique_ptr<FileWatch> watch_;  // last: it stops before the rest goes
};

// The process-wide logger: exists from process start and is never destroyed,
// so threads still logging while the process ends find it intact.
extern Logger& Log;

}  // namespace logger
