#include "pkgs/es/startup_check.h"

#include <system_error>
#include <thread>

#include "pkgs/es/client.h"
#include "pkgs/es/status.h"
#include "pkgs/text/format.h"
#include "pkgs/threads/mutex.h"

namespace es {
namespace {

using std::chrono::steady_clock;

// Raised by the first node to pass: it wakes the others' pauses, so that
// none tries again; their attempts in flight are given up only when the
// grace after it has passed.
class Stop {
 public:
  void raise() {
    {
      threads::MutexLock lock(mu_);
      raised_.store(true);
    }
    cv_.notifyAll();
  }
  bool raised() const { return raised_.load(); }
  bool cancelled() const { return cancelled_.load(); }
  const std::atomic<bool>* cancel() const { return &cancelled_; }
  // Pauses for d; true when raised meanwhile.
  bool pause(std::chrono::milliseconds d) {
    threads::MutexLock lock(mu_);
    const auto until = steady_clock::now() + d;
    while (!raised_.load() && cv_.waitUntil(mu_, until)) {
    }
    return raised_.load();
  }
  // On a check thread, when its node's tries are over.
  void finished() {
    {
      threads::MutexLock lock(mu_);
      ++finished_;
    }
    cv_.notifyAll();
  }
  // Waits until the tries of n nodes are over, or, once one node passed,
  // until grace has gone by; then gives up the attempts still in flight.
  void settle(size_t n, std::chrono::milliseconds grace) {
    threads::MutexLock lock(mu_);
    while (finished_ < n && !raised_.load()) cv_.wait(mu_);
    const auto until = steady_clock::now() + grace;
    while (finished_ < n && cv_.waitUntil(mu_, until)) {
    }
    if (finished_ < n) cancelled_.store(true);
  }

 private:
  threads::Mutex mu_;  // orders raise and finished against the waits' checks
  threads::CondVar cv_;
  std::atomic<bool> raised_{false};
  std::atomic<bool> cancelled_{false};
  size_t finished_ GUARDED_BY(mu_) = 0;
};

// Runs on the creating thread (one node) or a check thread of its own.
void tryNode(const Node& node, const Timing& timing, HttpConn& conn, Stop& stop, NodeStart& out) {
  const auto start = steady_clock::now();
  for (;;) {
    HttpResult r = conn.perform({Method::Head, &node, "", Headers::Transport, nullptr, timing.startupLimit.count(),
                                 kAnswerLimit, false, stop.cancel()});
    if (r.err && stop.cancelled()) return;  // given up after another node passed: it tells nothing
    if (r.err) {
      out.last = r.err;
      out.lastIsFinal = !r.nodeDead;  // a time-out or cancellation is reported as it is
      out.lastAt = steady_clock::now();
      out.why = r.err.msg;
    } else if (!okStatus(r.status)) {
      error::Error status = statusError(r.status, r.body);
      out.why = status.msg;
      if (r.status == 401) {
        out.last = status;
        out.lastIsFinal = true;
        out.lastAt = steady_clock::now();
      }
    }
    if (!r.err && okStatus(r.status)) {
      out.passed = true;
      stop.raise();
      return;
    }
    if (stop.pause(timing.startupPause)) return;
    if (steady_clock::now() - start > timing.startupTotal) return;
  }
}

}  // namespace

std::vector<NodeStart> checkAtStart(const std::vector<Node>& nodes, const Timing& timing, HttpConn& conn) {
  std::vector<NodeStart> starts(nodes.size());
  Stop stop;
  if (nodes.size() == 1) {
    tryNode(nodes[0], timing, conn, stop, starts[0]);
    return starts;
  }
  std::vector<std::thread> threads;
  try {
    for (size_t i = 0; i < nodes.size(); ++i) {
      threads.emplace_back([&, i] {
        if (i == 0) {
          tryNode(nodes[0], timing, conn, stop, starts[0]);
        } else {
          HttpConn own;
          tryNode(nodes[i], timing, own, stop, starts[i]);
        }
        stop.finished();
      });
    }
  } catch (const std::system_error&) {
  }
  stop.settle(threads.size(), timing.startupGrace);
  for (std::thread& t : threads) t.join();
  // Without threads to spare, the rest are tried one after the other.
  for (size_t i = threads.size(); i < nodes.size() && !stop.raised(); ++i) {
    HttpConn own;
    tryNode(nodes[i], timing, i == 0 ? conn : own, stop, starts[i]);
  }
  return starts;
}

error::Error startupFailure(const std::vector<Node>& nodes, const std::vector<NodeStart>& starts) {
  size_t latest = starts.size();
  for (size_t i = 0; i < starts.size(); ++i)
    if (starts[i].last && (latest == starts.size() || starts[i].lastAt > starts[latest].lastAt)) latest = i;
  if (latest == starts.size()) return startupFailure(error::Error(), false);
  error::Error err = startupFailure(starts[latest].last, starts[latest].lastIsFinal);
  if (nodes.size() == 1) return err;
  return error::Error(
      text::format("%v (the last error, from node %s of %v)", err, redact(nodes[latest].url), nodes.size()));
}

std::string missedAtStart(const Node& node, const NodeStart& start) {
  return text::format("es: node %s did not answer the start-up check (%s): left out until a health check finds it up",
                      redact(node.url), start.why.empty() ? "no answer yet" : start.why);
}

}  // namespace es
