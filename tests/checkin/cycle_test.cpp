/*
 * Runs whole check-in cycles against a scripted transport and a fake clock, and checks what
 * reaches the server, which workers and task batches start, and which ids count as in progress. A
 * test scripts one answer per cycle, builds a context with the workers it needs and calls the
 * cycle. The ordered work happens on other threads, so results are awaited, not read straight
 * after the call. The in-progress ids, check keys, task runner and restore slots are shared by the
 * whole process, so each test has to let go of what it took. Some tests skip the cycle and call
 * the queue, background and slot functions directly.
 */
#include "checkin/cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "checkin/checks.h"
#include "checkin/inprogress.h"
#include "common/background.h"
#include "common/fs.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace cvagent::checkin {
namespace {

using namespace std::chrono_literals;
using namespace protocol;
using test::FakeTransport;

class CycleTest : public ::testing::Test {
 protected:
  // The in-progress ids outlive a test, and the runner set here never clears those of the batches
  // it records, so they are reset before each test. The configured limit of 2 is what a cycle
  // falls back to when the answer names none.
  void SetUp() override {
    test::ScopedEnv::Set("ProgramData", dir_.path());
    resetInProgressForTest();
    config_.MaxConcurrentDumps = 2;
    config_.CheckinIntervalSec = 60;
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    // The runner is called on a background thread, hence the lock. It only records the batch and
    // its limit, so tests that need tasks to finish set their own runner.
    SetTaskQueueRunner([this](const Config&, const Env&, std::vector<Task> tasks, int limit) {
      std::lock_guard<std::mutex> g(mu_);
      batches_.push_back({std::move(tasks), limit});
    });
  }
  // The runner captures this fixture, so it is taken out before the fixture goes.
  void TearDown() override {
    SetTaskQueueRunner(nullptr);
    // The pools' threads use this fixture's clock and log until they end.
    EXPECT_TRUE(awaitChecksIdleForTest());
  }

  // Each call scripts one more check-in answer. Two calls before the first cycle serve the first
  // and the second cycle, in that order.
  void answer(const nlohmann::json& j) {
    transport_->Script("/api/agent/checkin", HttpResponse{200, j.dump()});
  }

  // A worker left unset means that orders of its kind are logged as not run. The closing 4 is the
  // core count the request reports.
  CycleContext context(CheckWorkers workers = {}) {
    return CycleContext{config_, test::ClientEnv(*client_, log_, clock_), nullptr,
                        std::move(workers), 4};
  }

  // Call this only after a cycle has sent a check-in: back() on an empty list is undefined.
  nlohmann::json lastCheckin() {
    auto sent = transport_->SentTo("/api/agent/checkin");
    return nlohmann::json::parse(*sent.back().body);
  }

