#include "pkgs/metrics/server.h"

#include <civetweb.h>

#include <charconv>
#include <cstring>

#include "pkgs/text/format.h"

namespace metrics {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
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

Error Server::start(std::string_view listen, Route route, std::unique_ptr<Server>& out, ServerLimits limits) {
  std::optional<Listen> l = parseListen(listen);
  if (!l) return Error(text::format("invalid metrics setting listen \"%s\": want host:port", listen));
  mg_init_library(0);
  std::unique_ptr<Server> s(new Server(std::move(route)));
  const std::string ports = l->host + ":" + std::to_string(l->port);
  const std::string threads = std::to_string(limits.threads), queue = std::to_string(limits.queue),
                    timeout = std::to_string(limits.requestTimeoutMs), size = std::to_string(limits.maxRequestBytes);
  const char* options[] = {"listening_ports",    ports.c_str(),  "num_threads",       threads.c_str(),
                           "connection_queue",   queue.c_str(),  "request_timeout_ms", timeout.c_str(),
                           "max_request_size",   size.c_str(),   "enable_keep_alive", "no",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.begin_request = onRequest;
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };  // errors come back as values
  mg_init_data init{&callbacks, s.get(), options};
  char text[256] = "";
  unsigned code = 0;
  mg_error_data error{&code, text, sizeof text};
  s->ctx_ = mg_start2(&init, &error);
  if (!s->ctx_) {
    mg_exit_library();
    return Error(text::format("metrics endpoint on %s: %s", listen, text[0] ? text : "cannot start"));
  }
  mg_server_port bound[4] = {};
  if (mg_get_server_ports(s->ctx_, 4, bound) > 0) s->port_ = bound[0].port;
  out = std::move(s);
  return {};
}

Server::~Server() {
  if (!ctx_) return;
  mg_stop(ctx_);
  mg_exit_library();
}

// On a server thread, once the request line and headers are in.
int Server::onRequest(mg_connection* conn) {
  auto* self = static_cast<Server*>(mg_get_user_data(mg_get_context(conn)));
  const mg_request_info* req = mg_get_request_info(conn);
  Reply r;
  if (std::strcmp(req->request_method, "GET") == 0) r = self->route_(req->local_uri ? req->local_uri : "");
  if (r.status == 404 && r.body.empty()) r.body = "not found\n";
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
            r.status, reasonPhrase(r.status), r.contentType.c_str(), r.body.size());
  mg_write(conn, r.body.data(), r.body.size());
  return r.status;
}

}  // namespace metrics
