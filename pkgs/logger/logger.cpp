#include "pkgs/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "pkgs/files/files.h"
#include "pkgs/logger/follow.h"
#include "pkgs/process/exit.h"

namespace logger {
namespace {

void reportToStderr(std::string_view fmt, const error::Error& err) {
  std::string line = text::format(fmt, err);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Whether path itself is the regular file open at fd, so that a link moved
// onto it would take the name from that file.
bool regularAt(const std::string& path, int fd) {
  struct stat at {}, open {};
  return lstat(path.c_str(), &at) == 0 && S_ISREG(at.st_mode) && fstat(fd, &open) == 0 &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

}  // namespace

Logger::Logger(timefmt::Clock clock)
    : clock_(std::move(clock)), start_(clock_()), level_(static_cast<int>(Level::Info)), fd_(STDERR_FILENO),
      fdName_("/dev/stderr") {}

Logger::~Logger() {
  askFd_.store(-1);
  watch_.reset();
}

void Logger::setOutput(int fd, std::string name) {
  fd_.store(fd);
  mainFile_ = fileIdOf(fd);
  fdName_ = std::move(name);
  file_.reset();
  changes_.reset();
  main_ = LineWriter();
}

void Logger::setFileOutput(files::Fd file, std::string path, std::shared_ptr<const NameChanges> changes,
                           std::shared_ptr<TornLines> torn) {
  fd_.store(file.get());
  mainFile_ = fileIdOf(file.get());
  openedByName_ = regularAt(path, file.get());
  fdName_ = std::move(path);
  file_ = std::move(file);
  changes_ = std::move(changes);
  seenChanges_ = changes_ ? changes_->count() : 0;
  sinceOpen_ = 0;
  main_ = LineWriter(std::move(torn));
}

error::Error Logger::watchFiles(std::chrono::milliseconds period) {
  try {
    watch_ = std::make_unique<FileWatch>(
        period, [this, said = std::optional<std::chrono::steady_clock::time_point>()](bool asked) mutable {
          keepNamed(asked ? Reopen::Always : Reopen::IfMoved);
          if (!asked) return;
          const auto now = std::chrono::steady_clock::now();
          if (said && now - *said < kReopenedEvery) return;
          said = now;
          Info(std::string(kReopenedText));
        });
  } catch (const std::system_error& e) {
    return error::Error(std::string("watch the log files: ") + e.what());
  }
  askFd_.store(watch_->askFd());
  return {};
}

void Logger::requestReopen() {
  if (const int fd = askFd_.load(); fd >= 0) FileWatch::ask(fd);
}

// On the watch thread. The hooks' writers first: a link they renew is what
// the main output then follows.
void Logger::keepNamed(Reopen how) {
  threads::MutexLock lock(mu_);
  for (auto& h : hooks_) h->keepNamed(how);
  if (file_) followPath(how == Reopen::Always);
}

void Logger::setForm(Form f) {
  threads::MutexLock lock(mu_);
  form_ = f;
}

bool Logger::writesFile() {
  threads::MutexLock lock(mu_);
  return static_cast<bool>(file_);
}

void Logger::addHook(std::unique_ptr<Hook> hook) {
  threads::MutexLock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::write(Level l, std::string msg) {
  const Entry e{l, clock_(), msg};
  const Fired fired = fireHooks(e);
  const uint64_t lost = writeMain(e, fired);
  if (l == Level::Panic) process::panic(msg);
  if (lost) Warningf("log entries lost while the log could not be written: %v", lost);
}

Logger::Fired Logger::fireHooks(const Entry& e) {
  threads::MutexLock lock(mu_);
  Fired fired;
  bool routed = false;
  for (auto& h : hooks_) {
    if (error::Error err = h->fire(e)) {
      reportToStderr("Failed to fire hook: %v\n", err);
      hooksFailing_ = true;
      return Fired{false, std::nullopt};
    }
    if (!h->routes(e.level)) continue;
    routed = true;
    if (std::optional<FileId> f = h->lastFile()) fired.into = f;
  }
  // An entry no hook writes says nothing about whether they work again.
  if (routed) hooksFailing_ = false;
  return fired;
}

// The number of lost entries to report now: once this entry reached every
// output whole and no hook still fails.
uint64_t Logger::writeMain(const Entry& e, const Fired& fired) {
  threads::MutexLock lock(mu_);
  if (changes_ && changes_->count() != seenChanges_) followPath(false);
  const bool hooked = fired.ok;
  // Once the link leads the main output into the rotated file, the hook's
  // line is the entry's one line there.
  if (hooked && sameFile(fired.into, mainFile_)) return hooksFailing_ ? 0 : std::exchange(lost_, 0);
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
  const WriteResult r = main_.write(fd, line_, fdName_);
  if (r.err) reportToStderr("Failed to write to log, %v\n", r.err);
  sinceOpen_ += r.written;
  if (!hooked || r.err) {
    ++lost_;
    return 0;
  }
  if (hooksFailing_) return 0;
  return std::exchange(lost_, 0);
}

// Any logging thread or the watch thread, with mu_ held. A failed reopen
// keeps the old file and is tried again at the next line or look, reported
// once. always: reopen even when the path still names the open file.
void Logger::followPath(bool always) {
  const uint64_t seen = changes_ ? changes_->count() : 0;
  struct stat open {}, named {};
  if (fstat(file_.get(), &open) != 0) return;
  std::optional<FileId> now;
  if (stat(fdName_.c_str(), &named) == 0) now = FileId{named.st_dev, named.st_ino};
  Follow f = follow(FileId{open.st_dev, open.st_ino}, open.st_nlink, now, openedByName_);
  if (f == Follow::Stay && !always) {
    seenChanges_ = seen;
    return;
  }

  files::Fd fresh = openLogFile(fdName_);
  if (!fresh) {
    if (!reopenReported_) reportToStderr("Failed to reopen log, %v\n", error::pathError("open", fdName_, errno));
    reopenReported_ = true;
    return;
  }
  if (f == Follow::ReopenAndCarry) {
    if (error::Error err = copyTail(file_.get(), open.st_size, sinceOpen_, fresh.get(), fdName_))
      reportToStderr("Failed to write to log, %v\n", err);
  }
  // The same file again keeps what was written into it for a later carry.
  struct stat reopened {};
  if (fstat(fresh.get(), &reopened) != 0 || reopened.st_dev != open.st_dev || reopened.st_ino != open.st_ino) {
    openedByName_ = regularAt(fdName_, fresh.get());
    sinceOpen_ = 0;
  }
  file_ = std::move(fresh);
  fd_.store(file_.get());
  mainFile_ = fileIdOf(file_.get());
  seenChanges_ = seen;
  reopenReported_ = false;
}

Logger& Log = *new Logger();

}  // namespace logger
