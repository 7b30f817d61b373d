#pragma once

// A listener on 127.0.0.1 whose own thread accepts clients until stopped:
// the one accept loop of the local servers of tools/.

#include <cstdint>
#include <functional>
#include <thread>

#include "pkgs/files/fd.h"

namespace tools {

class LoopbackAcceptor {
 public:
  // On the accept thread: each client (TCP_NODELAY set), and once, after
  // the last, the end, where whatever serves the clients is finished.
  using Accepted = std::function<void(files::Fd client)>;
  using Ended = std::function<void()>;

  // Listens on 127.0.0.1:port (0: a free one) and starts the accept
  // thread; throws std::system_error when it cannot.
  LoopbackAcceptor(std::uint16_t port, Accepted accepted, Ended ended);
  ~LoopbackAcceptor();  // stop()
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  std::uint16_t port() const { return port_; }

  // Ends the accept thread after its end ran and closes the listener; a
  // second call does nothing.
  void stop();

 private:
  void acceptLoop();

  Accepted accepted_;
  Ended ended_;
  files::Fd listener_;
  files::Fd wake_;  // eventfd that ends the accept loop
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tools
