#include "tasks/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/cleanup.h"
#include "common/fs.h"
#include "common/paths.h"
#include "common/stopping.h"
#include "protocol/reportqueue.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_links.h"
#include "support/wait.h"
#include "tasks/storage.h"

namespace cvagent::tasks {
namespace {

using test::WaitUntil;

using protocol::AgentReportItem;
using protocol::Task;
using test::FakeTransport;
using test::RecordingLog;
using test::TempDir;
using ::testing::ElementsAre;

// A job whose end the test decides.
class ScriptedJob : public Job {
 public:
  ScriptedJob(std::string name, std::shared_ptr<Wakeup> wake)
      : name_(std::move(name)), done_(std::move(wake)) {}
  std::string ActivityText() const override { return "Job " + name_; }
  CompletionSignal& Done() override { return done_; }
  Progress* JobProgress() override { return progress; }
  JobOutcome Complete(EngineContext&) override {
    if (complete) return complete();
    AgentReportItem r;
    r.Status = "success";
    r.FilePath = "out/" + name_;
    return r;
  }
  std::function<JobOutcome()> complete;
  Progress* progress = nullptr;

 private:
  std::string name_;
  CompletionSignal done_;
};

// Starts ScriptedJobs and records the order of starts; jobs end when the test says so, or
// at once when `finishAtStart` is set.
class ScriptedEngine {
 public:
  StartFn Fn() {
    return [this](const taskQueueItem& item, EngineContext& ctx) -> Result<std::unique_ptr<Job>> {
      std::lock_guard<std::mutex> g(mu_);
      started_.push_back(item.databaseName);
      if (auto it = failStart.find(item.databaseName); it != failStart.end()) return it->second;
      auto job = std::make_unique<ScriptedJob>(item.databaseName, ctx.wake);
      if (auto it = completeWith.find(item.databaseName); it != completeWith.end()) {
        job->complete = it->second;
      }
      if (auto it = progressOf.find(item.databaseName); it != progressOf.end()) {
        job->progress = it->second;
      }
      jobs_[item.databaseName] = job.get();
      if (finishAtStart) job->Done().Fire();
      return std::unique_ptr<Job>(std::move(job));
    };
  }
  void Finish(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.at(name)->Done().Fire();
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> g(mu_);
    return started_;
  }
  bool finishAtStart = false;
  std::map<std::string, Error> failStart;
  std::map<std::string, std::function<JobOutcome()>> completeWith;
  std::map<std::string, Progress*> progressOf;

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
  std::map<std::string, ScriptedJob*> jobs_;
};

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() : client_("https://srv", "key", transport_) {
    for (const char* type : {"postgres", "files", "mssql"})
      deps_.engines.SetStart(type, engine_.Fn());
    deps_.intake.takePending = [this] {
      std::lock_guard<std::mutex> g(mu_);
      std::vector<Task> out;
      // The swap hands each parked task over once and leaves the list empty for the next call.
      out.swap(parked_);
      return out;
    };
    deps_.intake.markInProgress = [this](const std::vector<Task>& tasks, bool flag) {
      std::lock_guard<std::mutex> g(mu_);
      // The sign records the flag: a task marked as in progress would appear as a negative id. The
      // positive ids the tests expect therefore mean that the mark was taken away.
      for (const Task& t : tasks) unmarked_.push_back(flag ? -t.TaskID : t.TaskID);
    };
    // The initial 0 leaves the limit given to Start() in force; a test stores another number to
    // change it during the run.
    deps_.intake.currentLimit = [this] { return limit_.load(); };
    deps_.storage.connect = [](const Env&, const protocol::Destination& d) {
      return destinations::ConnectResult{d.UNCPath, true, std::nullopt};
    };
    deps_.storage.testWritable = [](const Env&, const std::string&) { return true; };
    deps_.storage.rcloneTestWritable = [](const Env&, const protocol::Destination&) {
      return OkStatus();
    };
    deps_.storage.stagingRoot = [this]() -> Result<std::string> {
      // Each call gives a new numbered folder inside the temporary one, so tasks do not share a
      // staging area. The counter has no lock because only the queue's thread calls this.
      const std::string p = paths::Join(tmp_.path(), "staging" + std::to_string(++stagings_));
      std::filesystem::create_directories(FsPath(p));
      return p;
    };
  }

  Task MakeTask(int64_t id, std::vector<std::string> dbs, std::string type = "postgres") {
    Task t;
    t.TaskID = id;
    t.TaskType = std::move(type);
    // The run id is derived from the task id, so a report can be traced to its task: task 12 has
    // run id 120.
    t.RunIDs = {{"r", id * 10}};
    t.DatabaseNames = std::move(dbs);
    t.Destination.Kind = "local";
    t.Destination.UNCPath = tmp_.path();
    return t;
  }

  // Runs the queue on its own thread; Join() waits for its end.
  void Start(std::vector<Task> tasks, int limit) {
    runner_ = std::thread([this, tasks, limit] {
      runTaskQueue(deps_, config_, test::ClientEnv(client_, log_, *queueClock_, *toolRunner_),
                   tasks, limit);
      ended_ = true;
    });
  }
  void Join() {
    if (runner_.joinable()) runner_.join();
  }
  ~QueueTest() override { Join(); }

