/*
 * Accepts loopback clients on one thread and hands each connection to accepted_, then calls ended_
 * on that same thread when the loop ends. The thread sleeps in poll on two descriptors, the
 * listener and an eventfd; stop writes to the eventfd to wake it, joins it and then closes the
 * listener.
 */
#include "tools/loopback/acceptor.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "tools/loopback/address.h"

namespace tools {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

files::Fd listenOn(std::uint16_t port, std::uint16_t& bound) {
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopbackAddress(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) fail("listen");
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port at bind, so the number has to be asked for here.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackAcceptor::LoopbackAcceptor(std::uint16_t port, Accepted accepted, Ended ended)
    : accepted_(std::move(accepted)), ended_(std::move(ended)) {
  listener_ = listenOn(port, port_);
  wake_ = files::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) fail("eventfd");
  thread_ = std::thread([this] { acceptLoop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

void LoopbackAcceptor::stop() {
  // Must not be called from accepted_ or ended_, as they run on the thread joined here.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  // Closed only after the join, as the loop polls and accepts on this descriptor until it ends.
  listener_.reset();
}

void LoopbackAcceptor::acceptLoop() {
  pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listener, so once stop has written, a waiting client is no longer
    // accepted.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    files::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_(std::move(client));
  }
  ended_();
}

}  // namespace tools
