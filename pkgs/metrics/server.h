#pragma once

// The HTTP endpoint: GET and HEAD only, one answer per connection, on one
// thread of its own that waits on every connection at once and never
// blocks on one. A client that connects and sends nothing, trickles its
// request, or does not read its answer holds no thread, only one of a
// bounded number of connections and only for a bounded time; a new
// connection past the bound closes the oldest. Answers are paced: past a
// rate, requests wait their turn in the order they came, so that clients
// asking again as soon as they are answered cost a small, bounded share of
// a core. The probes are not: they are answered as soon as they are in,
// so that no flood of other requests, read or not, keeps them waiting
// until a later connect closes them. A client that closes while its
// request waits gives up its turn. So /healthz and /readyz answer a
// well-behaved client however many others are open or coming, and none of
// it reaches the service's threads or grows its memory past the bound.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/files/fd.h"

namespace metrics {

struct Reply {
  int status = 404;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// On the server's thread, for a GET or HEAD of path (no query). It must not wait:
// every other client waits meanwhile.
using Route = std::function<Reply(std::string_view path)>;

struct Listen {
  std::string host;  // a name, an IPv4 address or a bracketed IPv6 one
  int port = 0;      // 0: any free port
};

// "host:port" or "[v6]:port", port 0 to 65535; nullopt otherwise.
std::optional<Listen> parseListen(std::string_view s);

struct ServerLimits {
  int connections = 64;         // open at once; one more closes the oldest
  int requestTimeoutMs = 2000;  // for the request to be in from the connect, and again for the answer to be out
  int maxRequestBytes = 8192;   // request line and headers
  int answersPerSecond = 200;   // at most, with bursts of a tenth of it; the probes aside
  // Paths answered as soon as their GET or HEAD is in, ahead of the pacing.
  std::vector<std::string> probes = {"/healthz", "/readyz"};
};

class Server {
 public:
  // Binds listen and serves route until the Server goes.
  static error::Error start(std::string_view listen, Route route, std::unique_ptr<Server>& out,
                            ServerLimits limits = {});
  ~Server();  // stops the thread, closes every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

 private:
  Server(Route route, ServerLimits limits, files::Fd listener, files::Fd wake, int port);
  void serve();

  Route route_;
  ServerLimits limits_;
  files::Fd listener_;
  files::Fd wake_;  // eventfd that ends serve
  int port_ = 0;
  std::thread thread_;
};

}  // namespace metrics
