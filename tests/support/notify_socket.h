#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// What systemd listens on for sd_notify: an AF_UNIX datagram socket at
// path, read by a thread of its own. The datagrams are kept in arrival
// order, each one notification of one or more lines.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) throw std::runtime_error("notify socket: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("notify socket: bind " + path + ": " + std::strerror(errno));
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // Every datagram received so far ("READY=1\nSTATUS=…", …).
  std::vector<std::string> datagrams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
  }

 private:
  void read() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      datagrams_.emplace_back(buf, size_t(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> datagrams_;
  std::thread reader_;
};

// Sets the environment a service manager gives its service for as long as
// it lives: NOTIFY_SOCKET, and WATCHDOG_USEC when watchdog is not zero.
class ManagedEnvironment {
 public:
  ManagedEnvironment(const std::string& socket, std::chrono::microseconds watchdog) {
    setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    if (watchdog.count() > 0) setenv("WATCHDOG_USEC", std::to_string(watchdog.count()).c_str(), 1);
  }
  ~ManagedEnvironment() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
  ManagedEnvironment(const ManagedEnvironment&) = delete;
  ManagedEnvironment& operator=(const ManagedEnvironment&) = delete;
};

// The lines of a notification.
inline std::vector<std::string> notifyLines(const std::string& datagram) {
  std::vector<std::string> out;
  for (size_t at = 0; at < datagram.size();) {
    size_t end = datagram.find('\n', at);
    if (end == std::string::npos) end = datagram.size();
    out.push_back(datagram.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether a notification holds the line.
inline bool holds(const std::string& datagram, const std::string& line) {
  for (const std::string& l : notifyLines(datagram))
    if (l == line) return true;
  return false;
}

// Its STATUS= text, empty when it has none.
inline std::string statusOf(const std::string& datagram) {
  for (const std::string& l : notifyLines(datagram))
    if (l.rfind("STATUS=", 0) == 0) return l.substr(7);
  return "";
}