  // The results of every task report, in the order sent: "db:status".
  std::vector<std::string> Reported() {
    std::vector<std::string> out;
    for (const auto& r : transport_->SentTo("/api/agent/report")) {
      auto j = nlohmann::json::parse(*r.body);
      for (const auto& item : j["results"]) {
        out.push_back(item["database_name"].get<std::string>() + ":" +
                      item["status"].get<std::string>());
      }
      // A report without results is the one that closes a task after its last unit. It is listed
      // as "rotation:" and the task id, which lets a test check its place in the order.
      if (j["results"].empty())
        out.push_back("rotation:" + std::to_string(j["task_id"].get<int>()));
    }
    return out;
  }

  TempDir tmp_;
  // Reports that wait behind another go through the disk queue: each test has its own.
  test::ScopedEnv programData_{"ProgramData", tmp_.path()};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  APIClient client_;
  Config config_;
  RecordingLog log_;
  FakeClock clock_;
  Clock* queueClock_ = &clock_;  // what the queue runs on
  ProcessRunner* toolRunner_ = &RealProcessRunner();
  ScriptedEngine engine_;
  QueueDeps deps_;
  std::mutex mu_;
  std::vector<Task> parked_;
  std::vector<int64_t> unmarked_;
  std::atomic<int32_t> limit_{0};
  std::atomic<bool> ended_{false};
  int stagings_ = 0;
  std::thread runner_;
};

TEST_F(QueueTest, LimitOneRunsUnitsInOrderAndClosesTaskAfterTheLast) {
  Start({MakeTask(1, {"a", "b", "c"})}, 1);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  engine_.Finish("a");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  // Each result goes out as soon as its job is noticed, without waiting for a pass (beside
  // the next unit, so it may arrive a moment after that unit started).
  ASSERT_TRUE(WaitUntil([&] { return !Reported().empty(); }));
  EXPECT_THAT(Reported(), ElementsAre("a:success"));
  engine_.Finish("b");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  engine_.Finish("c");
  Join();
  EXPECT_THAT(engine_.Started(), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Reported(), ElementsAre("a:success", "b:success", "c:success", "rotation:1"));
  EXPECT_THAT(unmarked_, ElementsAre(1));
}

TEST_F(QueueTest, FirstPassStartsUnitsInTaskOrderUpToTheLimit) {
  Start({MakeTask(1, {"a1", "a2"}), MakeTask(2, {"b1", "b2"})}, 3);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  // Four units wait and three places are free: both units of task 1 go first, then one of task 2.
  // The unit b2 has to wait for a free place.
  EXPECT_THAT(engine_.Started(), ElementsAre("a1", "a2", "b1"));
  // The count in brackets already includes the unit being started, hence 1/3 for the first and 3/3
  // for the third.
  EXPECT_TRUE(log_.Contains("Dumping database a1 (task 1)... [active: 1/3]"));
  EXPECT_TRUE(log_.Contains("Dumping database b1 (task 2)... [active: 3/3]"));
  for (auto n : {"a1", "a2", "b1"}) engine_.Finish(n);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 4; }));
  engine_.Finish("b2");
  Join();
}

TEST_F(QueueTest, StartFailuresAreReportedAndTheRunEndsWithoutWaiting) {
  // The two kinds of error are worded differently: a plain Error gets the "Unexpected agent error:
  // " prefix, while the text of a copyFailure is sent as it is.
  engine_.failStart = {{"x", Error("boom")}, {"y", copyFailure("Shadow copy failed: code 9")}};
  Start({MakeTask(3, {"x", "y"}, "files")}, 2);
  Join();  // no clock advance: a run with nothing running must not wait
  // The task is closed with its usual last report even though none of its units ever ran.
  EXPECT_THAT(Reported(), ElementsAre("x:failed", "y:failed", "rotation:3"));
  auto reports = transport_->SentTo("/api/agent/report");
  auto first = nlohmann::json::parse(*reports[0].body);
  auto second = nlohmann::json::parse(*reports[1].body);
  EXPECT_EQ(first["results"][0]["error_message"], "Unexpected agent error: boom");
  // An operator's explanation reaches the server unchanged.
  EXPECT_EQ(second["results"][0]["error_message"], "Shadow copy failed: code 9");
  EXPECT_TRUE(log_.Contains("  unexpected error starting x: boom"));
}

TEST_F(QueueTest, LimitBelowOneCountsAsOne) {
  for (int limit : {0, -5}) {
    engine_.finishAtStart = true;
    Start({MakeTask(4, {"p", "q"})}, limit);
    Join();
    EXPECT_THAT(Reported(), ElementsAre("p:success", "q:success", "rotation:4")) << limit;
    // The next round needs an empty record, or its reports would be added to those of this one.
    transport_ = std::make_shared<FakeTransport>();
    client_ = APIClient("https://srv", "key", transport_);
  }
}

