/*
 * Turns lines read from one descriptor into setting changes on a running server and writes an
 * answer for each line that is not blank. One loop polls the stop and input descriptors together
 * and cuts the input into lines; each line is applied inside server.change, and its outcome goes
 * out before the next line is taken.
 */
#include "tools/es-standin/control_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tools/es-standin/cli.h"

namespace tools {

namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads the answers: the change is made all the same
    bytes.remove_prefix(size_t(n));
  }
}

std::string answer(EsStandin& server, std::string_view line) {
  std::string error;
  server.change([&](Settings& s) { error = applyControlLine(line, s, std::chrono::steady_clock::now()); });
  if (!error.empty()) return "error: " + error + "\n";
  return "ok: " + std::string(line) + "\n";
}

}  // namespace

void runControlInput(EsStandin& server, int input, int stop, int output) {
  pollfd fds[2] = {{stop, POLLIN, 0}, {input, POLLIN, 0}};
  // Bytes after the last newline stay here until a later read completes the line.
  std::string pending;
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before input, so a stop wins over commands not yet read; any event counts, a hangup
    // too.
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    char buf[4096];
    ssize_t n = ::read(input, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // poll ignores a negative descriptor and reports no events for it, so only stop can wake the
      // loop from here on.
      fds[1].fd = -1;  // no more commands; run on until stopped
      continue;
    }
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) writeAll(output, answer(server, line));
    }
  }
}

}  // namespace tools