  test::TempDir dir_;
  Config config_;
  std::shared_ptr<FakeTransport> transport_;
  std::shared_ptr<APIClient> client_;
  test::RecordingLog log_;
  FakeClock clock_;
  // Guards batches_, which the task runner's thread fills while the test reads it.
  std::mutex mu_;
  // One entry per runner call, with the tasks handed over together and the limit in force.
  std::vector<std::pair<std::vector<Task>, int>> batches_;
};

// Builds one task order. The run id is ten times the task id, so task 2 shows up as run 20 in the
// in-progress lists. The names become n0, n1 and so on; with names at 0 the field is an empty
// array, not a missing one.
nlohmann::json task(int64_t id, const char* type, int names, const char* unc) {
  nlohmann::json t{{"task_id", id}, {"task_type", type}, {"run_ids", {{"a", id * 10}}},
                   {"destination", {{"kind", "smb"}, {"unc_path", unc}}}};
  t["database_names"] = nlohmann::json::array();
  for (int i = 0; i < names; ++i) t["database_names"].push_back("n" + std::to_string(i));
  return t;
}

TEST_F(CycleTest, HandsOutEverythingAndLogsTheSummary) {
  auto multi = task(2, "postgres", 2, "");
  // With targets present, the log line counts them (2 storages) instead of naming the single
  // destination.
  multi["targets"] = {{{"destination", {{"kind", "s3"}}}, {"run_ids", {{"a", 21}}}},
                      {{"destination", {{"kind", "local"}}}, {"run_ids", {{"a", 31}}}}};
  // The answer's limit of 3 differs from the configured 2, so both the summary and the batch show
  // that the answer's value won.
  answer({{"tasks", {task(1, "files", 3, R"(\\nas\backup)"), multi}},
          {"destination_tests", {{{"destination_id", 7}, {"kind", "local"}, {"unc_path", "/x"}}}},
          {"restore_jobs", {{{"restore_id", 5}, {"task_type", "files"}}}},
          {"max_concurrent_dumps", 3}});
  std::atomic<int> tests{0}, restores{0};
  CheckWorkers w;
  w.destinationTest = [&](const DestinationTest& o) {
    EXPECT_EQ(o.DestinationID, 7);
    ++tests;
  };
  w.restore = [&](const RestoreJob& j) {
    EXPECT_EQ(j.RestoreID, 5);
    ++restores;
  };
  auto ctx = context(w);
  ASSERT_TRUE(runCheckinCycle(ctx).ok());

  EXPECT_TRUE(log_.Contains("Checkin OK - tasks: 2, storage checks: 1, size checks: 0, source "
                            "checks: 0, effective concurrency limit: 3"));
  EXPECT_TRUE(log_.Contains("Task 1: 3 path(s) -> \\\\nas\\backup"));
  EXPECT_TRUE(log_.Contains("Task 2: 2 database(s) -> 2 storages"));
  EXPECT_TRUE(test::WaitUntil([&] { return tests == 1 && restores == 1; }));
  // The batch arrives on the runner's thread, so its size is polled under the lock before the
  // entry is read.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> g(mu_);
    return batches_.size() == 1;
  }));
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_EQ(batches_[0].first.size(), 2u);  // both tasks in one submission
  EXPECT_EQ(batches_[0].second, 3);

  // The request describes the agent.
  auto req = lastCheckin();
  // The version is spelled out here, so raising the agent's version means changing this line as
  // well.
  EXPECT_EQ(req["agent_version"], "1.5.4");
  EXPECT_EQ(req["checkin_interval_sec"], 60);
  EXPECT_EQ(req["cpu_cores"], 4);
  EXPECT_EQ(req["features"],
            nlohmann::json({"stack_after_success", "in_progress_report", "mssql"}));
  // Empty although two tasks are in hand by now: the request was sent before the answer that
  // brought them.
  EXPECT_EQ(req["in_progress_run_ids"], nlohmann::json::array());
}

TEST_F(CycleTest, LimitIsNotRememberedAndLocalLogSwitchApplies) {
  // Records each call of the switch, so the test can tell "set to false" from "not touched".
  struct SwitchLog : test::RecordingLog {
    std::vector<bool> switches;
    void SetEnableLocalLog(bool v) override { switches.push_back(v); }
  } log;
  answer({{"max_concurrent_dumps", 3}, {"enable_local_log", false}});
  // An answer with neither field: the limit falls back from 3 to the configured 2, and the log
  // switch is not called a second time.
  answer(nlohmann::json::object());
  CycleContext ctx{config_, test::ClientEnv(*client_, log, clock_), nullptr, {}, 4};
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  EXPECT_TRUE(log.Contains("effective concurrency limit: 3"));
  EXPECT_TRUE(log.Contains("effective concurrency limit: 2"));
  EXPECT_EQ(log.switches, std::vector<bool>{false});

  // A failed check-in changes nothing and sends no queued report.
  ASSERT_TRUE(queueReport("/api/agent/report", {{"task_id", 9}, {"run_ids", {{"x", 5}}}}, clock_)
                  .ok());
  // From here the server refuses the check-in. The report queued above must stay queued, which its
  // run id 5 in the request shows.
  transport_->Script("/api/agent/checkin", HttpResponse{503, "down"});
  Status st = runCheckinCycle(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "server returned 503: down");
  EXPECT_EQ(log.switches, std::vector<bool>{false});
  EXPECT_TRUE(transport_->SentTo("/api/agent/report").empty());
  // ...and the queued report's run id counts as in progress meanwhile.
  EXPECT_EQ(lastCheckin()["in_progress_run_ids"], nlohmann::json({5}));
}

