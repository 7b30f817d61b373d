#include "tools/tls-front/relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tools {
namespace {

// Bytes read from one side and not yet written to the other.
struct Pending {
  std::string bytes;
  size_t done = 0;
  bool empty() const { return done == bytes.size(); }
  void set(const char* p, size_t n) {
    bytes.assign(p, n);
    done = 0;
  }
};

// What a TLS call that made no progress waits for; false when the session
// is over.
bool tlsWaits(SSL* tls, int rc, short& events) {
  switch (SSL_get_error(tls, rc)) {
    case SSL_ERROR_WANT_READ:
      events |= POLLIN;
      return true;
    case SSL_ERROR_WANT_WRITE:
      events |= POLLOUT;
      return true;
    default:
      return false;
  }
}

}  // namespace

void relay(SSL* tls, int tlsFd, int plainFd) {
  Pending up, down;  // to the plain side, to the TLS side
  bool tlsOpen = true, plainOpen = true;
  char buf[16 * 1024];
  while (true) {
    bool progress = false;
    short tlsEvents = 0, plainEvents = 0;

    if (tlsOpen && up.empty()) {
      int n = SSL_read(tls, buf, sizeof buf);
      if (n > 0) {
        up.set(buf, size_t(n));
        progress = true;
      } else if (!tlsWaits(tls, n, tlsEvents)) {
        tlsOpen = false;
        ::shutdown(plainFd, SHUT_WR);  // the client is done sending
      }
    }
    if (!up.empty()) {
      ssize_t n = ::send(plainFd, up.bytes.data() + up.done, up.bytes.size() - up.done, MSG_NOSIGNAL);
      if (n > 0) {
        up.done += size_t(n);
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        plainEvents |= POLLOUT;
      } else {
        return;
      }
    }

    if (plainOpen && down.empty()) {
      ssize_t n = ::recv(plainFd, buf, sizeof buf, 0);
      if (n > 0) {
        down.set(buf, size_t(n));
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        plainEvents |= POLLIN;
      } else {
        plainOpen = false;
      }
    }
    if (!down.empty()) {
      int n = SSL_write(tls, down.bytes.data() + down.done, int(down.bytes.size() - down.done));
      if (n > 0) {
        down.done += size_t(n);
        progress = true;
      } else if (!tlsWaits(tls, n, tlsEvents)) {
        return;
      }
    }

    if (!plainOpen && down.empty()) {
      SSL_shutdown(tls);  // the server closed: so does the client's session
      return;
    }
    if (!tlsOpen && !plainOpen) return;
    if (progress) continue;
    pollfd fds[2] = {{tlsFd, tlsEvents, 0}, {plainFd, plainEvents, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // A shut-down socket (stop) shows as an error or hang-up: the next
    // reads see the end.
  }
}

}  // namespace tools
