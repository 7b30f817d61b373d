#include "pkgs/metrics/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "pkgs/metrics/request_head.h"
#include "pkgs/text/format.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// One client, from its accept to its close. Every phase has a deadline
// from its start, so that trickling bytes does not extend it.
struct Conn {
  enum class Phase { Request, Turn, Answer, Close };  // Turn: in, waiting to be answered
  files::Fd fd;
  Phase phase = Phase::Request;
  Clock::time_point deadline;
  std::string in;   // the request so far
  std::string out;  // the answer, sent up to sent
  size_t sent = 0;
  bool done = false;
};

// A HEAD is answered as its GET would be, less the body.
std::string answerText(const Reply& r, bool withBody) {
  std::string out = text::format(
      "HTTP/1.1 %v %s\r\nContent-Type: %s\r\nContent-Length: %v\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      r.status, reasonPhrase(r.status), r.contentType, r.body.size());
  if (withBody) out += r.body;
  return out;
}

// Sends what the socket takes now; after the last byte, the write side is
// shut and the client's close is waited for, so that unread bytes of its
// own cannot reset the answer away.
void push(Conn& c, Clock::time_point now, std::chrono::milliseconds timeout) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.done = true;
      return;
    }
    c.sent += size_t(n);
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  c.out = {};
  c.phase = Conn::Phase::Close;
  c.deadline = now + timeout;
}

void answer(Conn& c, const Reply& r, Clock::time_point now, std::chrono::milliseconds timeout, bool withBody = true) {
  c.in = {};
  c.out = answerText(r, withBody);
  c.phase = Conn::Phase::Answer;
  c.deadline = now + timeout;
  push(c, now, timeout);
}

// Answers as a token bucket allows them: rate a second, burst at once.
class Pace {
 public:
  Pace(double rate, double burst, Clock::time_point now) : rate_(rate), burst_(burst), tokens_(burst), at_(now) {}

  bool take(Clock::time_point now) {
    refill(now);
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  // When the next answer may go.
  Clock::time_point next(Clock::time_point now) {
    refill(now);
    if (tokens_ >= 1) return now;
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
  }

 private:
  void refill(Clock::time_point now) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - at_).count() * rate_);
    at_ = now;
  }

  double rate_, burst_, tokens_;
  Clock::time_point at_;
};

// Reads what has come, of a request at most room + 1 bytes; false once the
// peer closed or failed.
bool pull(Conn& c, size_t room) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    if (c.phase != Conn::Phase::Request) continue;  // after the answer: read only to see the close
    c.in.append(buf, std::min(size_t(n), room + 1 - c.in.size()));
    if (c.in.size() > room) return true;  // too large already: no need for more
  }
}

files::Fd bindListener(const Listen& l, std::string& why) {
  std::string host = l.host;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(l.port);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    why = text::format("cannot resolve %s: %s", host, ::gai_strerror(rc));
    return {};
  }
  files::Fd fd;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = files::Fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      why = text::format("cannot open a socket: %s", std::strerror(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) {
      // The any-address takes IPv4 clients as well, where the system allows
      // it; another IPv6 address has no IPv4 side to take.
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      int only = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ? 0 : 1;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), SOMAXCONN) == 0) break;
    why = text::format("cannot bind: %s", std::strerror(errno));
    fd.reset();
  }
  ::freeaddrinfo(found);
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

std::optional<Listen> parseListen(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Listen out;
  out.host = std::string(s.substr(0, colon));
  const std::string_view port = s.substr(colon + 1);
  if (out.host.front() == '[') {
    if (out.host.size() < 3 || out.host.back() != ']') return std::nullopt;
  } else if (out.host.find_first_of("[]: \t") != std::string::npos) {
    return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535) return std::nullopt;
  return out;
}

error::Error Server::start(std::string_view listen, Route route, std::unique_ptr<Server>& out, ServerLimits limits) {
  std::optional<Listen> l = parseListen(listen);
  if (!l) return error::Error(text::format("invalid metrics setting listen \"%s\": want host:port", listen));
  std::string why;
  files::Fd listener = bindListener(*l, why);
  if (!listener) return error::Error(text::format("metrics endpoint on %s: %s", listen, why));
  files::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return error::Error(text::format("metrics endpoint on %s: eventfd: %s", listen, std::strerror(errno)));
  const int port = boundPort(listener.get());
  out.reset(new Server(std::move(route), limits, std::move(listener), std::move(wake), port));
  return {};
}

Server::Server(Route route, ServerLimits limits, files::Fd listener, files::Fd wake, int port)
    : route_(std::move(route)), limits_(limits), listener_(std::move(listener)), wake_(std::move(wake)), port_(port) {
  thread_ = std::thread([this] { serve(); });
}

