#include "tools/es-standin/connection.h"

#include <sys/socket.h>

#include <exception>

#include "tools/es-standin/session.h"

namespace tools {

Connection::Connection(files::Fd socket, Controls& controls, Journal& journal)
    : controls_(controls),
      journal_(journal),
      socket_(std::move(socket)),
      fd_(socket_.get()),
      thread_([this] { run(); }) {}

Connection::~Connection() {
  interrupt();
  thread_.join();
}

void Connection::interrupt() {
  threads::MutexLock lock(mu_);
  if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
}

// Runs on the connection's thread.
void Connection::run() {
  SessionEnd end = SessionEnd::closed;
  try {
    end = serve(fd_, controls_, journal_);
  } catch (const std::exception&) {
    // Out of memory or the like: only this connection is lost.
  }
  threads::MutexLock lock(mu_);
  switch (end) {
    case SessionEnd::closed:
      break;
    case SessionEnd::reset: {
      linger now{1, 0};  // close sends RST instead of FIN
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      break;
    }
  }
  socket_.reset();
  finished_.store(true, std::memory_order_release);
}

}  // namespace tools