TEST_F(CycleTest, ChecksRunOncePerKeyAndRestoresAlwaysStart) {
  std::mutex gate;
  // The test thread takes the mutex, and the first speed test then blocks on it. The same thread
  // has to unlock it later.
  gate.lock();  // holds the first speed test running
  std::atomic<int> speed{0}, size{0}, restores{0};
  CheckWorkers w;
  w.speedTest = [&](const SpeedTest&) {
    ++speed;
    std::lock_guard<std::mutex> g(gate);
  };
  w.sizeCheck = [&](const SizeCheck&) { ++size; };
  w.restore = [&](const RestoreJob&) { ++restores; };
  // One order serves for both speed and size checks. The check kind is part of the key, so a size
  // check for destination 7 starts while the speed test for 7 still runs.
  const nlohmann::json order = {{"destination_id", 7}, {"kind", "local"}};
  // The speed test comes twice in this answer and once more in the next, yet runs once. Restore 4
  // comes once in each answer and starts both times.
  answer({{"speed_tests", {order, order}}, {"restore_jobs", {{{"restore_id", 4}}}}});
  answer({{"speed_tests", {order}}, {"size_checks", {order}}, {"restore_jobs", {{{"restore_id", 4}}}}});
  auto ctx = context(w);
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  // The second cycle must find the key taken, so it waits until the speed test is really running.
  ASSERT_TRUE(test::WaitUntil([&] { return speed == 1; }));
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  EXPECT_TRUE(test::WaitUntil([&] { return size == 1 && restores == 2; }));
  EXPECT_EQ(speed.load(), 1);
  EXPECT_TRUE(checkRunning("sp:7"));
  gate.unlock();
  // The worker uses this test's locals, so the test does not end before the key is free.
  EXPECT_TRUE(test::WaitUntil([&] { return !checkRunning("sp:7"); }));
}

// Hundreds of remote storage checks in one answer: a few run at a time, the rest wait
// their turn holding their keys, and every one of them runs. Local ones are not held up.
TEST_F(CycleTest, RemoteStorageChecksTakeTurns) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;
  // Stands for a slow remote check: it notes the highest number running at once, then holds its
  // turn until the test opens it.
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++running);
    cv.wait(lock, [&] { return open; });
    --running;
    ++done;
  };
  std::atomic<int> local{0};
  CheckWorkers w;
  w.destinationTest = [&](const DestinationTest&) { work(); };
  w.sizeCheck = [&](const SizeCheck& o) {
    // A local size check returns without waiting, so it can finish while the remote ones hold all
    // their turns.
    if (o.Kind == "local") {
      ++local;
    } else {
      work();
    }
  };
  nlohmann::json tests = nlohmann::json::array(), sizes = nlohmann::json::array();
  // Odd ids are s3 and even ones webdav: 200 tests of mixed kinds which, with the sftp size check
  // below, share one set of turns. That makes 201 remote checks.
  for (int id = 1; id <= 200; ++id) {
    tests.push_back({{"destination_id", id}, {"kind", id % 2 ? "s3" : "webdav"}});
  }
  sizes.push_back({{"destination_id", 1}, {"kind", "sftp"}});
  sizes.push_back({{"destination_id", 2}, {"kind", "local"}});
  answer({{"destination_tests", tests}, {"size_checks", sizes}});
  answer({{"destination_tests", tests}});  // ordered again while they wait
  auto ctx = context(w);
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  EXPECT_TRUE(test::WaitUntil([&] { return local == 1; }));
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> g(mu);
    return running == kMaxQueuedChecksAtOnce;
  }));
  // These two were ordered last and are still waiting, but their keys are already taken. That is
  // why the second cycle's copies of the 200 tests add nothing.
  EXPECT_TRUE(checkRunning("dt:200"));
  EXPECT_TRUE(checkRunning("sz:1"));
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  {
    // The flag changes under the mutex, so a worker cannot test it, miss the notification and then
    // sleep for good.
    std::lock_guard<std::mutex> g(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> g(mu);
    return done == 201;
  }));
  // A key is freed only after its work returns, so a full count does not yet mean the keys are
  // gone.
  EXPECT_TRUE(test::WaitUntil([] { return !checkRunning("dt:200") && !checkRunning("sz:1"); }));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(done, 201) << "each check ran once";
  EXPECT_EQ(most, kMaxQueuedChecksAtOnce);
}