TEST_F(QueueTest, LowerLimitLetsRunningJobsFinishAndStartsOnlyBelowIt) {
  Start({MakeTask(5, {"a", "b", "c", "d", "e"})}, 4);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 4; }));
  // Changed before any job ends, so the pass that each completion brings about already sees the
  // new limit.
  limit_ = 2;
  engine_.Finish("a");
  engine_.Finish("b");
  // Two still run: at the new limit nothing more may start.
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 2; }));
  EXPECT_EQ(engine_.Started().size(), 4u);
  // Now one job is left, which is below the limit of 2, so the fifth unit may start.
  engine_.Finish("c");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 5; }));
  engine_.Finish("d");
  engine_.Finish("e");
  Join();
}

TEST_F(QueueTest, HeartbeatsKeepTheirCadenceAndListRunningJobsInStartOrder) {
  Start({MakeTask(6, {"one", "two", "three"})}, 2);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The timeline in seconds: nothing at 19, the first heartbeat at 20, a job ends at 25, the
  // second heartbeat at 40.
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_TRUE(transport_->SentTo("/api/agent/heartbeat").empty());
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 1; }));
  auto hb = nlohmann::json::parse(*transport_->SentTo("/api/agent/heartbeat")[0].body);
  EXPECT_EQ(hb["current_activity"], "Job one | Job two");
  // A job that ends between heartbeats is handled at once, and brings no extra heartbeat.
  clock_.Advance(std::chrono::seconds(5));
  engine_.Finish("one");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  EXPECT_EQ(transport_->SentTo("/api/agent/heartbeat").size(), 1u);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // 25 and 15 make 40, twenty seconds after the last heartbeat. Had the finished job restarted the
  // interval at 25, the next one would be due only at 45 and this wait would fail.
  clock_.Advance(std::chrono::seconds(15));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 2; }));
  hb = nlohmann::json::parse(*transport_->SentTo("/api/agent/heartbeat")[1].body);
  EXPECT_EQ(hb["current_activity"], "Job two | Job three");
  engine_.Finish("two");
  engine_.Finish("three");
  Join();
}

TEST_F(QueueTest, HeartbeatsTellHowFarEachJobIsAfterItsUsualText) {
  Progress dump(clock_);
  dump.SetTotal(4 << 20, TotalKind::kEstimate);
  dump.SetDone(1 << 20);
  engine_.progressOf["one"] = &dump;
  Start({MakeTask(6, {"one", "two"})}, 2);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(10));
  dump.SetDone(2 << 20);
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 1; }));
  auto hb = nlohmann::json::parse(*transport_->SentTo("/api/agent/heartbeat")[0].body);
  // A job that tells nothing keeps its text as it was.
  EXPECT_EQ(hb["current_activity"],
            "Job one: 2.0 MiB of about 4.0 MiB, 102 KiB/s, about 20 s left | Job two");
  engine_.Finish("one");
  engine_.Finish("two");
  Join();
}

TEST_F(QueueTest, LongCompletionKeepsTheQueueHeartbeatGoing) {
  Event release;
  // Blocks inside Complete, which stands for long work after the tool itself has ended. The queue
  // has to go on posting heartbeats while this call is held.
  engine_.completeWith["slow"] = [&]() -> JobOutcome {
    release.Wait();
    AgentReportItem r;
    r.Status = "success";
    return r;
  };
  Start({MakeTask(7, {"slow", "other"})}, 2);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  engine_.Finish("slow");
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 1; }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 2; }));
  // What still runs, and the job being finished; nothing that has ended.
  for (const auto& r : transport_->SentTo("/api/agent/heartbeat")) {
    // The job being finished comes after those still running, although "slow" was started first.
    EXPECT_EQ(nlohmann::json::parse(*r.body)["current_activity"], "Job other | Job slow");
  }
  release.Raise();
  // Only "slow" can have reported here, as "other" has not been finished yet.
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 1; }));
  engine_.Finish("other");
  Join();
}

// A unit's completion (publishing, encryption) runs beside the queue: while it takes long,
// another job that ends is collected, a task submitted meanwhile is taken in and its unit
// started in the free slot, and one heartbeat lists it all. Results keep the order in which
// the jobs ended.
TEST_F(QueueTest, LongCompletionHoldsUpNeitherCollectionNorNewTasks) {
  Event release;
  Cleanup unblock([&] { release.Raise(); });
  engine_.completeWith["slow"] = [&]() -> JobOutcome {
    release.Wait();
    AgentReportItem r;
    r.Status = "success";
    return r;
  };
  Start({MakeTask(7, {"slow", "b"})}, 3);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  engine_.Finish("slow");
  {
    std::lock_guard<std::mutex> g(mu_);
    parked_.push_back(MakeTask(8, {"later"}));
  }
  engine_.Finish("b");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(
                *transport_->SentTo("/api/agent/heartbeat")[0].body)["current_activity"],
            "Job later | Job slow");
  EXPECT_TRUE(Reported().empty());
  release.Raise();
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 3; }));
  engine_.Finish("later");
  Join();
  EXPECT_THAT(Reported(), ElementsAre("slow:success", "b:success", "rotation:7", "later:success",
                                      "rotation:8"));
}

