/*
 * Drives ExecuteService and WaitForServiceState with controlled time and checks the statuses, log
 * lines and failures they produce. The fixture runs ExecuteService on its own thread, while the
 * test posts controls to the shared queue, advances the fake clock and watches the sink. Because
 * that thread reaches its timed waits on its own schedule, a test must see a waiter on the clock
 * before it advances time. The polling tests need no second thread: SteppingClock jumps to each
 * deadline, and PollLog notes when each query was made.
 */
#include "runtime/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_log.h"

namespace cvagent::runtime {
namespace {

using namespace std::chrono_literals;

// Reports arrive on the service thread while the test thread reads them, so the mutex guards the
// list and each new report wakes AwaitCount.
class RecordingSink : public ServiceStatusSink {
 public:
  void Report(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> g(mu_);
    reports_.push_back(s);
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while more reports come in.
  std::vector<ServiceStatus> Reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
  }
  std::vector<ServiceState> States() {
    std::vector<ServiceState> out;
    for (const auto& r : Reports()) out.push_back(r.state);
    return out;
  }
  // Waits in real time until at least `n` reports arrived.
  bool AwaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Reports that arrived earlier count too, because the condition is checked before sleeping.
    // The ten seconds only bound a failing test, which then gets false.
    return cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> reports_;
};

constexpr ServiceStatus kStartPending{ServiceState::kStartPending, false, 0};
constexpr ServiceStatus kRunning{ServiceState::kRunning, true, 0};
constexpr ServiceStatus kStopPending{ServiceState::kStopPending, false, 0};
constexpr ServiceStatus kStopped{ServiceState::kStopped, false, 0};

class ServiceHostTest : public ::testing::Test {
 protected:
  // Starts ExecuteService on its own thread, as the dispatcher would.
  void Start(std::function<void(Event&)> run, std::vector<StartupStep> startup = {},
             size_t reports = 2) {
    // The loop and the steps are copied into the task, since the arguments of Start may be gone
    // before the thread uses them.
    result_ = std::async(std::launch::async, [this, run, startup] {
      return ExecuteService(run, startup, queue_, sink_, clock_, log_,
                            [this](const std::string& why) {
                              // Called from the service side while the test may be reading the
                              // list, hence the lock.
                              std::lock_guard<std::mutex> g(failuresMu_);
                              failures_.push_back(why);
                            });
    });
    // By default this waits for start pending and running. A test that holds up a start-up step
    // passes 1, because running is not reported until the steps are done. A failed assertion here
    // leaves only Start, not the calling test.
    ASSERT_TRUE(sink_.AwaitCount(reports));
  }
  void Post(ServiceControl c, ServiceStatus current = kRunning) { queue_->Post({c, current}); }
  // With no wait given this is a plain poll of the future.
  bool Finished(std::chrono::milliseconds wait = 0ms) {
    return result_.wait_for(wait) == std::future_status::ready;
  }

  std::shared_ptr<ServiceRequestQueue> queue_ = std::make_shared<ServiceRequestQueue>();
  RecordingSink sink_;
  FakeClock clock_;
  test::RecordingLog log_;
  // A future from std::async blocks in its destructor until the task ends, so each test has to
  // bring ExecuteService to its end or teardown hangs.
  std::future<std::uint32_t> result_;
  // What ExecuteService handed over for the event log.
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> g(failuresMu_);
    return failures_;
  }

