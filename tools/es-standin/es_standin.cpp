#include "tools/es-standin/es_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <list>
#include <memory>
#include <system_error>

#include "tools/es-standin/connection.h"

namespace tools {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool refusing(const Settings& s, std::chrono::steady_clock::time_point now) {
  return s.refuse || now < s.refuseUntil;
}

files::Fd listenOn(std::uint16_t port, std::uint16_t& bound) {
  files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("bind 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  bound = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

EsStandin::EsStandin(Options options)
    : controls_(std::move(options.settings)), journal_(std::move(options.observer)) {
  listener_ = listenOn(options.port, port_);
  wake_ = files::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) fail("eventfd");
  acceptor_ = std::thread([this] { acceptLoop(); });
  if (options.tls) {
    try {
      tls_ = std::make_unique<TlsFront>(
          TlsFrontOptions{options.tls->certFile, options.tls->keyFile, options.tls->clientCaFile, port_});
    } catch (...) {
      stop();
      throw;
    }
  }
}

std::uint16_t EsStandin::tlsPort() const { return tls_ ? tls_->port() : 0; }
std::uint64_t EsStandin::failedHandshakes() const { return tls_ ? tls_->failedHandshakes() : 0; }

EsStandin::~EsStandin() { stop(); }

std::string EsStandin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void EsStandin::stop() {
  if (tls_) tls_->stop();
  if (!acceptor_.joinable()) return;
  controls_.stop();
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  listener_.reset();
}

// Runs on the accept thread, which owns every connection and joins them
// all before it ends.
void EsStandin::acceptLoop() {
  std::list<std::unique_ptr<Connection>> connections;
  pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    files::Fd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!socket) continue;
    journal_.connectionAccepted();
    if (refusing(controls_.snapshot(), std::chrono::steady_clock::now())) continue;  // closed as it goes out of scope
    int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connections.remove_if([](const std::unique_ptr<Connection>& c) { return c->finished(); });
    try {
      connections.push_back(std::make_unique<Connection>(std::move(socket), controls_, journal_));
    } catch (const std::system_error&) {
      // No thread to be had: this client is dropped, the others go on.
    }
  }
  for (auto& c : connections) c->interrupt();
  connections.clear();
}

void EsStandin::setVersion(EsVersion version) {
  controls_.change([&](Settings& s) { s.version = version; });
}
void EsStandin::setCredentials(std::optional<Credentials> required) {
  controls_.change([&](Settings& s) { s.credentials = std::move(required); });
}
void EsStandin::setPostAnswer(PostAnswer answer) {
  controls_.change([&](Settings& s) { s.post = answer; });
}
void EsStandin::setHeadAnswer(HeadAnswer answer) {
  controls_.change([&](Settings& s) { s.head = answer; });
}
void EsStandin::setRefuse(bool on) {
  controls_.change([&](Settings& s) { s.refuse = on; });
}
void EsStandin::setRefuseFor(std::chrono::milliseconds time) {
  auto until = std::chrono::steady_clock::now() + time;
  controls_.change([&](Settings& s) { s.refuseUntil = until; });
}
void EsStandin::setReset(bool on, std::optional<Method> only) {
  controls_.change([&](Settings& s) {
    s.reset = on;
    s.resetOnly = only;
  });
}
void EsStandin::setDelay(std::chrono::milliseconds delay) {
  controls_.change([&](Settings& s) { s.delay = delay; });
}
void EsStandin::hold(Method method, std::optional<std::chrono::milliseconds> limit) {
  controls_.hold(method, limit);
}
void EsStandin::release() { controls_.release(); }
void EsStandin::setRecording(bool on) {
  controls_.change([&](Settings& s) { s.record = on; });
}

void EsStandin::setBulkFault(std::optional<Fault> fault) {
  controls_.change([&](Settings& s) { s.bulkFault = fault; });
}
void EsStandin::setItemFault(std::optional<Fault> fault) {
  controls_.change([&](Settings& s) { s.itemFault = fault; });
}
void EsStandin::setRejectPattern(std::string pattern) {
  controls_.change([&](Settings& s) { s.rejectPattern = std::move(pattern); });
}
void EsStandin::setFaultSeed(std::uint64_t seed) {
  controls_.change([&](Settings& s) { s.faultSeed = seed; });
}

void EsStandin::setMaxContentLength(std::uint64_t bytes) {
  controls_.change([&](Settings& s) { s.maxContentLength = bytes; });
}

bool EsStandin::waitRequests(std::uint64_t n, std::chrono::milliseconds timeout) const {
  return journal_.waitRequests(n, std::chrono::steady_clock::now() + timeout);
}
bool EsStandin::waitIndexed(std::uint64_t n, std::chrono::milliseconds timeout) const {
  return journal_.waitIndexed(n, std::chrono::steady_clock::now() + timeout);
}

}  // namespace tools
