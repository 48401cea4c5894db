/*
 * Runs an agent against a fake server and checks how it carries out destination tests, size checks
 * and a speed test ordered in one check-in answer. The orders mix a usable local folder with an
 * unknown kind and paths that must fail. Results come back two ways, as bodies posted to the
 * report endpoints and as lines in the agent's log, so the test waits on both before it stops the
 * agent and compares them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/agent_folder.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace cvagent::e2e {
namespace {

using namespace std::chrono_literals;
using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

TEST(StorageChecksE2E, AccessSizeAndSpeedChecksOfLocalAndUnknownStorages) {
  test::TempDir storage;
  // The two files add up to 1000 + 2072 = 3072 bytes, exactly 3 * 1024, so the log must read 3.00
  // KB with no rounding involved. They lie in separate subfolders, so the count has to descend
  // into them.
  storage.WriteFile("db1/a.dump", std::string(1000, 'a'));
  storage.WriteFile("db2/b.dump", std::string(2072, 'b'));
  // The access and speed checks write probe files while the size check counts: they get a
  // folder of their own, so the size is exactly what the storage holds.
  test::TempDir probes;
  FakeServer server;
  ASSERT_TRUE(server.Start());
  const nlohmann::json answer = {
      {"destination_tests",
       {{{"destination_id", 1}, {"kind", "local"}, {"unc_path", probes.path()}},
        {{"destination_id", 2}, {"kind", "nfs"}, {"unc_path", "nfs://x"}},
        {{"destination_id", 3},
         {"kind", "local"},
         {"unc_path", storage.Sub("a.dump/under-a-file")}}}},
      {"size_checks",
       {{{"destination_id", 1}, {"kind", "local"}, {"unc_path", storage.path()}},
        {{"destination_id", 4}, {"kind", "local"}, {"unc_path", storage.Sub("missing")}}}},
      {"speed_tests",
       {{{"destination_id", 1},
         {"kind", "local"},
         {"unc_path", probes.path()},
         {"file_size_mb", 1},
         {"repeat_count", 2}}}}};
  server.Enqueue("/api/agent/checkin", FakeAnswer(200, answer.dump()));
  AgentFolder agent;
  agent.WriteConfig("SERVER_URL=" + server.BaseURL() +
                    "\nAPI_KEY=k\nCHECKIN_INTERVAL_SEC=60\nSERVER_CERT_FINGERPRINT=" +
                    server.Fingerprint() + "\n");
  auto run = agent.Start();
  // A failed size check posts no report, so its log line is the only sign that it has run.
  ASSERT_TRUE(WaitUntil([&] {
    return server.BodiesTo("/api/agent/destination_test_report").size() == 3 &&
           server.BodiesTo("/api/agent/destination_speed_test_report").size() == 1 &&
           agent.LogText().find("failed to calculate size") != std::string::npos &&
           agent.LogText().find("MB/s (average of 2 run(s))") != std::string::npos;
  })) << agent.LogText();
  run->Stop();

  // Keyed by destination id, so the order in which the reports arrive does not matter. An id
  // without a report reads as null and fails the comparisons below.
  std::map<int64_t, nlohmann::json> tests;
  for (auto& b : server.BodiesTo("/api/agent/destination_test_report")) {
    tests[b["destination_id"].get<int64_t>()] = b;
  }
  // Comparing the whole object also proves that a successful test carries no error field.
  EXPECT_EQ(tests[1], nlohmann::json({{"destination_id", 1}, {"ok", true}}));
  EXPECT_EQ(tests[2]["ok"], false);
  EXPECT_EQ(tests[2]["error"],
            "unknown destination kind \"nfs\" - this agent version does not support it, update "
            "the agent");
  EXPECT_EQ(tests[3]["ok"], false);

  // The size of storage 1 is reported; the failing one sends nothing.
  auto sizes = server.BodiesTo("/api/agent/destination_size_report");
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0], nlohmann::json({{"destination_id", 1}, {"size_bytes", 3072}}));
  const std::string log = agent.LogText();
  EXPECT_NE(log.find("Calculating storage size: " + storage.path() + "\n"), std::string::npos);
  EXPECT_NE(log.find("  -> 3.00 KB\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  -> FAILED: unknown destination kind \"nfs\""), std::string::npos);

  auto speed = server.BodiesTo("/api/agent/destination_speed_test_report");
  EXPECT_GT(speed[0]["avg_mbps"].get<double>(), 0.0);
  // Holds for an explicit null and for an absent field alike, because indexing a mutable JSON
  // object adds a missing key as null.
  EXPECT_TRUE(speed[0]["error"].is_null());
}

}  // namespace
}  // namespace cvagent::e2e
