#pragma once

// One service instance under a small supervisor, as the systemd unit runs
// it: restarted a second after any end but an asked-for stop, each end
// classified by its cause.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/threads/mutex.h"
#include "tools/soak/event_log.h"

namespace soak {

struct InstanceSetup {
  std::string name;    // "i0", ...
  std::string binary;  // the service, reading ./config.ini
  std::string dir;     // its working directory, with config.ini
  std::optional<std::pair<uid_t, gid_t>> user;  // run as this user when set
};

// How one end of the service is counted.
struct EndCause {
  std::string cause;     // for the table: "SIGKILL (sent)", "exit 1", ...
  bool expected = true;  // false: a crash (a signal not sent, an undocumented status)
};

// Pure: the cause of an end with wait status, given which signals the
// supervisor had sent to that run.
EndCause classifyEnd(int status, bool sentKill, bool sentTerm);

class Instance {
 public:
  Instance(InstanceSetup setup, EventLog& log);
  // Kills a running service and joins the supervisor.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // From the run's thread: starts it (again) unless it runs.
  void start();
  // SIGKILL; the supervisor restarts it.
  void kill();
  // SIGTERM; started again after the end when restart is set.
  void stop(bool restart);
  // Waits until no service runs and none is wanted; false at limit.
  bool waitStopped(std::chrono::seconds limit);

  struct Stats {
    std::map<std::string, int> ends;  // by cause
    std::vector<std::string> crashes;
    uint64_t peakRssKb = 0;            // VmHWM of any run
    double longestStopSeconds = 0;     // SIGTERM to end
    int starts = 0;
  };
  Stats stats() const;
  const InstanceSetup& setup() const { return setup_; }
  pid_t pid() const;

 private:
  void supervise();  // the supervisor thread
  pid_t spawn() REQUIRES(mu_);

  const InstanceSetup setup_;
  EventLog& log_;
  mutable threads::Mutex mu_;
  threads::CondVar changed_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool quit_ GUARDED_BY(mu_) = false;
  pid_t pid_ GUARDED_BY(mu_) = 0;  // 0 when none runs
  bool sentKill_ GUARDED_BY(mu_) = false;
  bool sentTerm_ GUARDED_BY(mu_) = false;
  bool restartAfterStop_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point termAt_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace soak
