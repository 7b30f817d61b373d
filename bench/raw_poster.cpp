/*
 * Posts each body at most once as a chunked HTTP/1.1 request over raw keep-alive sockets.
 * rawPostAll keeps one Shared on its stack for the whole pass and hands it to runClients, whose
 * threads run postLoop: claim a body, send it, read the answer, count the status. The threads
 * share the claim index and the tallies in work, while each has its own socket and buffers. A
 * status of 0 means that no full answer came, and it counts as failed.
 */
#include "bench/raw_poster.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "pkgs/files/fd.h"
#include "tools/loopback/connect.h"

namespace bench {

namespace {

// Changes the caller's iov array as it goes, so the array has to be built anew for each request.
// MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would end
// the process.
bool sendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = size_t(n);
    // With entries of 200, 300 and 7 bytes and 350 sent, the first entry is dropped, left becomes
    // 150, and the second entry then starts 150 bytes further on.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// Reads one answer off in (refilled from fd) and returns its status, 0
// when the connection broke first. Only Content-Length framing: the
// stand-in sends nothing else.
int readAnswer(int fd, std::string& in) {
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    in.append(buf, size_t(n));
  }
  int status = 0;
  // "HTTP/1.1 " is nine characters long, so the three status digits sit at offsets 9 to 11.
  if (in.size() > 12) std::from_chars(in.data() + 9, in.data() + 12, status);
  size_t length = 0;
  constexpr std::string_view kLength = "Content-Length: ";
  size_t at = in.find(kLength);
  // A match past headEnd lies in the body and is not a header, so the length stays 0.
  if (at != std::string::npos && at < headEnd) {
    std::from_chars(in.data() + at + kLength.size(), in.data() + headEnd, length);
  }
  const size_t total = headEnd + 4 + length;
  while (in.size() < total) {
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    in.append(buf, size_t(n));
  }
  in.erase(0, total);
  return status;
}

struct Shared {
  uint16_t port;
  const std::string& path;
  PostWork work;
};

// One connection's thread: posts the bodies it claims until none is left
// or the connection breaks.
void postLoop(Shared& s) {
  files::Fd fd = tools::connectLoopback(s.port);
  const std::string head = "POST " + s.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nUser-Agent: bench-raw/1.0\r\nAccept: application/json\r\n"
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  static constexpr char kTrailer[] = "\r\n0\r\n\r\n";
  std::string prefix, in;
  for (;;) {
    const std::string* claimed = s.work.claim();
    if (!claimed) return;
    const std::string& body = *claimed;
    prefix.assign(head);
    char hex[20];
    // The chunk size goes out in hexadecimal: a body of 300 bytes gives "12c".
    prefix.append(hex, std::to_chars(hex, hex + sizeof hex, body.size(), 16).ptr);
    prefix.append("\r\n");
    iovec iov[3] = {{prefix.data(), prefix.size()},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(kTrailer), sizeof kTrailer - 1}};
    int status = fd && sendAll(fd.get(), iov, 3) ? readAnswer(fd.get(), in) : 0;
    s.work.count(status);
    // The loop goes on with an empty fd, so whatever this thread claims later is counted as failed
    // without being sent.
    if (status == 0) fd.reset();
  }
}

}  // namespace

PostRun rawPostAll(uint16_t port, const std::string& path, const std::vector<std::string>& bodies, int connections) {
  Shared s{port, path, {bodies}};
  return runClients(s, postLoop, connections);
}

}  // namespace bench