// A task taken in mid-run whose storage does not answer: the heartbeat goes on meanwhile.
TEST_F(QueueTest, SlowPreparationOfATaskTakenInMidRunKeepsTheHeartbeatGoing) {
  Event release;
  std::atomic<int> connects{0};
  deps_.storage.connect = [&](const Env&, const protocol::Destination& d) {
    // The first connect belongs to the task the run starts with and passes at once. The second
    // belongs to the task taken in later and hangs until released. The counter is atomic because
    // the queue's side raises it while the test reads it.
    if (++connects == 2) release.Wait();
    return destinations::ConnectResult{d.UNCPath, true, std::nullopt};
  };
  Start({MakeTask(8, {"first"})}, 2);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  {
    std::lock_guard<std::mutex> g(mu_);
    parked_.push_back(MakeTask(9, {"later"}));
  }
  // The end of this job brings the pass that collects the parked task. From then on no job runs,
  // so the heartbeat has only the preparation to name.
  engine_.Finish("first");
  ASSERT_TRUE(WaitUntil([&] { return connects.load() == 2; }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(
        WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == size_t(i); }));
  }
  auto hb = nlohmann::json::parse(*transport_->SentTo("/api/agent/heartbeat")[2].body);
  EXPECT_EQ(hb["current_activity"], "Preparing task 9");
  release.Raise();
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  engine_.Finish("later");
  Join();
}

// A unit's start that takes its time (its size estimated by walking the sources or asking
// the server) keeps the heartbeat going and names the unit being started; a start refused
// with an operator's text reports that text as it stands, and the task's other unit runs.
TEST_F(QueueTest, SlowUnitStartKeepsTheHeartbeatAndARefusedStartReportsItsText) {
  Event release, entered;
  const StartFn scripted = engine_.Fn();
  deps_.engines.SetStart("postgres", [&](const taskQueueItem& item, EngineContext& ctx) {
    if (item.databaseName == "slow") {
      entered.Raise();
      release.Wait();
    }
    return scripted(item, ctx);
  });
  engine_.failStart.emplace("full", copyFailure("Not enough free space in X for the dump of full"));
  engine_.finishAtStart = true;
  // A failed assertion must not leave the queue waiting for ever.
  Cleanup raise([&] { release.Raise(); });
  Start({MakeTask(21, {"full", "slow"})}, 1);
  ASSERT_TRUE(WaitUntil([&] { return entered.IsRaised(); }));
  const size_t before = transport_->SentTo("/api/agent/heartbeat").size();
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(WaitUntil(
        [&] { return transport_->SentTo("/api/agent/heartbeat").size() == before + i; }));
  }
  auto hb = nlohmann::json::parse(*transport_->SentTo("/api/agent/heartbeat").back().body);
  EXPECT_EQ(hb["current_activity"], "Dumping database slow (task 21)");
  release.Raise();
  Join();
  EXPECT_THAT(Reported(), ElementsAre("full:failed", "slow:success", "rotation:21"));
  EXPECT_EQ(nlohmann::json::parse(*transport_->SentTo("/api/agent/report")[0].body)["results"][0]
                ["error_message"],
            "Not enough free space in X for the dump of full");
}

// Runs of external tools that wait until released, and then succeed.
class HeldRunner : public ProcessRunner {
 public:
  ProcessResult Run(const ProcessSpec&) override {
    ++runs;
    release.Wait();
    ProcessResult r;
    r.exitCode = 0;
    r.started = true;
    return r;
  }
  Event release;
  std::atomic<int> runs{0};
};

// A task's closing work that takes long (here a remote deletion that does not answer) runs
// beside the queue: another task's finished job is collected and reported, its slot filled,
// and the heartbeat names the rotation once, beside the running job.
TEST_F(QueueTest, LongClosingWorkHoldsUpNoOtherJob) {
  HeldRunner runner;
  Cleanup unblock([&] { runner.release.Raise(); });
  toolRunner_ = &runner;
  deps_.storage.remoteNames = nullptr;
  Task remote = MakeTask(1, {"a"});
  remote.Destination.Kind = "webdav";
  remote.Destination.WebDAVURL = "http://127.0.0.1:9/";  // never reached
  remote.RotationDelete = {{5, "a/old.dump"}};
  Start({remote, MakeTask(2, {"b", "c"})}, 2);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  engine_.Finish("a");
  ASSERT_TRUE(WaitUntil([&] { return runner.runs.load() == 1; }));  // the deletion hangs
  engine_.Finish("b");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 2; }));
  EXPECT_THAT(Reported(), ElementsAre("a:success", "b:success"));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(WaitUntil([&] { return transport_->SentTo("/api/agent/heartbeat").size() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(*transport_->SentTo("/api/agent/heartbeat")[0].body)
                ["current_activity"],
            "Job c | Rotating old backups (task 1)");
  runner.release.Raise();
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 3; }));
  engine_.Finish("c");
  Join();
  EXPECT_THAT(Reported(), ElementsAre("a:success", "b:success", "rotation:1", "c:success",
                                      "rotation:2"));
  const auto rotation = nlohmann::json::parse(*transport_->SentTo("/api/agent/report")[2].body);
  EXPECT_EQ(rotation["deleted_run_ids"], nlohmann::json({5}));
}

