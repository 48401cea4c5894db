// On demand (bench/report_outage.sh): twenty one-unit tasks through the task queue with the
// real HTTPS client, against a healthy fake server, a port that refuses connections and a
// server that accepts connections and never answers. The backups must not take longer during the outage, and every report must
// reach the server, in order, once it is back. Disabled in the normal test run.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/reportqueue.h"
#include "support/fake_server.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "tasks/queue.h"

namespace cvagent::tasks {
namespace {

using cvagent::testing::FakeServer;
using Seconds = std::chrono::duration<double>;
using SteadyTime = std::chrono::steady_clock::time_point;

// A unit whose work takes a fixed time on a thread of its own, like an external dump.
class TimedJob : public Job {
 public:
  TimedJob(std::string name, std::shared_ptr<Wakeup> wake, std::chrono::milliseconds work)
      : name_(std::move(name)), done_(std::move(wake)) {
    worker_ = std::thread([this, work] {
      std::this_thread::sleep_for(work);
      done_.Fire();
    });
  }
  ~TimedJob() override { worker_.join(); }
  std::string ActivityText() const override { return "Dumping " + name_; }
  CompletionSignal& Done() override { return done_; }
  JobOutcome Complete(EngineContext&) override {
    protocol::AgentReportItem r;
    r.Status = "success";
    r.FilePath = "/backups/" + name_ + ".backup";
    r.FileSizeBytes = 1024;
    return r;
  }

 private:
  std::string name_;
  CompletionSignal done_;
  std::thread worker_;
};

struct RunFigures {
  double backups = 0;  // first unit started to last unit finished
  double runEnd = 0;   // first unit started to the run's end (reports delivered or on disk)
};

class ReportOutageBench : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    FakeServer closed;
    ASSERT_TRUE(closed.Start()) << closed.Error();
    closedPort_ = closed.Port();
    closed.Stop();
    if (const char* ms = std::getenv("CV_BENCH_UNIT_MS")) {
      unit_ = std::chrono::milliseconds(std::atoi(ms));
    }
  }

  RunFigures runTasks(const APIClient& client) {
    std::mutex mu;
    int finished = 0;
    SteadyTime lastFinished{};
    QueueDeps deps;
    deps.engines.SetStart(
        "postgres",
        [&](const taskQueueItem& item, EngineContext& ctx) -> Result<std::unique_ptr<Job>> {
          return std::unique_ptr<Job>(
              std::make_unique<TimedJob>(item.databaseName, ctx.wake, unit_));
        });
    deps.storage.connect = [](const Env&, const protocol::Destination& d) {
      return destinations::ConnectResult{d.UNCPath, true, std::nullopt};
    };
    deps.storage.testWritable = [](const Env&, const std::string&) { return true; };
    deps.intake.markInProgress = [](const std::vector<protocol::Task>&, bool) {};
    // The last unit's result is recorded right after its completion: the log line marks it.
    test::RecordingLog log;
    std::vector<protocol::Task> tasks;
    for (int i = 1; i <= 20; ++i) {
      protocol::Task t;
      t.TaskID = i;
      t.TaskType = "postgres";
      t.RunIDs = {{"db" + std::to_string(i), 1000 + i}};
      t.DatabaseNames = {"db" + std::to_string(i)};
      t.Destination.Kind = "local";
      t.Destination.UNCPath = tmp_.path();
      tasks.push_back(std::move(t));
    }
    std::thread watch([&] {
      if (log.WaitFor("  [db20] -> success", std::chrono::minutes(10))) {
        std::lock_guard<std::mutex> g(mu);
        lastFinished = std::chrono::steady_clock::now();
        ++finished;
      }
    });
    Config config;
    const SteadyTime start = std::chrono::steady_clock::now();
    runTaskQueue(deps, config, test::ClientEnv(client, log), tasks, 1);
    const SteadyTime end = std::chrono::steady_clock::now();
    watch.join();
    EXPECT_EQ(finished, 1);
    return RunFigures{Seconds(lastFinished - start).count(), Seconds(end - start).count()};
  }

  // What the server holds as task reports: "task:unit" or "task:rotation", in order.
  std::vector<std::string> reportsAtServer() {
    std::vector<std::string> out;
    for (const auto& b : server_.BodiesTo("/api/agent/report")) {
      out.push_back(std::to_string(b["task_id"].get<int>()) +
                    (b["results"].empty() ? ":rotation" : ":unit"));
    }
    return out;
  }

  test::TempDir tmp_;
  FakeServer server_;
  int closedPort_ = 0;
  std::chrono::milliseconds unit_{1000};
};

TEST_F(ReportOutageBench, DISABLED_TwentyTasksDuringOutages) {
  test::ScopedEnv pd("ProgramData", tmp_.path());
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    expected.push_back(std::to_string(i) + ":unit");
    expected.push_back(std::to_string(i) + ":rotation");
  }

  auto healthy = NewAPIClient(server_.BaseURL(), "k", server_.Fingerprint());
  const RunFigures ok = runTasks(*healthy);
  ASSERT_EQ(reportsAtServer(), expected);
  server_.ClearRequests();

  auto away =
      NewAPIClient("https://127.0.0.1:" + std::to_string(closedPort_), "k", server_.Fingerprint());
  const RunFigures outage = runTasks(*away);
  ASSERT_TRUE(server_.BodiesTo("/api/agent/report").empty());

  // The server is back (the agent reaches it again): the next check-in's flush.
  test::RecordingLog flushLog;
  const int flushed = protocol::FlushPendingReports(*healthy, flushLog, SystemClock());
  EXPECT_EQ(flushed, 40);
  EXPECT_EQ(reportsAtServer(), expected);
  server_.ClearRequests();

  // A server (or proxy) that takes every connection and never answers: heartbeats and
  // reports alike would wait out the 30-second limit.
  FakeServer silent;
  ASSERT_TRUE(silent.Start()) << silent.Error();
  silent.SetHang(true);
  auto hanging = NewAPIClient(silent.BaseURL(), "k", silent.Fingerprint());
  const RunFigures hung = runTasks(*hanging);
  silent.Stop();
  const int flushedAfterHang = protocol::FlushPendingReports(*healthy, flushLog, SystemClock());
  EXPECT_EQ(flushedAfterHang, 40);
  EXPECT_EQ(reportsAtServer(), expected);

  const double ratio = outage.backups / ok.backups;
  const double hangRatio = hung.backups / ok.backups;
  std::printf(
      "20 one-unit tasks, %lld ms per unit, limit 1\n"
      "  healthy server: backups %.2f s, run end %.2f s\n"
      "  refused:        backups %.2f s, run end %.2f s (reports on disk: %d, delivered by the "
      "flush in order)\n"
      "  never answers:  backups %.2f s, run end %.2f s (reports on disk: %d, delivered by the "
      "flush in order)\n"
      "  backups ratio refused %.3f, never answers %.3f; run-end ratio %.3f, %.3f\n",
      static_cast<long long>(unit_.count()), ok.backups, ok.runEnd, outage.backups, outage.runEnd,
      flushed, hung.backups, hung.runEnd, flushedAfterHang, ratio, hangRatio,
      outage.runEnd / ok.runEnd, hung.runEnd / ok.runEnd);
  EXPECT_LE(ratio, 1.1);
  EXPECT_LE(hangRatio, 1.1);
  // The whole run too: its end waits for no answer that never comes.
  EXPECT_LE(outage.runEnd / ok.runEnd, 1.1);
  EXPECT_LE(hung.runEnd / ok.runEnd, 1.1);
}

}  // namespace
}  // namespace cvagent::tasks