Server::~Server() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

// The server's thread. Connections are kept in the order they came, so the
// oldest is the first; a connection past the bound closes it, which a
// client that sends its request at once outlives by far, a probe above all:
// it is answered as soon as its request is in.
void Server::serve() {
  const auto timeout = std::chrono::milliseconds(limits_.requestTimeoutMs);
  const size_t bound = size_t(std::max(1, limits_.connections));
  const size_t room = size_t(std::max(1, limits_.maxRequestBytes));
  const double rate = std::max(1, limits_.answersPerSecond);
  Pace pace(rate, std::max(1.0, rate / 10), Clock::now());
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  Clock::time_point acceptAgain;  // after the process ran out of descriptors

  // Runs the route, at the moment the request is answered.
  const auto respond = [&](Conn& c, const RequestHead& h, Clock::time_point now) {
    const bool head = h.method == "HEAD";
    Reply r;
    if (head || h.method == "GET") r = route_(h.path);
    if (r.status == 404 && r.body.empty()) r.body = "not found\n";
    answer(c, r, now, timeout, !head);
  };
  // The probes are cheap, and a flood of other requests must not keep them
  // waiting.
  const auto probe = [&](const RequestHead& h) {
    return (h.method == "GET" || h.method == "HEAD") &&
           std::find(limits_.probes.begin(), limits_.probes.end(), h.path) != limits_.probes.end();
  };
  // Reads what came on c and moves it on.
  const auto take = [&](Conn& c, Clock::time_point now) {
    const bool open = pull(c, room);
    if (c.phase == Conn::Phase::Close || (!open && c.in.empty())) {
      c.done = !open;
      return;
    }
    const RequestHead h = readRequestHead(c.in);
    if (h.state == RequestHead::State::Complete && probe(h)) {
      respond(c, h, now);
    } else if (h.state == RequestHead::State::Complete) {
      // The route runs when its turn comes, so that it judges that moment.
      c.phase = Conn::Phase::Turn;
      c.deadline = now + timeout;
    } else if (h.state == RequestHead::State::Malformed) {
      answer(c, {400, "text/plain; charset=utf-8", "bad request\n"}, now, timeout);
    } else if (c.in.size() > room) {
      answer(c, {431, "text/plain; charset=utf-8", "request too large\n"}, now, timeout);
    } else if (!open) {
      c.done = true;
    }
  };

  for (;;) {
    Clock::time_point now = Clock::now();
    const bool accepting = now >= acceptAgain;
    fds.assign({{wake_.get(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}});
    Clock::time_point next = accepting ? Clock::time_point::max() : acceptAgain;
    for (const Conn& c : conns) {
      // A request waiting its turn is not read further: what follows it is
      // not wanted. Only the client's close is watched for, so that one
      // that went does not keep its turn.
      const short events =
          c.phase == Conn::Phase::Answer ? POLLOUT : c.phase == Conn::Phase::Turn ? POLLRDHUP : POLLIN;
      fds.push_back({c.fd.get(), events, 0});
      next = std::min(next, c.deadline);
      if (c.phase == Conn::Phase::Turn) next = std::min(next, pace.next(now));
    }
    int wait = -1;
    if (next != Clock::time_point::max())
      wait = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    now = Clock::now();

    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      if (fds[i + 2].revents == 0) continue;
      if (c.phase == Conn::Phase::Answer) push(c, now, timeout);
      else if (c.phase == Conn::Phase::Turn) c.done = true;  // the client closed, or the connection failed
      else take(c, now);
    }
    // Waiting requests in the order they came: with the connections
    // bounded, none waits longer than the bound's worth of answers.
    for (Conn& c : conns) {
      if (c.done || c.phase != Conn::Phase::Turn || !pace.take(now)) continue;
      respond(c, readRequestHead(c.in), now);
    }
    for (Conn& c : conns) c.done = c.done || c.deadline <= now;
    std::erase_if(conns, [](const Conn& c) { return c.done; });

    if (!fds[1].revents) continue;
    // At most a bound's worth a round, so that a flood of connects cannot
    // keep the open ones from being served.
    for (size_t n = 0; n < bound; ++n) {
      files::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!conns.empty()) {
            conns.erase(conns.begin());
            continue;
          }
          acceptAgain = now + std::chrono::milliseconds(100);
        }
        break;
      }
      if (conns.size() >= bound) conns.erase(conns.begin());
      Conn& c = conns.emplace_back();
      c.fd = std::move(fd);
      c.deadline = now + timeout;
      // Its request is often in already: a probe then leaves before a later
      // connect can push it out.
      take(c, now);
    }
  }
}

}  // namespace metrics