// While a task taken in mid-run is prepared (its share does not answer), the queue still
// collects a job that ends, reports it and fills its slot.
TEST_F(QueueTest, SlowPreparationHoldsUpNoRunningJob) {
  Event release;
  std::atomic<int> connects{0};
  deps_.storage.connect = [&](const Env&, const protocol::Destination& d) {
    if (++connects == 2) release.Wait();
    return destinations::ConnectResult{d.UNCPath, true, std::nullopt};
  };
  Cleanup unblock([&] { release.Raise(); });
  Start({MakeTask(8, {"a", "b"})}, 1);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  {
    std::lock_guard<std::mutex> g(mu_);
    parked_.push_back(MakeTask(9, {"later"}));
  }
  // The parked task is taken in at the next pass: a heartbeat's.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(WaitUntil([&] { return connects.load() == 2; }));
  engine_.Finish("a");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 1; }));
  EXPECT_THAT(Reported(), ElementsAre("a:success"));
  release.Raise();
  engine_.Finish("b");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  engine_.Finish("later");
  Join();
  EXPECT_THAT(engine_.Started(), ElementsAre("a", "b", "later"));
}

// Completing a job may give back another job instead of a result. The unit then stays open, and
// only the outcome of the second job is reported, once and under the name of the unit, not as
// "flaky-retry". That job has no wakeup and has already fired, so the queue must look at it
// without being roused.
TEST_F(QueueTest, FollowUpJobTakesThePlaceOfTheFinishedOne) {
  auto retry = std::make_shared<std::unique_ptr<ScriptedJob>>();
  engine_.completeWith["flaky"] = [&]() -> JobOutcome {
    *retry = std::make_unique<ScriptedJob>("flaky-retry", nullptr);
    (*retry)->Done().Fire();
    // Ownership moves to the queue here. The follow-up has no scripted outcome of its own, so it
    // completes with success.
    return std::unique_ptr<Job>(std::move(*retry));
  };
  engine_.finishAtStart = true;
  Start({MakeTask(8, {"flaky"})}, 1);
  Join();
  EXPECT_THAT(Reported(), ElementsAre("flaky:success", "rotation:8"));
}

// An exception from Complete must not end the queue's thread. It becomes a failed result for that
// unit, the next unit still runs at the limit of one, and the task is closed as usual.
TEST_F(QueueTest, FaultWhileFinishingFailsOnlyThatUnit) {
  engine_.completeWith["bad"] = []() -> JobOutcome {
    throw std::runtime_error("index out of range");
  };
  engine_.finishAtStart = true;
  Start({MakeTask(9, {"bad", "good"})}, 1);
  Join();
  EXPECT_THAT(Reported(), ElementsAre("bad:failed", "good:success", "rotation:9"));
  EXPECT_TRUE(log_.Contains("  unexpected error finishing bad: index out of range"));
}

// A stop kills the running tool; the run then ends on its own, and the stop waits for it.
TEST_F(QueueTest, AStopFailsTheCutShortUnitAndTheWaitingOnesAndTakesNothingNew) {
  engine_.completeWith["a"] = []() -> JobOutcome {
    AgentReportItem r;
    r.Status = "failed";
    r.ErrorMessage = "pg_dump failed: signal: killed";
    return r;
  };
  Start({MakeTask(12, {"a", "b"})}, 1);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  engine_.finishAtStart = true;  // a unit started after the stop would not hold the test up
  BeginAgentStop();
  Cleanup reset([] { ResetAgentStopForTest(); });
  {
    std::lock_guard<std::mutex> g(mu_);
    parked_.push_back(MakeTask(13, {"later"}));
  }
  // The run is still cleaning up: the stop's wait does not end yet.
  FakeClock waitClock;
  EXPECT_FALSE(WaitForStopCleanup(waitClock, Duration::zero()));
  engine_.Finish("a");
  Join();
  EXPECT_TRUE(WaitForStopCleanup(waitClock, Duration::zero()));
  EXPECT_THAT(engine_.Started(), ElementsAre("a"));
  std::vector<std::string> texts;
  for (const auto& r : transport_->SentTo("/api/agent/report")) {
    const nlohmann::json body = nlohmann::json::parse(*r.body);
    for (const auto& item : body["results"]) {
      texts.push_back(item["database_name"].get<std::string>() + ": " +
                      item["error_message"].get<std::string>());
    }
  }
  EXPECT_THAT(texts,
              ElementsAre("a: The agent was stopping (service stop, shutdown or signal), so the "
                          "backup was cut short: pg_dump failed: signal: killed",
                          "b: The agent was stopping (service stop, shutdown or signal), so the "
                          "backup was not started"));
  EXPECT_THAT(Reported(), ElementsAre("a:failed", "b:failed", "rotation:12"));
  EXPECT_THAT(unmarked_, ElementsAre(12));  // the later task stays with the server
  EXPECT_TRUE(log_.Contains("  [b] not started: the agent is stopping"));
}

