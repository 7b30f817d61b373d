#pragma once

// The HTTP endpoint over civetweb: GET only, one answer per connection,
// every request read with limits on its size and its time, on a few
// threads of its own, so that a slow or hostile client holds none of the
// service's threads and cannot grow its memory.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkgs/error/error.h"

struct mg_context;
struct mg_connection;

namespace metrics {

struct Reply {
  int status = 404;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// On one of the server's threads, for a GET of path (no query).
using Route = std::function<Reply(std::string_view path)>;

struct Listen {
  std::string host;  // a name, an IPv4 address or a bracketed IPv6 one
  int port = 0;      // 0: any free port
};

// "host:port" or "[v6]:port", port 0 to 65535; nullopt otherwise.
std::optional<Listen> parseListen(std::string_view s);

struct ServerLimits {
  int threads = 4;              // requests served at once
  int queue = 16;               // accepted connections waiting for a thread
  int requestTimeoutMs = 5000;  // a request must be in within this
  int maxRequestBytes = 8192;   // request line and headers
};

class Server {
 public:
  // Binds listen and serves route until the Server goes.
  static Error start(std::string_view listen, Route route, std::unique_ptr<Server>& out, ServerLimits limits = {});
  ~Server();  // stops and joins the server's threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

 private:
  explicit Server(Route route) : route_(std::move(route)) {}
  static int onRequest(::mg_connection* conn);

  Route route_;
  mg_context* ctx_ = nullptr;
  int port_ = 0;
};

}  // namespace metrics
