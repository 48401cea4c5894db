// Hundreds of checks against servers and shares that never answer: each kind runs a few at a
// time, the process keeps a bounded number of threads and child processes, and one heartbeat
// per kind describes what runs. Time is a fake clock; the "never answering" psql and share
// end only when the test lets them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "checkin/checks.h"
#include "checkin/cycle.h"
#include "checkin/db_checks.h"
#include "checkin/storage_checks.h"
#include "common/cleanup.h"
#include "support/fake_transport.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace cvagent::checkin {
namespace {

using namespace std::chrono_literals;
using namespace protocol;

int threadsNow() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Holds every blocked step until opened, counting how many of each kind wait at once.
class Gate {
 public:
  void Pass(const std::string& kind) {
    std::unique_lock<std::mutex> lock(mu_);
    int& now = running_[kind];
    most_[kind] = std::max(most_[kind], ++now);
    cv_.wait(lock, [&] { return open_; });
    --now;
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Running() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& [k, v] : running_) n += v;
    return n;
  }
  int Most(const std::string& kind) {
    std::lock_guard<std::mutex> g(mu_);
    return most_[kind];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::map<std::string, int> running_, most_;
};

// psql against a port that never answers: it runs until its connect timeout, then fails
// the way psql does. Each call stands for one child process.
class NeverAnsweringPsql : public ProcessRunner {
 public:
  explicit NeverAnsweringPsql(Gate& gate) : gate_(gate) {}
  ProcessResult Run(const ProcessSpec& spec) override {
    bool timeoutSet = false;
    for (const auto& [k, v] : spec.env)
      timeoutSet = timeoutSet || (k == "PGCONNECT_TIMEOUT" && v == "15");
    if (!timeoutSet) ++withoutConnectTimeout;
    gate_.Pass(spec.args.back() == "SHOW server_version;" ? "server" : "target");
    ProcessResult r;
    r.started = true;
    r.exitCode = 2;
    r.err =
        "psql: error: connection to server at \"10.0.0.9\", port 5432 failed: timeout expired\n";
    r.error = Error("exit status 2");
    return r;
  }
  std::atomic<int> withoutConnectTimeout{0};

