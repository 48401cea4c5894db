// Kills the report queue at random moments while it queues and flushes, then checks that
// no half-written report is ever visible and that every acknowledged report was either
// delivered or is still queued.

#include <gtest/gtest.h>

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

TEST(QueueKillE2E, NoReportLostOrTornUnderSIGKILL) {
  cvagent::testing::FakeServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  test::TempDir dir;
  const std::string ack = dir.Sub("acked.txt");
  const std::string data = dir.Sub("programdata");
  const std::string queue = data + "/CorvaneAgent/pending-reports";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> killAfterMs(20, 500);
  std::uniform_int_distribution<int> failEvery(0, 3);

  const int kIterations = 60;
  int killed = 0, tornSeen = 0;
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
  EXPECT_EQ(tornSeen, 0);
  EXPECT_GE(killed, kIterations / 2);

  // Clean runs flush what is left; each one stops at the first injected failure still
  // pending, so run until the queue is empty.
  for (int i = 0; i < 30; ++i) {
    ProcessSpec last;
    last.program = CV_QUEUE_STRESS;
    last.args = {server.BaseURL(), server.Fingerprint(), ack, std::to_string(nextID), "0"};
    last.env = {{"ProgramData", data}};
    last.timeout = 60s;
    ASSERT_TRUE(RunProcess(last).ok());
    std::error_code ec;
    if (fs::is_empty(FsPath(queue), ec)) break;
  }

  std::set<long> delivered;
  for (const auto& req : server.Requests()) {
    if (req.path != "/api/agent/report") continue;
    auto body = nlohmann::json::parse(req.body);
    delivered.insert(body["run_ids"]["db"].get<long>());
  }
  std::set<long> stillQueued;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(FsPath(queue), ec)) {
    const std::string name = PathText(e.path().filename());
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    auto rec = protocol::parsePendingReport(test::ReadFileText(PathText(e.path())));
    ASSERT_TRUE(rec.ok());
    stillQueued.insert(rec->Body["run_ids"]["db"].get<long>());
  }
  std::istringstream acked(test::ReadFileText(ack));
  long acknowledged = 0, lost = 0;
  for (long id; acked >> id;) {
    ++acknowledged;
    if (!delivered.count(id) && !stillQueued.count(id)) ++lost;
  }
  EXPECT_GT(acknowledged, 100);
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(stillQueued.empty());
  std::printf("kill test: %d iterations, %d killed mid-run, %ld reports acknowledged, %zu "
              "delivered, %zu still queued, %ld lost, %d torn files seen\n",
              kIterations, killed, acknowledged, delivered.size(), stillQueued.size(), lost,
              tornSeen);
}

}  // namespace
}  // namespace cvagent::e2e