TEST_F(QueueTest, TasksSubmittedDuringTheRunJoinIt) {
  Start({MakeTask(10, {"a"})}, 2);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  {
    std::lock_guard<std::mutex> g(mu_);
    // Parked while "a" still runs, so the run is not over when the queue next asks for new tasks.
    parked_.push_back(MakeTask(11, {"b"}));
  }
  engine_.Finish("a");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  engine_.Finish("b");
  Join();
  // Both tasks are unmarked by the same run, the one it began with and the one that joined it.
  EXPECT_THAT(unmarked_, ElementsAre(10, 11));
}

// Each case breaks one step of preparation, by changing either the task or a storage hook. A share
// is connected and then tested for writing; the s3 and webdav kinds are tested through rclone and
// need a staging folder. The webdav case passes the rclone test and fails only at the staging
// folder.
TEST_F(QueueTest, PreparationFailuresRejectTheTaskWithoutClosingWork) {
  struct Case {
    std::string name;
    std::function<void(QueueDeps&, Task&)> setup;
    std::string message;
  };
  std::vector<Case> cases = {
      {"unknown kind", [](QueueDeps&, Task& t) { t.Destination.Kind = "nfs"; },
       "Unknown destination kind \"nfs\" - this agent version does not support it, update the "
       "agent"},
      {"unreachable share",
       [](QueueDeps& d, Task&) {
         d.storage.connect = [](const Env&, const protocol::Destination&) {
           return destinations::ConnectResult{"", false, std::string("Access is denied.")};
         };
       },
       "Destination unreachable: Access is denied."},
      {"write test",
       [](QueueDeps& d, Task&) {
         d.storage.testWritable = [](const Env&, const std::string&) { return false; };
       },
       "Destination connected, but write test failed (check share permissions/free space)"},
      {"remote unreachable",
       [](QueueDeps& d, Task& t) {
         t.Destination.Kind = "s3";
         d.storage.rcloneTestWritable = [](const Env&, const protocol::Destination&) {
           return Status(Error("bucket missing"));
         };
       },
       "Destination unreachable: bucket missing"},
      {"no staging folder",
       [](QueueDeps& d, Task& t) {
         t.Destination.Kind = "webdav";
         d.storage.stagingRoot = []() -> Result<std::string> { return Error("disk full"); };
       },
       "Cannot create local staging directory: disk full"},
  };
  for (const Case& c : cases) {
    transport_ = std::make_shared<FakeTransport>();
    client_ = APIClient("https://srv", "key", transport_);
    // A case may replace hooks, so the original set is put back after the run. Without this, a
    // broken connect would spoil the cases after it.
    QueueDeps saved = deps_;
    Task t = MakeTask(12, {"a", "b"});
    c.setup(deps_, t);
    Start({t}, 1);
    Join();
    deps_ = saved;
    auto reports = transport_->SentTo("/api/agent/report");
    ASSERT_EQ(reports.size(), 2u) << c.name;  // one per database, no rotation report
    for (const auto& r : reports) {
      auto j = nlohmann::json::parse(*r.body);
      EXPECT_EQ(j["results"][0]["error_message"], c.message) << c.name;
      EXPECT_EQ(j["run_ids"]["r"], 120) << c.name;
    }
  }
  // Checked once after all cases: no unit of a rejected task ever reached an engine.
  EXPECT_TRUE(engine_.Started().empty());
}

// One usable and one unknown storage in the same task. The unusable one is reported as failed
// under its own run id before the dump, and the task goes on with the other. The result and the
// closing report then carry only the run id of the storage that was left.
TEST_F(QueueTest, SeveralStoragesDropTheUnusableOneAndReportPerStorage) {
  Task t = MakeTask(13, {"db"});
  protocol::Target s3;
  s3.DestinationID = 1;
  s3.Destination.Kind = "s3";
  s3.RunIDs = {{"x", 101}};
  protocol::Target nfs;
  nfs.DestinationID = 2;
  nfs.Destination.Kind = "nfs";
  nfs.RunIDs = {{"y", 102}};
  t.Targets = {s3, nfs};
  engine_.completeWith["db"] = [&]() -> JobOutcome {
    AgentReportItem r;
    r.Status = "success";
    r.FileSizeBytes = 10;
    // The job itself sets no file path; the path in the report comes from this row.
    r.TargetResults = {{0, "success", std::string("db/x.dump"), std::nullopt}};
    return r;
  };
  engine_.finishAtStart = true;
  Start({t}, 1);
  Join();
  auto reports = transport_->SentTo("/api/agent/report");
  ASSERT_EQ(reports.size(), 3u);
  auto failure = nlohmann::json::parse(*reports[0].body);
  EXPECT_EQ(failure["run_ids"]["y"], 102);
  EXPECT_THAT(failure["results"][0]["error_message"].get<std::string>(),
              ::testing::StartsWith("Unknown destination kind \"nfs\""));
  auto result = nlohmann::json::parse(*reports[1].body);
  EXPECT_EQ(result["run_ids"]["x"], 101);
  EXPECT_EQ(result["results"][0]["file_path"], "db/x.dump");
  auto rotation = nlohmann::json::parse(*reports[2].body);
  EXPECT_EQ(rotation["run_ids"]["x"], 101);
  EXPECT_TRUE(rotation["results"].empty());
  EXPECT_TRUE(log_.Contains("Task 13: storage 2 unusable: Unknown destination kind \"nfs\""));
}

