#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkgs/files/fd.h"
#include "pkgs/logger/entry.h"
#include "pkgs/logger/hook.h"
#include "pkgs/logger/level.h"
#include "pkgs/logger/name_changes.h"
#include "pkgs/text/format.h"
#include "pkgs/time/clock.h"

namespace logger {

enum class Form { Text, JSON };

// The leveled logger. Each entry is one unbuffered write per output, so a
// line is never split and nothing waits in the process at its end.
class Logger {
 public:
  // Standard error, text form, level info.
  explicit Logger(timefmt::Clock clock = std::chrono::system_clock::now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A plain replacement without the lock: only while no other thread logs.
  // name appears in write errors ("write NAME: …").
  void setOutput(int fd, std::string name);
  // The same for a file opened at path, which the logger then owns: after
  // changes moved on, the next line first makes sure path still names that
  // file and reopens path when it does not.
  void setFileOutput(files::Fd file, std::string path, std::shared_ptr<const NameChanges> changes);
  void setForm(Form f);  // under the lock
  void setLevel(Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  bool enabled(Level l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }
  // Registers the hook under every level; it lives as long as the logger.
  void addHook(std::unique_ptr<Hook> hook);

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
  void fireHooks(const Entry& e);
  void writeMain(const Entry& e);
  void followPath();

  const timefmt::Clock clock_;
  const timefmt::Time start_;
  std::atomic<int> level_;
  std::atomic<int> fd_;
  std::string fdName_;  // replaced with the output, under the same rule

  std::mutex mu_;  // the logger's lock: hooks, form, terminal check, buffer
  Form form_ = Form::Text;
  int terminal_ = -1;  // asked once, at the first text entry
  std::vector<std::unique_ptr<Hook>> hooks_;
  std::string line_;

  // A file output: set with the output, under the same rule, then followed
  // under the logger's lock.
  files::Fd file_;
  std::shared_ptr<const NameChanges> changes_;
  uint64_t seenChanges_ = 0;
  bool openedByName_ = false;  // file_ was a regular file at fdName_, not a link's target
  uint64_t sinceOpen_ = 0;     // bytes written into file_
  bool reopenReported_ = false;
};

// The process-wide logger: exists from process start and is never destroyed,
// so threads still logging while the process ends find it intact.
extern Logger& Log;

}  // namespace logger
