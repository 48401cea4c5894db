// The agent's stop: children running at that moment are killed, clean-up started afterwards
// runs, and the wait for clean-up is bounded.

#include "common/stopping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/fs.h"
#include "common/process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace cvagent {
namespace {

using namespace std::chrono_literals;

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAgentStopForTest(); }
  void TearDown() override { ResetAgentStopForTest(); }

  static ProcessSpec helper(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = testing::ChildHelperPath();
    spec.args = std::move(args);
    spec.timeout = 60s;
    return spec;
  }
  static bool awaitFile(const std::string& path) {
    for (int i = 0; i < 1500 && !PathExists(path); ++i) std::this_thread::sleep_for(10ms);
    return PathExists(path);
  }
};

TEST_F(StopTest, RunningChildrenAreKilledAndLaterOnesRun) {
  test::TempDir tmp;
  const std::string plain = tmp.Sub("plain"), started = tmp.Sub("started");
  // One child run to its end without a cancel event of its own, one started in the
  // background (which has one).
  ProcessResult plainResult;
  std::thread runner([&] {
    plainResult = RunProcess(helper({"out", "a", "touch", plain, "sleep", "60000"}));
  });
  auto bg = RealProcessRunner().Start(helper({"touch", started, "sleep", "60000"}));
  ASSERT_TRUE(bg.ok()) << bg.error().Message();
  ASSERT_TRUE(awaitFile(plain));
  ASSERT_TRUE(awaitFile(started));
  EXPECT_FALSE(AgentStopping());

  const auto stopAt = std::chrono::steady_clock::now();
  BeginAgentStop();
  runner.join();
  const ProcessResult& bgResult = (*bg)->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
  EXPECT_TRUE(AgentStopping());
  for (const ProcessResult* r : {static_cast<const ProcessResult*>(&plainResult), &bgResult}) {
    EXPECT_TRUE(r->started);
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->timedOut);
    EXPECT_FALSE(r->ok());
  }
  EXPECT_EQ(plainResult.out, "a");

  // The clean-up's own programs run once the stop has begun.
  ProcessResult after = RunProcess(helper({"out", "cleanup", "exit", "0"}));
  EXPECT_TRUE(after.ok()) << (after.error ? after.error->Message() : "");
  EXPECT_EQ(after.out, "cleanup");
}

TEST_F(StopTest, TheWaitForCleanupIsBounded) {
  EXPECT_TRUE(WaitForStopCleanup(SystemClock(), 0s));
  auto guard = std::make_unique<StopCleanupGuard>();
  FakeClock clock;
  std::thread waiter([&] { EXPECT_FALSE(WaitForStopCleanup(clock, 10s)); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10s);
  waiter.join();

  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    guard.reset();
  });
  EXPECT_TRUE(WaitForStopCleanup(SystemClock(), 20s));
  release.join();
}

}  // namespace
}  // namespace cvagent