// With no runner and no workers, every order ends as a log line. None may leave an id in progress,
// or the server would be told that work is under way which nobody does.
TEST_F(CycleTest, OrdersThisBuildCannotRunAreLoggedNotReported) {
  SetTaskQueueRunner(nullptr);
  answer({{"server_checks", {{{"server_id", 3}, {"host", "db"}}}},
          {"restore_jobs", {{{"restore_id", 8}}}},
          {"tasks", {task(4, "postgres", 1, "/b")}}});
  auto ctx = context();
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  EXPECT_TRUE(log_.Contains("Source server check (sv:3) not run: this agent build cannot run it yet"));
  EXPECT_TRUE(log_.Contains("[restore #8] not started"));
  EXPECT_TRUE(log_.Contains("Task 4: not started"));
  auto ids = inProgressIDs();
  EXPECT_TRUE(ids.RunIDs.empty());
  EXPECT_TRUE(ids.RestoreIDs.empty());
  EXPECT_EQ(transport_->Sent().size(), 1u);  // only the check-in itself
}

TEST_F(CycleTest, PanicInACheckIsLoggedAndFreesItsKey) {
  test::RecordingLog log;
  runInBackground(log, "dt:9", [] { throw std::runtime_error("nil pointer"); });
  ASSERT_TRUE(log.WaitFor("Background check dt:9 panic (recovered): nil pointer"));
  // The log line and the release of the key are separate steps, so the release is awaited before
  // the key is used again.
  EXPECT_TRUE(test::WaitUntil([] { return !checkRunning("dt:9"); }));
  std::atomic<bool> ran{false};
  runInBackground(log, "dt:9", [&] { ran = true; });
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load(); }));
}

// When the system refuses a thread, nothing that was set up for it may stay behind: not
// the check's key, not the runner flag, not the run or restore ids.
TEST_F(CycleTest, RefusedThreadLeavesNoKeyFlagOrIdBehind) {
  test::RecordingLog log;
  // Makes the next thread start fail, as if the system had refused it. The count is set again
  // before each step that should fail.
  FailNextThreadStartsForTest(1);
  runInBackground(log, "sz:3", [] { ADD_FAILURE() << "must not run"; });
  EXPECT_FALSE(checkRunning("sz:3"));
  EXPECT_TRUE(log.Contains("Background check sz:3 not started: the system could not start"));
  std::atomic<bool> ran{false};
  runInBackground(log, "sz:3", [&] { ran = true; });
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load(); }));
  FailNextThreadStartsForTest(1);
  // The queued kind starts its threads through a pool, so its handling of a refused start is
  // checked separately from the direct one above.
  runInBackgroundQueued(test::ClientEnv(*client_, log, clock_), CheckKind::kRemoteStorage, "dt:5",
                        "x", [] { ADD_FAILURE() << "must not run"; });
  EXPECT_FALSE(checkRunning("dt:5"));
  EXPECT_TRUE(log.Contains("Background check dt:5 not started: the system could not start"));

  std::atomic<int> runs{0};
  // The runner has to clear the ids that submitTasks marked, otherwise they would stay in progress
  // after the run.
  SetTaskQueueRunner([&](const Config&, const Env&, std::vector<Task> tasks, int) {
    ++runs;
    markTasksInProgress(tasks, false);
  });
  auto tasks = ParseCheckinResponse(nlohmann::json{{"tasks", {task(1, "files", 1, "/b")}}});
  FailNextThreadStartsForTest(1);
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), tasks->Tasks, 2);
  EXPECT_FALSE(queueRunnerActiveForTest());
  EXPECT_TRUE(inProgressIDs().RunIDs.empty());
  EXPECT_TRUE(log_.Contains("Task queue not started: the system could not start"));
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), tasks->Tasks,
              2);  // the next check-in's copy runs
  EXPECT_TRUE(test::WaitUntil([&] { return runs == 1 && !queueRunnerActiveForTest(); }));
  // Had the failed start left the runner flag set, this second submission would have been parked
  // behind a queue that nobody runs.
  EXPECT_FALSE(log_.Contains("added to the running queue"));

  CheckWorkers w;
  w.restore = [](const RestoreJob&) { ADD_FAILURE() << "must not run"; };
  answer({{"restore_jobs", {{{"restore_id", 6}}}}});
  auto ctx = context(w);
  // The flush's (which then runs on the loop's thread) and the restore's.
  FailNextThreadStartsForTest(2);
  ASSERT_TRUE(runCheckinCycle(ctx).ok());
  EXPECT_TRUE(inProgressIDs().RestoreIDs.empty());
  EXPECT_TRUE(log_.Contains("[restore #6] not started: the system could not start"));
}

