/*
 * These tests run the agent loop on a second thread and steer it with a fake clock, so pauses of a
 * minute or a year take almost no real time. The usual handshake is to wait until the loop is
 * parked on the clock, advance the time, then look at what the cycle callback recorded. Raising
 * the stop event ends the loop, and it must happen before join, which would otherwise block
 * forever. The last test calls the loop directly, since it should return without running a cycle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/agent.h"
#include "support/recording_log.h"

namespace cvagent::runtime {
namespace {

using namespace std::chrono_literals;

TEST(AgentLoopTest, IntervalCountsFromTheCycleEndAndStopEndsThePause) {
  FakeClock clock;
  Event stop;
  test::RecordingLog log;
  std::mutex mu;
  std::vector<Duration> starts;
  CheckinCycle cycle = [&]() -> Status {
    {
      // The cycle runs on the loop thread while the test reads the list, so both sides take this
      // lock.
      std::lock_guard<std::mutex> g(mu);
      starts.push_back(clock.Now().time_since_epoch());
    }
    clock.Advance(5s);  // the cycle itself takes five seconds
    return OkStatus();
  };
  std::thread loop([&] { runAgentLoop(60, cycle, log, &stop, clock); });

  // The loop must be waiting before time moves. An earlier advance would shift the start of the
  // pause instead of using part of it up.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(59s);  // not yet: the pause started when the cycle returned
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(starts.size(), 1u);
  }
  // The cycle ended at 5s and the pause lasts 60s, so the second cycle is due at 65s. The previous
  // step reached only 64s.
  clock.Advance(1s);
  // Advancing the clock only wakes the other thread, so the test polls in real time, up to 1000
  // times, for the second cycle to begin.
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard<std::mutex> g(mu);
    if (starts.size() == 2) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The clock is not advanced again, so join can return only if the event itself wakes the pause.
  stop.Raise();  // during the pause: the loop ends at once
  loop.join();

  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], 0s);
  EXPECT_EQ(starts[1], 65s);
  EXPECT_TRUE(log.Contains("Service stop signal received, shutting down"));
}

TEST(AgentLoopTest, HugeIntervalsPauseInsteadOfOverflowing) {
  // Ten billion seconds is 10^19 nanoseconds, above the signed 64-bit limit of about 9.22 * 10^18.
  // A wrapped, negative pause would end at once and make the loop spin.
  for (int64_t interval : {int64_t{10000000000}, std::numeric_limits<int64_t>::max()}) {
    FakeClock clock;
    Event stop;
    test::RecordingLog log;
    std::atomic<int> cycles{0};
    CheckinCycle cycle = [&]() -> Status {
      if (++cycles >= 3) stop.Raise();  // a flood ends the loop rather than the test run
      return OkStatus();
    };
    std::thread loop([&] { runAgentLoop(interval, cycle, log, &stop, clock); });
    EXPECT_TRUE(clock.AwaitWaiters(1)) << interval;
    // A year is about 31.5 million seconds, far short of either interval, so the loop must still
    // be waiting and the count must still be 1.
    clock.Advance(24h * 365);
    EXPECT_TRUE(clock.AwaitWaiters(1)) << interval;
    EXPECT_EQ(cycles, 1) << interval;
    stop.Raise();
    loop.join();
  }
}

TEST(AgentLoopTest, ErrorsAndFaultsAreLoggedAndTheLoopGoesOn) {
  FakeClock clock;
  Event stop;
  test::RecordingLog log;
  std::atomic<int> n{0};
  // The counter selects the outcome: the first cycle returns an error, the second throws, and the
  // third raises the stop.
  CheckinCycle cycle = [&]() -> Status {
    switch (n++) {
      case 0:
        return Error("request failed: Post \"https://srv/api/agent/checkin\": connection refused");
      case 1:
        throw std::runtime_error("boom");
      default:
        stop.Raise();
        return OkStatus();
    }
  };
  std::thread loop([&] { runAgentLoop(30, cycle, log, &stop, clock); });
  // One pause follows each of the two failing cycles. The third cycle stops the loop itself, so no
  // third advance is needed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(30s);
  }
  loop.join();
  EXPECT_EQ(n.load(), 3);
  EXPECT_TRUE(log.Contains(
      "Cycle error: request failed: Post \"https://srv/api/agent/checkin\": connection refused"));
  EXPECT_TRUE(log.Contains("Cycle panic (recovered, agent continues): boom"));
}

TEST(AgentLoopTest, StopAlreadyRaisedRunsNoCycle) {
  Event stop;
  stop.Raise();
  test::RecordingLog log;
  int calls = 0;
  // This uses the real clock on the test's own thread: a loop that looked at the event only after
  // a cycle would raise the call count.
  runAgentLoop(60, [&] { ++calls; return OkStatus(); }, log, &stop, SystemClock());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.Contains("Service stop signal received, shutting down"));
}

}  // namespace
}  // namespace cvagent::runtime
