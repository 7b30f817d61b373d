// systemd's notifications as the service sends them, read from a socket of
// the test's own, and the watchdog's keep-alive against the real liveness
// probe.

#include "cmd/veldrin/notify.h"

#include <gtest/gtest.h>

#include "pkgs/metrics/registry.h"
#include "tests/support/notify_socket.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace {

using es::DeliveryMode;

TEST(NotifyStatus, Line) {
  const metrics::Verdict live;
  const metrics::Verdict stuck{false, "index worker 2: stuck in a bulk request for 70 s (its limit is 60 s)"};
  struct Case {
    notify::StatusView view;
    std::string want;
  } cases[] = {
      {{DeliveryMode::BestEffort, 5, 0, live}, "best-effort; 5 partitions held; delivering"},
      {{DeliveryMode::AtLeastOnce, 1, 0, live}, "at-least-once; 1 partition held; delivering"},
      {{DeliveryMode::AtLeastOnce, 0, 0, live}, "at-least-once; 0 partitions held; delivering"},
      {{DeliveryMode::BestEffort, 3, 94.7, live}, "best-effort; 3 partitions held; delivery blocked for 94 s"},
      {{DeliveryMode::AtLeastOnce, 2, 71.2, stuck},
       "at-least-once; 2 partitions held; delivery blocked for 71 s; not live: index worker 2: stuck in a bulk "
       "request for 70 s (its limit is 60 s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(notify::statusLine(c.view), c.want);
}

TEST(NotifyKeeper, NothingWithoutAServiceManager) {
  unsetenv("NOTIFY_SOCKET");
  setenv("WATCHDOG_USEC", "200000", 1);
  EXPECT_EQ(notify::watchdogInterval().count(), 0);
  EXPECT_EQ(notify::Keeper::start(notify::serviceSources(DeliveryMode::BestEffort)), nullptr);
  unsetenv("WATCHDOG_USEC");
}

// The keep-alive follows the registry's liveness probe: withheld while an
// index worker is stuck in a step, sent again once it is not. Every
// notification carries the status line; nothing comes once the keeper is
// gone.
TEST(NotifyKeeper, KeepAliveOnlyWhileTheLivenessProbeIsGood) {
  TempDir dir;
  NotifySocket socket(dir / "notify");
  ManagedEnvironment env(socket.path(), 200ms);
  ASSERT_EQ(notify::watchdogInterval(), 200ms);

  metrics::Beat& beat = metrics::registry().addWorker();
  const auto liveCount = [&] {
    size_t n = 0;
    for (const std::string& d : socket.datagrams()) n += holds(d, "WATCHDOG=1");
    return n;
  };
  const auto stuckCount = [&] {
    size_t n = 0;
    for (const std::string& d : socket.datagrams()) n += statusOf(d).find("; not live: ") != std::string::npos;
    return n;
  };
  {
    auto keeper = notify::Keeper::start(notify::serviceSources(DeliveryMode::AtLeastOnce));
    ASSERT_NE(keeper, nullptr);
    ASSERT_TRUE(waitUntil([&] { return liveCount() >= 3; }, 30s));
    {
      // Stuck once the step is past its limit and the slack.
      metrics::Step step(beat, "a bulk request", 1ms);
      ASSERT_TRUE(waitUntil([&] { return stuckCount() >= 5; }, 30s));
    }
    const size_t before = liveCount();
    ASSERT_TRUE(waitUntil([&] { return liveCount() >= before + 3; }, 30s));
  }
  const std::vector<std::string> seen = socket.datagrams();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(socket.datagrams().size(), seen.size()) << "sent after the keeper was gone";

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(notifyLines(seen[0]),
            (std::vector<std::string>{"READY=1", "STATUS=at-least-once; 0 partitions held; delivering"}));
  for (size_t i = 1; i < seen.size(); ++i) {
    const std::string status = statusOf(seen[i]);
    ASSERT_FALSE(status.empty()) << seen[i];
    const bool stuck = status.find("; not live: index worker ") != std::string::npos;
    EXPECT_NE(holds(seen[i], "WATCHDOG=1"), stuck) << seen[i];
    EXPECT_FALSE(holds(seen[i], "READY=1")) << seen[i];
  }
}

}  // namespace
