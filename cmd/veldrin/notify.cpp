/*
 * Reports the service's state to systemd: once from the starting thread, then repeatedly from a
 * thread the Keeper owns. Each report reads one StatusView through the injected source, so its
 * status text and its keep-alive rest on the same verdict. Destroying the Keeper ends the reports.
 */
#include "cmd/veldrin/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "pkgs/metrics/registry.h"

namespace notify {
namespace {

bool managed() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

// The state lines as sd_notify takes them; its failures are not the
// service's concern, so they are dropped.
void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

std::string statusOf(const StatusView& v) { return "STATUS=" + statusLine(v); }

}  // namespace

std::chrono::microseconds watchdogInterval() {
  uint64_t usec = 0;
  // The 0 leaves systemd's watchdog variables in the environment, so later calls get the same
  // answer.
  if (!managed() || sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

std::string statusLine(const StatusView& v) {
  std::string out = v.mode == es::DeliveryMode::AtLeastOnce ? "at-least-once" : "best-effort";
  out += "; " + std::to_string(v.partitions) + (v.partitions == 1 ? " partition" : " partitions") + " held";
  // Whole seconds, cut off: 0.4 reads "blocked for 0 s", not "delivering".
  if (v.blockedSeconds > 0) out += "; delivery blocked for " + std::to_string(int64_t(v.blockedSeconds)) + " s";
  else out += "; delivering";
  if (!v.live.ok) out += "; not live: " + v.live.reason;
  return out;
}

Sources serviceSources(es::DeliveryMode mode) {
  return {[mode] {
    const metrics::Registry& r = metrics::registry();
    return StatusView{mode, r.readyView().claims, r.deliveryBlockedSeconds(), metrics::health(r.healthView())};
  }};
}

std::unique_ptr<Keeper> Keeper::start(Sources sources, std::chrono::milliseconds statusEvery) {
  if (!managed()) return nullptr;
  const auto watchdog = watchdogInterval();
  auto period = statusEvery;
  // The keep-alive at least every half interval, as systemd advises.
  if (watchdog.count() > 0)
    period = std::min(period, std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2));
  // A 3 s watchdog gives 1500 ms instead of the default 5000. An interval under 2 ms halves to 0
  // ms, which the floor of 1 ms keeps from becoming a loop without pause.
  std::unique_ptr<Keeper> k(new Keeper(std::move(sources), std::max(period, std::chrono::milliseconds(1)),
                                       watchdog.count() > 0));
  send("READY=1\n" + statusOf(k->sources_.view()));
  // The thread holds a plain pointer, which stays valid when the unique_ptr moves to the caller,
  // as the Keeper itself stays put.
  k->thread_ = std::thread(&Keeper::run, k.get());
  return k;
}

void Keeper::run() {
  do {
    const StatusView v = sources_.view();
    send(statusOf(v) + (watchdog_ && v.live.ok ? "\nWATCHDOG=1" : ""));
  } while (!stop_.waitFor(period_));
}

Keeper::~Keeper() {
  // Set before the join, which would otherwise wait on a loop that has no other exit.
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

void stopping() {
  if (managed()) send("STOPPING=1\nSTATUS=stopping");
}

}  // namespace notify
