/*
 * Exercises waits on a clock that the test moves by hand, then the heartbeat loop and the clamping
 * of wait lengths. The timed tests share one order: a std::async thread starts to wait,
 * AwaitWaiters holds the test until that thread is registered with the clock, and only then does
 * Advance move time. An Advance made too early would let the wait count from the later time, so
 * its deadline would not be reached. Results come back through futures.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/background.h"
#include "support/recording_log.h"

namespace cvagent {
namespace {

using std::chrono::seconds;

// Real time, not the fake clock's: how long a woken thread may take to deliver its result before
// the check fails.
constexpr auto kRealLimit = std::chrono::seconds(10);

// Leaves the result in the future, so get() can still be called once afterwards. A limit of 0 ms
// only asks whether the result is there now.
template <class T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = kRealLimit) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST(FakeClockTest, AdvanceWakesOnlyWaitersWhoseDeadlinePassed) {
  FakeClock clock;
  Event shortEv, longEv;
  auto shortWait =
      std::async(std::launch::async, [&] { return shortEv.WaitFor(clock, seconds(5)); });
  auto longWait =
      std::async(std::launch::async, [&] { return longEv.WaitFor(clock, seconds(20)); });
  ASSERT_TRUE(clock.AwaitWaiters(2));

  clock.Advance(seconds(4));
  // At 4 s neither deadline, 5 s nor 20 s, has passed.
  EXPECT_EQ(clock.Waiters(), 2);
  EXPECT_FALSE(Ready(shortWait, std::chrono::milliseconds(0)));

  clock.Advance(seconds(1));  // exactly at the 5 s deadline
  ASSERT_TRUE(Ready(shortWait));
  // False is the timeout answer: the event was not raised by 5 s.
  EXPECT_FALSE(shortWait.get());
  // The later waiter was woken too, but must have gone back to waiting.
  EXPECT_EQ(clock.Waiters(), 1);
  EXPECT_FALSE(Ready(longWait, std::chrono::milliseconds(0)));

  longEv.Raise();  // well before its deadline
  ASSERT_TRUE(Ready(longWait));
  EXPECT_TRUE(longWait.get());
  // Raising an event moves no time: the clock still stands at 4 + 1 = 5 s.
  EXPECT_EQ(clock.Now(), TimePoint(seconds(5)));
}

TEST(FakeClockTest, TimeOnlyMovesWhenAdvanced) {
  FakeClock clock;
  TimePoint t0 = clock.Now();
  WallTime w0 = clock.WallNow();
  clock.Advance(std::chrono::hours(48));
  EXPECT_EQ(clock.Now() - t0, std::chrono::hours(48));
  EXPECT_EQ(clock.WallNow() - w0, std::chrono::hours(48));

  auto sleeper = std::async(std::launch::async, [&] { clock.SleepFor(seconds(20)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(seconds(19));
  EXPECT_FALSE(Ready(sleeper, std::chrono::milliseconds(0)));
  clock.Advance(seconds(1));
  EXPECT_TRUE(Ready(sleeper));
}

TEST(EventTest, WaitForReturnsWhetherRaised) {
  FakeClock clock;
  Event ev;
  auto waiting = std::async(std::launch::async, [&] { return ev.WaitFor(clock, seconds(30)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  ev.Raise();
  ASSERT_TRUE(Ready(waiting));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(clock.Now(), TimePoint(seconds(0)));

  // Once raised it stays raised: no waiting at all.
  EXPECT_TRUE(ev.IsRaised());
  EXPECT_TRUE(ev.WaitFor(clock, seconds(30)));
  // Would block for good if the earlier waits had used up the raise.
  ev.Wait();

  Event quiet;
  // Nobody advances this clock, so a zero wait has to return without waiting at all.
  EXPECT_FALSE(quiet.WaitFor(clock, seconds(0)));
  EXPECT_FALSE(quiet.WaitFor(SystemClock(), std::chrono::milliseconds(1)));
}

// Releases a background work function when the test says so.
struct Gate {
  std::promise<void> open;
  // Must follow open, whose future it takes. Being shared, it can be copied into the work
  // function.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(AwaitWithHeartbeatTest, OneHeartbeatPerIntervalWaited) {
  FakeClock clock;
  Gate gate;
  std::atomic<int> beats{0};
  auto caller = std::async(std::launch::async, [&] {
    return AwaitWithHeartbeat<std::string>(
        clock, seconds(20),
        [opened = gate.opened] {
          opened.wait();
          return std::string("done");
        },
        [&] { ++beats; });
  });
  // The caller must be waiting again before each step of 20 s; jumps made back to back could fall
  // into one wait and lose a beat.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "interval " << i;
    clock.Advance(seconds(20));
  }
  ASSERT_TRUE(clock.AwaitWaiters(1));  // waiting in the fourth interval
  EXPECT_EQ(beats.load(), 3);
  gate.open.set_value();
  ASSERT_TRUE(Ready(caller));
  EXPECT_EQ(caller.get(), "done");
  EXPECT_EQ(beats.load(), 3);
}

TEST(AwaitWithHeartbeatTest, QuickWorkNeedsNoHeartbeat) {
  FakeClock clock;
  int beats = 0;
  int v = AwaitWithHeartbeat<int>(
      clock, seconds(20), [] { return 42; }, [&] { ++beats; });
  // The clock never moves, so the call can return only because the work finished.
  EXPECT_EQ(v, 42);
  EXPECT_EQ(beats, 0);
}

TEST(AwaitWithHeartbeatTest, ExceptionInWorkIsRethrown) {
  FakeClock clock;
  Gate gate;
  std::atomic<int> beats{0};
  auto caller = std::async(std::launch::async, [&] {
    return AwaitWithHeartbeat<int>(
        clock, seconds(20),
        [opened = gate.opened]() -> int {
          opened.wait();
          throw std::runtime_error("disk on fire");
        },
        [&] { ++beats; });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // One whole interval passes before the work throws, so the exception arrives after exactly one
  // beat.
  clock.Advance(seconds(20));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  gate.open.set_value();
  ASSERT_TRUE(Ready(caller));
  try {
    caller.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  EXPECT_EQ(beats.load(), 1);
}

}  // namespace
}  // namespace cvagent

namespace cvagent {
namespace {

TEST(ClampWaitTest, WaitsBeyondTheCountersRangeAreClamped) {
  EXPECT_EQ(WaitSeconds(60), std::chrono::seconds(60));
  EXPECT_EQ(WaitSeconds(0), Duration::zero());
  EXPECT_EQ(WaitSeconds(-5), Duration::zero());
  // 10^10 s is 10^19 ns: one past what the nanosecond count holds.
  EXPECT_EQ(WaitSeconds(10000000000), kMaxWait);
  EXPECT_EQ(WaitSeconds(std::numeric_limits<int64_t>::max()), kMaxWait);
  EXPECT_EQ(ClampWait(Duration::max()), kMaxWait);
  EXPECT_EQ(ClampWait(Duration::min()), Duration::zero());

  // The real clock: an endless wait still waits, and ends when the event comes.
  Event ev;
  auto wait = std::async(std::launch::async, [&] { return ev.WaitFor(SystemClock(), Duration::max()); });
  // If adding Duration::max() to the current time overflowed, the deadline would lie in the past
  // and the wait would end at once.
  EXPECT_FALSE(Ready(wait, std::chrono::milliseconds(50)));
  ev.Raise();
  ASSERT_TRUE(Ready(wait));
  EXPECT_TRUE(wait.get());
}

}  // namespace
}  // namespace cvagent
