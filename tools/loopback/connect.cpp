/*
 * Opens a TCP connection to a port of this machine and turns a failure of socket or connect into
 * an empty Fd, closing the unconnected socket on the way.
 */
#include "tools/loopback/connect.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tools/loopback/address.h"

namespace tools {

files::Fd connectLoopback(std::uint16_t port) {
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

}  // namespace tools