TEST_F(CycleTest, InProgressIDsFromSetsAndQueue) {
  // Run ids come from the task itself (11, 12) and from each of its targets (21, 31).
  auto t = ParseCheckinResponse(nlohmann::json{
      {"tasks",
       {{{"task_id", 1},
         {"run_ids", {{"a", 11}, {"b", 12}}},
         {"targets", {{{"run_ids", {{"a", 21}}}}, {{"run_ids", {{"a", 31}}}}}}}}}});
  ASSERT_TRUE(t.ok());
  markTasksInProgress(t->Tasks, true);
  markRestoreInProgress(9, true);
  // Run 12 is in the marked task and in this queued report, but is listed once: 5, 11, 12, 21, 31
  // in rising order.
  ASSERT_TRUE(queueReport("/api/agent/report", {{"task_id", 1}, {"run_ids", {{"x", 5}, {"y", 12}}}},
                          clock_)
                  .ok());
  ASSERT_TRUE(queueReport("/api/agent/restore_report", {{"restore_id", 9}}, clock_).ok());
  // A restore id of 0 means none and must not be listed. Restore 9 is both marked and queued, and
  // appears once.
  ASSERT_TRUE(queueReport("/api/agent/restore_report", {{"restore_id", 0}}, clock_).ok());
  auto ids = inProgressIDs();
  EXPECT_EQ(ids.RunIDs, (std::vector<int64_t>{5, 11, 12, 21, 31}));
  EXPECT_EQ(ids.RestoreIDs, (std::vector<int64_t>{9}));
  markTasksInProgress(t->Tasks, false);
  markRestoreInProgress(9, false);
  // With the marks gone, 5 and 12 remain because the queued report still holds them; 11, 21 and 31
  // were known only from the task.
  EXPECT_EQ(inProgressIDs().RunIDs, (std::vector<int64_t>{5, 12}));
}

