// Kills the report queue at random moments while it queues and flushes, then checks that
// no half-written report is ever visible and that every acknowledged report was either
// delivered or is still queued.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/process.h"
#include "protocol/reportqueue.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StressFigures {
  int cycles = 0;
  int killed = 0;
  long acknowledged = 0;
  size_t delivered = 0;
  size_t stillQueued = 0;
  long lost = 0;
  int tornSeen = 0;
  int leftoverTmp = 0;
};

// `cycles` runs of the queue program, each killed at a random moment while it queues and
// flushes, then clean runs until the queue is empty.
StressFigures runKillCycles(int kIterations) {
  StressFigures f;
  f.cycles = kIterations;
  cvagent::testing::FakeServer server;
  EXPECT_TRUE(server.Start()) << server.Error();
  test::TempDir dir;
  const std::string ack = dir.Sub("acked.txt");
  const std::string data = dir.Sub("programdata");
  const std::string queue = data + "/CorvaneAgent/pending-reports";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> killAfterMs(20, 500);
  std::uniform_int_distribution<int> failEvery(0, 3);

  int& killed = f.killed;
  int& tornSeen = f.tornSeen;
  long nextID = 1;
  for (int i = 0; i < kIterations; ++i) {
    // Now and then the server is away, so reports pile up in the queue.
    if (failEvery(rng) == 0) server.FailNext(20, cvagent::testing::FakeAnswer(503, "busy"));
    ProcessSpec spec;
    spec.program = CV_QUEUE_STRESS;
    spec.args = {server.BaseURL(), server.Fingerprint(), ack, std::to_string(nextID), "1000"};
    spec.env = {{"ProgramData", data}};
    spec.timeout = std::chrono::milliseconds(killAfterMs(rng));
    spec.output = OutputMode::kDiscard;
    auto r = RunProcess(spec);
    if (r.timedOut) ++killed;
    nextID += 1000;
    // Whatever the moment of the kill, every ".json" in the queue is whole.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(FsPath(queue), ec)) {
      const std::string name = PathText(e.path().filename());
      if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
      auto rec = protocol::parsePendingReport(test::ReadFileText(PathText(e.path())));
      if (!rec || rec->Path.empty()) ++tornSeen;
    }
  }

  // Clean runs flush what is left; each one stops at the first injected failure still
  // pending, so run until the queue is empty.
  for (int i = 0; i < 30; ++i) {
    ProcessSpec last;
    last.program = CV_QUEUE_STRESS;
    last.args = {server.BaseURL(), server.Fingerprint(), ack, std::to_string(nextID), "0"};
    last.env = {{"ProgramData", data}};
    last.timeout = 60s;
    EXPECT_TRUE(RunProcess(last).ok());
    // A ".tmp" left by a kill is never read; only ".json" files wait for delivery.
    bool left = false;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(FsPath(queue), ec)) {
      const std::string name = PathText(e.path().filename());
      left = left || (name.size() >= 5 && name.substr(name.size() - 5) == ".json");
    }
    if (!left) break;
  }

  std::set<long> delivered;
  for (const auto& req : server.Requests()) {
    if (req.path != "/api/agent/report" || req.status < 200 || req.status > 299) continue;
    auto body = nlohmann::json::parse(req.body);
    delivered.insert(body["run_ids"]["db"].get<long>());
  }
  std::set<long> stillQueued;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(FsPath(queue), ec)) {
    const std::string name = PathText(e.path().filename());
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".tmp") ++f.leftoverTmp;
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    auto rec = protocol::parsePendingReport(test::ReadFileText(PathText(e.path())));
    if (!rec.ok()) {
      ++tornSeen;
      continue;
    }
    stillQueued.insert(rec->Body["run_ids"]["db"].get<long>());
  }
  std::istringstream acked(test::ReadFileText(ack));
  for (long id; acked >> id;) {
    ++f.acknowledged;
    if (!delivered.count(id) && !stillQueued.count(id)) ++f.lost;
  }
  f.delivered = delivered.size();
  f.stillQueued = stillQueued.size();
  std::printf("kill test: %d cycles, %d killed mid-run, %ld reports acknowledged, %zu delivered, "
              "%zu still queued, %ld lost, %d half-written files seen, %d leftover .tmp files\n",
              f.cycles, f.killed, f.acknowledged, f.delivered, f.stillQueued, f.lost, f.tornSeen,
              f.leftoverTmp);
  return f;
}

TEST(QueueKillE2E, NoReportLostOrTornUnderSIGKILL) {
  const StressFigures f = runKillCycles(60);
  EXPECT_EQ(f.tornSeen, 0);
  EXPECT_GE(f.killed, 30);
  EXPECT_GT(f.acknowledged, 100);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.stillQueued, 0u);
}

// On demand (bench/queue_stress.sh): CV_QUEUE_STRESS_CYCLES cycles, 1000 by default.
TEST(QueueKillE2E, DISABLED_StressManyCycles) {
  const char* n = std::getenv("CV_QUEUE_STRESS_CYCLES");
  const StressFigures f = runKillCycles(n != nullptr ? std::atoi(n) : 1000);
  EXPECT_EQ(f.tornSeen, 0);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.stillQueued, 0u);
}

}  // namespace
}  // namespace cvagent::e2e