// An empty type and "pg" must reach the start function registered as "postgres" and get the same
// staging, so an encrypted dump is not first written to the storage folder.
TEST_F(QueueTest, EncryptedDumpToAFolderIsStagedWhateverItsType) {
  for (std::string type : {"postgres", "", "pg"}) {
    Task t = MakeTask(14, {"db"}, type);
    t.EncryptionEnabled = true;
    t.EncryptionPassword = "secret";
    std::vector<taskQueueItem> items;
    // Registered anew in each round, because the function refers to the items list of that round
    // only.
    deps_.engines.SetStart(
        "postgres", [&](const taskQueueItem& item, EngineContext&) -> Result<std::unique_ptr<Job>> {
          items.push_back(item);
          // The item has been captured by now, so a failed start is enough to end the run.
          return Error("stop here");
        });
    Start({t}, 1);
    Join();
    ASSERT_EQ(items.size(), 1u) << type;
    EXPECT_TRUE(items[0].needsPush) << type;
    // A task with a single destination gets a one-entry target list, so the staged file can be
    // pushed like one for several storages.
    EXPECT_EQ(items[0].task.Targets.size(), 1u) << type;
    EXPECT_NE(items[0].writeRoot, tmp_.path()) << type;
  }
}

// Two stack tasks of one run on one storage: the later one would push the earlier one's
// fresh copies down the stack (or out of it), so it fails and touches nothing.
TEST_F(QueueTest, LaterStackTaskOnTheSameStorageFails) {
  Task a = MakeTask(15, {"a"});
  a.StorageLayout = "stack";
  a.RetentionDays = 1;
  Task b = MakeTask(16, {"b"});
  b.StorageLayout = "stack";
  b.RetentionDays = 1;
  // The limit of 4 leaves room for both tasks, so it is not the limit that keeps "b" from
  // starting.
  Start({a, b}, 4);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Reported().size() == 1; }));
  EXPECT_THAT(Reported(), ElementsAre("b:failed"));
  const auto sent = transport_->SentTo("/api/agent/report");
  EXPECT_EQ(nlohmann::json::parse(*sent[0].body)["results"][0]["error_message"],
            "Another stack task of this run (task 15) uses this storage folder; a second one "
            "would push its fresh copies down the stack. Give each stack task its own storage "
            "folder.");
  engine_.Finish("a");
  Join();
  EXPECT_THAT(engine_.Started(), ElementsAre("a"));
  // The rejected task has no closing report; only task 15 is closed.
  EXPECT_THAT(Reported(), ElementsAre("b:failed", "a:success", "rotation:15"));
  EXPECT_TRUE(PathExists(paths::Join(tmp_.path(), "days", "1")));
}

// A storage is claimed by what it is, not how it is spelled, and a stack task handed out
// again while its run still goes on is the same kind of clash: the later hand-out fails and
// touches nothing (it would empty the first one's incoming generation).
TEST_F(QueueTest, StackStorageIsClaimedByWhatItIs) {
  TempDir aliases;
  const bool linked = test::MakeTestLink(tmp_.path(), aliases.Sub("alias"));
  struct Case {
    std::string name;
    int64_t secondID;
    std::string folder;
    std::string message;
  };
  std::vector<Case> cases = {
      {"handed out again", 17, tmp_.path(), "Task 17 is still running on this storage"},
  };
  if (linked) {
    cases.push_back({"a link to the folder", 18, aliases.Sub("alias"),
                     "Another stack task of this run (task 19)"});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string first = "a" + std::to_string(i), second = "b" + std::to_string(i);
    Task a = MakeTask(c.secondID == 17 ? 17 : 19, {first});
    a.StorageLayout = "stack";
    Task b = MakeTask(c.secondID, {second});
    b.StorageLayout = "stack";
    b.Destination.UNCPath = c.folder;
    const size_t before = transport_->SentTo("/api/agent/report").size();
    Start({a, b}, 4);
    ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == i + 1; }));
    ASSERT_TRUE(WaitUntil(
        [&] { return transport_->SentTo("/api/agent/report").size() == before + 1; }));
    const auto sent = transport_->SentTo("/api/agent/report");
    const std::string msg =
        nlohmann::json::parse(*sent[before].body)["results"][0]["error_message"];
    EXPECT_THAT(msg, ::testing::HasSubstr(c.message));
    engine_.Finish(first);
    Join();
    EXPECT_EQ(engine_.Started().back(), first);
    EXPECT_TRUE(PathExists(paths::Join(tmp_.path(), "days", "1")));
  }
}

