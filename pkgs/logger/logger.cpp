#include "pkgs/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkgs/files/files.h"
#include "pkgs/process/exit.h"

namespace logger {
namespace {

void reportToStderr(std::string_view fmt, const Error& err) {
  std::string line = text::format(fmt, err);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

Logger::Logger(timefmt::Clock clock)
    : clock_(std::move(clock)), start_(clock_()), level_(static_cast<int>(Level::Info)), fd_(STDERR_FILENO),
      fdName_("/dev/stderr") {}

void Logger::setOutput(int fd, std::string name) {
  fd_.store(fd);
  fdName_ = std::move(name);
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
  if (Error err = files::writeAll(fd, line_, fdName_)) reportToStderr("Failed to write to log, %v\n", err);
}

Logger& Log = *new Logger();

}  // namespace logger
