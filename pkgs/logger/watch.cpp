/*
 * Runs a thread that calls look_(false) when a period has passed and look_(true) when asked.
 * Requests and the stop both arrive as writes to eventfds that loop polls, so the thread sleeps in
 * between and either one wakes it.
 */
#include "pkgs/logger/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace logger {
namespace {

files::Fd newEventFd() {
  files::Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

FileWatch::FileWatch(std::chrono::milliseconds period, Look look)
    : period_(period), look_(std::move(look)), asked_(newEventFd()), stop_(newEventFd()) {
  thread_ = std::thread([this] { loop(); });
}

FileWatch::~FileWatch() {
  ask(stop_.get());
  thread_.join();
}

void FileWatch::ask(int askFd) {
  // A signal handler may run between a failed call and the reading of its errno.
  const int saved = errno;
  const std::uint64_t one = 1;
  // A full counter already holds a request.
  (void)!::write(askFd, &one, sizeof one);
  errno = saved;
}

void FileWatch::loop() {
  pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {asked_.get(), POLLIN, 0}};
  const int timeout = int(period_.count());
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    // An overdue look gives 0; a negative timeout would make poll wait without end.
    const int n = ::poll(fds, 2, int(std::clamp<long long>(left.count(), 0, timeout)));
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[0].revents != 0) return;
    if (n > 0 && fds[1].revents != 0) {
      // One read clears the counter, so requests that piled up share one look.
      std::uint64_t count = 0;
      (void)!::read(asked_.get(), &count, sizeof count);
      look_(true);
      continue;
    }
    if (std::chrono::steady_clock::now() >= next) {
      look_(false);
      // Counted from the look's end, so a slow look is not followed by a burst.
      next = std::chrono::steady_clock::now() + period_;
    }
  }
}

}  // namespace logger
