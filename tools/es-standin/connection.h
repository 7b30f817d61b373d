#pragma once

#include <atomic>
#include <thread>

#include "tools/es-standin/controls.h"
#include "pkgs/files/fd.h"
#include "pkgs/threads/mutex.h"
#include "tools/es-standin/journal.h"

namespace tools {

// One accepted client: its socket and the thread that serves it. The
// thread closes the socket when the session ends; the destructor
// interrupts the session and joins the thread.
class Connection {
 public:
  Connection(files::Fd socket, Controls& controls, Journal& journal);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // Shuts the socket down so that a blocked read or write returns.
  // Any thread.
  void interrupt();

 private:
  void run();

  Controls& controls_;
  Journal& journal_;
  // Guards socket_: the serving thread closes it while another thread may
  // be interrupting it.
  threads::Mutex mu_;
  files::Fd socket_ GUARDED_BY(mu_);
  const int fd_;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last, so that it starts on a complete object
};

}  // namespace tools
