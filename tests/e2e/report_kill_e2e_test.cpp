// Kills the real agent (SIGKILL) at random moments while the server cannot take reports:
// a third of the runs get 503 at once, the others a server that takes the report and never
// answers (after a flush that got through, or behind reports still waiting).
// Each run receives three two-unit file tasks. Once the server is back, every report the
// agent had produced must arrive, in the order produced, except at most one per run: the one
// whose attempt was under way at the kill.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

constexpr int kTasks = 3;
constexpr int kUnits = 2;
constexpr int kPerRun = kTasks * (kUnits + 1);  // the units, then the task's rotation report

struct KillFigures {
  int runs = 0;
  int produced = 0;  // reports known to exist: logged, or followed by one that arrived
  int delivered = 0;
  int lost = 0;
  int worstRun = 0;  // most reports lost in one run
  int outOfOrder = 0;
  int duplicates = 0;
  int unknown = 0;
  int leftQueued = 0;
};

std::string config(const FakeServer& server, int interval) {
  return "SERVER_URL=" + server.BaseURL() + "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=" +
         std::to_string(interval) + "\nSERVER_CERT_FINGERPRINT=" + server.Fingerprint() +
         "\nSEVENZIP_PATH=7zz\n";
}

KillFigures runKills(int runs) {
  KillFigures f;
  f.runs = runs;
  FakeServer server;
  EXPECT_TRUE(server.Start()) << server.Error();
  test::TempDir src, storage;
  AgentFolder agent;
  agent.WriteConfig(config(server, 60));
  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> killAfterMs(20, 400);

  // Position of each report in the order produced: run * kPerRun + task * 3 + unit (the
  // rotation report is unit 2). Units are told apart by their source path.
  std::map<std::string, int> unitIndex;  // source path -> position
  auto taskID = [](int run, int t) { return 1000 + run * 10 + t; };
  const std::string queue = agent.dataDir() + "/CorvaneAgent/pending-reports";
  auto queuedCount = [&] {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(FsPath(queue), ec)) {
      const std::string name = PathText(e.path().filename());
      n += name.size() > 5 && name.substr(name.size() - 5) == ".json";
    }
    return n;
  };
  for (int run = 0; run < runs; ++run) {
    nlohmann::json tasks = nlohmann::json::array();
    for (int t = 0; t < kTasks; ++t) {
      nlohmann::json names = nlohmann::json::array();
      nlohmann::json runIDs = nlohmann::json::object();
      for (int u = 0; u < kUnits; ++u) {
        const std::string dir = "r" + std::to_string(run) + "t" + std::to_string(t) + "u" +
                                std::to_string(u);
        src.WriteFile(dir + "/f.txt", dir);
        names.push_back(src.Sub(dir));
        runIDs[src.Sub(dir)] = taskID(run, t) * 10 + u;
        unitIndex[src.Sub(dir)] = run * kPerRun + t * (kUnits + 1) + u;
      }
      tasks.push_back({{"task_id", taskID(run, t)},
                       {"task_type", "files"},
                       {"run_ids", runIDs},
                       {"database_names", names},
                       {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}}});
    }
    server.SetDefault("/api/agent/checkin",
                      FakeAnswer(200, nlohmann::json{{"tasks", tasks},
                                                     {"max_concurrent_dumps", 1}}
                                          .dump()));
    FakeAnswer hang(503, "never sent");
    hang.hang = true;
    switch (run % 3) {
      case 0:
        server.SetDefault("/api/agent/report", FakeAnswer(503, "maintenance"));
        break;
      case 1:
        // The check-in's flush gets the queue through, then the server stops answering: the
        // first report of the run is the one under way.
        for (int i = 0; i < queuedCount(); ++i) server.Enqueue("/api/agent/report", FakeAnswer());
        server.SetDefault("/api/agent/report", hang);
        break;
      default:
        // The flush meets a quick 503; the reports queue behind the waiting ones.
        server.Enqueue("/api/agent/report", FakeAnswer(503, "maintenance"));
        server.SetDefault("/api/agent/report", hang);
        break;
    }
    (void)agent.Run({}, std::chrono::milliseconds(killAfterMs(rng)));
    server.Release();  // answers what the dead agent left held, to nobody
  }

  // The server is back: one clean run flushes the queue.
  server.SetDefault("/api/agent/checkin", FakeAnswer(200, "{}"));
  server.SetDefault("/api/agent/report", FakeAnswer(200, ""));
  agent.WriteConfig(config(server, 1));
  {
    auto running = agent.Start();
    EXPECT_TRUE(WaitUntil([&] { return queuedCount() == 0; }, 120s)) << queuedCount() << " left";
    // Another check-in after the flush: nothing was still on its way.
    const size_t checkins = server.BodiesTo("/api/agent/checkin").size();
    EXPECT_TRUE(WaitUntil(
        [&] { return server.BodiesTo("/api/agent/checkin").size() > checkins; }, 30s));
    running->Stop();
  }
  f.leftQueued = queuedCount();

  std::vector<int> arrived;
  const auto all = server.Requests();
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    if (r.path != "/api/agent/report" || r.status != 200) continue;
    auto body = nlohmann::json::parse(r.body);
    const int id = body["task_id"].get<int>() - 1000;
    const int run = id / 10, t = id % 10;
    if (body["results"].empty()) {
      arrived.push_back(run * kPerRun + t * (kUnits + 1) + kUnits);
      continue;
    }
    auto it = unitIndex.find(body["results"][0]["database_name"].get<std::string>());
    if (it == unitIndex.end()) {
      ++f.unknown;
      continue;
    }
    arrived.push_back(it->second);
  }
  // A report the server took just before a kill may come again from the queue; apart from
  // that, every report arrives after the ones produced before it.
  std::vector<int> firsts;
  std::set<int> seen;
  for (int idx : arrived) {
    if (!seen.insert(idx).second) {
      ++f.duplicates;
      continue;
    }
    if (!firsts.empty() && idx < firsts.back()) ++f.outOfOrder;
    firsts.push_back(idx);
  }
  arrived = firsts;
  f.delivered = static_cast<int>(arrived.size());

  // What each run is known to have produced: every result it logged (the line follows the
  // hand-over), and everything before a report that arrived.
  std::vector<int> known(runs, -1);
  const std::string log = agent.LogText();
  for (const auto& [path, idx] : unitIndex) {
    if (log.find("  [" + path + "] -> success") != std::string::npos) {
      known[idx / kPerRun] = std::max(known[idx / kPerRun], idx);
    }
  }
  std::vector<bool> got(runs * kPerRun, false);
  for (int idx : arrived) {
    got[idx] = true;
    known[idx / kPerRun] = std::max(known[idx / kPerRun], idx);
  }
  for (int run = 0; run < runs; ++run) {
    int lost = 0;
    for (int idx = run * kPerRun; idx <= known[run]; ++idx) {
      ++f.produced;
      lost += !got[idx];
    }
    f.lost += lost;
    f.worstRun = std::max(f.worstRun, lost);
  }
  std::printf(
      "report kill test: %d runs killed during an outage, %d reports produced, %d delivered, "
      "%d lost (at most %d in one run), %d out of order, %d sent twice, %d unknown, %d left "
      "queued\n",
      f.runs, f.produced, f.delivered, f.lost, f.worstRun, f.outOfOrder, f.duplicates,
      f.unknown, f.leftQueued);
  return f;
}

void expectSound(const KillFigures& f) {
  EXPECT_LE(f.worstRun, 1);
  EXPECT_EQ(f.outOfOrder, 0);
  EXPECT_EQ(f.unknown, 0);
  EXPECT_EQ(f.leftQueued, 0);
  // The kills came at all stages: many runs had produced reports.
  EXPECT_GT(f.produced, f.runs);
}

TEST(ReportKillE2E, KilledDuringAnOutageLosesAtMostTheReportUnderWay) {
  expectSound(runKills(100));
}

// On demand (bench/report_kill.sh): CV_REPORT_KILL_RUNS runs, 500 by default.
TEST(ReportKillE2E, DISABLED_ManyKills) {
  const char* n = std::getenv("CV_REPORT_KILL_RUNS");
  expectSound(runKills(n != nullptr ? std::atoi(n) : 500));
}

}  // namespace
}  // namespace cvagent::e2e