// Two storages of one stack task that are one folder (here through a link) would shift the
// stack twice: the second one is refused and touches nothing.
TEST_F(QueueTest, StackTaskWithOneFolderTwiceUsesItOnce) {
  TempDir aliases;
  std::string second = tmp_.path();
  if (test::MakeTestLink(tmp_.path(), aliases.Sub("alias"))) second = aliases.Sub("alias");
  Task t = MakeTask(21, {"db"});
  t.StorageLayout = "stack";
  protocol::Target a, b;
  a.DestinationID = 1;
  a.Destination.Kind = "local";
  a.Destination.UNCPath = tmp_.path();
  a.RunIDs = {{"x", 101}};
  b = a;
  b.DestinationID = 2;
  b.Destination.UNCPath = second;
  b.RunIDs = {{"y", 102}};
  t.Targets = {a, b};
  engine_.finishAtStart = true;
  Start({t}, 1);
  Join();
  auto reports = transport_->SentTo("/api/agent/report");
  ASSERT_FALSE(reports.empty());
  auto failure = nlohmann::json::parse(*reports[0].body);
  EXPECT_EQ(failure["run_ids"]["y"], 102);
  EXPECT_THAT(failure["results"][0]["error_message"].get<std::string>(),
              ::testing::HasSubstr("Another storage of this task is the same folder"));
}

// A server outage: the first report of the run goes to disk at its first failed attempt,
// beside the queue, which starts the next unit at once; the later reports queue behind it on
// disk without an attempt of their own. The run ends, and unmarks its task, once every
// report is on disk, without waiting out the retry pauses; after the server is back the
// flush delivers them all in order.
TEST_F(QueueTest, ServerOutageNeverHoldsUpTheNextUnit) {
  test::ScopedEnv pd("ProgramData", tmp_.path());
  client_.logger = &log_;
  transport_->SetHandler(
      [](const test::SentRequest&) -> Result<HttpResponse> { return Error("connection refused"); });
  Start({MakeTask(30, {"a", "b", "c"})}, 1);
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 1; }));
  engine_.Finish("a");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 2; }));
  engine_.Finish("b");
  ASSERT_TRUE(WaitUntil([&] { return engine_.Started().size() == 3; }));
  engine_.Finish("c");
  Join();  // no clock advance
  EXPECT_THAT(unmarked_, ElementsAre(30));
  EXPECT_THAT(Reported(), ElementsAre("a:success"));
  EXPECT_TRUE(log_.Contains(
      "  report not delivered (request failed: Post \"https://srv/api/agent/report\": "
      "connection refused) - queued, will be sent again on the next check-in"));

  transport_->SetHandler(nullptr);
  EXPECT_EQ(protocol::FlushPendingReports(client_, log_, clock_), 4);
  EXPECT_THAT(Reported(), ElementsAre("a:success", "a:success", "b:success", "c:success",
                                      "rotation:30"));
}

// A report the server refuses outright is logged by the sender with the usual text, and
// the run goes on to its end.
TEST_F(QueueTest, RefusedReportIsLoggedAndTheRunGoesOn) {
  // The scripted answer is used for the first report; the later ones are accepted.
  transport_->Script("/api/agent/report", HttpResponse{400, "no such run"});
  engine_.finishAtStart = true;
  Start({MakeTask(31, {"a", "b"})}, 1);
  Join();
  EXPECT_TRUE(log_.Contains("  [a] failed to send report: server returned 400: no such run"));
  // The transport records a request whatever the answer, so the refused report is listed too. It
  // appears once, which shows that a refusal is not tried again during the run.
  EXPECT_THAT(Reported(), ElementsAre("a:success", "b:success", "rotation:31"));
}

// On demand: --gtest_also_run_disabled_tests --gtest_filter=*Benchmark*. Engines that finish
// at once; figures printed, not asserted.
TEST_F(QueueTest, DISABLED_Benchmark100UnitsAtLimit4) {
  // Uses the real clock, since nobody moves the fake one here and any wait on it would not end.
  queueClock_ = &SystemClock();
  engine_.finishAtStart = true;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("db" + std::to_string(i));
  const auto wallStart = std::chrono::steady_clock::now();
  const std::clock_t cpuStart = std::clock();
  Start({MakeTask(20, names)}, 4);
  Join();
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double wallMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
          .count();
  // One report per unit and the closing one. This also makes sure that the printed figures belong
  // to a complete run.
  ASSERT_EQ(Reported().size(), 101u);
  std::printf("100 units at limit 4: wall %.1f ms, process CPU %.1f ms (%.2f ms per unit)\n",
              wallMs, cpuMs, cpuMs / 100);
}

}  // namespace
}  // namespace cvagent::tasks

namespace cvagent::tasks {
namespace {

// A start function given for a type no engine runs is a wiring mistake, never a silent
// fallback to another engine.
TEST(EnginesTest, UnknownTaskTypeIsRefused) {
  Engines engines;
  EXPECT_THROW(engines.SetStart("postgress", nullptr), std::invalid_argument);
  EXPECT_NO_THROW(engines.SetStart("files", nullptr));
}

}  // namespace
}  // namespace cvagent::tasks
