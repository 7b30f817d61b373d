#pragma once

// A plain HTTP/1.1 client over a loopback socket, for endpoints that close
// the connection after each answer; also the raw connection that slow and
// hostile clients are made of.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "tools/loopback/connect.h"

// A connected loopback socket, closed when it goes.
class RawConn {
 public:
  explicit RawConn(int port) : fd_(tools::connectLoopback(uint16_t(port))) {}

  bool ok() const { return bool(fd_); }
  bool send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }

  // Everything until the peer closes; nullopt when limit passed first.
  std::optional<std::string> readToClose(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return out;  // closed (or reset: nothing more comes)
      out.append(buf, size_t(n));
    }
  }

 private:
  files::Fd fd_;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head, body;
};

inline HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer a;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end);
  a.body = raw.substr(end + 4);
  return a;
}

inline HttpAnswer httpRequest(int port, const std::string& method, const std::string& path,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  RawConn c(port);
  if (!c.ok() || !c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) return {};
  std::optional<std::string> raw = c.readToClose(limit);
  return raw ? parseAnswer(*raw) : HttpAnswer{};
}

inline HttpAnswer httpGet(int port, const std::string& path) { return httpRequest(port, "GET", path); }