// A refused answer still comes from a server that is there: the queued reports go out, and
// nothing of the answer is acted on. A server that is not there gets nothing more.
TEST_F(CycleTest, RefusedAnswerStillFlushesQueuedReports) {
  // Builds 300001 empty task records, about 900 KB of valid JSON, so this answer is refused for
  // its size and not for its syntax.
  std::string refused = "{\"tasks\":[{}";
  for (int i = 0; i < 300000; ++i) refused += ",{}";
  refused += "]}";
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    const char* error;
    // True where a server answered with something unusable, false where it reported an error or
    // could not be reached.
    bool flushed;
  } cases[] = {
      {"records too large", HttpResponse{200, refused}, "parse response: answer of", true},
      {"not JSON", HttpResponse{200, "{\"tasks\":["}, "parse response: ", true},
      {"wrong type", HttpResponse{200, R"({"tasks":7})"}, "parse response: ", true},
      {"server error", HttpResponse{503, "busy"}, "server returned 503", false},
      {"no connection", Error("connection refused"), "connection refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport per case starts the count of sent reports at zero. The context is made
    // further down, from the client that belongs to it.
    transport_ = std::make_shared<FakeTransport>();
    client_ = std::make_shared<APIClient>("https://srv", "key", transport_);
    ASSERT_TRUE(queueReport("/api/agent/report", {{"task_id", 4}, {"run_ids", {{"x", 5}}}},
                            clock_)
                    .ok());
    transport_->Script("/api/agent/checkin", c.answer);
    std::atomic<int> tests{0};
    CheckWorkers w;
    w.destinationTest = [&](const DestinationTest&) { ++tests; };
    auto ctx = context(w);
    Status st = runCheckinCycle(ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    // The cycle waits for a flush that can finish, so the count is settled when the cycle returns
    // and needs no polling.
    EXPECT_EQ(transport_->SentTo("/api/agent/report").size(), c.flushed ? 1u : 0u);
    // Run 5 is known only from the queued report, so it leaves the list exactly when that report
    // has been delivered.
    EXPECT_EQ(inProgressIDs().RunIDs.empty(), c.flushed);
    EXPECT_EQ(tests, 0);
    // Leave an empty queue for the next case.
    transport_->SetHandler([](const test::SentRequest&) { return HttpResponse{200, ""}; });
    FlushPendingReports(*client_, log_, clock_);
    ASSERT_TRUE(inProgressIDs().RunIDs.empty());
  }
}

// A server that takes the queued reports and never answers holds up neither this cycle's
// work nor the next check-in; the flush goes on beside the loop, one at a time, and
// delivers the queue in order once the server answers.
TEST_F(CycleTest, FlushAgainstAHangingServerGoesOnBesideTheLoop) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(queueReport("/api/agent/report", {{"task_id", i}}, clock_).ok());
  }
  Event release;
  // Only report posts hang. A check-in without a scripted answer gets 200 with an empty body,
  // which the cycle takes as an answer without orders; the second cycle relies on that.
  transport_->SetHandler([&](const test::SentRequest& r) -> Result<HttpResponse> {
    if (r.url.find("/api/agent/report") != std::string::npos) release.Wait();
    return HttpResponse{200, ""};
  });
  std::atomic<int> tests{0};
  CheckWorkers w;
  w.destinationTest = [&](const DestinationTest&) { ++tests; };
  auto ctx = context(w);
  answer({{"destination_tests", {{{"destination_id", 1}, {"kind", "local"}, {"unc_path", "/x"}}}}});
  // The cycle blocks on its flush until the fake clock moves, so it runs on its own thread and
  // leaves this one free to move the clock.
  std::thread cycle([&] { EXPECT_TRUE(runCheckinCycle(ctx).ok()); });
  ASSERT_TRUE(test::WaitUntil([&] { return transport_->SentTo("/api/agent/report").size() == 1; }));
  // The clock may move only once the cycle is waiting on it. An earlier advance would pass
  // unnoticed and the join below would hang.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(kFlushWait);
  cycle.join();
  EXPECT_TRUE(test::WaitUntil([&] { return tests == 1; }));
  EXPECT_TRUE(log_.Contains("Checkin OK"));

  // The next cycle leaves the running flush alone and starts no second one: it ends without
  // the clock moving.
  std::atomic<bool> returned{false};
  std::thread next([&] {
    EXPECT_TRUE(runCheckinCycle(ctx).ok());
    returned = true;
  });
  EXPECT_TRUE(test::WaitUntil([&] { return returned.load(); }, 5s));
  // Reached only if the second cycle did wait for a flush. Moving the clock lets it end, so the
  // test fails instead of hanging in join.
  if (!returned) clock_.Advance(kFlushWait);
  next.join();
  EXPECT_EQ(transport_->SentTo("/api/agent/checkin").size(), 2u);
  // Still one post: the first report hangs, and the other two wait behind it so that their order
  // holds.
  EXPECT_EQ(transport_->SentTo("/api/agent/report").size(), 1u);
  EXPECT_EQ(inProgressIDs().RunIDs.size(), 0u);  // the bodies carry no run ids

  release.Raise();
  ASSERT_TRUE(test::WaitUntil([&] { return log_.Contains("Queued reports delivered: 3"); }));
  std::vector<int> order;
  for (const auto& r : transport_->SentTo("/api/agent/report")) {
    order.push_back(nlohmann::json::parse(*r.body)["task_id"].get<int>());
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Once it has ended, the next cycle flushes again.
  ASSERT_TRUE(queueReport("/api/agent/report", {{"task_id", 4}}, clock_).ok());
  // The flush may count as running for a moment after its last log line, and a cycle in that
  // moment starts no new one. Cycles are therefore repeated until the fourth report is out.
  ASSERT_TRUE(test::WaitUntil([&] {
    (void)runCheckinCycle(ctx);
    return transport_->SentTo("/api/agent/report").size() == 4;
  }));
}