 private:
  std::mutex failuresMu_;
  std::vector<std::string> failures_;
};

class StopLikeRequest : public ServiceHostTest,
                        public ::testing::WithParamInterface<ServiceControl> {};

TEST_P(StopLikeRequest, StopPendingThenStoppedOnceTheLoopSeesTheSignal) {
  auto sawStop = std::make_shared<std::atomic<bool>>(false);
  Start([sawStop](Event& stop) {
    stop.Wait();
    *sawStop = true;
  });
  EXPECT_THAT(sink_.Reports(), ::testing::ElementsAre(kStartPending, kRunning));

  Post(ServiceControl::kOther);  // ignored
  Post(GetParam());
  ASSERT_TRUE(Finished(10s));
  EXPECT_EQ(result_.get(), 0u);
  EXPECT_TRUE(*sawStop);
  EXPECT_THAT(sink_.Reports(),
              ::testing::ElementsAre(kStartPending, kRunning, kStopPending, kStopped));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_TRUE(Failures().empty()) << "an ordinary stop is no failure";
}

INSTANTIATE_TEST_SUITE_P(StopAndShutdown, StopLikeRequest,
                         ::testing::Values(ServiceControl::kStop, ServiceControl::kShutdown));

// Without a stop request the loop never ends by itself; if it does, the service stops as
// failed, so that the restart-on-failure actions bring the agent back.
TEST_F(ServiceHostTest, LoopEndingOnItsOwnStopsTheServiceAsFailed) {
  Start([](Event&) {});
  ASSERT_TRUE(Finished(10s));
  EXPECT_EQ(result_.get(), kExitLoopEnded);
  // The last value equals the exit code named in the log text: 2 for a loop that returned, against
  // 1 for one that threw.
  const ServiceStatus failed{ServiceState::kStopped, false, 1066, 2};
  EXPECT_THAT(sink_.Reports(), ::testing::ElementsAre(kStartPending, kRunning, failed));
  EXPECT_TRUE(
      log_.Contains("The agent loop ended without a stop request; the service stops "
                    "with exit code 2 so that Windows restarts it"));
  EXPECT_THAT(Failures(), ::testing::ElementsAre("The agent loop ended without a stop request; "
                                                 "the service stops with exit code 2 so that "
                                                 "Windows restarts it"));
}

TEST_F(ServiceHostTest, InterrogateIsAnsweredTwice100msApartWithTheStatusItCameWith) {
  Start([](Event& stop) { stop.Wait(); });
  // The 7 sets this apart from kRunning, so a matching answer proves that the status carried by
  // the request is echoed.
  const ServiceStatus asked{ServiceState::kRunning, true, 7};
  Post(ServiceControl::kInterrogate, asked);

  ASSERT_TRUE(sink_.AwaitCount(3));
  // The second answer has to be waiting on the clock before time moves. Otherwise its 100 ms would
  // be counted from the advanced time and the steps below would fall short.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(sink_.Reports().back(), asked);
  clock_.Advance(99ms);
  ASSERT_EQ(clock_.Waiters(), 1) << "second answer came before 100 ms passed";
  EXPECT_EQ(sink_.Reports().size(), 3u) << "second answer came before 100 ms passed";
  clock_.Advance(1ms);
  ASSERT_TRUE(sink_.AwaitCount(4));
  EXPECT_EQ(sink_.Reports()[3], asked);

  // Still running: a stop after the interrogate is handled normally.
  EXPECT_FALSE(Finished());
  Post(ServiceControl::kStop);
  ASSERT_TRUE(Finished(10s));
  EXPECT_THAT(sink_.States(),
              ::testing::ElementsAre(ServiceState::kStartPending, ServiceState::kRunning,
                                     ServiceState::kRunning, ServiceState::kRunning,
                                     ServiceState::kStopPending, ServiceState::kStopped));
}

TEST_F(ServiceHostTest, LoopIgnoringStopIsAbandonedAfter15Seconds) {
  // The loop is still blocked on this event when ExecuteService returns, so both sides share
  // ownership. Raising it at the end lets the abandoned loop finish.
  auto release = std::make_shared<Event>();
  Start([release](Event&) { release->Wait(); });
  Post(ServiceControl::kStop);
  ASSERT_TRUE(sink_.AwaitCount(3));
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  // One millisecond short of the limit; the next advance reaches exactly 15 s.
  clock_.Advance(14s + 999ms);
  // This waits in real time, so that a return that comes too early has a chance to show.
  EXPECT_FALSE(Finished(50ms));
  EXPECT_THAT(sink_.States().back(), ServiceState::kStopPending);

  clock_.Advance(1ms);
  ASSERT_TRUE(Finished(10s));
  // A forced stop is still a requested one, so it ends with code 0 and an ordinary stopped status.
  EXPECT_EQ(result_.get(), 0u);
  EXPECT_THAT(log_.Lines(),
              ::testing::ElementsAre(
                  "The service did not stop gracefully within 15 seconds, stopping it forcibly"));
  EXPECT_EQ(sink_.Reports().back(), kStopped);
  release->Raise();
}

TEST_F(ServiceHostTest, SlowButTimelyStopIsNotForced) {
  auto release = std::make_shared<Event>();
  Start([release](Event& stop) {
    stop.Wait();
    release->Wait();  // the current check-in cycle finishing
  });
  Post(ServiceControl::kStop);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // Still inside the 15 s limit, so the service has to keep waiting for the loop and must log
  // nothing.
  clock_.Advance(10s);
  EXPECT_FALSE(Finished(50ms));
  release->Raise();
  ASSERT_TRUE(Finished(10s));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(sink_.Reports().back(), kStopped);
}

TEST_F(ServiceHostTest, PanickingLoopIsLoggedAndTheServiceStopsAsFailed) {
  Start([](Event&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(Finished(10s));
  EXPECT_EQ(result_.get(), kExitLoopFault);
  EXPECT_TRUE(log_.Contains("Service loop panic (recovered): boom"));
  const ServiceStatus failed{ServiceState::kStopped, false, 1066, 1};
  EXPECT_EQ(sink_.Reports().back(), failed);
  // The panic and the stop message reach the failure callback as one text joined by a newline, not
  // as two calls.
  EXPECT_THAT(Failures(), ::testing::ElementsAre("Service loop panic (recovered): boom\n"
                                                 "The agent loop ended without a stop request; "
                                                 "the service stops with exit code 1 so that "
                                                 "Windows restarts it"));
}

// A loop that fails while it winds down after a stop request was still asked to stop: no
// restart.
TEST_F(ServiceHostTest, FaultAfterAStopRequestIsAnOrdinaryStop) {
  Start([](Event& stop) {
    stop.Wait();
    throw std::runtime_error("late");
  });
  Post(ServiceControl::kStop);
  ASSERT_TRUE(Finished(10s));
  EXPECT_EQ(result_.get(), 0u);
  EXPECT_EQ(sink_.Reports().back(), kStopped);
  EXPECT_TRUE(Failures().empty());
}

// The start-up clean-up runs while start pending is reported again every 5 s with a new
// checkpoint; the loop starts, and running is reported, only once it is done.
TEST_F(ServiceHostTest, StartupStepsRunInOrderWhileStartPendingIsReported) {
  auto release = std::make_shared<Event>();
  auto order = std::make_shared<std::vector<std::string>>();
  auto orderMu = std::make_shared<std::mutex>();
  // Takes shared pointers by value, so each step and the loop can record under the same mutex from
  // whichever thread runs them.
  auto note = [order, orderMu](const std::string& what) {
    std::lock_guard<std::mutex> g(*orderMu);
    order->push_back(what);
  };
  Start(
      [note](Event& stop) {
        note("loop");
        stop.Wait();
      },
      {[note, release] {
         note("staging");
         // Holds the first step open, so the repeated reports can be observed before any later
         // step or the loop has run.
         release->Wait();
       },
       [] { throw std::runtime_error("disk gone"); }, [note] { note("shadow copies"); }},
      1);
  auto noted = [&] {
    std::lock_guard<std::mutex> g(*orderMu);
    return order->size();
  };
  // Gives the first step up to 10 s of real time to begin, 1000 tries of 10 ms.
  for (int i = 0; i < 1000 && noted() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // 4 s must leave the waiter in place, and the extra second below completes the 5 s interval.
  clock_.Advance(4s);
  ASSERT_EQ(clock_.Waiters(), 1) << "reported again before 5 s passed";
  EXPECT_EQ(sink_.Reports().size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(sink_.AwaitCount(2));
  // The next interval has to be registered before time moves again, or the third report would not
  // fall due.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(5s);
  ASSERT_TRUE(sink_.AwaitCount(3));
  EXPECT_THAT(sink_.Reports(), ::testing::ElementsAre(kStartPending, kStartPending, kStartPending));
  {
    std::lock_guard<std::mutex> g(*orderMu);
    EXPECT_THAT(*order, ::testing::ElementsAre("staging"));
  }

  release->Raise();
  ASSERT_TRUE(sink_.AwaitCount(4));
  EXPECT_EQ(sink_.Reports()[3], kRunning);
  Post(ServiceControl::kStop);
  ASSERT_TRUE(Finished(10s));
  EXPECT_EQ(result_.get(), 0u);
  std::lock_guard<std::mutex> g(*orderMu);
  // The throwing step records nothing. The two entries after "staging" show that its failure stops
  // neither the next step nor the loop.
  EXPECT_THAT(*order, ::testing::ElementsAre("staging", "shadow copies", "loop"));
  EXPECT_TRUE(log_.Contains("Start-up clean-up panic (recovered): disk gone"));
}

// A clock for synchronous polling: every wait moves time straight to its deadline.
class SteppingClock : public Clock {
 public:
  TimePoint Now() override { return now_; }
  WallTime WallNow() override { return WallTime(now_.time_since_epoch()); }
  // The lock and the condition variable go unused, because nothing else runs that could change the
  // condition during the wait.
  bool WaitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, TimePoint deadline,
                 const std::function<bool()>& done) override {
    // A condition that already holds costs no time.
    if (done()) return true;
    // A deadline in the past leaves the time alone, so the clock never runs backwards.
    if (deadline > now_) now_ = deadline;
    return done();
  }

 private:
  TimePoint now_{};
};

// State numbers in the form the query returns them; the 3 reappears in the timeout message.
constexpr std::uint32_t kStoppedNo = 1, kStopPendingNo = 3;

struct PollLog {
  SteppingClock clock;
  std::vector<Duration> queriedAt;

  ServiceStateQuery Query(std::vector<Result<std::uint32_t>> answers) {
    // The lambda is mutable because i counts its calls. Once the list is used up the last answer
    // repeats, so a single answer means a state that never changes. The list must not be empty,
    // since size() - 1 would wrap, and the PollLog must outlive the query that points to it.
    return [this, answers, i = size_t{0}]() mutable -> Result<std::uint32_t> {
      queriedAt.push_back(clock.Now().time_since_epoch());
      return answers[std::min(i++, answers.size() - 1)];
    };
  }
};

TEST(WaitForServiceState, AlreadyThereNeedsNoQuery) {
  PollLog p;
  // The current state is passed in by the caller, so a match returns at once without asking.
  EXPECT_TRUE(WaitForServiceState(kStoppedNo, kStoppedNo, p.Query({kStopPendingNo}), p.clock));
  EXPECT_TRUE(p.queriedAt.empty());
}

TEST(WaitForServiceState, PollsEvery300msUntilTheStateIsReached) {
  PollLog p;
  Status st = WaitForServiceState(kStopPendingNo, kStoppedNo,
                                  p.Query({kStopPendingNo, kStopPendingNo, kStoppedNo}), p.clock);
  ASSERT_TRUE(st) << st.error().Message();
  // Each query follows a wait, so the first comes at 300 ms and not at 0.
  EXPECT_THAT(p.queriedAt,
              ::testing::ElementsAre(Duration(300ms), Duration(600ms), Duration(900ms)));
}

TEST(WaitForServiceState, GivesUpAfter15SecondsNamingTheCurrentState) {
  PollLog p;
  Status st = WaitForServiceState(kStopPendingNo, kStoppedNo, p.Query({kStopPendingNo}), p.clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "the service did not reach the required state within 15 seconds (currently: 3)");
  ASSERT_FALSE(p.queriedAt.empty());
  // The last query may not come before the limit, nor more than one polling interval after it.
  EXPECT_GE(p.queriedAt.back(), Duration(15s));
  EXPECT_LE(p.queriedAt.back(), Duration(15s + 300ms));
  EXPECT_EQ(p.clock.Now().time_since_epoch(), p.queriedAt.back()) << "no wait after the deadline";
}

TEST(WaitForServiceState, QueryFailureIsWrapped) {
  PollLog p;
  Status st = WaitForServiceState(kStopPendingNo, kStoppedNo,
                                  p.Query({kStopPendingNo, Error("access denied")}), p.clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not query the service state: access denied");
  // The error ends the wait at the second query; it is not retried until the deadline.
  EXPECT_EQ(p.queriedAt.size(), 2u);
}

}  // namespace
}  // namespace cvagent::runtime
