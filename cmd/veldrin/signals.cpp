#include "cmd/veldrin/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace signals {

namespace {

// The wake-up pipe, written by an async-signal-safe handler and by wake(),
// read by the main thread. A signal handler has no other way to reach it.
int wakePipe[2] = {-1, -1};
std::atomic<bool> signalQueued{false};

void onSignal(int) {
  if (signalQueued.exchange(true)) return;
  int saved = errno;
  (void)!::write(wakePipe[1], "s", 1);
  errno = saved;
}

}  // namespace

error::Error listenForStop() {
  if (pipe2(wakePipe, O_CLOEXEC) != 0) return error::Error(error::errnoText(errno));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return {};
}

void wake() {
  // The pipe has room for the one signal and this: the write cannot block.
  (void)!::write(wakePipe[1], "w", 1);
}

void waitForStop() {
  char c;
  while (::read(wakePipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace signals
