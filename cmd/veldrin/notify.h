#pragma once

// The service's side of systemd's notifications (sd_notify): readiness, the
// stop, a status line and the watchdog's keep-alive. Without a service
// manager (NOTIFY_SOCKET unset) nothing is sent and no thread runs.
//
// The keep-alive follows the liveness probe behind /healthz: while the probe
// calls a thread stuck or gone, WATCHDOG=1 is withheld, and systemd ends and
// restarts the service once its WatchdogSec passes without one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkgs/es/delivery.h"
#include "pkgs/metrics/probes.h"
#include "pkgs/threads/one_shot.h"

namespace notify {

// The watchdog interval the service manager asks for; 0 when it asks for
// none, or when there is no manager.
std::chrono::microseconds watchdogInterval();

// What the status line tells, as read at one instant.
struct StatusView {
  es::DeliveryMode mode = es::DeliveryMode::BestEffort;
  int partitions = 0;            // partitions this member holds (running claims)
  double blockedSeconds = 0;     // how long delivery has been failing; 0: it is not
  metrics::Verdict live;         // the liveness probe
};

// Pure: the one line of STATUS=.
std::string statusLine(const StatusView& v);

// Where the keeper reads the service's state.
struct Sources {
  std::function<StatusView()> view;
};

// The service's own sources: the metrics registry, which the pipeline and
// intake feed whether or not [metrics] is configured.
Sources serviceSources(es::DeliveryMode mode);

// How often the status line is refreshed when the watchdog asks for nothing
// more often.
inline constexpr std::chrono::milliseconds kStatusEvery{5000};

// The thread that refreshes the status line and sends the keep-alive.
class Keeper {
 public:
  // On the main thread, once the service runs: sends READY=1 with the first
  // status line and starts the thread, which sends STATUS= and, while the
  // probe is good, WATCHDOG=1, at least every statusEvery and every half
  // watchdog interval. Null without a service manager.
  static std::unique_ptr<Keeper> start(Sources sources, std::chrono::milliseconds statusEvery = kStatusEvery);

  // Stops and joins the thread: nothing more is sent by it.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  Keeper(Sources sources, std::chrono::milliseconds period, bool watchdog)
      : sources_(std::move(sources)), period_(period), watchdog_(watchdog) {}
  void run();  // the keeper's thread

  const Sources sources_;
  const std::chrono::milliseconds period_;
  const bool watchdog_;
  threads::OneShot stop_;
  std::thread thread_;
};

// On the main thread, when the stop signal is taken: STOPPING=1. Nothing
// without a service manager.
void stopping();

}  // namespace notify
