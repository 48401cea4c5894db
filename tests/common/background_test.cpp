#include "common/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/wait.h"

namespace cvagent {
namespace {

using namespace std::chrono_literals;

// A bounded call: the answer in time, none at the limit, and what arrives later goes to the
// caller's clean-up instead of being lost (a connection opened after its waiter gave up must
// still be closed).
TEST(RunWithDeadlineTest, AnswerInTimeNoneAtTheLimitAndLateAnswersHandedOver) {
  FakeClock clock;
  EXPECT_EQ(RunWithDeadline<int>(
                clock, 10s, [] { return 7; }, -1),
            7);
  EXPECT_EQ(RunWithDeadline<int>(
                clock, 10s, []() -> int { throw std::runtime_error("x"); }, -1),
            -1);

  Event release;
  std::promise<int> handedOver;
  auto call = std::async(std::launch::async, [&] {
    return RunWithDeadline<int>(
        clock, 10s,
        [&] {
          release.Wait();
          return 42;
        },
        -1, [&](int& late) { handedOver.set_value(late); });
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(9s);
  ASSERT_EQ(clock.Waiters(), 1) << "gave up before the limit";
  clock.Advance(1s);
  EXPECT_EQ(call.get(), std::nullopt);
  release.Raise();
  auto late = handedOver.get_future();
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late.get(), 42);

  // Without a clean-up the late answer is dropped; the worker still ends.
  Event again;
  std::atomic<bool> ended{false};
  auto dropped = std::async(std::launch::async, [&] {
    return RunWithDeadline<int>(
        clock, 1s,
        [&] {
          again.Wait();
          ended = true;
          return 1;
        },
        -1);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(1s);
  EXPECT_EQ(dropped.get(), std::nullopt);
  again.Raise();
  EXPECT_TRUE(test::WaitUntil([&] { return ended.load(); }));
}

// With no thread to be had, a call that must not block has no answer and never runs its
// work; work that bounds itself runs on the caller's thread instead.
TEST(RunWithDeadlineTest, WithoutAThreadNoAnswerOrTheWorkRunsHere) {
  FakeClock clock;
  bool ran = false;
  FailNextThreadStartsForTest(1);
  EXPECT_EQ(RunWithDeadline<int>(
                clock, 10s,
                [&] {
                  ran = true;
                  return 7;
                },
                -1),
            std::nullopt);
  EXPECT_FALSE(ran);

  std::thread::id where;
  FailNextThreadStartsForTest(1);
  EXPECT_EQ(RunWithDeadline<int>(
                clock, 10s,
                [&] {
                  where = std::this_thread::get_id();
                  return 7;
                },
                -1, {}, WithoutThread::kRunHere),
            7);
  EXPECT_EQ(where, std::this_thread::get_id());
  FailNextThreadStartsForTest(1);
  EXPECT_EQ(RunWithDeadline<int>(
                clock, 10s, []() -> int { throw std::runtime_error("x"); }, -1, {},
                WithoutThread::kRunHere),
            -1);
}

}  // namespace
}  // namespace cvagent