 private:
  Gate& gate_;
};

TEST(CheckPoolsTest, ChecksAgainstServersThatNeverAnswerStayBounded) {
  test::TempDir dir;
  test::ScopedEnv::Set("ProgramData", dir.path());
  auto transport = std::make_shared<test::FakeTransport>();
  APIClient client("https://srv", "key", transport);
  test::RecordingLog log;
  FakeClock clock;
  Gate gate;
  NeverAnsweringPsql psql(gate);
  Env env = test::ClientEnv(client, log, clock, psql);
  Config config;
  config.PsqlPath = "psql";
  config.MaxConcurrentDumps = 1;

  CheckWorkers workers;
  InstallDatabaseChecks(workers, env, RealDatabaseWorkers(config, env, restore::RestoreDeps{}));
  StorageWorkers storage;
  storage.connect = [](const Destination& d) {
    destinations::ConnectResult r;
    r.ok = true;
    r.path = d.UNCPath;
    return r;
  };
  // A share that takes the connection and then never finishes a write.
  storage.testWritable = [&gate](const std::string&, Log&) {
    gate.Pass("share");
    return false;
  };
  InstallStorageChecks(workers, env, storage);

  constexpr int kEach = 200;
  nlohmann::json servers = nlohmann::json::array(), targets = nlohmann::json::array(),
                 shares = nlohmann::json::array();
  for (int id = 1; id <= kEach; ++id) {
    servers.push_back({{"server_id", id}, {"host", "10.0.0.9"}, {"port", 5432}});
    targets.push_back({{"check_id", id}, {"host", "10.0.0.9"}, {"port", 5432}});
    shares.push_back(
        {{"destination_id", id}, {"kind", "smb"}, {"unc_path", "\\\\nas\\b" + std::to_string(id)}});
  }
  transport->Script(kCheckinPath, HttpResponse{200, nlohmann::json{{"server_checks", servers},
                                                                   {"target_checks", targets},
                                                                   {"destination_tests", shares}}
                                                        .dump()});
  // Whatever fails below, the blocked steps end before the test's objects go.
  Cleanup openAtExit([&] {
    gate.Open();
    awaitChecksIdleForTest();
  });
  const int before = threadsNow();
  CycleContext ctx{config, env, nullptr, workers, 4};
  ASSERT_TRUE(runCheckinCycle(ctx).ok());

  // Four of each kind run; each waits for its step on the clock, as does each kind's
  // heartbeat.
  const int kinds = 3;
  ASSERT_TRUE(test::WaitUntil([&] { return gate.Running() == kinds * kMaxQueuedChecksAtOnce; }));
  ASSERT_TRUE(clock.AwaitWaiters(kinds * (kMaxQueuedChecksAtOnce + 1)));
  // Per kind: its workers and one heartbeat, and beside each running step the thread that
  // runs it.
  EXPECT_EQ(checkPoolThreadsForTest(), kinds * (kMaxQueuedChecksAtOnce + 1));
  EXPECT_LE(threadsNow() - before, kinds * (2 * kMaxQueuedChecksAtOnce + 1));
  EXPECT_TRUE(checkRunning("sv:200"));
  EXPECT_TRUE(checkRunning("tc:200"));
  EXPECT_TRUE(checkRunning("dt:200"));

  // Twenty seconds on: one heartbeat per kind, naming the running checks in the order they
  // started and counting those behind them.
  EXPECT_TRUE(transport->SentTo(kHeartbeatPath).empty());
  clock.Advance(20s);
  ASSERT_TRUE(test::WaitUntil([&] { return transport->SentTo(kHeartbeatPath).size() >= 3; }));
  std::set<std::string> beats;
  for (const auto& r : transport->SentTo(kHeartbeatPath)) {
    beats.insert(nlohmann::json::parse(*r.body)["current_activity"].get<std::string>());
  }
  const std::string waiting = " (196 more waiting)";
  auto four = [&](const std::string& one) {
    return one + " | " + one + " | " + one + " | " + one + waiting;
  };
  EXPECT_EQ(beats, (std::set<std::string>{
                       four("Checking source server: 10.0.0.9:5432"),
                       four("Checking restore target: 10.0.0.9:5432"),
                       "Testing destination access: \\\\nas\\b1 | Testing destination access: "
                       "\\\\nas\\b2 | Testing destination access: \\\\nas\\b3 | Testing "
                       "destination access: \\\\nas\\b4" +
                           waiting}));

  // The servers time out one after the other: every check reports once, never more than
  // four of a kind at a time.
  gate.Open();
  ASSERT_TRUE(test::WaitUntil([&] {
    return transport->SentTo(kSourceServerReportPath).size() == kEach &&
           transport->SentTo(kRestoreTargetCheckReportPath).size() == kEach &&
           transport->SentTo(kDestinationTestReportPath).size() == kEach;
  }));
  ASSERT_TRUE(awaitChecksIdleForTest());
  EXPECT_EQ(checkPoolThreadsForTest(), 0);
  EXPECT_EQ(gate.Most("server"), kMaxQueuedChecksAtOnce);
  EXPECT_EQ(gate.Most("target"), kMaxQueuedChecksAtOnce);
  EXPECT_EQ(gate.Most("share"), kMaxQueuedChecksAtOnce);
  EXPECT_EQ(psql.withoutConnectTimeout, 0);
  auto report = nlohmann::json::parse(*transport->SentTo(kSourceServerReportPath)[0].body);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["error"],
            "psql: error: connection to server at \"10.0.0.9\", port 5432 failed: timeout expired");
  // The checks' own queries posted no heartbeats: only the three of the pools went out.
  EXPECT_EQ(transport->SentTo(kHeartbeatPath).size(), 3u);
}

}  // namespace
}  // namespace cvagent::checkin