TEST_F(CycleTest, SecondSubmissionJoinsTheRunningQueue) {
  std::mutex gate;
  gate.lock();
  std::atomic<int> runs{0};
  SetTaskQueueRunner([&](const Config&, const Env&, std::vector<Task> tasks, int) {
    ++runs;
    // Only the first run is held; the second, for the parked task, passes straight through.
    if (runs == 1) {
      std::lock_guard<std::mutex> g(gate);
    }
    markTasksInProgress(tasks, false);
  });
  auto tasks = ParseCheckinResponse(nlohmann::json{{"tasks", {task(1, "files", 1, "/b")}}});
  auto more = ParseCheckinResponse(nlohmann::json{{"tasks", {task(2, "files", 1, "/b")}}});
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), tasks->Tasks, 2);
  // The first batch must already be with the runner, so that the next submission can only be
  // parked.
  ASSERT_TRUE(test::WaitUntil([&] { return runs == 1; }));
  EXPECT_FALSE(log_.Contains("added to the running queue"));
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), more->Tasks, 5);
  EXPECT_TRUE(log_.Contains("1 task(s) added to the running queue"));
  // The new limit applies at once, although the first batch is still running under a limit of 2.
  EXPECT_EQ(currentConcurrencyLimit.load(), 5);
  // The parked task's run 20 is listed along with 10, so the server sees it as taken before it
  // starts.
  EXPECT_EQ(inProgressIDs().RunIDs, (std::vector<int64_t>{10, 20}));
  gate.unlock();
  // The parked task gets a runner call of its own once the first returns. Only then does the queue
  // go idle.
  EXPECT_TRUE(test::WaitUntil([&] { return runs == 2 && !queueRunnerActiveForTest(); }));
  EXPECT_TRUE(inProgressIDs().RunIDs.empty());
}

TEST_F(CycleTest, RunnerPanicDropsParkedTasksAndTheNextSubmitStartsFresh) {
  std::mutex gate;
  gate.lock();
  std::atomic<int> runs{0};
  SetTaskQueueRunner([&](const Config&, const Env&, std::vector<Task>, int) {
    // The first run waits until a second task is parked behind it, then throws. Later runs return
    // at once.
    if (++runs == 1) {
      std::lock_guard<std::mutex> g(gate);
      throw std::runtime_error("index out of range");
    }
  });
  auto tasks = ParseCheckinResponse(nlohmann::json{{"tasks", {task(1, "files", 1, "/b")}}});
  auto parked = ParseCheckinResponse(nlohmann::json{{"tasks", {task(2, "files", 1, "/b")}}});
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), tasks->Tasks, 1);
  ASSERT_TRUE(test::WaitUntil([&] { return runs == 1; }));
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), parked->Tasks, 1);
  EXPECT_THAT(inProgressIDs().RunIDs, ::testing::Contains(20));
  gate.unlock();
  ASSERT_TRUE(log_.WaitFor("Task queue panic (recovered): index out of range"));
  // The log line can come before the runner flag is cleared, and a submission in between would
  // still count as joining the old queue.
  ASSERT_TRUE(test::WaitUntil([] { return !queueRunnerActiveForTest(); }));
  EXPECT_EQ(runs.load(), 1);  // the parked task was not run
  // Nobody runs it, so it is no longer listed as in progress: the server hands it out again.
  EXPECT_THAT(inProgressIDs().RunIDs, ::testing::Not(::testing::Contains(20)));
  // The runner threw without clearing the ids of its own task, so the test clears them before
  // submitting that task again.
  markTasksInProgress(tasks->Tasks, false);
  submitTasks(config_, test::ClientEnv(*client_, log_, clock_), tasks->Tasks, 1);
  EXPECT_TRUE(test::WaitUntil([&] { return runs == 2; }));
}

TEST_F(CycleTest, RestoreSlots) {
  // Acquiring returns a function that gives the slot back. The limit is passed with each call, so
  // both slots of a limit of 2 are now taken.
  auto a = acquireRestoreSlot(2);
  auto b = acquireRestoreSlot(2);
  std::atomic<bool> third{false};
  std::thread t([&] {
    auto c = acquireRestoreSlot(2);
    third = true;
    c();
  });
  // The waiter count shows that the thread is really blocked, so the check that it has no slot
  // does not depend on timing.
  EXPECT_TRUE(test::WaitUntil([] { return restoreSlotWaitersForTest() == 1; }));
  EXPECT_FALSE(third.load());
  a();
  t.join();
  EXPECT_TRUE(third.load());
  // The second half needs every slot free again, since it counts against a limit of 1.
  b();
  // A limit below 1 counts as 1.
  auto only = acquireRestoreSlot(0);
  std::atomic<bool> second{false};
  std::thread u([&] {
    // A limit of -3 is raised to 1 as well. One slot is already held, so this call has to wait.
    auto d = acquireRestoreSlot(-3);
    second = true;
    d();
  });
  EXPECT_TRUE(test::WaitUntil([] { return restoreSlotWaitersForTest() == 1; }));
  EXPECT_FALSE(second.load());
  only();
  u.join();
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace cvagent::checkin
