// The real agent against a server that answers check-ins but takes every report and never
// answers it. The run's end does not wait for the report under way (it goes to disk beside
// the others), the check-ins go on while the flush's post is held, and once the server
// answers again every report arrives, in order.

#include <gtest/gtest.h>

#include <filesystem>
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
using cvagent::testing::RecordedRequest;

constexpr char kReport[] = "/api/agent/report";
constexpr char kCheckin[] = "/api/agent/checkin";

TEST(ReportHangE2E, AServerThatNeverAnswersHoldsUpNeitherTheRunNorTheCheckins) {
  FakeServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  test::TempDir src, storage;
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=" + server.BaseURL() +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=1\nSERVER_CERT_FINGERPRINT=" +
                    server.Fingerprint() + "\nSEVENZIP_PATH=7zz\n");
  nlohmann::json names = nlohmann::json::array();
  nlohmann::json runIDs = nlohmann::json::object();
  for (int u = 0; u < 2; ++u) {
    const std::string dir = "u" + std::to_string(u);
    src.WriteFile(dir + "/f.txt", dir);
    names.push_back(src.Sub(dir));
    runIDs[src.Sub(dir)] = 500 + u;
  }
  nlohmann::json task{{"task_id", 50},
                      {"task_type", "files"},
                      {"run_ids", runIDs},
                      {"database_names", names},
                      {"destination", {{"kind", "local"}, {"unc_path", storage.path()}}}};
  server.Enqueue(kCheckin, FakeAnswer(200, nlohmann::json{{"tasks", {task}}}.dump()));
  server.SetDefault(kCheckin, FakeAnswer(200, "{}"));
  FakeAnswer hang(503, "never sent");
  hang.hang = true;
  server.SetDefault(kReport, hang);
  server.SetDefault("/api/agent/heartbeat", hang);

  const std::string queue = agent.dataDir() + "/CorvaneAgent/pending-reports";
  auto queued = [&] {
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(FsPath(queue), ec)) {
      const std::string name = PathText(e.path().filename());
      n += name.size() > 5 && name.substr(name.size() - 5) == ".json";
    }
    return n;
  };
  auto reports = [&] {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.Requests()) {
      if (r.path == kReport) out.push_back(r);
    }
    return out;
  };
  auto checkins = [&] { return server.BodiesTo(kCheckin).size(); };

  auto running = agent.Start();
  // The run ends with its first report still held by the server: it went to disk without
  // waiting out the 30-second limit (whose text would be the reason otherwise).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return agent.LogText().find("(no answer from the server yet) - queued") !=
               std::string::npos;
      },
      25s))
      << agent.LogText();
  EXPECT_EQ(queued(), 3);  // both results and the rotation report
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(agent.LogText().find("timed out"), std::string::npos);

  // The next check-in's flush posts the oldest report, which the server holds too; the
  // check-ins go on while the flush still waits for its answer (it gives up only at the
  // limit, and says so).
  ASSERT_TRUE(WaitUntil([&] { return reports().size() == 2; }, 25s));
  const size_t seen = checkins();
  ASSERT_TRUE(WaitUntil([&] { return checkins() >= seen + 2; }, 20s));
  EXPECT_EQ(agent.LogText().find("Queued reports: server still unavailable"), std::string::npos)
      << agent.LogText();
  EXPECT_EQ(reports().size(), 2u) << "a second flush started beside the first";

  // The server answers again: everything arrives once, in the order produced.
  server.SetDefault(kReport, FakeAnswer(200, ""));
  server.SetDefault("/api/agent/heartbeat", FakeAnswer(200, "{}"));
  server.Release();
  ASSERT_TRUE(WaitUntil([&] { return queued() == 0; }, 60s)) << agent.LogText();
  running->Stop();
  std::vector<std::string> delivered;
  for (const auto& r : reports()) {
    if (r.status != 200) continue;
    const auto body = nlohmann::json::parse(r.body);
    delivered.push_back(body["results"].empty()
                            ? "rotation"
                            : body["results"][0]["database_name"].get<std::string>());
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{src.Sub("u0"), src.Sub("u1"), "rotation"}));
  EXPECT_NE(agent.LogText().find("Queued reports delivered: 3"), std::string::npos)
      << agent.LogText();
}

}  // namespace
}  // namespace cvagent::e2e
