#include "pkgs/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "pkgs/files/files.h"
#include "pkgs/logger/follow.h"
#include "pkgs/process/exit.h"

namespace logger {
namespace {

void reportToStderr(std::string_view fmt, const Error& err) {
  std::string line = text::format(fmt, err);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Whether path itself is a regular file, so that a link moved onto it
// would take the name from the file opened there.
bool regularAt(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Logger::Logger(timefmt::Clock clock)
    : clock_(std::move(clock)), start_(clock_()), level_(static_cast<int>(Level::Info)), fd_(STDERR_FILENO),
      fdName_("/dev/stderr") {}

void Logger::setOutput(int fd, std::string name) {
  fd_.store(fd);
  fdName_ = std::move(name);
  file_.reset();
  changes_.reset();
}

void Logger::setFileOutput(files::Fd file, std::string path, std::shared_ptr<const NameChanges> changes) {
  fd_.store(file.get());
  openedByName_ = regularAt(path);
  fdName_ = std::move(path);
  file_ = std::move(file);
  changes_ = std::move(changes);
  seenChanges_ = changes_ ? changes_->count() : 0;
  sinceOpen_ = 0;
}

void Logger::setForm(Form f) {
  std::lock_guard lock(mu_);
  form_ = f;
}

void Logger::addHook(std::unique_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::write(Level l, std::string msg) {
  const Entry e{l, clock_(), msg};
  fireHooks(e);
  writeMain(e);
  if (l == Level::Panic) process::panic(msg);
}

void Logger::fireHooks(const Entry& e) {
  std::lock_guard lock(mu_);
  for (auto& h : hooks_) {
    if (Error err = h->fire(e)) {
      reportToStderr("Failed to fire hook: %v\n", err);
      break;
    }
  }
}

void Logger::writeMain(const Entry& e) {
  std::lock_guard lock(mu_);
  if (changes_ && changes_->count() != seenChanges_) followPath();
  const int fd = fd_.load();
  line_.clear();
  switch (form_) {
    case Form::JSON:
      appendJSON(line_, e, Timestamp::RFC3339);
      break;
    case Form::Text:
      if (terminal_ < 0) terminal_ = isatty(fd) ? 1 : 0;
      if (terminal_) appendTerminal(line_, e, start_);
      else appendText(line_, e);
      break;
  }
  size_t written = 0;
  if (Error err = files::writeAll(fd, line_, fdName_, &written)) reportToStderr("Failed to write to log, %v\n", err);
  sinceOpen_ += written;
}

// Any logging thread, with mu_ held. A failed reopen keeps the old file and
// is tried again at the next line, reported once.
void Logger::followPath() {
  const uint64_t seen = changes_->count();
  struct stat open {}, named {};
  if (fstat(file_.get(), &open) != 0) return;
  std::optional<FileId> now;
  if (stat(fdName_.c_str(), &named) == 0) now = FileId{named.st_dev, named.st_ino};
  Follow f = follow(FileId{open.st_dev, open.st_ino}, open.st_nlink, now, openedByName_);
  if (f == Follow::Stay) {
    seenChanges_ = seen;
    return;
  }

  files::Fd fresh = openLogFile(fdName_);
  if (!fresh) {
    if (!reopenReported_) reportToStderr("Failed to reopen log, %v\n", pathError("open", fdName_, errno));
    reopenReported_ = true;
    return;
  }
  if (f == Follow::ReopenAndCarry) {
    if (Error err = copyTail(file_.get(), open.st_size, sinceOpen_, fresh.get(), fdName_))
      reportToStderr("Failed to write to log, %v\n", err);
  }
  openedByName_ = false;
  file_ = std::move(fresh);
  fd_.store(file_.get());
  sinceOpen_ = 0;
  seenChanges_ = seen;
  reopenReported_ = false;
}

Logger& Log = *new Logger();

}  // namespace logger
